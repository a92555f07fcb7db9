// Text from outside (a server's reason phrase, fault string or error page, a name it lists)
// as it may be shown on a terminal: control characters (C0 with TAB, DEL and the C1 range written
// in UTF-8) become "\xHH", so no escape sequence, carriage return, line of its own or shifted
// column reaches the screen. The one helper every message and listing uses.
#pragma once
#include <string>
#include <string_view>

inline bool pubIsControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The length of the UTF-8 sequence at text[i] (1 to 4), or 0 when the bytes there are none: a
// stray continuation byte, a cut sequence, an overlong form (C0 AE for '.'), a surrogate
// (ED A0 80) or a code point past U+10FFFF. An ASCII byte is a sequence of 1.
inline size_t pubUtf8Length(std::string_view text, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) return 1;
    const size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || text.size() - i < n) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((at(i + k) & 0xc0) != 0x80) return 0;
    // The second byte's range rules out the overlong, surrogate and too-large forms.
    if ((c == 0xe0 && at(i + 1) < 0xa0) || (c == 0xed && at(i + 1) > 0x9f) || (c == 0xf0 && at(i + 1) < 0x90) ||
        (c == 0xf4 && at(i + 1) > 0x8f))
        return 0;
    return n;
}

// The offset of the first byte of `text` that begins no UTF-8 sequence, or npos.
inline size_t pubFirstInvalidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = pubUtf8Length(text, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

// Why a name from outside cannot be a name at all: "a NUL byte in the name" or "invalid UTF-8
// at byte N" (counted from 1); empty when it can. Publish refuses such a name, and a retrieve
// refuses what a server lists under one; other control characters are written as '_'.
inline std::string pubNameFault(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return "a NUL byte in the name";
    if (size_t at = pubFirstInvalidUtf8(name); at != std::string_view::npos)
        return "invalid UTF-8 at byte " + std::to_string(at + 1);
    return {};
}

// A C1 control written in UTF-8 (U+0080 to U+009F, such as U+009B, a terminal's CSI) at text[i].
inline bool pubIsC1At(std::string_view text, size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

// A name from outside (an archive member, a server's href or title) made fit to be a file
// name: every control character (C0, DEL, C1) and every byte that begins no UTF-8 sequence
// becomes '_', so what is written and shown is what other tools show.
inline std::string pubFileNameText(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const size_t n = pubUtf8Length(name, i);
        if (n == 0 || (n == 1 && pubIsControlByte(static_cast<unsigned char>(name[i]))) || pubIsC1At(name, i)) {
            out += '_';
            i += n == 0 ? 1 : n;
            continue;
        }
        out.append(name.substr(i, n));
        i += n;
    }
    return out;
}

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
        const size_t n = pubUtf8Length(text, i);
        if (pubIsControlByte(c)) {
            escape(c);
        } else if (pubIsC1At(text, i)) {
            escape(static_cast<unsigned char>(text[++i]));
        } else if (n == 0) {
            escape(c);   // a byte of no UTF-8 sequence: raw, a terminal may take 0x9B as CSI
        } else {
            out.append(text.substr(i, n));
            i += n - 1;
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
