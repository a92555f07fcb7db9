// Bytes as lower-case hex digits, and an id as a person finds it again in a queue listing.
#pragma once
#include <string>
#include <string_view>

inline std::string pubHexText(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Its text when every byte is printable, else its hex digits; of the first `limit` bytes either way.
inline std::string pubShownBytes(std::string_view bytes, size_t limit = std::string_view::npos) {
    bool text = true;
    for (unsigned char c : bytes) text = text && c >= 32 && c < 127;
    return text ? std::string(bytes.substr(0, limit)) : pubHexText(bytes.substr(0, limit));
}
