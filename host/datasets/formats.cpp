// Formats, informats and number texts.
#include "host/datasets/formats.h"
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "common/services/data_types.h"
#include "host/libraries/data_state.h"

namespace qelhost::data {
namespace {
// Turns doubles into text of a given width and reads text back into doubles, with missing values
// held as NaNs and dates counted in days or seconds from 1 January 1960. formatNumber deals with
// missing values and those beyond the calendar first, then builds a text by format name and leaves
// the placing to rightJustify; numbers too long for their format fall back on bestString and so on
// bestChars. readNumber goes the other way: missing codes first, then the named form, then
// readPlain. daysFromCivil and civilFromDays are inverses that tie the two directions together.
// Nothing is kept between calls.
const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Fills exactly width characters and adds no terminator. A text that is too long is not cut, which
// would show a wrong number: "1234" in width 3 gives "***".
void rightJustify(std::string_view text, int32_t width, char* out) {
    if (static_cast<int32_t>(text.size()) > width) {
        std::memset(out, '*', width);
        return;
    }
    int32_t pad = width - static_cast<int32_t>(text.size());
    std::memset(out, ' ', pad);
    std::memcpy(out + pad, text.data(), text.size());
}

// The text's fraction without its trailing zeros (and without the point when nothing is
// left after it); returns the new end.
char* trimFraction(char* b, char* e) {
    // Without a point the zeros count: "100" must not become "1". With one, the loop below stops
    // at the point at the latest.
    if (!std::memchr(b, '.', static_cast<size_t>(e - b))) return e;
    while (e[-1] == '0') --e;
    if (e[-1] == '.') --e;
    return e;
}

// Tells a text that still shows the value from one rounded away to "0" or "-0", which bestChars
// must not accept for a nonzero number.
bool anyNonZeroDigit(const char* b, const char* e) {
    return std::any_of(b, e, [](char c) { return c >= '1' && c <= '9'; });
}

// The value rounded to `decimals` places, trailing zeros dropped; `fraction` gets the digits
// left after the point. Rounding the exact value to fewer places that still hold those digits
// gives the same text, which lets the caller skip those roundings.
int fixedDigits(double v, int decimals, char* out, int& fraction) {
    char* e = trimFraction(out, std::to_chars(out, out + 64, v, std::chars_format::fixed, decimals).ptr);
    const char* dot = static_cast<const char*>(std::memchr(out, '.', static_cast<size_t>(e - out)));
    // 2.5 at 4 decimals is written "2.5000", trimmed to "2.5", and gives a fraction of 1; a text
    // left without a point gives 0.
    fraction = dot ? static_cast<int>(e - dot - 1) : 0;
    return static_cast<int>(e - out);
}

// E notation with `precision` significant digits: the mantissa without trailing zeros, the
// exponent without plus sign or leading zeros ("1.5E-7"); `digits` gets the mantissa's
// significant digits (as for fixedDigits, fewer places down to those give the same text).
int scientificDigits(double v, int precision, char* out, int& digits) {
    char buf[64];
    // to_chars counts the digits after the point, hence one less than the significant digits.
    char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision - 1).ptr;
    char* e = std::find(buf, end, 'e');
    char* mantissaEnd = trimFraction(buf, e);
    digits = static_cast<int>(std::count_if(buf, mantissaEnd, [](char c) { return c >= '0' && c <= '9'; }));
    int n = static_cast<int>(mantissaEnd - buf);
    std::memcpy(out, buf, static_cast<size_t>(n));
    out[n++] = 'E';
    if (e[1] == '-') out[n++] = '-';
    // to_chars writes a sign and at least two exponent digits, so the digits start two past the
    // 'e'. The first loop below stops before the last digit, so an exponent of 00 still gives "0".
    char* x = e + 2;
    while (x + 1 < end && *x == '0') ++x;
    while (x < end) out[n++] = *x++;
    return n;
}

}  // namespace

