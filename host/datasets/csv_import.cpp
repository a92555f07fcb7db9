// Reading a CSV file into a data set, once, row by row, with the same reading rules as the
// modules' loader: a names row (or var0, var1, ...), a labels row unless told there is none,
// then the data rows. A column is numeric when its first row's value is a number; a
// character column is as wide as its widest value without trailing blanks.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/csv_fields.h"
#include "host/core/host_services_impl.h"
#include "host/datasets/dataset_api.h"
#include "host/datasets/formats.h"
#include "host/libraries/data_state.h"

namespace qelhost::data {
namespace {

constexpr size_t kIoBuffer = 1 << 20;
constexpr StatusCode kUnclosedQuote = 0x801498b8u;

// The rows of a CSV file one at a time: a row ends at a line feed outside quotes, without
// it and a carriage return before it; a quoted field may hold line ends. Read in large blocks
// straight from the file: this runs once per row of files of millions of rows.
class CsvRows {
public:
    explicit CsvRows(int fd) : fd_(fd), buffer_(kIoBuffer) {}
    CsvRows(const CsvRows&) = delete;
    CsvRows& operator=(const CsvRows&) = delete;

    // The next row; false at the end of the file, after an unclosed quote and after a read
    // error (endStatus()).
    bool next(std::string& row) {
        row.clear();
        bool inQuotes = false;
        rowLine_ = lineNumber_ + 1;
        for (;;) {
            if (pos_ == end_ && !fill()) {
                // The file ends without a line feed: a last line, unless there was none.
                bad_ = inQuotes;
                if (row.empty() || bad_ || failed_) return false;
                ++lineNumber_;
                trimCarriageReturn(row);
                return true;
            }
            const char* b = buffer_.data() + pos_;
            const char* e = buffer_.data() + end_;
            const char* lf = static_cast<const char*>(std::memchr(b, '\n', static_cast<size_t>(e - b)));
            const char* stop = lf ? lf : e;
            for (const char* q = b; (q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(stop - q))));
                 ++q)
                inQuotes = !inQuotes;
            row.append(b, static_cast<size_t>(stop - b));
            pos_ = static_cast<size_t>(stop - buffer_.data());
            if (!lf) continue;   // the line goes on in the next block
            ++pos_;
            ++lineNumber_;
            if (inQuotes) {
                row += '\n';
                continue;
            }
            trimCarriageReturn(row);
            return true;
        }
    }
    // Why next() answered false: `atEnd` at the end of the file.
    StatusCode endStatus(StatusCode atEnd) const { return failed_ ? VX_E_IO : bad_ ? kUnclosedQuote : atEnd; }
    // The line of the file on which the last row began (1 for the first).
    int64_t rowLine() const { return rowLine_; }

private:
    static void trimCarriageReturn(std::string& row) {
        if (!row.empty() && row.back() == '\r') row.pop_back();
    }
    bool fill() {
        pos_ = end_ = 0;
        for (;;) {
            ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n > 0) {
                end_ = static_cast<size_t>(n);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            failed_ = n < 0;
            return false;
        }
    }

    int fd_;
    std::vector<char> buffer_;
    size_t pos_ = 0, end_ = 0;
    int64_t lineNumber_ = 0, rowLine_ = 0;
    bool bad_ = false, failed_ = false;
};

bool splitFields(const std::string& row, char sep, std::vector<std::string>& out) {
    size_t count = 0;
    bool ok = csvSplitFields(row, sep, out, count);
    out.resize(count);
    return ok;
}

// The head of a CSV file: the names row (or var0, var1, ... when flags has 1, the row then
// being data) and the labels row unless flags has 2. Leaves `pending` holding a data row
// already read, if any.
StatusCode readHead(CsvRows& rows, char sep, uint32_t flags, DataSetSpec& s, std::optional<std::string>& pending) {
    std::string row;
    std::vector<std::string> fields;
    pending.reset();
    if (!rows.next(row)) return rows.endStatus(VX_S_END_OF_DATA);
    if (!splitFields(row, sep, fields)) return kUnclosedQuote;
    size_t count = fields.size();
    s.variables.assign(count, VariableSpec{});
    for (size_t i = 0; i < count; ++i)
        s.variables[i].name = (flags & 0x01) ? "var" + std::to_string(i) : trimBlanks(fields[i]);
    if (flags & 0x01) pending = row;
    if (flags & 0x02) return VX_OK;
    if (pending) {
        row = std::move(*pending);
        pending.reset();
    } else if (!rows.next(row)) {
        return rows.endStatus(VX_OK);
    }
    if (!splitFields(row, sep, fields)) return kUnclosedQuote;
    for (size_t i = 0; i < count && i < fields.size(); ++i) s.variables[i].label = fields[i];
    return VX_OK;
}

