// Splitting one CSV row into its fields, as the module's loader and the host's import read it.
// Header-only: the host layer uses it without linking the modules' common library.
#pragma once
#include <string>
#include <vector>

// Quotes are removed and doubled quotes made single; blanks before a quoted field and after its
// closing quote are skipped unless the separator is a blank; a quote inside an unquoted field
// is data. `fields` is reused across rows: its first `count` strings are this row's. False when
// a quote is not closed or text follows a closing quote.
inline bool csvSplitFields(const std::string& row, char sep, std::vector<std::string>& fields, size_t& count) {
    count = 0;
    const size_t n = row.size();
    size_t p = 0;
    for (;;) {
        if (fields.size() <= count) fields.emplace_back();
        std::string& f = fields[count++];
        f.clear();
        size_t q = p;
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
            f.assign(row, p, e - p);
            p = e;
        }
        if (p >= n) return true;
        ++p;   // the separator
    }
}
