// CSV files read into data sets on the host side, for people and scripts: the same reading
// rules as the modules' loader (writing them: csv_export.cpp).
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
#include "host/datasets/csv_export.h"
#include "host/datasets/dataset_api.h"
#include "host/datasets/formats.h"

namespace qelhost::data {
namespace {

constexpr size_t kIoBuffer = 1 << 20;

// The rows of a CSV file one at a time: a row ends at a line feed outside quotes, without
// it and a carriage return before it; a quoted field may hold line ends.
class CsvRows {
public:
    explicit CsvRows(FILE* f) : f_(f) {}
    ~CsvRows() { std::free(line_); }
    CsvRows(const CsvRows&) = delete;
    CsvRows& operator=(const CsvRows&) = delete;

    // The next row; false at the end of the file, and after an unclosed quote (bad()).
    bool next(std::string& row) {
        row.clear();
        bool inQuotes = false;
        rowLine_ = lineNumber_ + 1;
        for (;;) {
            ssize_t n = getline(&line_, &capacity_, f_);
            if (n > 0) ++lineNumber_;
            if (n <= 0) {
                bad_ = inQuotes;
                return false;
            }
            for (ssize_t i = 0; i < n; ++i)
                if (line_[i] == '"') inQuotes = !inQuotes;
            row.append(line_, static_cast<size_t>(n));
            bool lineEnd = line_[n - 1] == '\n';
            if (inQuotes) {
                if (lineEnd) continue;
                bad_ = true;
                return false;
            }
            if (lineEnd) row.pop_back();
            if (!row.empty() && row.back() == '\r') row.pop_back();
            return true;
        }
    }
    bool bad() const { return bad_; }
    // The line of the file on which the last row began (1 for the first).
    int64_t rowLine() const { return rowLine_; }

private:
    FILE* f_;
    int64_t lineNumber_ = 0, rowLine_ = 0;
    char* line_ = nullptr;
    size_t capacity_ = 0;
    bool bad_ = false;
};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool splitFields(const std::string& row, char sep, std::vector<std::string>& out) {
    size_t count = 0;
    bool ok = csvSplitFields(row, sep, out, count);
    out.resize(count);
    return ok;
}

bool readValue(const std::string& f, double& v) {
    return !f.empty() && readNumber("", f, 0, v) && !isMissing(v);
}

constexpr StatusCode kUnclosedQuote = 0x801498b8u;

// The head of a CSV file: the names row (or var0, var1, ... when flags has 1, the row then
// being data) and the labels row unless flags has 2. Leaves `pending` holding a data row
// already read, if any.
StatusCode readHead(CsvRows& rows, char sep, uint32_t flags, DataSetSpec& s, std::optional<std::string>& pending) {
    std::string row;
    std::vector<std::string> fields;
    pending.reset();
    if (!rows.next(row)) return rows.bad() ? kUnclosedQuote : VX_S_END_OF_DATA;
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
        return rows.bad() ? kUnclosedQuote : VX_OK;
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
            st = rows.bad() ? kUnclosedQuote : VX_OK;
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

}  // namespace

// Read twice, row by row: first for the variables' types and lengths, then for the values.
StatusCode importCsv(std::string_view libref, std::string_view member, std::string_view path, uint8_t separator,
                     uint32_t flags) {
    FilePtr f(std::fopen(std::string(path).c_str(), "rb"));
    if (!f) return VX_E_NOT_FOUND;
    std::vector<char> buffer(kIoBuffer);
    setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
    char sep = separator ? static_cast<char>(separator) : ',';
    DataSetSpec s;
    std::optional<std::string> pending;
    std::string row;
    std::vector<std::string> fields;
    StatusCode st = VX_OK;
    {
        CsvRows rows(f.get());
        if (StatusCode hs = readHead(rows, sep, flags, s, pending)) return hs;
        size_t count = s.variables.size();
        std::vector<int32_t> widths(count, 1);
        std::vector<bool> numeric(count, false);
        bool first = true;
        while (nextDataRow(rows, pending, sep, count, row, fields, st)) {
            for (size_t i = 0; i < count; ++i) {
                double v;
                if (first) numeric[i] = readValue(fields[i], v);
                widths[i] = std::max<int32_t>(widths[i], static_cast<int32_t>(rightTrimmed(fields[i]).size()));
            }
            first = false;
        }
        if (st) return st;
        for (size_t i = 0; i < count; ++i) {
            VariableSpec& var = s.variables[i];
            var.type = numeric[i] ? kVarNumeric : kVarCharacter;
            var.length = numeric[i] ? 8 : widths[i];
            var.format = numeric[i] ? "BEST" : "$";
            var.formatWidth = static_cast<int16_t>(numeric[i] ? 12 : var.length);
            var.informat = var.format;
            var.informatWidth = static_cast<int16_t>(numeric[i] ? 32 : var.length);
        }
    }
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) return VX_E_IO;
    CsvRows rows(f.get());
    DataSetSpec again;
    if (StatusCode hs = readHead(rows, sep, flags, again, pending)) return hs;
    return createDataSet(libref, member, s, [&](Row& out) -> StatusCode {
        size_t count = s.variables.size();
        if (!nextDataRow(rows, pending, sep, count, row, fields, st)) return st ? st : VX_S_END_OF_DATA;
        out.clear();
        for (size_t i = 0; i < count; ++i) {
            if (s.variables[i].type == kVarNumeric) {
                double v = missingValue('.');
                if (!fields[i].empty() && !readNumber("", fields[i], 0, v)) v = missingValue('.');
                out.emplace_back(v);
            } else {
                out.emplace_back(std::string(rightTrimmed(fields[i])));
            }
        }
        return VX_OK;
    });
}

}  // namespace qelhost::data
