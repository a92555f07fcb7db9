// CSV text of data set records, the CSV file it is written to, and the export of a stored
// data set.
#include "host/datasets/csv_export.h"
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/datasets/csv_numbers.h"
#include "host/datasets/dataset_api.h"
#include "host/datasets/dataset_engine.h"
#include "host/files/file_calls.h"
#include "host/libraries/data_state.h"

namespace qelhost::data {
namespace {

// Appends one field, quoted (inner quotes doubled) when it holds the separator, a quote or a
// line end; in place, as this runs once per cell.
void appendField(std::string& out, std::string_view text, char sep) {
    bool plain = std::none_of(text.begin(), text.end(),
                              [sep](char c) { return c == '"' || c == '\r' || c == '\n' || c == sep; });
    if (plain) {
        out.append(text);
        return;
    }
    out += '"';
    for (char c : text) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
}

}  // namespace

CsvText::CsvText(const std::vector<std::unique_ptr<VarInfo>>& vars, uint8_t separator, uint32_t flags)
    : separator_(separator ? static_cast<char>(separator) : ','), flags_(flags) {
    for (const auto& v : vars) {
        const VariableDescriptor& d = v->desc;
        columns_.push_back(Column{d.type == kVarNumeric, d.offset, d.length, v->name, v->label});
    }
}

void CsvText::appendHeader(std::string& out) const {
    for (int pass = 0; pass < 2; ++pass) {
        bool labels = pass == 1;
        if (flags_ & (labels ? 0x02 : 0x01)) continue;
        for (size_t i = 0; i < columns_.size(); ++i) {
            if (i) out += separator_;
            appendField(out, labels ? columns_[i].label : columns_[i].name, separator_);
        }
        out += "\r\n";
    }
}

// The stored value exactly: a missing value is its code (".", "._", ".A"); any other number
// the shortest text that reads back to the same double ("-0" for negative zero). Formats are
// for people: they stay with the data set, not in its CSV.
void CsvText::appendNumber(double x, std::string& out) const {
    if (isMissing(x)) return appendField(out, missingText(x), separator_);
    char text[32];
    appendField(out, std::string_view(text, shortestNumberChars(x, text)), separator_);
}

void CsvText::appendRow(const uint8_t* record, std::string& out) const {
    const size_t start = out.size();
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i) out += separator_;
        const Column& c = columns_[i];
        const uint8_t* field = record + c.offset;
        if (!c.numeric)
            appendField(out, rightTrimmed(std::string_view(reinterpret_cast<const char*>(field), static_cast<size_t>(c.length))),
                        separator_);
        else
            appendNumber(hostsvc::vxNumericFieldLoad(field, c.length), out);
    }
    // A row of one empty value is written as a quoted empty value: an empty line is no row to a
    // reader (ours passes over it), and the observation would be lost.
    if (out.size() == start && !columns_.empty()) out += "\"\"";
    out += "\r\n";
}

StatusCode CsvFileWriter::open(std::string workingPath) {
    abandon();
    path_ = std::move(workingPath);
    fd_ = os::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return fileFailure(VX_E_IO, path_, errno);
    pending_.reserve(kPiece + (kPiece >> 2));
    return VX_OK;
}

StatusCode CsvFileWriter::flush() {
    const char* p = pending_.data();
    size_t left = pending_.size();
    while (left > 0) {
        ssize_t n = os::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fileFailure(VX_E_IO, path_, n < 0 ? errno : ENOSPC);
        p += n;
        left -= static_cast<size_t>(n);
    }
    pending_.clear();
    return VX_OK;
}

StatusCode CsvFileWriter::commit(const std::string& target) {
    if (fd_ < 0) return fileFailure(VX_E_IO, path_, EBADF);
    StatusCode st = flush();
    int closed = ::close(fd_);
    fd_ = -1;
    if (!st && closed != 0) st = fileFailure(VX_E_IO, path_, errno);
    if (!st && target != path_ && os::rename(path_.c_str(), target.c_str()) != 0)
        st = fileFailure(VX_E_IO, target, errno);
    if (st) {
        os::unlink(path_.c_str());
    }
    path_.clear();
    return st;
}

void CsvFileWriter::abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    os::unlink(path_.c_str());
    path_.clear();
    pending_.clear();
}

StatusCode exportCsv(std::string_view libref, std::string_view member, std::string_view path, uint8_t separator,
                     uint32_t flags) {
    std::string target(path);
    CsvFileWriter file;
    if (StatusCode st = file.open(target + ".part")) return st;
    DataSetOpenBlock block = makeBlock(libref, member, kDataSetModeRead);
    DataSetHandle* h = nullptr;
    if (StatusCode st = hostsvc::vxDataSetOpen(&h, &block)) return st;
    DataSetImpl* ds = asDataSet(h);
    CsvText text(ds->vars, separator, flags);
    text.appendHeader(file.text());
    StatusCode st = VX_OK;
    for (;;) {
        StatusCode got = h->read(h, kReadNext, kReadFlagSequential);
        if (got || (h->ioFlags & kIoFinishPending)) got = hostsvc::vxDataIoFinish(h, got);
        if (statusIs(got, VX_S_END_OF_DATA)) break;
        if ((st = got) != VX_OK) break;
        text.appendRow(ds->current.data(), file.text());
        if ((st = file.flushIfFull()) != VX_OK) break;
    }
    StatusCode closed = hostsvc::vxDataSetClose(h, 0);
    if (!st) st = closed;
    return st ? st : file.commit(target);
}

}  // namespace qelhost::data
