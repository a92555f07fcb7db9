// %XX escapes of URLs and paths decoded, the one decoder of every transport. A '+' stays a '+'
// and %00 gives a NUL byte in either mode. Header-only: the host layer reads file: URLs with it.
#pragma once
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

enum class PercentMode {
    kLenient,   // a malformed escape stays in the text as it is
    kStrict,    // every '%' starts an escape; the first that cannot stops the decode
};

// Where a strict decode stopped.
struct PercentFault {
    enum Kind { kNone, kShort, kNotHex };
    Kind kind = kNone;   // kShort: the text ends before the escapes its '%'s start; kNotHex: no hex digits
    size_t at = 0;       // index of the '%'
    explicit operator bool() const { return kind != kNone; }
};

namespace percent_decode_detail {

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The decoded byte of the escape at i, or -1 when the text has no whole escape there.
inline int escapeAt(std::string_view s, size_t i) {
    if (i + 2 >= s.size()) return -1;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    return hi >= 0 && lo >= 0 ? hi * 16 + lo : -1;
}

}  // namespace percent_decode_detail

// Decodes `text` into `out`. A strict decode counts every '%' as an escape of three bytes: a
// text with too few bytes left for the escapes from one '%' on is short at that '%', and when
// the whole text is too short, at its first '%'. A lenient decode never faults.
inline PercentFault pubPercentDecode(std::string_view s, std::string& out, PercentMode mode) {
    using percent_decode_detail::escapeAt;
    out.clear();
    const bool strict = mode == PercentMode::kStrict;
    // Strict: the decoded length when every '%' is an escape; what is written never passes it.
    const auto percents = static_cast<size_t>(std::count(s.begin(), s.end(), '%'));
    if (strict && 2 * percents > s.size()) return {PercentFault::kShort, s.find('%')};
    const size_t capacity = s.size() - (strict ? 2 * percents : 0);
    out.reserve(strict ? capacity : s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        int byte = s[i] == '%' ? escapeAt(s, i) : -1;
        if (byte >= 0 && !(strict && out.size() >= capacity)) {
            out.push_back(static_cast<char>(byte));
            i += 2;
            continue;
        }
        if (s[i] == '%' && strict) {
            bool whole = s.size() - i - 1 >= 2;
            return {whole && byte < 0 ? PercentFault::kNotHex : PercentFault::kShort, i};
        }
        if (!strict || out.size() < capacity) out.push_back(s[i]);
    }
    return {};
}

// The lenient decode as a new text.
inline std::string pubPercentDecoded(std::string_view text) {
    std::string out;
    pubPercentDecode(text, out, PercentMode::kLenient);
    return out;
}
