// Streaming base64 decoder (standard alphabet, '=' padding).
#include "siteget/base64_stream.h"

namespace {

// 0-63 alphabet, 64 padding, 65 whitespace, -1 anything else.
struct Table {
    int8_t value[256];
    constexpr Table() : value() {
        for (int i = 0; i < 256; ++i) value[i] = -1;
        for (int i = 0; i < 26; ++i) value['A' + i] = static_cast<int8_t>(i), value['a' + i] = static_cast<int8_t>(26 + i);
        for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<int8_t>(52 + i);
        value['+'] = 62, value['/'] = 63, value['='] = 64;
        value[' '] = value['\t'] = value['\r'] = value['\n'] = 65;
    }
};
constexpr Table kTable;

int valueOf(unsigned char c) { return kTable.value[c]; }

}  // namespace

bool Base64Stream::feed(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size() / 4 * 3 + 3);
    for (unsigned char c : text) {
        int v = valueOf(c);
        if (v == 65 || ended_) continue;   // what follows a padded group is not content
        if (v < 0) return false;
        if (v == 64) {
            // Padding only in the last two places of a group.
            if (held_ < 2) return false;
            ++pad_;
            group_[held_++] = 0;
        } else {
            if (pad_) return false;
            group_[held_++] = static_cast<uint8_t>(v);
        }
        if (held_ < 4) continue;
        uint32_t bits = (uint32_t{group_[0]} << 18) | (uint32_t{group_[1]} << 12) | (uint32_t{group_[2]} << 6) | group_[3];
        char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8), static_cast<char>(bits)};
        out.append(bytes, static_cast<size_t>(3 - pad_));
        if (pad_) ended_ = true;
        held_ = 0;
        pad_ = 0;
    }
    return true;
}
