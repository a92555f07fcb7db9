// Registry services: the host registry and the machine's file-class table, whose ".ext" keys
// carry a "Content Type" value taken from a mime.types file.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/shared/shared_host.h"

// Answers key and value lookups from two layers: values set by the host program, and content types
// read from a mime.types file at the first lookup that needs them. A removed key hides its file
// entry until a value is set under it again or the registry is reset. An open key holds just its
// root and lower-case path, so each value read looks at the current contents and can fail after a
// removal. One mutex guards both layers, and the internal helpers that take the Registry expect it
// to be held.
struct HostRegistryKey {
    int32_t root;
    std::string path;   // lower case
};

namespace qelhost {
namespace {

struct Value {
    int32_t type;
    std::string data;
};

struct Registry {
    std::mutex mutex;
    std::string mimeFile;
    bool mimeLoaded = false;
    std::map<std::string, std::string> mimeTypes;   // extension (lower case) -> type
    std::map<std::pair<int32_t, std::string>, std::map<std::string, Value>> values;
    // A key is never in both values and removed: setting a value erases the mark here, and
    // removing a key erases its values.
    std::set<std::pair<int32_t, std::string>> removed;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: tolower is undefined for negative char values, which bytes from 0x80 up
    // can be.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void loadMimeTypes(Registry& r) {
    if (r.mimeLoaded) return;
    // Set before the file is read, so a file that cannot be opened leaves an empty table and is
    // not tried again until setMimeTypesFile clears the flag.
    r.mimeLoaded = true;
    r.mimeTypes.clear();
    std::string file = r.mimeFile;
    if (file.empty()) {
        const char* env = std::getenv("QEL_MIME_TYPES");
        file = env && *env ? env : "/etc/mime.types";
    }
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string type, ext;
        // Skips lines of white space only. A line "text/html html htm" then maps both html and htm
        // to text/html.
        if (!(fields >> type)) continue;
        while (fields >> ext) r.mimeTypes.emplace(lower(ext), type);   // the first type listed wins
    }
}

// The file-class key of a path ".ext", or nothing.
const std::string* classesType(Registry& r, const std::string& path) {
    // Expects a lower-case path, since the table's extensions are lower case: ".txt" looks up
    // "txt", and a lone "." is no key. The returned pointer is into the table, so use it before
    // the lock is released.
    if (path.size() < 2 || path[0] != '.') return nullptr;
    loadMimeTypes(r);
    auto it = r.mimeTypes.find(path.substr(1));
    return it == r.mimeTypes.end() ? nullptr : &it->second;
}

bool keyExists(Registry& r, int32_t root, const std::string& path) {
    auto k = std::make_pair(root, path);
    if (r.values.count(k)) return true;
    if (r.removed.count(k)) return false;
    return root == kRegistryRootClasses && classesType(r, path);
}

}  // namespace

void setMimeTypesFile(std::string path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.mimeFile = std::move(path);
    // Only marks the table stale; the next lookup clears and rereads it. An empty path goes back
    // to the environment variable or the default file.
    r.mimeLoaded = false;
}

void setRegistryValue(int32_t root, std::string_view keyPath, std::string_view name, int32_t type,
                      std::string_view data) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto k = std::make_pair(root, lower(keyPath));
    // Lifting the removal also uncovers the file's content type, unless the value being set is
    // that one.
    r.removed.erase(k);
    r.values[k][lower(name)] = Value{type, std::string(data)};
}

void removeRegistryKey(int32_t root, std::string_view keyPath) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto k = std::make_pair(root, lower(keyPath));
    r.values.erase(k);
    r.removed.insert(k);
}

// The mime.types table and its file name stay; entries hidden by a removal show again.
void resetRegistry() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.values.clear();
    r.removed.clear();
}

}  // namespace qelhost

namespace hostsvc {
using namespace qelhost;

// On success the caller owns the key and gives it back through vxRegistryKeyClose.
StatusCode vxRegistryKeyOpen(HostSession*, int32_t root, const char* path, int32_t pathLength,
                             HostRegistryKey** outKey) {
    if (!outKey) return VX_E_BAD_ARGUMENT;
    *outKey = nullptr;
    if (!path || pathLength < 0 || (root != kRegistryRootHost && root != kRegistryRootClasses))
        return VX_E_BAD_ARGUMENT;
    std::string p = lower(std::string_view(path, static_cast<size_t>(pathLength)));
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!keyExists(r, root, p)) return VX_E_NOT_FOUND;
    *outKey = new HostRegistryKey{root, std::move(p)};
    return 0;
}

StatusCode vxRegistryValueGet(HostRegistryKey* key, const char* name, int32_t nameLength, void* buffer,
                              int64_t capacity, int64_t* outLength, int32_t* outType) {
    if (!key || !name || nameLength < 0) return VX_E_BAD_ARGUMENT;
    const std::string n = lower(std::string_view(name, static_cast<size_t>(nameLength)));
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Value value;
    auto k = std::make_pair(key->root, key->path);
    auto it = r.values.find(k);
    if (it != r.values.end() && it->second.count(n)) {
        // A value set by the host comes first. If the key has values but not this name, the file's
        // content type can still answer below.
        value = it->second.at(n);
    } else if (key->root == kRegistryRootClasses && n == "content type" && !r.removed.count(k)) {
        const std::string* type = classesType(r, key->path);
        if (!type) return VX_E_NOT_FOUND;
        value = Value{kRegistryTypeText, *type};
    } else {
        return VX_E_NOT_FOUND;
    }
    if (outType) *outType = value.type;
    // Length and type are written before the capacity check, so a call with a null buffer learns
    // them along with VX_E_BUFFER_SMALL. The length leaves out the NUL: "text/html" reports 9 but
    // needs a capacity of 10.
    if (outLength) *outLength = static_cast<int64_t>(value.data.size());
    // Text values carry their NUL in the buffer.
    const int64_t need = static_cast<int64_t>(value.data.size()) + (value.type == kRegistryTypeText ? 1 : 0);
    if (!buffer || capacity < need) return VX_E_BUFFER_SMALL;
    std::memcpy(buffer, value.data.data(), value.data.size());
    if (value.type == kRegistryTypeText) static_cast<char*>(buffer)[value.data.size()] = '\0';
    return 0;
}

StatusCode vxRegistryKeyClose(HostRegistryKey* key) {
    delete key;
    return 0;
}

}  // namespace hostsvc
