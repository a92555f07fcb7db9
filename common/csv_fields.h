// How a CSV row is read, as the modules' loader and the host's import both read it: where a
// row ends and how it splits into fields. The rules are those of Python's csv module (and of
// spreadsheets): a quote opens a quoted field only as the field's first character; anywhere
// else it is data. And the format a column gets from its type. Header-only: the host layer uses
// it without linking the modules' common library.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Where the quoted fields of a row are, text block by text block: a line feed ends the row
// only outside them. Feed the row's text in order; start again (reset()) for the next row.
struct CsvQuoteScan {
    bool inQuotes = false;
    int before = -1;          // the character before the next block; -1 at the row's start
    bool beforeClosed = false;   // that character is a quote that closed a quoted field

    void reset() { *this = CsvQuoteScan{}; }
    // Follows the quotes of [b, e) (memchr finds them: this runs over every byte of a file).
    void scan(const char* b, const char* e, char sep) {
        const char* closedAt = nullptr;
        for (const char* q = b; (q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(e - q)))); ++q) {
            if (inQuotes) {
                inQuotes = false;
                closedAt = q;
                continue;
            }
            const int prev = q > b ? static_cast<unsigned char>(q[-1]) : before;
            // A quote right after a closing one is a doubled quote: the field goes on quoted.
            const bool reopens = q > b ? closedAt == q - 1 : beforeClosed;
            if (prev == -1 || prev == static_cast<unsigned char>(sep) || reopens) inQuotes = true;
        }
        if (e > b) {
            before = static_cast<unsigned char>(e[-1]);
            beforeClosed = closedAt == e - 1;
        }
    }
};

// Splits one row. A field that begins with a quote is quoted: its doubled quotes are made
// single, and after its closing quote only blanks may come before the separator (they are
// dropped, as a value's trailing blanks are). Any other field is taken as it stands, quotes and
// blanks included. `fields` is reused across rows: its first `count` strings are this row's.
// False when a quote is not closed or text follows a closing quote (Python would join that
// text to the value: refused, so that no value changes silently).
inline bool csvSplitFields(const std::string& row, char sep, std::vector<std::string>& fields, size_t& count) {
    count = 0;
    const size_t n = row.size();
    size_t p = 0;
    for (;;) {
        if (fields.size() <= count) fields.emplace_back();
        std::string& f = fields[count++];
        f.clear();
        if (p < n && row[p] == '"') {
            size_t q = p + 1;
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

// The format and informat a column gets from the type its CSV values gave it: BEST12. (read with
// BEST32.) for a number, $w. for a text w bytes wide.
struct CsvColumnFormat {
    const char* padded;     // the name blank-padded to 8, as a variable record holds it
    int32_t nameLength;     // without the blanks
    int16_t formatWidth;
    int16_t informatWidth;
};
constexpr CsvColumnFormat csvColumnFormat(bool numeric, int32_t length) {
    return numeric ? CsvColumnFormat{"BEST    ", 4, 12, 32}
                   : CsvColumnFormat{"$       ", 1, static_cast<int16_t>(length), static_cast<int16_t>(length)};
}
