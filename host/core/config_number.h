// A configuration value read as a positive whole number, for the host layer's numeric settings.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host/core/host_services_impl.h"

namespace qelhost {

// A configuration value that is a positive whole number, else `fallback`.
inline int64_t positiveConfigNumber(const char* name, int64_t fallback) {
    char text[32];
    int64_t n = 0;
    if (hostsvc::vxConfigValueGet(name, static_cast<int32_t>(std::strlen(name)), text, sizeof text - 1, &n) != 0 ||
        n <= 0)
        return fallback;
    text[n] = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    return value > 0 && end && *end == 0 ? value : fallback;
}

}  // namespace qelhost
