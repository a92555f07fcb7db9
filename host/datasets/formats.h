// Numeric and character formats and informats of the host, and its number texts.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qelhost::data {

// The standard text of a number (BESTw.): right-justified in width, at most width characters.
void bestText(double value, int32_t width, char* out);
// Missing values: ".", "._", ".A".."Z"; other NaNs "."; empty when not missing.
std::string missingText(double value);

// Formats value into exactly width characters (right-justified numbers, left-justified
// character values). name: "BEST", "" (w.d), "F", "DATE", "DATETIME", "TIME", "$", "$CHAR",
// "COMMA", "Z". Returns false for an unknown format.
bool formatNumber(std::string_view name, int32_t width, int32_t decimals, double value, char* out);
// A numeric format looked up once for many values: the name upper-cased, the width resolved.
struct NumberFormat {
    std::string name;
    int32_t width = 0;
    int32_t decimals = 0;
    bool known = false;
    bool best = false;
};
NumberFormat numberFormat(std::string_view name, int32_t width, int32_t decimals);
bool formatNumber(const NumberFormat& format, double value, char* out);
// The standard text of a number without padding into out (64 bytes): its length, or -1 when
// no text fits in width. Missing values are the caller's.
int bestChars(double value, int32_t width, char* out);
bool formatChar(std::string_view name, int32_t width, const char* value, int32_t length, char* out);
bool knownFormat(std::string_view name, bool character);
int32_t defaultFormatWidth(std::string_view name);

// Reads a number: plain decimal or E notation, "." and ".A".."Z" missing values; with an
// informat name DATE, DATETIME, TIME also those forms. False when the text does not read.
bool readNumber(std::string_view name, std::string_view text, int32_t decimals, double& out);

// Day numbers from 1 January 1960.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// The text without its leading and trailing blanks.
std::string_view blanksTrimmed(std::string_view s);
// The text without its trailing blanks: what a character value holds.
inline std::string_view rightTrimmed(std::string_view t) { return t.substr(0, t.find_last_not_of(' ') + 1); }

}  // namespace qelhost::data
