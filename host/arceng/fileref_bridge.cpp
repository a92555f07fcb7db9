// Filerefs for the engine, through the host's fileref services.
#include "host/arceng/fileref_bridge.h"
#include <cstring>
#include "host/core/host_services_impl.h"

namespace arceng {

StatusCode filerefPath(const char* fileref8, HostSession* session, std::string& path) {
    FileInfoText info{};
    StatusCode st = hostsvc::vxFileInfoGet(nullptr, fileref8, session, kFileInfoPath, 0, &info);
    if (st) return st;
    if (!info.text || info.length <= 0) return VX_E_NOT_FOUND;
    path.assign(info.text, static_cast<size_t>(info.length));
    return 0;
}

StatusCode filerefAssignPath(char* fileref8, HostSession*, const std::string& path) {
    // The file lives in the work directory, which goes at session end.
    char name[8];
    std::memset(name, ' ', 8);
    StatusCode st = hostsvc::vxFilerefAssign(name, "DISK    ", path.data(), static_cast<int32_t>(path.size()), nullptr);
    if (st) return st;
    std::memcpy(fileref8, name, 8);
    return 0;
}

}  // namespace arceng