// Tries the exact texts first and then rounds step by step until one fits. out needs its 64 bytes
// whatever the width, since candidates are written there before their length is checked; on -1 it
// may hold such a leftover.
int bestChars(double v, int32_t width, char* out) {
    // Catches negative zero too, so no "-0" is printed.
    if (v == 0) {
        out[0] = '0';
        return 1;
    }
    double a = std::fabs(v);
    // Integers that fit print whole.
    if (a < 1e15 && v == std::trunc(v)) {
        // Below 1e15 the cast to int64_t loses nothing.
        auto r = std::to_chars(out, out + 64, static_cast<int64_t>(v));
        if (r.ptr - out <= width) return static_cast<int>(r.ptr - out);
    }
    // Outside this range only E notation is tried.
    const bool plainRange = a >= 1e-4 && a < 1e15;
    if (plainRange) {
        // Without a precision to_chars gives the shortest text that reads back as the same double.
        // The sum 0.1 + 0.2 takes 19 characters this way; in width 12 it goes on to the loop,
        // where 15 digits give "0.3".
        auto r = std::to_chars(out, out + 64, v, std::chars_format::fixed);
        if (r.ec == std::errc() && r.ptr - out <= width) return static_cast<int>(r.ptr - out);
    }
    // Fewer significant digits until the text fits: plain first, then E notation. A rounding
    // that leaves the text as the last one did is not done again.
    const int intDigits = plainRange && a >= 1 ? static_cast<int>(std::floor(std::log10(a))) + 1 : 0;
    char plain[64], sci[64];
    // The starting values force the first pass to compute both texts: -1 marks no plain text yet,
    // and 99 is above any prec.
    int plainLength = 0, plainFraction = -1, sciLength = 0, sciDigits = 99;
    bool plainFits = false, sciFits = false;
    // At each precision plain text goes before E notation, so E notation wins only where plain
    // text with as many digits does not fit. 1234567 in width 5 has no plain text that fits and
    // goes down to two digits, "1.2E6".
    for (int prec = 15; prec >= 1; --prec) {
        if (plainRange) {
            // The digits before the point use up part of the precision: 123.456 at prec 5 keeps 2
            // decimals.
            int dec = std::max(0, prec - intDigits);
            if (plainFraction < 0 || dec < plainFraction) {
                plainLength = fixedDigits(v, dec, plain, plainFraction);
                // 0.0004 in width 3 rounds to "0" at 3 decimals, which is short enough but refused
                // here; "4E-4" is too long as well, so the result is -1.
                plainFits = plainLength <= width && anyNonZeroDigit(plain, plain + plainLength);
            }
            if (plainFits) {
                std::memcpy(out, plain, static_cast<size_t>(plainLength));
                return plainLength;
            }
        }
        if (prec < sciDigits) {
            sciLength = scientificDigits(v, prec, sci, sciDigits);
            sciFits = sciLength <= width;
        }
        if (sciFits) {
            std::memcpy(out, sci, static_cast<size_t>(sciLength));
            return sciLength;
        }
    }
    return -1;
}

