// CSV files of data sets on the host side, for people and scripts: the same text as the
// modules' writer (names row, labels row, CR LF, quotes where needed) and the same reading
// rules as their loader.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include "host/core/host_services_impl.h"
#include "host/data/data_state.h"
#include "host/data/dataset_api.h"
#include "host/data/formats.h"

namespace qelhost::data {
namespace {

// Text is quoted when it holds a quote, CR, LF or the separator, and inner quotes are doubled: a"b
// becomes "a""b". splitFields undoes exactly this, so the two must change together.
std::string field(const std::string& text, char sep, bool quoteIfNeeded = true) {
    bool quote = quoteIfNeeded && text.find_first_of(std::string("\"\r\n") + sep) != std::string::npos;
    if (!quote) return text;
    std::string r = "\"";
    for (char c : text) {
        r += c;
        if (c == '"') r += '"';
    }
    return r + "\"";
}

// Missing values go out as the text missingText gives. Zero is handled before any formatting,
// which also keeps a negative zero from showing a sign.
std::string numberField(double v, uint32_t flags) {
    std::string m = missingText(v);
    if (!m.empty()) return m;
    if (v == 0) return "0";
    char buf[512];
    if (flags & 0x08) {
        int32_t n = 0;
        // The sign is taken from v itself, so -0.25 starts with a minus although its integer part
        // is zero.
        std::string s = v < 0 ? "-" : "";
        hostsvc::vxIntegerPartFormat(v, buf, sizeof buf, &n);
        s.append(buf, n);
        // buf and n are reused for the fraction, so the integer digits have to be appended before
        // this call. A fraction of no digits leaves out the decimal point as well.
        hostsvc::vxFractionFormat(v, 32, buf, sizeof buf, &n);
        if (n) s += "." + std::string(buf, n);
        return s;
    }
    bestText(v, 12, buf);
    return trimBlanks(std::string_view(buf, 12));
}

// Cuts the text at each LF outside quotes, so a quoted field may span lines. A doubled quote flips
// inQuotes twice and leaves it as it was. False means the text ended inside quotes; the rows found
// so far stay in the vector.
bool splitRows(const std::string& text, std::vector<std::string>& rows) {
    bool inQuotes = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') inQuotes = !inQuotes;
        else if (c == '\n' && !inQuotes) {
            // A CR is dropped only when it belongs to this row. The test i > start keeps an empty
            // row from looking at the character before it, which at the start of the text does not
            // exist.
            size_t end = i > start && text[i - 1] == '\r' ? i - 1 : i;
            rows.push_back(text.substr(start, end - start));
            start = i + 1;
        }
    }
    if (inQuotes) return false;
    // A last row without a line end still counts, while a text ending in LF adds no empty row:
    // "a\r\nb" and "a\r\nb\r\n" both give a and b.
    if (start < text.size()) {
        std::string last = text.substr(start);
        if (!last.empty() && last.back() == '\r') last.pop_back();
        rows.push_back(last);
    }
    return true;
}

// Splits one row from splitRows and turns doubled quotes back into single ones: "a""b",c gives a"b
// and c. It fails on a quote left open, or on text between a closing quote and the next separator.
bool splitFields(const std::string& row, char sep, std::vector<std::string>& out) {
    out.clear();
    size_t p = 0, n = row.size();
    for (;;) {
        std::string f;
        size_t q = p;
        // q only looks ahead for an opening quote past blanks. An unquoted field is taken from p,
        // so its leading blanks stay. When the blank is the separator, nothing may be skipped.
        if (sep != ' ')
            while (q < n && row[q] == ' ') ++q;
        if (q < n && row[q] == '"') {
            ++q;
            for (;;) {
                if (q >= n) return false;
                if (row[q] == '"') {
                    if (q + 1 < n && row[q + 1] == '"') { f += '"'; q += 2; continue; }
                    ++q;
                    break;
                }
                f += row[q++];
            }
            while (q < n && row[q] == ' ' && sep != ' ') ++q;
            if (q < n && row[q] != sep) return false;
            p = q;
        } else {
            size_t e = row.find(sep, p);
            if (e == std::string::npos) e = n;
            f = row.substr(p, e - p);
            p = e;
        }
        out.push_back(f);
        // A row that ends in a separator goes round once more and yields a last empty field: "a,"
        // gives two fields. An empty row gives one.
        if (p >= n) return true;
        ++p;
    }
}

// Used to choose a column's type, not to load values: an empty or missing first value does not
// make a column numeric.
bool readValue(const std::string& f, double& v) {
    return !f.empty() && readNumber("", f, 0, v) && !isMissing(v);
}

}  // namespace

