// vxitcp: host-name and service-port lookups on getaddrinfo and getservbyname.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include "host/core/host.h"
#include "host/net_shared/xml_document.h"

namespace qelnet {
namespace {

// Turns host names into addresses, addresses into text and service names into TCP ports, and gives
// the local host name, all through the C library. The functions keep no state: they are reached
// through a table that createTcpExtension allocates and tcpRelease deletes. Input names come with
// a length and are copied or transcoded first, because the C calls need a terminator. A resolved
// address carries its family, 4 or 6, which decides how many of its bytes count and how it is
// later written as text.
StatusCode tcpResolveHost(TcpExtension*, const char* host, int64_t length, TcpAddress* out) {
    if (!host || length <= 0 || !out) return VX_E_BAD_ARGUMENT;
    std::string name(host, static_cast<size_t>(length));
    // An embedded NUL would end the name early at c_str(), and a shorter name than the caller gave
    // would be looked up.
    if (name.find('\0') != std::string::npos) return VX_E_BAD_ARGUMENT;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return VX_E_HOST_UNKNOWN;
    *out = {};
    // Prefer IPv4 so the same host gives the same text whichever way it is reached.
    const addrinfo* pick = res;
    for (const addrinfo* a = res; a; a = a->ai_next)
        if (a->ai_family == AF_INET) { pick = a; break; }
    if (pick->ai_family == AF_INET) {
        out->family = 4;
        std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr, 4);
    } else {
        out->family = 6;
        std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr, 16);
    }
    freeaddrinfo(res);
    return 0;
}
StatusCode tcpLocalHostName(TcpExtension*, char* buffer, int64_t capacity, int64_t* outLength) {
    char name[256] = {};
    // One byte of the zeroed array is held back, so a name cut to fit still ends in NUL.
    if (gethostname(name, sizeof name - 1) != 0) return VX_E_HOST_UNKNOWN;
    int64_t n = static_cast<int64_t>(std::strlen(name));
    // Set before the capacity check and without the NUL, so a call that fails for space still
    // tells what to allocate: a length of 5 needs a capacity of 6.
    if (outLength) *outLength = n;
    if (!buffer || n + 1 > capacity) return VX_E_BUFFER_SMALL;
    std::memcpy(buffer, name, static_cast<size_t>(n) + 1);
    return 0;
}
void tcpRelease(TcpExtension* self) { delete self; }
StatusCode tcpAddressToText(TcpExtension*, const TcpAddress* address, char* buffer, int64_t capacity, int64_t* outLength) {
    if (!address || !buffer) return VX_E_BAD_ARGUMENT;
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(address->family == 6 ? AF_INET6 : AF_INET, address->bytes, text, sizeof text)) return VX_E_BAD_ARGUMENT;
    int64_t n = static_cast<int64_t>(std::strlen(text));
    if (outLength) *outLength = n;
    if (n + 1 > capacity) return VX_E_BUFFER_SMALL;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return 0;
}
StatusCode tcpLookupServicePort(TcpExtension*, const char16_t* service, int64_t units, int32_t* outPort) {
    if (!service || units <= 0 || !outPort) return VX_E_BAD_ARGUMENT;
    std::string name;
    // units counts UTF-16 units, not bytes: 4 units are read as 8 bytes.
    if (qelhost::transcode(kEncodingUtf16, kEncodingUtf8,
                           std::string_view(reinterpret_cast<const char*>(service), static_cast<size_t>(units) * 2), name))
        return VX_E_BAD_CHAR;
    if (name.find('\0') != std::string::npos) return VX_E_BAD_ARGUMENT;
    servent result{};
    servent* found = nullptr;
    char work[1024];
    if (getservbyname_r(name.c_str(), "tcp", &result, work, sizeof work, &found) != 0 || !found)
        return VX_E_SERVICE_UNKNOWN;
    *outPort = ntohs(static_cast<uint16_t>(found->s_port));
    return 0;
}

StatusCode createTcpExtension(Journal*, HostExtension** out) {
    // The pointers fill the table by position, so their order must follow the fields of
    // TcpExtension.
    auto* x = new TcpExtension{&tcpResolveHost, &tcpLocalHostName, &tcpRelease, &tcpAddressToText, &tcpLookupServicePort};
    *out = reinterpret_cast<HostExtension*>(x);
    return 0;
}
qelhost::ExtensionRegistrar g_tcpExtension(u"vxitcp", &createTcpExtension);

}  // namespace
}  // namespace qelnet
