// CSV files of data sets on the host side, for people and scripts: the same text as the
// modules' writer (names row, labels row, CR LF, quotes where needed). Reading them back is
// csv_import.cpp.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include "common/csv_fields.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/libraries/data_state.h"
#include "host/datasets/dataset_api.h"
#include "host/datasets/formats.h"

namespace qelhost::data {
namespace {

// Exports a stored data set to a CSV file, one line per row. exportCsv has readDataSet fill a
// DataSetSpec and hand over each row, builds the line in one reused string and writes it through a
// buffered stdio stream. Cells pass through appendField for quoting, numbers first through
// formatNumber or numberField. The text gathers in a ".part" file, which is renamed to the target
// only after reading, writing and closing have all succeeded.
constexpr size_t kIoBuffer = 1 << 20;

// Appends one field to the row being built, quoted (inner quotes doubled) when it holds the
// separator, a quote or a line end; in place, as this runs once per cell.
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
        // The value a"b comes out as "a""b".
        if (c == '"') out += '"';
    }
    out += '"';
}

// The text without its trailing blanks.
std::string_view rightTrimmed(std::string_view t) { return t.substr(0, t.find_last_not_of(' ') + 1); }

// Text for a number whose variable has neither a format name nor a width. missingText gives an
// empty string for ordinary numbers, so its result also serves as the missing test.
std::string numberField(double v, uint32_t flags) {
    std::string m = missingText(v);
    if (!m.empty()) return m;
    // Negative zero compares equal to 0 and is written without a sign.
    if (v == 0) return "0";
    char buf[512];
    if (flags & 0x08) {
        int32_t n = 0;
        std::string s = v < 0 ? "-" : "";
        hostsvc::vxIntegerPartFormat(v, buf, sizeof buf, &n);
        s.append(buf, n);
        hostsvc::vxFractionFormat(v, 32, buf, sizeof buf, &n);
        // With no fraction characters the decimal point is left out too.
        if (n) s += "." + std::string(buf, n);
        return s;
    }
    bestText(v, 12, buf);
    return trimBlanks(std::string_view(buf, 12));
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

StatusCode exportCsv(std::string_view libref, std::string_view member, std::string_view path, uint8_t separator,
                     uint32_t flags) {
    std::string target(path);
    std::string temp = target + ".part";
    FilePtr f(std::fopen(temp.c_str(), "wb"));
    if (!f) return fileFailure(VX_E_IO, temp, errno);
    std::vector<char> buffer(kIoBuffer);
    setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
    char sep = separator ? static_cast<char>(separator) : ',';
    std::string out;
    // Ends the line, writes it and empties `out` for the next one. A short write counts as a
    // failure.
    auto put = [&]() -> StatusCode {
        out += "\r\n";
        bool ok = std::fwrite(out.data(), 1, out.size(), f.get()) == out.size();
        out.clear();
        return ok ? VX_OK : fileFailure(VX_E_IO, temp, errno);
    };
    DataSetSpec s;
    bool headed = false;
    // Must not run before readDataSet has filled `s.variables`, so it waits for the first row or
    // the end of reading.
    auto header = [&]() -> StatusCode {
        headed = true;
        for (int pass = 0; pass < 2; ++pass) {
            bool labels = pass == 1;
            // With flags 0x02, pass 0 tests 0x01 and writes the names, then pass 1 tests 0x02 and
            // skips the labels.
            if (flags & (labels ? 0x02 : 0x01)) continue;
            for (size_t i = 0; i < s.variables.size(); ++i) {
                if (i) out += sep;
                appendField(out, labels ? s.variables[i].label : s.variables[i].name, sep);
            }
            if (StatusCode st = put()) return st;
        }
        return VX_OK;
    };
    StatusCode st = readDataSet(libref, member, s, [&](const Row& row) -> StatusCode {
        if (!headed)
            if (StatusCode hs = header()) return hs;
        for (size_t i = 0; i < s.variables.size(); ++i) {
            if (i) out += sep;
            const VariableSpec& v = s.variables[i];
            if (v.type == kVarNumeric) {
                double x = std::get<double>(row[i]);
                if (!v.format.empty() || v.formatWidth) {
                    // A width of 8 gives an 8-character field; a format name without a width gets
                    // 12. The padding is trimmed before the cell is appended.
                    std::string buf(v.formatWidth > 0 ? v.formatWidth : 12, ' ');
                    formatNumber(v.format, static_cast<int32_t>(buf.size()), v.formatDecimals, x, buf.data());
                    appendField(out, trimBlanks(buf), sep);
                } else {
                    appendField(out, numberField(x, flags), sep);
                }
            } else {
                appendField(out, rightTrimmed(std::get<std::string>(row[i])), sep);
            }
        }
        return put();
    });
    if (st == VX_OK && !headed) st = header();   // no rows: the header rows alone
    // Closing flushes what is still buffered, so a full disk may show only here. release() keeps
    // the deleter from closing the stream again, and an earlier failure keeps its status.
    bool closed = std::fclose(f.release()) == 0;
    if (!closed && !st) st = fileFailure(VX_E_IO, temp, errno);
    std::error_code ec;
    if (st) {
        // A failed removal is ignored, so the caller gets the status that stopped the export.
        std::filesystem::remove(temp, ec);
        return st;
    }
    std::filesystem::rename(temp, target, ec);
    return ec ? fileFailure(VX_E_IO, target, ec.value()) : VX_OK;
}

}  // namespace qelhost::data
