// Loading modules by name: built-in sibling modules first, then lib<name>.so from the module
// directory. Names are compared without case and without trailing blanks.
#include <dlfcn.h>
#include <deque>
#include <vector>
#include <mutex>
#include <algorithm>
#include <cctype>
#include <cstring>
#include "common/module_frame.h"
#include "host/core/host_services_impl.h"
#include "host/core/runtime_state.h"

namespace qelhost {
namespace {

std::map<std::string, void*>& builtins() {
    static std::map<std::string, void*> m;
    return m;
}
// Registrations of each name, oldest first; each knows the loaded object that registered it.
std::map<std::string, std::deque<AccessMethod>>& accessMethods() {
    static std::map<std::string, std::deque<AccessMethod>> m;
    return m;
}
std::mutex& accessMutex() {
    static std::mutex m;
    return m;
}

// Module objects stay mapped until the process ends, and a later session's load finds the
// one already mapped: each object carries its own C++ runtime, whose set-up (an exception pool
// among it) is never given back by dlclose, so mapping an object anew for every session would
// leave that behind each time. Keyed by path, so another module directory maps its own.
void* mappedModule(const std::string& path, std::string& error) {
    static std::mutex mutex;
    static std::map<std::string, void*> mapped;
    std::lock_guard lock(mutex);
    if (auto it = mapped.find(path); it != mapped.end()) return it->second;
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        error = dlerror();
        return nullptr;
    }
    mapped.emplace(path, dl);
    return dl;
}

std::string normalName(std::string_view name) {
    std::string n(name.substr(0, std::min<size_t>(name.size(), 8)));
    if (auto nul = n.find('\0'); nul != std::string::npos) n.resize(nul);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return n;
}

}  // namespace

BuiltinModuleRegistrar::BuiltinModuleRegistrar(std::string_view name, void* entry) {
    builtins()[normalName(name)] = entry;
}

namespace {
std::vector<std::pair<std::string, void*>>& hostTaskMethods() {
    static std::vector<std::pair<std::string, void*>> m;
    return m;
}
}  // namespace

HostTaskMethodRegistrar::HostTaskMethodRegistrar(std::string_view name, void* openRoutine) {
    std::string padded(name.substr(0, std::min<size_t>(name.size(), 8)));
    padded.resize(8, ' ');
    hostTaskMethods().emplace_back(std::move(padded), openRoutine);
}

void registerHostTaskMethods() {
    for (const auto& [name, routine] : hostTaskMethods())
        hostsvc::vxAccessMethodRegister(name.c_str(), routine, nullptr, nullptr);
}

// The object's load address; dladdr would also look for the nearest symbol, a walk of the whole
// symbol table on every module call.
const void* codeObjectOf(const void* address) {
    dl_find_object found{};
    return address && _dl_find_object(const_cast<void*>(address), &found) == 0 ? found.dlfo_map_start : nullptr;
}

// The fileref layer opens through the latest registration of a name.
const AccessMethod* findAccessMethod(std::string_view name) {
    std::lock_guard lock(accessMutex());
    auto it = accessMethods().find(normalName(name));
    return it == accessMethods().end() || it->second.empty() ? nullptr : &it->second.back();
}

// Two modules may register the same name with routines of their own: a caller sees its own
// registration of the name, else one the host layer made itself, else none.
const AccessMethod* findAccessMethodFor(std::string_view name, const void* callerAddress) {
    const void* caller = codeObjectOf(callerAddress);
    static const void* const hostLayer = codeObjectOf(reinterpret_cast<const void*>(&codeObjectOf));
    std::lock_guard lock(accessMutex());
    auto it = accessMethods().find(normalName(name));
    if (it == accessMethods().end()) return nullptr;
    const AccessMethod* hostOwned = nullptr;
    for (const AccessMethod& m : it->second) {
        if (m.owner == caller) return &m;
        if (m.owner == hostLayer && !hostOwned) hostOwned = &m;
    }
    return hostOwned;
}

StatusCode loadModuleEntry(std::string_view name, HostModule** module, void** entry) {
    std::string padded(name);
    StatusCode st = hostsvc::vxModuleLoad(module, padded.c_str(), 0, 1, nullptr, nullptr);
    if (st) return st;
    return hostsvc::vxModuleEntryGet(*module, entry);
}

const void* moduleImage(HostModule* module) {
    return module ? reinterpret_cast<ModuleRecord*>(module)->image : nullptr;
}
void* moduleVersionRoutine(HostModule* module) {
    return module ? reinterpret_cast<ModuleRecord*>(module)->versionRoutine : nullptr;
}

// A session's records go; the objects they name stay mapped (mappedModule above).
void releaseAllModules(RuntimeState& s) {
    s.modules.clear();
    std::lock_guard lock(accessMutex());
    accessMethods().clear();
}

}  // namespace qelhost

