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
    size_t kept = out.size();
    out.resize(kept + text.size() / 4 * 3 + 3);
    char* w = out.data() + kept;
    auto done = [&](bool ok) {
        out.resize(static_cast<size_t>(w - out.data()));
        return ok;
    };
    auto put = [&](uint32_t bits, int count) {
        w[0] = static_cast<char>(bits >> 16);
        w[1] = static_cast<char>(bits >> 8);
        w[2] = static_cast<char>(bits);
        w += count;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Whole groups of four alphabet characters, the common case, go at once.
        if (held_ == 0 && !ended_) {
            while (end - p >= 4) {
                int a = valueOf(p[0]), b = valueOf(p[1]), c = valueOf(p[2]), d = valueOf(p[3]);
                if ((a | b | c | d) & ~63) break;   // padding, whitespace or a stranger
                put((uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d), 3);
                p += 4;
            }
            if (p == end) break;
        }
        int v = valueOf(*p++);
        if (v == 65 || ended_) continue;   // what follows a padded group is not content
        if (v < 0) return done(false);
        if (v == 64) {
            // Padding only in the last two places of a group.
            if (held_ < 2) return done(false);
            ++pad_;
            group_[held_++] = 0;
        } else {
            if (pad_) return done(false);
            group_[held_++] = static_cast<uint8_t>(v);
        }
        if (held_ < 4) continue;
        put((uint32_t{group_[0]} << 18) | (uint32_t{group_[1]} << 12) | (uint32_t{group_[2]} << 6) | group_[3], 3 - pad_);
        if (pad_) ended_ = true;
        held_ = 0;
        pad_ = 0;
    }
    return done(true);
}
