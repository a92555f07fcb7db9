// The host extension vxezlib: zlib's CRC-32.
#include <zlib.h>
#include "host/core/host.h"

namespace {

// Registers a CRC-32 function table under vxezlib; makeZlib allocates the table and zlibRelease
// deletes it, so new and delete must stay paired.
void zlibRelease(ZlibExtension* self) { delete self; }

uint32_t zlibCrc32(ZlibExtension*, uint32_t crc, const void* data, int64_t length) {
    // Null data yields zlib's starting value 0 whatever crc was; an empty non-null block keeps
    // crc.
    if (!data || length <= 0) return data ? crc : static_cast<uint32_t>(::crc32(crc, Z_NULL, 0));
    const auto* p = static_cast<const Bytef*>(data);
    uLong c = crc;
    while (length > 0) {   // zlib takes 32-bit lengths
        // A length of 0x60000000 runs as 0x40000000, then 0x20000000, with c carried across.
        const uInt n = length > 0x40000000 ? 0x40000000u : static_cast<uInt>(length);
        c = ::crc32(c, p, n);
        p += n;
        length -= n;
    }
    return static_cast<uint32_t>(c);
}

StatusCode makeZlib(Journal*, HostExtension** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    auto* z = new ZlibExtension{nullptr, nullptr, &zlibRelease, &zlibCrc32};
    *out = reinterpret_cast<HostExtension*>(z);
    return 0;
}

const qelhost::ExtensionRegistrar g_zlib(u"vxezlib", &makeZlib);

}  // namespace