namespace {

// Shortest text of the value in at most width characters, as the standard form writes it.
std::string bestString(double v, int32_t width) {
    char buf[64];
    int n = bestChars(v, width, buf);
    // The -1 of bestChars becomes a full field of asterisks. The max keeps a negative width from
    // turning into a huge size_t.
    return n < 0 ? std::string(static_cast<size_t>(std::max(width, 0)), '*') : std::string(buf, static_cast<size_t>(n));
}

// The value with d decimals, however many digits that takes (the largest double has 309).
std::string fixedText(double v, int d) {
    // Room for a sign, 309 digits, the point and the 30 decimals formatNumber allows at most.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, d);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

// Beyond this many days or seconds no date, date-time or time text fits any width.
constexpr double kWidestCalendarValue = 1e15;

bool readPlain(std::string_view t, double& out) {
    // from_chars takes a leading minus but no plus.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    const char* e = t.data() + t.size();
    auto r = std::from_chars(t.data(), e, out, std::chars_format::general);
    // The whole text must be used, so "12abc" fails, and the finite test refuses "inf" and "nan",
    // which from_chars accepts. A failed read may already have changed out.
    return r.ec == std::errc() && r.ptr == e && std::isfinite(out);
}

// ".", "._" and ".A" to ".Z" (either case): the special missing values.
bool readMissingCode(std::string_view t, double& out) {
    uint8_t code = 0;
    if (t == ".") code = kMissingDot;
    else if (t == "._") code = kMissingUnderscore;
    else if (t.size() == 2 && t[0] == '.' && ((t[1] >= 'A' && t[1] <= 'Z') || (t[1] >= 'a' && t[1] <= 'z')))
        code = static_cast<uint8_t>(t[1] & ~0x20);
    if (!code) return false;
    uint64_t b = missingBits(code);
    // The bits are copied as they are, because the code sits inside the NaN and missingText looks
    // for it there.
    std::memcpy(&out, &b, 8);
    return true;
}


// Gives 1 to 12, or 0 for no match, which readNumber tests before it uses the month.
int monthOf(std::string_view m) {
    for (int i = 0; i < 12; ++i)
        if (equalNoCase(m, kMonths[i])) return i + 1;
    return 0;
}
}  // namespace

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last and keeps the month lengths
    // before it regular.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The y - 399 makes the division round down for negative
    // years, so yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March: the month term gives 0 for March, 31 for April, 61 for May and 306 for
    // January.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1 January 1970 counted from 1 March of year 0. For 1 January
    // 1960 era is 4 and doe 131427, so the sum is 584388 + 131427 - 719468 + 3653 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468 + 3653;   // 3653 days from 1960 to 1970
}
// Undoes daysFromCivil step by step: shift, era, year of the era, day of the year, month from
// March.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468 - 3653;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days, so that the division by 365 does not run into the
    // next year early.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    // January and February belong to the March-based year before, so the civil year is one more.
    y += m <= 2;
}

std::string missingText(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    // An exponent of all ones marks NaNs and infinities alike, so both get a text here.
    if (((bits >> 52) & 0x7ff) != 0x7ff) return {};
    // The code is kept inverted in bits 40 to 47.
    uint8_t code = static_cast<uint8_t>(~(bits >> 40));
    if (code == kMissingUnderscore) return "._";
    if (code >= 'A' && code <= 'Z') return std::string(".") + static_cast<char>(code);
    return ".";
}

void bestText(double value, int32_t width, char* out) {
    std::string m = missingText(value);
    rightJustify(m.empty() ? bestString(value, width) : m, width, out);
}

bool knownFormat(std::string_view n, bool character) {
    std::string u = upper(trimBlanks(n));
    if (character) return u == "$" || u == "$CHAR" || u.empty();
    return u.empty() || u == "BEST" || u == "F" || u == "DATE" || u == "DATETIME" || u == "TIME" || u == "COMMA" ||
           u == "Z" || u == "DOLLAR";
}
int32_t defaultFormatWidth(std::string_view n) {
    // The widths match the short forms: 7 for ddMONyy, 16 for ddMONyy:hh:mm:ss, 8 for hh:mm:ss.
    std::string u = upper(trimBlanks(n));
    if (u == "DATE") return 7;
    if (u == "DATETIME") return 16;
    if (u == "TIME") return 8;
    return 12;
}

NumberFormat numberFormat(std::string_view name, int32_t width, int32_t decimals) {
    NumberFormat f;
    f.name = upper(trimBlanks(name));
    f.width = width > 0 ? width : defaultFormatWidth(f.name);
    f.decimals = decimals;
    f.known = knownFormat(f.name, false);
    f.best = f.name == "BEST";
    return f;
}

bool formatNumber(std::string_view name, int32_t w, int32_t d, double v, char* out) {
    return formatNumber(numberFormat(name, w, d), v, out);
}