StatusCode exportCsv(std::string_view libref, std::string_view member, std::string_view path, uint8_t separator,
                     uint32_t flags) {
    DataSetSpec s;
    if (StatusCode st = readDataSet(libref, member, s)) return st;
    char sep = separator ? static_cast<char>(separator) : ',';
    std::string out;
    auto headerRow = [&](bool labels) {
        for (size_t i = 0; i < s.variables.size(); ++i) {
            if (i) out += sep;
            out += field(labels ? s.variables[i].label : s.variables[i].name, sep);
        }
        out += "\r\n";
    };
    // Set flag bits leave rows out: 0x01 the names, 0x02 the labels. importCsv reads the same
    // bits, so a file comes back correctly only with the flags it was written with.
    if (!(flags & 0x01)) headerRow(false);
    if (!(flags & 0x02)) headerRow(true);
    for (auto& row : s.rows) {
        for (size_t i = 0; i < s.variables.size(); ++i) {
            if (i) out += sep;
            const VariableSpec& v = s.variables[i];
            if (v.type == kVarNumeric) {
                double x = std::get<double>(row[i]);
                if (!v.format.empty() || v.formatWidth) {
                    // A width of zero or less becomes 12. The buffer has exactly the width passed
                    // to formatNumber, and the padding is trimmed off afterwards.
                    std::string buf(v.formatWidth > 0 ? v.formatWidth : 12, ' ');
                    formatNumber(v.format, static_cast<int32_t>(buf.size()), v.formatDecimals, x, buf.data());
                    out += field(trimBlanks(buf), sep);
                } else {
                    out += field(numberField(x, flags), sep);
                }
            } else {
                const std::string& t = std::get<std::string>(row[i]);
                // For an all-blank value find_last_not_of gives npos, and npos + 1 wraps to 0, so
                // the result is empty.
                std::string trimmed = t.substr(0, t.find_last_not_of(' ') + 1);
                out += field(trimmed, sep);
            }
        }
        out += "\r\n";
    }
    std::string target(path);
    // The text goes to a neighbouring file first and is renamed over the target, so a failed open
    // or write leaves an existing target as it was. The inner block closes the stream before the
    // rename.
    std::string temp = target + ".part";
    {
        std::ofstream f(temp, std::ios::binary);
        if (!f) return VX_E_IO;
        f << out;
        if (!f) return VX_E_IO;
    }
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    return ec ? VX_E_IO : VX_OK;
}

StatusCode importCsv(std::string_view libref, std::string_view member, std::string_view path, uint8_t separator,
                     uint32_t flags) {
    std::ifstream f{std::string(path), std::ios::binary};
    if (!f) return VX_E_NOT_FOUND;
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<std::string> rows;
    if (!splitRows(ss.str(), rows)) return 0x801498b8u;   // unclosed quote
    char sep = separator ? static_cast<char>(separator) : ',';
    if (rows.empty()) return VX_S_END_OF_DATA;
    std::vector<std::string> fields;
    if (!splitFields(rows[0], sep, fields)) return 0x801498b8u;
    DataSetSpec s;
    // The first row fixes the number of columns, even when flag 0x01 says it holds no names. The
    // columns are then called var0, var1 and so on, and the row is read again below.
    size_t count = fields.size();
    s.variables.resize(count);
    for (size_t i = 0; i < count; ++i)
        s.variables[i].name = (flags & 0x01) ? "var" + std::to_string(i) : trimBlanks(fields[i]);
    size_t next = (flags & 0x01) ? 0 : 1;
    if (!(flags & 0x02) && next < rows.size()) {
        if (!splitFields(rows[next++], sep, fields)) return 0x801498b8u;
        for (size_t i = 0; i < count && i < fields.size(); ++i) s.variables[i].label = fields[i];
    }
    // Types from the first data row; character columns as wide as their longest value.
    std::vector<std::vector<std::string>> data;
    for (size_t r = next; r < rows.size(); ++r) {
        if (rows[r].empty()) continue;
        if (!splitFields(rows[r], sep, fields)) return 0x801498b8u;
        // Short rows are filled with empty fields and long ones cut, so the loops below can index
        // each row up to count.
        fields.resize(count);
        data.push_back(fields);
    }
    for (size_t i = 0; i < count; ++i) {
        double v;
        // Only the first data row decides the type. Without data rows, columns become character
        // with length 1.
        bool numeric = !data.empty() && readValue(data[0][i], v);
        VariableSpec& var = s.variables[i];
        var.type = numeric ? kVarNumeric : kVarCharacter;
        var.length = numeric ? 8 : 1;
        if (!numeric)
            for (auto& d : data) {
                std::string t = d[i].substr(0, d[i].find_last_not_of(' ') + 1);
                var.length = std::max<int32_t>(var.length, static_cast<int32_t>(t.size()));
            }
        var.format = numeric ? "BEST" : "$";
        var.formatWidth = static_cast<int16_t>(numeric ? 12 : var.length);
        var.informat = var.format;
        var.informatWidth = static_cast<int16_t>(numeric ? 32 : var.length);
    }
    for (auto& d : data) {
        Row row;
        for (size_t i = 0; i < count; ++i) {
            if (s.variables[i].type == kVarNumeric) {
                // In a numeric column, empty or unreadable text becomes a missing value and does
                // not stop the import. v is set again after a failed read so that nothing left by
                // readNumber is kept.
                double v = missingValue('.');
                if (!d[i].empty() && !readNumber("", d[i], 0, v)) v = missingValue('.');
                row.emplace_back(v);
            } else {
                row.emplace_back(d[i].substr(0, d[i].find_last_not_of(' ') + 1));
            }
        }
        s.rows.push_back(std::move(row));
    }
    return createDataSet(libref, member, s);
}

}  // namespace qelhost::data
