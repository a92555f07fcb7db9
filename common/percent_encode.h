// %XX escapes written, the one encoder of URLs, paths and names kept in stores: each caller
// says which bytes stay as they are (upper-case hex, as RFC 3986 recommends).
#pragma once
#include <string>
#include <string_view>
#include <utility>

// Appends the escape of one byte.
inline void pubPercentEscape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

// `prefix` and then `text` with every byte for which keep(byte) is false escaped.
template <class Keep>
std::string pubPercentEncoded(std::string_view text, Keep keep, std::string prefix = {}) {
    std::string out = std::move(prefix);
    out.reserve(out.size() + text.size());
    for (unsigned char c : text) {
        if (keep(c)) out.push_back(static_cast<char>(c));
        else pubPercentEscape(out, c);
    }
    return out;
}

// RFC 3986's unreserved bytes: letters, digits, '-', '.', '_' and '~'.
constexpr bool pubUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