bool formatNumber(const NumberFormat& f, double v, char* out) {
    const std::string& u = f.name;
    const int32_t w = f.width, d = f.decimals;
    // Missing values must leave before the floors and integer casts below, which have no meaning
    // for a NaN.
    std::string m = missingText(v);
    if (!m.empty()) {
        rightJustify(m, w, out);
        return f.known;
    }
    char buf[128];
    std::string s;
    if (!std::isfinite(v) || (std::fabs(v) >= kWidestCalendarValue && (u == "DATE" || u == "DATETIME" || u == "TIME"))) {
        // No calendar or clock text for it: the value does not fit.
        rightJustify(std::string(static_cast<size_t>(w) + 1, '*'), w, out);
        return f.known;
    }
    if (u.empty() || u == "F" || u == "Z" || u == "COMMA" || u == "DOLLAR") {
        s = fixedText(v, std::clamp(d, 0, 30));
        if (u == "COMMA" || u == "DOLLAR") {
            size_t dot = s.find('.');
            size_t end = dot == std::string::npos ? s.size() : dot;
            size_t start = s[0] == '-' ? 1 : 0;
            // Works from the right so that a comma put in does not shift the places still to come.
            // "-1234567.89" gets commas at 5 and then 2, giving "-1,234,567.89"; stopping above
            // start keeps "-123" from becoming "-,123".
            for (ptrdiff_t i = static_cast<ptrdiff_t>(end) - 3; i > static_cast<ptrdiff_t>(start); i -= 3) s.insert(i, ",");
            if (u == "DOLLAR") s.insert(start, "$");
        }
        if (u == "Z" && static_cast<int32_t>(s.size()) < w) {
            // The sign is taken off so that the zeros go behind it: -5 in width 4 gives "-005".
            bool neg = s[0] == '-';
            if (neg) s.erase(0, 1);
            s = std::string(w - s.size() - (neg ? 1 : 0), '0') + s;
            if (neg) s.insert(0, "-");
        }
        // The number counts for more than its dress: 1234567 as COMMA in width 8 would need 9
        // characters and prints as " 1234567".
        if (static_cast<int32_t>(s.size()) > w) s = bestString(v, w);
    } else if (f.best) {
        s = bestString(v, w);
    } else if (u == "DATE") {
        int64_t y; unsigned mo, dd;
        // floor and not a cast, so that -0.5 falls on 31 December 1959 and not on day 0.
        civilFromDays(static_cast<int64_t>(std::floor(v)), y, mo, dd);
        if (w >= 9) std::snprintf(buf, sizeof buf, "%02u%s%04lld", dd, kMonths[mo - 1], static_cast<long long>(y));
        else std::snprintf(buf, sizeof buf, "%02u%s%02lld", dd, kMonths[mo - 1], static_cast<long long>(((y % 100) + 100) % 100));
        s = buf;
    } else if (u == "DATETIME") {
        // Rounding the day down keeps secs from going negative: -1 gives day -1 and 86399 seconds,
        // 31DEC59:23:59:59.
        double day = std::floor(v / 86400.0);
        double secs = v - day * 86400.0;
        int64_t y; unsigned mo, dd;
        civilFromDays(static_cast<int64_t>(day), y, mo, dd);
        int hh = static_cast<int>(secs / 3600), mi = static_cast<int>(std::fmod(secs, 3600) / 60);
        int ss = static_cast<int>(std::fmod(secs, 60));
        if (w >= 18)
            std::snprintf(buf, sizeof buf, "%02u%s%04lld:%02d:%02d:%02d", dd, kMonths[mo - 1], static_cast<long long>(y), hh, mi, ss);
        else
            std::snprintf(buf, sizeof buf, "%02u%s%02lld:%02d:%02d:%02d", dd, kMonths[mo - 1],
                          static_cast<long long>(((y % 100) + 100) % 100), hh, mi, ss);
        s = buf;
        // A narrow date-time loses its end instead of turning into asterisks: width 7 leaves the
        // date, width 13 drops the seconds.
        if (static_cast<int32_t>(s.size()) > w) s.resize(w);
    } else if (u == "TIME") {
        // The sign is printed apart, and hours do not wrap at 24: 90000 gives "25:00:00", -90
        // gives "-0:01:30".
        double a = std::fabs(v);
        long long hh = static_cast<long long>(a / 3600);
        int mi = static_cast<int>(std::fmod(a, 3600) / 60), ss = static_cast<int>(std::fmod(a, 60));
        std::snprintf(buf, sizeof buf, "%s%lld:%02d:%02d", v < 0 ? "-" : "", hh, mi, ss);
        s = buf;
    } else {
        // An unknown name still fills the field with the standard text; only the result tells the
        // caller.
        s = bestString(v, w);
        rightJustify(s, w, out);
        return false;
    }
    rightJustify(s, w, out);
    return true;
}

