#include "host/arceng/whole_deflate.h"
#include <libdeflate.h>
#include "common/status.h"

namespace arceng {

namespace {
constexpr int kDefaultLevel = 6;   // zlib's Z_DEFAULT_COMPRESSION

// Inputs this short libdeflate writes as one stored block whatever they hold (55 - 4 * level
// bytes: a compressed block's headers would cost more than it could save). Writing that block
// here spares allocating and setting up a compressor (about 100 KB of tables and static codes)
// for an archive whose members are all this short.
size_t verbatimLimit(int level) { return static_cast<size_t>(55 - 4 * level); }

// One final stored block: its header (BFINAL=1, BTYPE=00) in a byte of its own, LEN, NLEN, the bytes.
void storedBlock(std::span<const unsigned char> in, std::vector<unsigned char>& out) {
    const auto n = static_cast<uint16_t>(in.size());
    const auto complement = static_cast<uint16_t>(~n);
    const unsigned char header[5] = {0x01, static_cast<unsigned char>(n & 0xff), static_cast<unsigned char>(n >> 8),
                                     static_cast<unsigned char>(complement & 0xff),
                                     static_cast<unsigned char>(complement >> 8)};
    out.assign(header, header + sizeof header);
    out.insert(out.end(), in.begin(), in.end());
}
}  // namespace

void WholeDeflater::Free::operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }

StatusCode WholeDeflater::compress(int level, std::span<const unsigned char> in, std::span<const unsigned char>& out) {
    if (level < 1 || level > 9) level = kDefaultLevel;
    if (in.size() <= verbatimLimit(level)) {
        try {
            storedBlock(in, out_);
        } catch (...) {
            return VX_E_NOMEM;
        }
        out = {out_.data(), out_.size()};
        return 0;
    }
    if (!compressor_ || level != level_) {
        compressor_.reset(libdeflate_alloc_compressor(level));
        if (!compressor_) return VX_E_NOMEM;
        level_ = level;
    }
    try {
        size_t bound = libdeflate_deflate_compress_bound(compressor_.get(), in.size());
        if (out_.size() < bound) out_.resize(bound);
    } catch (...) {
        return VX_E_NOMEM;
    }
    size_t n = libdeflate_deflate_compress(compressor_.get(), in.data(), in.size(), out_.data(), out_.size());
    if (n == 0) return VX_E_NOMEM;   // cannot happen within the bound
    out = {out_.data(), n};
    return 0;
}

uint32_t WholeDeflater::crc(std::span<const unsigned char> in) { return libdeflate_crc32(0, in.data(), in.size()); }

}  // namespace arceng
