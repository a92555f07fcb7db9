// Option tables: one row per option a transport takes by name and value. A row says what kind
// of value the option has, whether it belongs to the publish as a whole or to one destination,
// how the value is checked and stored, how to tell that a record holds it and, for a
// request-wide option, what each destination takes from the option record. Adding an option
// is adding a row: a row maker of its level asks for each of these parts, and
// optionRowsSound() refuses a name used twice.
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
    destination,  // stays on the record it was given on (a destination's, a retrieval's, an archive state)
};

// Name comparison of a table (transports fold case by different rules).
using OptionNameEqual = bool (*)(std::string_view, std::string_view);

template <class Record, class Context>
struct OptionRow {
    using Apply = StatusCode (*)(Context&, Record&, std::string_view name, std::string_view value);
    using Given = bool (*)(const Record&);
    using Spread = void (*)(const Record& from, Record& to);

    std::string_view name;
    std::string_view alias;   // a second name for the same option, or empty
    OptionKind kind;
    OptionLevel level;
    std::string_view words;   // word options: the accepted words, one blank between
    Apply apply;
    Given given;              // null for accepted options
    Spread spread;            // request options only

    // Rows are made by these, so that each has every part its level needs.
    static constexpr OptionRow request(std::string_view name, OptionKind kind, Apply apply, Given given, Spread spread,
                                       std::string_view alias = {}, std::string_view words = {}) {
        return {name, alias, kind, OptionLevel::request, words, apply, given, spread};
    }
    static constexpr OptionRow destination(std::string_view name, OptionKind kind, Apply apply, Given given,
                                           std::string_view alias = {}, std::string_view words = {}) {
        return {name, alias, kind, OptionLevel::destination, words, apply, given, nullptr};
    }
    static constexpr OptionRow accepted(std::string_view name) {
        return {name, {}, OptionKind::accepted, OptionLevel::destination, {}, &acceptOnly, nullptr, nullptr};
    }

private:
    static StatusCode acceptOnly(Context&, Record&, std::string_view, std::string_view) { return 0; }
};

namespace optiontable {

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

constexpr bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// Function addresses are no constant expressions under the undefined-behaviour sanitizer:
// the row makers see to those parts, this to the rest.
template <class Row>
constexpr bool rowSound(const Row& r) {
    return !r.name.empty() && (r.kind == OptionKind::word) != r.words.empty();
}

template <class Row>
constexpr bool rowNamed(const Row& r, std::string_view name) {
    return sameName(r.name, name) || (!r.alias.empty() && sameName(r.alias, name));
}

}  // namespace optiontable

// Every row named, words exactly for word options, every name (aliases included) used once,
// case folded.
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
