// qelhost modules: loads every deliverable and prints its registration and version records.
#include <cstdio>
#include <cstring>
#include "common/module_frame.h"
#include "host/core/host.h"
#include <string>
#include "host/qelhost/commands.h"
#include "host/qelhost/usage.h"

namespace qelhost {

int cmdModules(int argc, char** argv) {
    // argv starts after the subcommand word, so argv[0] is already an extra argument.
    if (argc > 0) return usageError("modules", std::string("unexpected argument ") + argv[0]);
    static const char* const kModules[] = {"zipput", "zipget", "getcalls", "davput", "davget",
                                           "siteput", "siteget", "msgput", "msgget", "rvbind"};
    HostRuntime host;
    int failures = 0;
    for (const char* name : kModules) {
        HostModule* module = nullptr;
        void* entry = nullptr;
        StatusCode st = loadModuleEntry(name, &module, &entry);
        // A module that fails to load is counted and skipped, so the remaining names still get
        // their lines.
        if (st) {
            std::printf("%-8s  not loaded: %s\n", name, statusText(st).c_str());
            ++failures;
            continue;
        }
        auto* image = static_cast<const ImageInformation*>(moduleImage(module));
        // Just the first registration is shown, even if the image carries more.
        const ModuleRegistration* reg = image->registrations[0];
        VersionRecord version{};
        // The routine comes back untyped; the cast gives it the signature that fills the record.
        reinterpret_cast<VersionCopyFn>(moduleVersionRoutine(module))(&version);
        // "%.8s" stops after eight characters, so a name filling eight bytes needs no terminating
        // NUL.
        std::printf("%-8s  registration \"%.8s\" stamp 0x%08x  release %s  built %s  %s\n", name, reg->name,
                    reg->stamp, static_cast<const char*>(version.words[0]), static_cast<const char*>(version.words[16]),
                    static_cast<const char*>(version.words[15]));
    }
    // Three failed loads still return 1, not 3.
    return failures ? 1 : 0;
}

}  // namespace qelhost
