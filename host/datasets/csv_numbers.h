// How the host's CSV import reads one value that may be a number, and whether the number it
// stores is the one the text gives: a CSV file read back (and the CSV file written from the
// data set) must give every value as it was, or the change is named.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qelhost::data {

enum class CsvValueKind {
    kEmpty,       // nothing but blanks: a missing number, or an empty text
    kText,        // not a number
    kExact,       // a number (or a missing value code) stored as its text gives it
    kInexact,     // a number whose value a double cannot hold exactly: stored as the nearest
    kOverflow,    // a number beyond the largest double: stored as the missing value "."
};

struct CsvValue {
    CsvValueKind kind = CsvValueKind::kEmpty;
    double number = 0;   // what is stored for every kind but kText
    bool leadingZeros = false;   // a number whose whole part begins with a 0 before another digit ("007")
    bool numeric() const { return kind != CsvValueKind::kText; }
};

// A field as the import reads it: blanks around it are no part of a number; a number is
// [+|-]digits[.digits][e[+|-]digits] (or .digits), and the missing value codes ".", "._" and
// ".A" to ".Z" are numbers too. Exact means the shortest text that reads back to the stored
// double (what a CSV file written from the data set holds) has the same decimal value as the
// text given ("007" is 7, "1.50" is 1.5; "9007199254740993" is not 9007199254740992).
CsvValue readCsvValue(std::string_view field);

// The shortest text that reads back to the same double ("-0" for negative zero), into `out`
// (32 bytes at least); its length. Not for missing values.
size_t shortestNumberChars(double number, char* out);
// The text a CSV file written from the data set holds for a stored number: the shortest text,
// or the missing value's code.
std::string csvNumberText(double number);

}  // namespace qelhost::data
