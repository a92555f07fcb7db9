// Host settings (numbered) and configuration values (named).
#include <cstdlib>
#include <cstring>
#include "host/core/host_services_impl.h"
#include "host/core/runtime_state.h"

namespace qelhost {
namespace {
// Stores numbered settings and named values in two process-wide maps under one mutex. The setters
// overwrite earlier entries and the services copy values out, so callers never hold a reference
// into a map. The maps are not part of the session state, and the session's start and end leave
// them alone.
std::mutex g_mutex;
std::map<int32_t, int64_t> g_settings;
std::map<std::string, std::string> g_config;
}  // namespace

void setSetting(int32_t id, int64_t value) {
    std::lock_guard lock(g_mutex);
    g_settings[id] = value;
}
void setConfigValue(std::string_view name, std::string_view value) {
    std::lock_guard lock(g_mutex);
    g_config[std::string(name)] = std::string(value);
}

}  // namespace qelhost

namespace hostsvc {
using namespace qelhost;

StatusCode vxSettingGet(int32_t id, int64_t* out) {
    std::lock_guard lock(g_mutex);
    auto it = g_settings.find(id);
    if (it == g_settings.end()) return VX_E_NOT_FOUND;
    // With a null out the call only tells whether the setting exists.
    if (out) *out = it->second;
    return 0;
}

// A value set by the program wins; otherwise the environment variable of the same name.
StatusCode vxConfigValueGet(const char* name, int32_t length, char* buffer, int64_t capacity, int64_t* outLength) {
    if (!name || length < 0) return VX_E_BAD_ARGUMENT;
    std::string key(name, static_cast<size_t>(length));
    std::string value;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_config.find(key);
        // A value set to empty still hides the environment variable.
        if (it != g_config.end()) {
            value = it->second;
        } else if (const char* env = std::getenv(key.c_str())) {
            value = env;
        } else {
            return VX_E_NOT_FOUND;
        }
    }
    // The length is given before the size check: "abc" with capacity 2 reports 3 and fails, so the
    // caller can retry with enough room. No terminating zero is written.
    if (outLength) *outLength = static_cast<int64_t>(value.size());
    if (static_cast<int64_t>(value.size()) > capacity) return VX_E_BUFFER_SMALL;
    if (buffer) std::memcpy(buffer, value.data(), value.size());
    return 0;
}

}  // namespace hostsvc
