// A 64-bit FNV-1a digest of bytes: what a read-back compares with what was sent when an
// upload's answer was lost (not a guard against anyone forging bytes).
#pragma once
#include <cstdint>

inline constexpr uint64_t kByteDigestStart = 14695981039346656037ull;

inline uint64_t pubByteDigest(uint64_t digest, const void* data, int64_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (int64_t i = 0; i < length; ++i) digest = (digest ^ p[i]) * 1099511628211ull;
    return digest;
}
