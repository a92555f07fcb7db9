// The member stream and byte cursor of the image reader.
#include <algorithm>
#include <cstring>
#include "common/module_globals.h"
#include "pkgio/dataset_image_reader.h"
#include "pkgio/reader_host_calls.h"
#include "common/status.h"

namespace {
// Supplies the image reader with bytes from two kinds of source: MemberStream pulls a member
// through a 64 KiB buffer, from the archive engine or a reader callback, and ByteCursor walks
// bytes already in memory. Both decode big-endian integers and counted text, and refuse a length
// beyond what is left. The stream reports this by the status of each call. The cursor clears ok
// and returns zeros or empty text from then on, so a caller can take several fields and test ok
// once.
constexpr size_t kBlock = 1 << 16;
}

StatusCode MemberStream::read(void* out, int64_t length) {
    if (length < 0 || length > remaining()) return PUB_E_IMAGE_DAMAGED;
    auto* dst = static_cast<uint8_t*>(out);
    while (length > 0) {
        if (position_ >= buffer_.size()) {
            buffer_.resize(kBlock);
            // Never asks for more than the image still holds: reading 70000 bytes through takes
            // one fill of 65536 and one of 4464.
            int64_t want = std::min<int64_t>(static_cast<int64_t>(kBlock), remaining());
            int64_t got = want;
            StatusCode st = engine_ ? engine_->readBytes(member_, buffer_.data(), &got)
                                    : reader_(source_, buffer_.data(), &got);
            if (st != VX_OK) {
                buffer_.clear();
                position_ = 0;
                // The member ended although bytes were still expected, so the end of data is
                // damage here and not a normal end.
                return statusIs(st, VX_S_END_OF_DATA) ? PUB_E_IMAGE_DAMAGED : st;
            }
            // A fill of zero bytes with a good status would otherwise keep this loop running
            // forever.
            if (got <= 0 || got > want) return PUB_E_IMAGE_DAMAGED;
            buffer_.resize(static_cast<size_t>(got));
            position_ = 0;
        }
        size_t n = std::min<size_t>(static_cast<size_t>(length), buffer_.size() - position_);
        // A null target skips the bytes: they are still fetched and counted as consumed.
        if (dst) {
            std::memcpy(dst, buffer_.data() + position_, n);
            dst += n;
        }
        position_ += n;
        consumed_ += static_cast<int64_t>(n);
        length -= static_cast<int64_t>(n);
    }
    return VX_OK;
}

StatusCode MemberStream::readI32(int32_t& v) {
    uint8_t b[4];
    StatusCode st = read(b, 4);
    v = st == VX_OK ? static_cast<int32_t>(pkgBe32(b)) : 0;
    return st;
}

StatusCode MemberStream::readI16(int16_t& v) {
    uint8_t b[2];
    StatusCode st = read(b, 2);
    v = st == VX_OK ? static_cast<int16_t>(pkgBe16(b)) : 0;
    return st;
}

StatusCode MemberStream::readText(std::string& out, int64_t limit) {
    int32_t n = 0;
    StatusCode st = readI32(n);
    if (st != VX_OK) return st;
    // Tested before the resize, so a damaged length cannot cause a huge allocation.
    if (n < 0 || n > limit || n > remaining()) return PUB_E_IMAGE_DAMAGED;
    out.resize(static_cast<size_t>(n));
    if ((st = read(out.data(), n)) != VX_OK) return st;
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return VX_OK;
}

const uint8_t* ByteCursor::take(size_t n) {
    // Compared with the bytes left because position + n could wrap around. With length 10 and
    // position 8, taking 4 fails and the position stays at 8.
    if (!ok || n > length - position) {
        ok = false;
        return nullptr;
    }
    const uint8_t* p = data + position;
    position += n;
    return p;
}

int32_t ByteCursor::i32() {
    const uint8_t* p = take(4);
    return p ? static_cast<int32_t>(pkgBe32(p)) : 0;
}

int16_t ByteCursor::i16() {
    const uint8_t* p = take(2);
    return p ? static_cast<int16_t>(pkgBe16(p)) : 0;
}

uint8_t ByteCursor::u8() {
    const uint8_t* p = take(1);
    return p ? *p : 0;
}

uint64_t ByteCursor::be64() {
    const uint8_t* p = take(8);
    return p ? pkgReadBe64(p) : 0;
}

std::string_view ByteCursor::text(size_t limit) {
    int32_t n = i32();
    if (!ok || n < 0 || static_cast<size_t>(n) > limit) {
        ok = false;
        return {};
    }
    const uint8_t* p = take(static_cast<size_t>(n));
    if (!p) return {};
    // The text points into the cursor's own data and is valid only as long as that is. Trailing
    // NULs are dropped from the view, but the position has already passed all n bytes.
    std::string_view t(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
    return t;
}
