// Host services of the call-routine runtime (groups 70 to 79) and PKGAUX's lookups (group 443).
#include <netdb.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <mutex>
#include <string>
#include "host/callrt/call_api.h"
#include "host/datasets/dataset_api.h"
#include "host/core/host_services_impl.h"
#include "host/core/runtime_state.h"

namespace hostsvc {
using namespace qelhost;

// Provides small services to the call routines: session slots, status codes and texts, clean-up
// registration, name checks and host lookups. The functions largely stand alone; they answer bad
// arguments with a status or code and write results through the caller's pointers. Texts are
// returned by length, without a terminator. Only vxStatusTextGet touches shared state, the
// session's message list, and locks it for each access. A slot index must lie from 0 to
// kSessionSlotCount - 1, and storing replaces the old pointer without freeing it.
StatusCode vxSessionSlotSet(CallContext* context, int32_t slot, void* value) {
    if (!context || !context->sessionSlots || slot < 0 || slot >= kSessionSlotCount) return VX_E_BAD_ARGUMENT;
    context->sessionSlots[slot] = value;
    return 0;
}

// The batch environment's code: 0 success, 4 warning, 8 error.
int32_t vxStatusReturnCode(StatusCode status, int32_t) {
    // After this test only the top bit matters: 0x80149814 gives 8 and 0x00149826 gives 4. Notes
    // lack the bit too, so they also give 4.
    if ((status & kStatusMask) == 0) return 0;
    return (status & 0x80000000u) ? 8 : 4;
}

// The text of a status with the insertions set for it (vxMsgArgsSet), as the catalog words it.
int32_t vxStatusTextGet(CallContext*, char* buffer, StatusCode status, int32_t capacity, int32_t, int32_t) {
    if (!buffer || capacity <= 0) return 0;
    std::string text;
    RuntimeState* s = state();
    size_t before = 0;
    {
        std::lock_guard lock(s->mutex);
        // The old size is the index at which the issued line will appear; the lock ends before
        // vxStatusIssue adds to the same list.
        before = s->messages.size();
    }
    // The catalog formats pending insertions only when a status is issued: take that line
    // back out of the session's message list.
    vxStatusIssue(0, status);
    {
        std::lock_guard lock(s->mutex);
        // If no line was added, the text stays empty and the plain status text is used below.
        if (s->messages.size() > before) {
            text = s->messages[before];
            s->messages.resize(before);
        }
    }
    // Strips the severity word. In "WARNING: " the colon is at index 7, just inside the limit; a
    // later colon belongs to the message.
    if (auto colon = text.find(": "); colon != std::string::npos && colon < 8) text.erase(0, colon + 2);
    if (text.empty()) text = statusText(status);
    size_t n = std::min<size_t>(text.size(), static_cast<size_t>(capacity));
    std::memcpy(buffer, text.data(), n);
    return static_cast<int32_t>(n);
}

void vxFatalError(int32_t code, int32_t) {
    std::fprintf(stderr, "qelhost: fatal error %d in a module\n", code);
    // Does not return, and abort runs neither destructors nor exit handlers.
    std::abort();
}

StatusCode vxShortNameGet(char* out8) {
    if (!out8) return VX_E_BAD_ARGUMENT;
    // Exactly eight bytes, blank-padded and without a terminator.
    std::memcpy(out8, "QELHOST ", 8);
    return 0;
}

StatusCode vxCleanupRegister(HostRoutine routine, void* arg, HostThunk** out) {
    HostThunk* thunk = nullptr;
    // The clean-up is tied to the session of the task that is running now.
    StatusCode st = vxThunkCreate(routine, arg, vxTaskSession(vxCurrentTask()), nullptr, &thunk);
    if (out) *out = thunk;
    return st;
}

// 0: a valid member name; 1: no name (the transport takes the stored one); 2: not a valid name.
int32_t vxMemberNameCheck(int32_t, const char* name, int32_t length) {
    // Tested before the pointer, so a null name with length 0 counts as no name.
    if (length == 0) return 1;
    if (!name || length < 0 || length > 32) return 2;
    // The cast matters because isalpha is undefined for negative char values. Digits are allowed
    // from the second character on: "A1" gives 0, "1A" gives 2.
    auto c0 = static_cast<unsigned char>(name[0]);
    if (!(std::isalpha(c0) || c0 == '_')) return 2;
    for (int32_t i = 1; i < length; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (!(std::isalnum(c) || c == '_')) return 2;
    }
    return 0;
}

StatusCode vxHostAddressGet(const char* host, int32_t length, char* buffer, int64_t capacity, int64_t* outLength) {
    if (!host || length <= 0 || !buffer || capacity <= 0) return VX_E_BAD_ARGUMENT;
    std::string h(host, static_cast<size_t>(length));
    addrinfo hints{};
    // Either address family is accepted, and only the resolver's first result is used.
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) return VX_E_NOT_FOUND;
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = res->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
    inet_ntop(res->ai_family, addr, text, sizeof text);
    freeaddrinfo(res);
    size_t n = std::strlen(text);
    // An exact fit is enough, as no terminator is copied: nine characters fit a capacity of 9 but
    // not 8.
    if (static_cast<int64_t>(n) > capacity) return VX_E_BUFFER_SMALL;
    std::memcpy(buffer, text, n);
    if (outLength) *outLength = static_cast<int64_t>(n);
    return 0;
}

