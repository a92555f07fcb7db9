// Loading, resolving and releasing the client libraries. The libraries are libtibrv.so and
// libtibrvcm.so, taken from the folder that the configuration value QEL_RENDEZVOUS_DIR names,
// else wherever the loader's search path finds them.
#include <dlfcn.h>
#include <string>
#include "common/host_services.h"
#include "rvbind/rv_tables.h"

namespace {

constexpr char kFolderConfig[] = "QEL_RENDEZVOUS_DIR";

std::string libraryFolder() {
    char buffer[4096];
    int64_t length = 0;
    if (vxConfigValueGet(kFolderConfig, sizeof kFolderConfig - 1, buffer, sizeof buffer, &length) != 0)
        return {};
    return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace

void* rvLibraryLoad(RvLibrary which) {
    std::string path = libraryFolder();
    if (!path.empty() && path.back() != '/') path += '/';
    path += which == RvLibrary::main ? "libtibrv.so" : "libtibrvcm.so";
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* rvLibraryResolve(void* handle, const char* name) { return dlsym(handle, name); }

void rvLibraryFree(void* handle) { dlclose(handle); }