StatusCode raggedRow(int64_t line, size_t fields, size_t count) {
    Insertion ins[] = {insInt(line), insInt(static_cast<int64_t>(fields)), insInt(static_cast<int64_t>(count))};
    hostsvc::vxMsgArgsSet(ins, 3);
    return VX_E_CSV_ROW_WIDTH;
}

// The next non-empty data row split into exactly `count` fields; false at the end, or with
// `st` set at a row of another width.
bool nextDataRow(CsvRows& rows, std::optional<std::string>& pending, char sep, size_t count, std::string& row,
                 std::vector<std::string>& fields, StatusCode& st) {
    for (;;) {
        if (pending) {
            row = std::move(*pending);
            pending.reset();
        } else if (!rows.next(row)) {
            st = rows.endStatus(VX_OK);
            return false;
        }
        if (row.empty()) continue;
        if (!splitFields(row, sep, fields)) {
            st = kUnclosedQuote;
            return false;
        }
        if (fields.size() != count) {
            st = raggedRow(rows.rowLine(), fields.size(), count);
            return false;
        }
        return true;
    }
}

// Each variable's type from the first data row (none: every column is character), its
// format and informat; character lengths start at 1 and grow with the rows (widen()).
void describeColumns(std::vector<VariableSpec>& vars, const std::vector<std::string>* first) {
    for (size_t i = 0; i < vars.size(); ++i) {
        double v;
        bool numeric = first && !(*first)[i].empty() && readNumber("", (*first)[i], 0, v) && !isMissing(v);
        VariableSpec& var = vars[i];
        var.type = numeric ? kVarNumeric : kVarCharacter;
        var.length = numeric ? 8 : 1;
        var.format = numeric ? "BEST" : "$";
        var.formatWidth = static_cast<int16_t>(numeric ? 12 : 1);
        var.informat = var.format;
        var.informatWidth = static_cast<int16_t>(numeric ? 32 : 1);
    }
}

// A character variable as wide as its widest value; the widths past the largest a variable
// can have are left for the data set to refuse.
void widen(std::vector<VariableSpec>& vars, const std::vector<size_t>& widths) {
    for (size_t i = 0; i < vars.size(); ++i) {
        VariableSpec& var = vars[i];
        if (var.type == kVarNumeric) continue;
        var.length = static_cast<int32_t>(std::min<size_t>(std::max<size_t>(widths[i], 1), INT32_MAX));
        var.formatWidth = var.informatWidth = static_cast<int16_t>(var.length);
    }
}

// One data row's values: a number (missing when empty or not a number), or the text without
// its trailing blanks, whose width is kept.
void takeValues(const std::vector<VariableSpec>& vars, const std::vector<std::string>& fields,
                std::vector<FieldValue>& out, std::vector<size_t>& widths) {
    for (size_t i = 0; i < vars.size(); ++i) {
        if (vars[i].type == kVarNumeric) {
            double v = missingValue('.');
            if (!fields[i].empty() && !readNumber("", fields[i], 0, v)) v = missingValue('.');
            out[i].number = v;
        } else {
            out[i].text = rightTrimmed(fields[i]);
            widths[i] = std::max(widths[i], out[i].text.size());
        }
    }
}

}  // namespace

StatusCode importCsv(std::string_view libref, std::string_view member, std::string_view path, uint8_t separator,
                     uint32_t flags) {
    int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return VX_E_NOT_FOUND;
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    char sep = separator ? static_cast<char>(separator) : ',';
    CsvRows rows(fd);
    DataSetSpec s;
    std::optional<std::string> pending;
    if (StatusCode hs = readHead(rows, sep, flags, s, pending)) return hs;
    size_t count = s.variables.size();
    std::string row;
    std::vector<std::string> fields;
    StatusCode st = VX_OK;
    bool held = nextDataRow(rows, pending, sep, count, row, fields, st);   // it settles the types
    if (st) return st;
    describeColumns(s.variables, held ? &fields : nullptr);
    std::vector<size_t> widths(count, 1);
    return createDataSetSizedByRows(libref, member, s, [&](std::vector<FieldValue>& out) -> StatusCode {
        if (!held && !nextDataRow(rows, pending, sep, count, row, fields, st)) {
            if (st) return st;
            widen(s.variables, widths);
            return VX_S_END_OF_DATA;
        }
        held = false;
        takeValues(s.variables, fields, out, widths);
        return VX_OK;
    });
}

}  // namespace qelhost::data