StatusCode vxLocalHostNameGet(char* buffer, int64_t capacity, int64_t* outLength) {
    if (!buffer || capacity <= 0) return VX_E_BAD_ARGUMENT;
    char name[256] = {};
    // The zeroed last byte is kept out of reach, so the name ends properly even if it was cut.
    if (gethostname(name, sizeof name - 1) != 0) return VX_E_IO;
    size_t n = std::strlen(name);
    if (static_cast<int64_t>(n) > capacity) return VX_E_BUFFER_SMALL;
    std::memcpy(buffer, name, n);
    if (outLength) *outLength = static_cast<int64_t>(n);
    return 0;
}

// IPv4 address of a host (network byte order).
StatusCode vxHostAddress(const char* host, int32_t length, int32_t, int32_t, uint32_t* outAddress) {
    if (!host || length <= 0 || !outAddress) return VX_E_BAD_ARGUMENT;
    std::string h(host, static_cast<size_t>(length));
    addrinfo hints{};
    // Restricting the family to IPv4 is what makes the sockaddr_in cast below valid.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) return VX_E_NOT_FOUND;
    *outAddress = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return 0;
}

StatusCode vxOwnHostName(char* buffer, int32_t capacity, int32_t* outLength) {
    int64_t n = 0;
    StatusCode st = vxLocalHostNameGet(buffer, capacity, &n);
    // The length fits 32 bits because it cannot exceed the capacity; on failure it is left
    // untouched.
    if (st == 0 && outLength) *outLength = static_cast<int32_t>(n);
    return st;
}

// A dotted IPv4 text is its own address; the local host's names give the loopback address.
StatusCode vxHostAddressFallback(const char* host, int32_t length, uint32_t* outAddress) {
    if (!host || length <= 0 || !outAddress) return VX_E_BAD_ARGUMENT;
    std::string h(host, static_cast<size_t>(length));
    in_addr a{};
    if (inet_pton(AF_INET, h.c_str(), &a) == 1) {
        *outAddress = a.s_addr;
        return 0;
    }
    char own[256] = {};
    // Case is ignored, and a failing gethostname just means no match. No resolver is asked here.
    if (strcasecmp(h.c_str(), "localhost") == 0 || (gethostname(own, sizeof own - 1) == 0 && strcasecmp(h.c_str(), own) == 0)) {
        *outAddress = htonl(INADDR_LOOPBACK);
        return 0;
    }
    return VX_E_NOT_FOUND;
}

}  // namespace hostsvc
