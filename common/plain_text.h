// Header-only text helpers the host layer shares with the modules (the host links none of
// common's objects): a secret wipe the compiler cannot drop, and ASCII case-blind equality.
#pragma once
#include <cstddef>
#include <string>
#include <string.h>   // explicit_bzero
#include <string_view>

// Overwrites a buffer that held a secret with zeros (a write the compiler may not drop).
inline void pubWipe(void* block, size_t size) {
    if (block && size) explicit_bzero(block, size);
}

// Wipes a string that held a secret and leaves it empty.
inline void pubWipe(std::string& secret) {
    pubWipe(secret.data(), secret.size());
    secret.clear();
}

// Equal but for the case of ASCII letters; other bytes compare as they are (no session fold).
inline bool pubAsciiEqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}
