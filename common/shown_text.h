// Text from outside (a server's reason phrase, fault string or error page, a name it lists)
// as it may be shown on a terminal: control characters (C0, DEL and the C1 range written in
// UTF-8) become "\xHH", so no escape sequence, carriage return or line of its own reaches the
// screen. The one helper every message and listing uses.
#pragma once
#include <string>
#include <string_view>

inline bool pubIsControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

inline std::string pubShownText(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (pubIsControlByte(c) && c != '\t') {
            escape(c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            escape(static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// True when the text holds a control character (tab included): such a value never goes into a
// request line or header.
inline bool pubHasControl(std::string_view text) {
    for (unsigned char c : text)
        if (pubIsControlByte(c)) return true;
    return false;
}
