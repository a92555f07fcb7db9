// %XX escapes of URLs and paths decoded, the one decoder of every transport. A '+' stays a '+'
// and %00 gives a NUL byte in either mode.
#pragma once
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

// Decodes `text` into `out`. A strict decode counts every '%' as an escape of three bytes: a
// text with too few bytes left for the escapes from one '%' on is short at that '%', and when
// the whole text is too short, at its first '%'. A lenient decode never faults.
PercentFault pubPercentDecode(std::string_view text, std::string& out, PercentMode mode);

// The lenient decode as a new text.
inline std::string pubPercentDecoded(std::string_view text) {
    std::string out;
    pubPercentDecode(text, out, PercentMode::kLenient);
    return out;
}
