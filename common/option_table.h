// Option tables: one row per option a transport takes by name and value. A row says what kind
// of value the option has, whether it belongs to the publish as a whole or to one destination,
// how the value is checked and stored, how to tell that a record holds it and, for a
// request-wide option, what each destination takes from the option record. Adding an option
// is adding a row; optionRowsSound() refuses a table that leaves one of these out.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include "common/status.h"

enum class OptionKind : uint8_t {
    flag,       // the name alone; a value is ignored
    text,       // a text kept as given
    word,       // one of the row's words
    url,        // an http or https URL
    viewer,     // "FILENAME:path" or "FILEREF:name"
    integer,
    uuid,       // 8-4-4-4-12 hex digits
    accepted,   // taken and left to the host: the transport keeps nothing of it
};

enum class OptionLevel : uint8_t {
    request,      // given once on the option record; every destination lacking it takes it
    destination,  // stays on the record it was given on
};

// Name comparison of a table (transports fold case by different rules).
using OptionNameEqual = bool (*)(std::string_view, std::string_view);

template <class Record, class Context>
struct OptionRow {
    std::string_view name;
    std::string_view alias;   // a second name for the same option, or empty
    OptionKind kind;
    OptionLevel level;
    std::string_view words;   // word options: the accepted words, one blank between
    StatusCode (*apply)(Context&, Record&, std::string_view name, std::string_view value);
    bool (*given)(const Record&);                    // null for accepted options
    void (*spread)(const Record& from, Record& to);   // request options only
};

namespace optiontable {

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

constexpr bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

template <class Row>
constexpr bool rowSound(const Row& r) {
    if (r.name.empty() || !r.apply) return false;
    if ((r.kind == OptionKind::accepted) != (r.given == nullptr)) return false;
    if ((r.kind == OptionKind::word) == r.words.empty()) return false;
    // A request option must say what a destination takes; a destination option takes nothing.
    return (r.level == OptionLevel::request) == (r.spread != nullptr);
}

template <class Row>
constexpr bool rowNamed(const Row& r, std::string_view name) {
    return sameName(r.name, name) || (!r.alias.empty() && sameName(r.alias, name));
}

}  // namespace optiontable

// Every row complete and every name (aliases included) used once, case folded.
template <class Row, size_t N>
constexpr bool optionRowsSound(const std::array<Row, N>& rows) {
    for (size_t i = 0; i < N; ++i) {
        if (!optiontable::rowSound(rows[i])) return false;
        for (size_t j = i + 1; j < N; ++j)
            if (optiontable::rowNamed(rows[j], rows[i].name) ||
                (!rows[i].alias.empty() && optiontable::rowNamed(rows[j], rows[i].alias)))
                return false;
    }
    return true;
}

template <class Row, size_t N>
constexpr bool optionTableHas(const std::array<Row, N>& rows, std::string_view name) {
    for (const Row& r : rows)
        if (optiontable::rowNamed(r, name)) return true;
    return false;
}

template <class Row, size_t N>
const Row* findOptionRow(const std::array<Row, N>& rows, std::string_view name, OptionNameEqual equal) {
    for (const Row& r : rows)
        if (equal(r.name, name) || (!r.alias.empty() && equal(r.alias, name))) return &r;
    return nullptr;
}

// What every destination takes from the option record.
template <class Row, size_t N, class Record>
void spreadOptionRows(const std::array<Row, N>& rows, const Record& from, Record& to) {
    for (const Row& r : rows)
        if (r.level == OptionLevel::request) r.spread(from, to);
}

// The position of value among a word option's words, -1 when it is none of them.
int32_t optionWordIndex(std::string_view words, std::string_view value, OptionNameEqual equal);
