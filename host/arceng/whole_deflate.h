// Deflate of a member held whole in memory, in one call over libdeflate: on the small members
// that make up most archives it is about three times as fast as zlib's stream and a few per cent
// smaller. A larger member streams through zlib (block_deflate.h), which can prime a block with
// the input before it. One compressor serves an archive's members in turn.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>
#include "common/host_service_types.h"

struct libdeflate_compressor;

namespace arceng {

class WholeDeflater {
public:
    // level as zlib takes it (Z_DEFAULT_COMPRESSION, 1-9).
    // `out` is the raw deflate stream, valid until the next call; VX_E_NOMEM when memory ran out.
    StatusCode compress(int level, std::span<const unsigned char> in, std::span<const unsigned char>& out);
    static uint32_t crc(std::span<const unsigned char> in);

private:
    struct Free {
        void operator()(libdeflate_compressor* c) const;
    };
    int level_ = -1;
    std::unique_ptr<libdeflate_compressor, Free> compressor_;
    std::vector<unsigned char> out_;
};

}  // namespace arceng
