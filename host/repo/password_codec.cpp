// The host's password decoder (REPOCLI, group 507). The encoded form is "{qel1}" followed by
// base64 of the password bytes mixed with a key stream: it keeps passwords out of plain
// sight in option texts and stores, nothing more. A value without the prefix is plain and
// decodes to an empty result, so callers keep it as given.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include "common/plain_text.h"
#include "host/core/host_services_impl.h"

namespace {

// The key comes from the configuration value QEL_PASSWORD_KEY (32 hex digits); this is its
// default, so that values encoded before a key was configured still decode.
constexpr unsigned char kDefaultKey[16] = {0x5a, 0x17, 0xc3, 0x8e, 0x21, 0x94, 0x6b, 0xf0,
                                           0x3d, 0xa8, 0x47, 0x12, 0xe9, 0x7c, 0xb5, 0x06};

struct Key {
    unsigned char bytes[16];
};

Key currentKey() {
    Key key;
    std::memcpy(key.bytes, kDefaultKey, sizeof key.bytes);
    char text[64];
    int64_t n = 0;
    if (hostsvc::vxConfigValueGet("QEL_PASSWORD_KEY", 16, text, sizeof text, &n) != 0 || n != 32) return key;
    for (int i = 0; i < 16; ++i) {
        auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)) : -1; };
        int hi = hex(text[2 * i]), lo = hex(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            std::memcpy(key.bytes, kDefaultKey, sizeof key.bytes);
            return key;
        }
        key.bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return key;
}
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kPrefixLength = sizeof(kEncodedPasswordPrefix) - 1;

unsigned char keyAt(const Key& key, size_t i) {
    return static_cast<unsigned char>(key.bytes[i % 16] ^ ((i * 31) & 0xff));
}

int alphabetIndex(char c) {
    const char* p = std::strchr(kAlphabet, c);
    return c && p ? static_cast<int>(p - kAlphabet) : -1;
}

bool hasPrefix(std::string_view text) {
    if (text.size() < kPrefixLength) return false;
    for (size_t i = 0; i < kPrefixLength; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != kEncodedPasswordPrefix[i]) return false;
    return true;
}

// Copies into a pool block; the caller frees it to the pool.
StatusCode handOut(MemPool* pool, const std::string& value, char** outText, int32_t* outLength) {
    char* block = static_cast<char*>(pool->alloc(pool, static_cast<int64_t>(value.size()) + 1, 0));
    if (!block) return VX_E_NOMEM;
    std::memcpy(block, value.data(), value.size());
    block[value.size()] = '\0';
    *outText = block;
    *outLength = static_cast<int32_t>(value.size());
    return 0;
}

}  // namespace

namespace hostsvc {

StatusCode vxPasswordDecode(MemPool* pool, const char* text, int32_t length, char** outText, int32_t* outLength) {
    if (!pool || !outText || !outLength || length < 0 || (!text && length)) return VX_E_BAD_ARGUMENT;
    *outText = nullptr;
    *outLength = 0;
    std::string_view in(text ? text : "", static_cast<size_t>(length));
    if (!hasPrefix(in)) return 0;   // plain: nothing decoded, the value stands
    in.remove_prefix(kPrefixLength);
    if (in.empty() || in.size() % 4 != 0) return VX_E_PASSWORD_TEXT;
    std::string plain;
    uint32_t acc = 0;
    int bits = 0;
    size_t padding = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '=') {
            if (i + 2 < in.size()) return VX_E_PASSWORD_TEXT;
            ++padding;
            continue;
        }
        int v = alphabetIndex(c);
        if (v < 0 || padding) {
            pubWipe(plain);
            return VX_E_PASSWORD_TEXT;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            plain.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    const Key key = currentKey();
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ keyAt(key, i));
    StatusCode st = plain.empty() ? VX_E_PASSWORD_TEXT : handOut(pool, plain, outText, outLength);
    pubWipe(plain);
    return st;
}

StatusCode vxPasswordEncode(MemPool* pool, const char* text, int32_t length, char** outText, int32_t* outLength) {
    if (!pool || !outText || !outLength || length < 0 || (!text && length)) return VX_E_BAD_ARGUMENT;
    *outText = nullptr;
    *outLength = 0;
    std::string mixed(text ? text : "", static_cast<size_t>(length));
    const Key key = currentKey();
    for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>(mixed[i] ^ keyAt(key, i));
    std::string out(kEncodedPasswordPrefix);
    size_t i = 0;
    for (; i + 2 < mixed.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(mixed[i])) << 16) | (uint32_t(uint8_t(mixed[i + 1])) << 8) | uint8_t(mixed[i + 2]);
        for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
    }
    if (size_t rest = mixed.size() - i) {
        uint32_t v = uint32_t(uint8_t(mixed[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(mixed[i + 1])) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    pubWipe(mixed);
    return handOut(pool, out, outText, outLength);
}

}  // namespace hostsvc
