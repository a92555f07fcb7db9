// Loading the host's extension objects by name (see extension_objects.h).
#include "host/core/extension_objects.h"
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace qelhost {
namespace {

// Function-local statics, here and for the two maps, are built on first use, so a registrar
// running during static initialisation finds them ready.
std::recursive_mutex& objectsMutex() {
    static std::recursive_mutex m;
    return m;
}
std::map<std::string, void*, std::less<>>& loaded() {
    static std::map<std::string, void*, std::less<>> objects;
    return objects;
}
std::map<std::string, void*, std::less<>>& calls() {
    static std::map<std::string, void*, std::less<>> entries;
    return entries;
}

std::string extensionDir() {
    const char* env = std::getenv("QEL_EXTENSION_PATH");
    // An empty variable counts as unset.
    return env && *env ? env : QEL_DEFAULT_EXTENSION_DIR;
}

}  // namespace

bool loadExtensionObject(std::string_view object) {
    if (object.empty()) return false;
    std::lock_guard lock(objectsMutex());
    if (loaded().count(object)) return true;
    std::string path = extensionDir() + "/libqelext_" + std::string(object) + ".so";
    // Static registrars of the object run inside dlopen and take the same lock: it is recursive.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed load is not recorded, so a later request runs dlopen again.
    if (!handle) {
        std::fprintf(stderr, "qelhost: cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    // Never closed: the extensions' objects and registered routines point into it.
    loaded().emplace(std::string(object), handle);
    return true;
}

std::string_view extensionObjectOf(std::u16string_view extension) {
    if (extension == u"vxhttp" || extension == u"vxitcp") return "net";
    if (extension == u"vxexml") return "xml";
    return {};
}

// Names share one map for all objects, and a later registration replaces an earlier entry of the
// same name.
ObjectCallRegistrar::ObjectCallRegistrar(std::string_view name, void* entry) {
    std::lock_guard lock(objectsMutex());
    calls()[std::string(name)] = entry;
}

void* loadedObjectCall(std::string_view name) {
    std::lock_guard lock(objectsMutex());
    auto it = calls().find(name);
    return it == calls().end() ? nullptr : it->second;
}

// The name is looked up first, so an entry already registered is returned without regard to object
// and without dlopen. The second lookup works because the object's static registrars have run by
// the time dlopen returns; an object that loads but lacks the name gives null.
void* objectCall(std::string_view object, std::string_view name) {
    if (void* entry = loadedObjectCall(name)) return entry;
    return loadExtensionObject(object) ? loadedObjectCall(name) : nullptr;
}

}  // namespace qelhost
