// Numbers of the host's CSV import: what reads as one, and whether the double keeps it.
#include "host/datasets/csv_numbers.h"
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include "host/datasets/dataset_api.h"
#include "host/datasets/formats.h"

namespace qelhost::data {
namespace {

// A decimal number as its value: 0.digits x 10^exponent, the digits without leading or
// trailing zeros (none for zero).
struct Decimal {
    bool negative = false;
    std::string digits;
    int64_t exponent = 0;
    bool operator==(const Decimal&) const = default;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [+|-]digits[.[digits]][e|E[+|-]digits] or [+|-].digits[...]; false for anything else.
// `leadingZeros`: the whole part has a 0 before another digit.
bool parseDecimal(std::string_view t, Decimal& d, bool* leadingZeros = nullptr) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) d.negative = t[i++] == '-';
    const size_t intStart = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    const size_t intDigits = i - intStart;
    if (leadingZeros) *leadingZeros = intDigits > 1 && t[intStart] == '0';
    size_t fracStart = i, fracDigits = 0;
    if (i < t.size() && t[i] == '.') {
        fracStart = ++i;
        while (i < t.size() && isDigit(t[i])) ++i;
        fracDigits = i - fracStart;
    }
    if (intDigits + fracDigits == 0) return false;
    int64_t exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        bool negative = false;
        if (++i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
        const size_t start = i;
        // Saturated far beyond any double's range: the value is then out of range either way.
        for (; i < t.size() && isDigit(t[i]); ++i)
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
        if (i == start) return false;
        if (negative) exponent = -exponent;
    }
    if (i != t.size()) return false;
    d.digits.assign(t.substr(intStart, intDigits));
    d.digits.append(t.substr(fracStart, fracDigits));
    d.exponent = static_cast<int64_t>(intDigits) + exponent;
    size_t lead = d.digits.find_first_not_of('0');
    if (lead == std::string::npos) {
        d.digits.clear();
        d.exponent = 0;
        return true;
    }
    d.digits.erase(0, lead);
    d.exponent -= static_cast<int64_t>(lead);
    d.digits.erase(d.digits.find_last_not_of('0') + 1);
    return true;
}

// The nearest double; kOverflow beyond the largest one.
CsvValueKind nearestDouble(const Decimal& d, double& out) {
    if (d.digits.empty()) {
        out = d.negative ? -0.0 : 0.0;
        return CsvValueKind::kExact;
    }
    std::string text = (d.negative ? "-0." : "0.") + d.digits + "e" + std::to_string(d.exponent);
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    if (r.ec == std::errc::result_out_of_range) {
        if (d.exponent > 0) return CsvValueKind::kOverflow;
        out = std::strtod(text.c_str(), nullptr);   // a subnormal or zero: the nearest all the same
    } else if (r.ec != std::errc() || !std::isfinite(out)) {
        return CsvValueKind::kOverflow;
    }
    return CsvValueKind::kExact;
}

}  // namespace

size_t shortestNumberChars(double number, char* out) {
    auto r = std::to_chars(out, out + 32, number);
    return static_cast<size_t>(r.ptr - out);
}

std::string csvNumberText(double number) {
    if (isMissing(number)) return missingText(number);
    char text[32];
    return std::string(text, shortestNumberChars(number, text));
}

CsvValue readCsvValue(std::string_view field) {
    std::string_view t = blanksTrimmed(field);
    CsvValue v;
    if (t.empty()) {
        v.number = missingValue('.');
        return v;
    }
    if (t.size() <= 2 && t[0] == '.' &&
        (t.size() == 1 || t[1] == '_' || (t[1] >= 'A' && t[1] <= 'Z'))) {
        v.kind = CsvValueKind::kExact;
        v.number = missingValue(t.size() == 1 ? '.' : t[1]);
        return v;
    }
    Decimal given;
    if (!parseDecimal(t, given, &v.leadingZeros)) {
        v.kind = CsvValueKind::kText;
        return v;
    }
    v.kind = nearestDouble(given, v.number);
    if (v.kind == CsvValueKind::kOverflow) {
        v.number = missingValue('.');
        return v;
    }
    // Fifteen significant digits or fewer always come back from a normal double as given.
    if (given.digits.size() <= 15 && (given.digits.empty() || std::isnormal(v.number))) return v;
    char text[32];
    Decimal back;
    parseDecimal(std::string_view(text, shortestNumberChars(v.number, text)), back);
    if (!(back == given)) v.kind = CsvValueKind::kInexact;
    return v;
}

}  // namespace qelhost::data