namespace hostsvc {
using namespace qelhost;

// An access method the caller registered (or the host provides) loads as a module whose entry
// is its open routine; other names are modules: built-in ones, then lib<name>.so.
__attribute__((noinline)) StatusCode vxModuleLoad(HostModule** out, const char* name8, uint32_t, int32_t, void*,
                                                  HostTask*) {
    if (!out || !name8) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    RuntimeState& s = *state();
    std::string name = normalName(std::string_view(name8, strnlen(name8, 8)));
    const AccessMethod* method = findAccessMethodFor(name, __builtin_return_address(0));
    std::lock_guard lock(s.mutex);
    if (method) {
        std::string key = "access method " + name + " " + std::to_string(reinterpret_cast<uintptr_t>(method->owner));
        auto& rec = s.modules[key];
        if (!rec) {
            rec = std::make_unique<ModuleRecord>();
            rec->name = name;
        }
        rec->entry = method->openRoutine;
        rec->refs++;
        *out = reinterpret_cast<HostModule*>(rec.get());
        return 0;
    }
    auto found = s.modules.find(name);
    if (found != s.modules.end()) {
        found->second->refs++;
        *out = reinterpret_cast<HostModule*>(found->second.get());
        return 0;
    }
    auto rec = std::make_unique<ModuleRecord>();
    rec->name = name;
    if (auto b = builtins().find(name); b != builtins().end()) {
        rec->entry = b->second;
    } else {
        std::string path = s.config.moduleDir + "/lib" + name + ".so";
        std::string error;
        void* dl = mappedModule(path, error);
        if (!dl) {
            s.messages.push_back("ERROR: module " + name + " not found: " + error);
            return VX_E_MODULE_NOT_FOUND;
        }
        auto hmx = reinterpret_cast<HmxMainFn>(dlsym(dl, "hmx_main"));
        auto ver = dlsym(dl, "vxvercn1");
        if (!hmx || !ver) return VX_E_ENTRY_NOT_FOUND;
        rec->dl = dl;
        rec->versionRoutine = ver;
        // Every session hands the module its own control block and record, also when the
        // object was mapped by an earlier one.
        const ImageInformation* image = hmx(&s.control, rec.get());
        if (!image || image->magic != kImageMagic || !image->registrations || !image->registrations[0])
            return VX_E_ENTRY_NOT_FOUND;
        rec->image = image;
        rec->entry = image->registrations[0]->entry;
    }
    rec->refs = 1;
    *out = reinterpret_cast<HostModule*>(rec.get());
    s.modules[name] = std::move(rec);
    return 0;
}

StatusCode vxModuleEntryGet(HostModule* module, void** outEntry) {
    if (!module || !outEntry) return VX_E_BAD_ARGUMENT;
    *outEntry = reinterpret_cast<ModuleRecord*>(module)->entry;
    return *outEntry ? 0 : VX_E_ENTRY_NOT_FOUND;
}

// Modules stay mapped after their release (mappedModule): routines they registered for session
// end still point into them.
StatusCode vxModuleRelease(HostModule* module, int32_t) {
    if (!module) return VX_E_BAD_ARGUMENT;
    std::lock_guard lock(state()->mutex);
    auto* rec = reinterpret_cast<ModuleRecord*>(module);
    if (rec->refs > 0) rec->refs--;
    return 0;
}

// Every group the host offers is in its tables from the start; the call has to name a service
// the host knows by its id and module. Anything else is unavailable.
StatusCode vxServiceGroupLoad(int32_t serviceId, const char* module8, int32_t) {
    if (!module8) return VX_E_BAD_ARGUMENT;
    static const std::pair<int32_t, const char*> known[] = {
        {17, "dirsvc"}, {131515, "pkgaux"}, {131518, "queuedrv"}, {131579, "repocli"}};
    std::string module = normalName(std::string_view(module8, strnlen(module8, 8)));
    for (const auto& [id, name] : known)
        if (id == serviceId && module == name) return 0;
    std::lock_guard lock(state()->mutex);
    state()->messages.push_back("ERROR: service group " + std::to_string(serviceId) + " of module " + module +
                                " is not available.");
    return VX_E_SERVICE_UNAVAILABLE;
}

StatusCode vxAccessMethodRegister(const char* name8, void* openRoutine, const void* registration,
                                  void* moduleHandle) {
    if (!name8 || !openRoutine) return VX_E_BAD_ARGUMENT;
    std::string name = normalName(std::string_view(name8, strnlen(name8, 8)));
    const void* owner = codeObjectOf(openRoutine);
    std::lock_guard lock(accessMutex());
    auto& list = accessMethods()[name];
    for (AccessMethod& m : list)
        if (m.owner == owner) {
            m = AccessMethod{name, openRoutine, registration, moduleHandle, owner};
            return 0;
        }
    list.push_back(AccessMethod{name, openRoutine, registration, moduleHandle, owner});
    return 0;
}

}  // namespace hostsvc
