// The user id of the host session: the login name of the process owner.
#include <pwd.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include "host/core/host_services_impl.h"

namespace hostsvc {

StatusCode vxUserIdGet(char* buffer, int32_t capacity, int32_t* outLength) {
    if (!buffer || capacity <= 0 || !outLength) return VX_E_BAD_ARGUMENT;
    std::string name;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char work[4096];
    if (::getpwuid_r(::geteuid(), &pw, work, sizeof work, &found) == 0 && found && found->pw_name)
        name = found->pw_name;
    else
        name = std::to_string(::geteuid());
    if (static_cast<int32_t>(name.size()) > capacity) return VX_E_FIELD_OVERFLOW;
    std::memcpy(buffer, name.data(), name.size());
    *outLength = static_cast<int32_t>(name.size());
    return 0;
}

}  // namespace hostsvc