bool formatChar(std::string_view name, int32_t w, const char* value, int32_t length, char* out) {
    // Longer values are cut at w without notice; the name bears only on the result.
    for (int32_t i = 0; i < w; ++i) out[i] = i < length ? value[i] : ' ';
    return knownFormat(name, true);
}

bool readNumber(std::string_view name, std::string_view text, int32_t decimals, double& out) {
    // Comes before any look at the name, so missing codes read under every informat.
    if (readMissingCode(blanksTrimmed(text), out)) return true;
    if (blanksTrimmed(name).empty()) {
        // No informat: a plain number, read without copies (once per cell of a CSV file).
        std::string_view t = blanksTrimmed(text);
        if (!readPlain(t, out)) return false;
        // Implied decimals: "1234" with 2 gives 12.34, while a text with its own point or exponent
        // stays as it is.
        if (decimals > 0 && t.find_first_of(".eE") == std::string_view::npos) out /= std::pow(10.0, decimals);
        return true;
    }
    std::string t = trimBlanks(text);
    std::string u = upper(trimBlanks(name));
    if (u == "DATE" || u == "DATETIME") {
        // ddMONyyyy[:hh:mm:ss]
        if (t.size() >= 7) {
            size_t i = 0;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
            if (i >= 1 && i <= 2 && i + 3 <= t.size()) {
                int dd = std::atoi(t.substr(0, i).c_str());
                int mo = monthOf(t.substr(i, 3));
                size_t j = i + 3, k = j;
                while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
                if (mo && k > j) {
                    long long y = std::atoll(t.substr(j, k - j).c_str());
                    if (k - j == 2) y += y < 20 ? 2000 : 1900;   // two-digit years: 1920..2019
                    double days = static_cast<double>(daysFromCivil(y, mo, dd));
                    // out is set even when text follows the year and the result is false.
                    if (u == "DATE") { out = days; return k == t.size(); }
                    int hh = 0, mi = 0; double ss = 0;
                    if (k < t.size() && (t[k] == ':' || t[k] == ' ')) {
                        // Hours and minutes are required, seconds may be left out and stay 0.
                        if (std::sscanf(t.c_str() + k + 1, "%d:%d:%lf", &hh, &mi, &ss) < 2) return false;
                    } else if (k != t.size()) {
                        return false;
                    }
                    out = days * 86400.0 + hh * 3600.0 + mi * 60.0 + ss;
                    return true;
                }
            }
        }
        // A text without the date form may still be the bare day or second count.
        return readPlain(t, out);
    }
    if (u == "TIME") {
        int hh = 0, mi = 0; double ss = 0;
        if (std::sscanf(t.c_str(), "%d:%d:%lf", &hh, &mi, &ss) >= 2) { out = hh * 3600.0 + mi * 60.0 + ss; return true; }
        return readPlain(t, out);
    }
    if (u == "COMMA" || u == "DOLLAR") {
        std::string c;
        for (char ch : t) if (ch != ',' && ch != '$') c += ch;
        t = c;
    }
    if (!readPlain(t, out)) return false;
    if (decimals > 0 && t.find_first_of(".eE") == std::string::npos) out /= std::pow(10.0, decimals);
    return true;
}

std::string_view blanksTrimmed(std::string_view s) {
    size_t b = s.find_first_not_of(' ');
    // Without this an all-blank text would make substr throw, as npos lies past its end.
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') + 1 - b);
}

}  // namespace qelhost::data
