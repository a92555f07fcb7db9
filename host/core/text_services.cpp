// Small text services: byte comparison, hexadecimal digits, the number scanner.
#include <cstring>
#include "host/core/host_services_impl.h"

namespace {

// Turns text into numbers and compares bytes, without shared changing state. hexDigit serves both
// vxHexDecode and the scanner that callers reach through vxNumberScannerGet; its -1 marks a
// character that is no digit in any base used here.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal, or "0x" followed by hexadecimal digits when the flags allow; optional sign.
StatusCode scanNumber(NumberScanner*, const char16_t* text, int32_t units, uint32_t flags, int64_t* out) {
    if (!text || units <= 0 || !out) return VX_E_BAD_ARGUMENT;
    int32_t i = 0;
    bool negative = false;
    if (text[0] == u'-' || text[0] == u'+') negative = text[i++] == u'-';
    int base = 10;
    // The sign is already passed, so "-0x10" gives -16. A bare "0x" leaves no digits and is
    // refused below.
    if ((flags & kNumberScanHex) && i + 1 < units && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    if (i >= units) return VX_E_BAD_ARGUMENT;
    uint64_t value = 0;
    for (; i < units; ++i) {
        char16_t c = text[i];
        int d = c < 128 ? hexDigit(static_cast<char>(c)) : -1;
        // In base 10 the letters a to f give 10 or more and are refused here.
        if (d < 0 || d >= base) return VX_E_BAD_ARGUMENT;
        // Tested before multiplying, so the unsigned value cannot wrap.
        if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return VX_E_FIELD_OVERFLOW;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return 0;
}

NumberScanner g_scanner{&scanNumber};

}  // namespace

namespace hostsvc {

int32_t vxMemCompare(const void* a, const void* b, int64_t length) {
    if (length <= 0) return 0;
    // A null pointer sorts before a non-null one, and two nulls are equal.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    return std::memcmp(a, b, static_cast<size_t>(length));
}

StatusCode vxHexDecode(const char* text, int32_t digits, uint64_t* outValue) {
    // 16 digits of 4 bits each fill the 64-bit result.
    if (!text || digits <= 0 || digits > 16 || !outValue) return VX_E_BAD_ARGUMENT;
    uint64_t value = 0;
    for (int32_t i = 0; i < digits; ++i) {
        int d = hexDigit(text[i]);
        if (d < 0) return VX_E_BAD_HEX;
        value = value << 4 | static_cast<uint64_t>(d);
    }
    *outValue = value;
    return 0;
}

NumberScanner* vxNumberScannerGet() { return &g_scanner; }

}  // namespace hostsvc
