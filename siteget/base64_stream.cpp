// Streaming base64 decoder (standard alphabet, '=' padding).
#include "siteget/base64_stream.h"

namespace {

int valueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 64;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 65;
    return -1;
}

}  // namespace

bool Base64Stream::feed(std::string_view text, std::string& out) {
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
