// Hexadecimal fields and case mapping of session-encoded texts.
#include <locale.h>
#include <wctype.h>
#include <cstring>
#include <string>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"

namespace qelhost {
// Writes fixed-width hexadecimal fields and changes the case of texts in place, in the session's
// encoding. Case mapping first converts the whole text to UTF-16 and back, and keeps the result
// only if its byte length is unchanged. Otherwise it falls back to mapping byte by byte, which
// cannot alter the length.
EncodingService* encodingService();
}

namespace {
using qelhost::encodingService;

// Created once and kept for the life of the process; when it is null, mapUnit uses the current
// locale instead.
locale_t unicodeLocale() {
    static locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
}

char16_t mapUnit(char16_t u, bool upper) {
    if (u >= 0xD800 && u <= 0xDFFF) return u;   // surrogate halves stay
    locale_t l = unicodeLocale();
    wint_t m = l ? (upper ? towupper_l(u, l) : towlower_l(u, l)) : (upper ? towupper(u) : towlower(u));
    // A result that does not fit one UTF-16 unit is dropped and the unit stays as it was.
    return m > 0xFFFF ? u : static_cast<char16_t>(m);
}

char mapAscii(char c, bool upper) {
    if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
    return c;
}

int32_t sessionEncoding() {
    qelhost::HostRuntime* rt = qelhost::currentRuntime();
    // Without a runtime the text is taken as UTF-8.
    return rt ? rt->config().sessionEncoding : kEncodingUtf8;
}

// Maps one run of text as UTF-16; false when the mapped text would change its byte length.
bool mapWhole(int32_t encoding, char* text, int64_t length, bool upper) {
    std::string wide, back;
    if (qelhost::transcode(encoding, kEncodingUtf16, std::string_view(text, static_cast<size_t>(length)), wide) != 0)
        return false;
    for (size_t i = 0; i + 1 < wide.size(); i += 2) {
        char16_t u;
        std::memcpy(&u, wide.data() + i, 2);
        u = mapUnit(u, upper);
        std::memcpy(wide.data() + i, &u, 2);
    }
    // Upper-casing U+0131 in UTF-8 gives "I", 2 bytes down to 1, so it fails here. The caller's
    // text is still untouched, as it is written only after this check.
    if (qelhost::transcode(kEncodingUtf16, encoding, wide, back) != 0 || back.size() != static_cast<size_t>(length))
        return false;
    std::memcpy(text, back.data(), back.size());
    return true;
}

StatusCode mapCase(char* text, int64_t length, bool upper) {
    if (!text || length < 0) return VX_E_BAD_ARGUMENT;
    if (length == 0) return 0;
    const int32_t encoding = sessionEncoding();
    if (mapWhole(encoding, text, length, upper)) return 0;
    // Per character: single-byte encodings byte by byte, others in ASCII only.
    EncodingInfo info{};
    const bool singleByte = encoding != kEncodingUtf8 && encoding != kEncodingUtf16 &&
                            encodingService() && encodingService()->encodingInfo(encodingService(), encoding, &info) == 0 &&
                            info.maxCharSize == 1;
    for (int64_t i = 0; i < length; ++i) {
        // In a single-byte encoding, high bytes are converted one at a time, and a byte that
        // cannot be mapped in one byte stays. In UTF-8 they are left alone, so a multi-byte
        // character is never split.
        if (singleByte && static_cast<unsigned char>(text[i]) >= 0x80) {
            if (!mapWhole(encoding, text + i, 1, upper)) continue;
        } else {
            text[i] = mapAscii(text[i], upper);
        }
    }
    return 0;
}

}  // namespace

namespace hostsvc {

// Writes exactly width characters and no NUL. Value 0x1234 with bytes 1 and width 4 is masked to
// 0x34 and gives "0034"; width 1 gives "4".
StatusCode vxHexFormat(uint64_t value, int32_t bytes, int32_t width, int32_t flags, char* buffer) {
    if (!buffer || width <= 0 || bytes < 1 || bytes > 8) return VX_E_BAD_ARGUMENT;
    // Eight bytes skip the mask, because shifting a 64-bit value by 64 is undefined.
    if (bytes < 8) value &= (uint64_t{1} << (8 * bytes)) - 1;
    const char* digits = (flags & 1) ? "0123456789abcdef" : "0123456789ABCDEF";
    // The last `width` digits, most significant first.
    for (int32_t i = width - 1; i >= 0; --i) {
        buffer[i] = digits[value & 0xF];
        value >>= 4;
    }
    return 0;
}

StatusCode vxLowerCase(char* text, int64_t length) { return mapCase(text, length, false); }
StatusCode vxUpperCase(char* text, int64_t length) { return mapCase(text, length, true); }

}  // namespace hostsvc
