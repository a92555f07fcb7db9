#include "host/arceng/whole_deflate.h"
#include <libdeflate.h>
#include "common/status.h"

namespace arceng {

namespace {
constexpr int kDefaultLevel = 6;   // zlib's Z_DEFAULT_COMPRESSION
}

void WholeDeflater::Free::operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }

StatusCode WholeDeflater::compress(int level, std::span<const unsigned char> in, std::span<const unsigned char>& out) {
    if (level < 1 || level > 9) level = kDefaultLevel;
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
