// Generated names: a CRC-32 over a fresh unique id, written as "s" and 7 hex digits.
#include "common/generated_names.h"
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"

StatusCode pubGenerateName(HostAllocator* allocator, char** outName, int32_t* outLength) {
    HostKernel* kernel = qelKernel();
    HostExtension* loaded = nullptr;
    if (kernel->loadExtension(kernel, kZlibExtensionName, 7, nullptr, &loaded) != 0 || !loaded) return VX_E_NOMEM;
    auto* zlib = reinterpret_cast<ZlibExtension*>(loaded);

    uint32_t crc = zlib->crc32(zlib, 0, nullptr, 0);
    uint8_t id[16];
    StatusCode st = vxUuidCreate(id);
    if (statusFailed(st)) {
        zlib->release(zlib);
        return st;
    }
    crc = zlib->crc32(zlib, crc, id, sizeof id);

    auto* name = static_cast<char*>(pubAlloc(allocator, 9, 0));
    if (!name) {
        zlib->release(zlib);
        return VX_E_NOMEM;
    }
    vxHexFormat(crc, 4, 8, 0, name);
    name[0] = 'S';   // names of members and filerefs must start with a letter
    name[8] = '\0';
    vxLowerCase(name, 8);
    *outName = name;
    *outLength = 8;
    zlib->release(zlib);
    return 0;
}
