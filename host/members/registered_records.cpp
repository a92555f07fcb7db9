// Records registered with the session and the names bound to their ids.
#include <map>
#include <mutex>
#include <string>
#include "host/core/host_services_impl.h"
#include "host/libraries/data_state.h"

namespace qelhost::data {
namespace {

// Keeps two process-wide tables, one from id to registered record and one from name to id, so that
// a name leads to a record in two steps. The tables and the id counter are touched only under
// dataMutex. Unregistering an id leaves the names bound to it in place; such a name then answers
// as absent. Records stay the caller's: only their pointers are held.
struct Registered {
    void* record;
    HostRoutine routine;
};
// Built on first use, so it does not depend on the order in which files are initialised.
std::map<int32_t, Registered>& handles() { static std::map<int32_t, Registered> m; return m; }
std::map<std::string, int32_t>& boundNames() { static std::map<std::string, int32_t> m; return m; }
int32_t g_nextHandle = 0;

}  // namespace
}  // namespace qelhost::data

using namespace qelhost::data;

namespace hostsvc {

StatusCode vxHandleRegister(HostSession*, int32_t* outId, void* record, HostRoutine routine) {
    if (!outId || !record) return VX_E_BAD_ARGUMENT;
    std::lock_guard g(dataMutex());
    ++g_nextHandle;
    // Bit 16 is set in every id, so none is 0: the first is 65537, and all lie between 65536 and
    // 131071.
    int32_t id = (1 << 16) | (g_nextHandle & 0xffff);
    handles()[id] = {record, routine};
    *outId = id;
    return VX_OK;
}
StatusCode vxHandleUnregister(HostSession*, int32_t id) {
    std::lock_guard g(dataMutex());
    return handles().erase(id) ? VX_OK : VX_E_NOT_FOUND;
}
StatusCode vxNameBindId(HostSession*, int32_t, const char* name, int32_t length, int32_t id) {
    if (!name || length <= 0) return VX_E_BAD_ARGUMENT;
    std::lock_guard g(dataMutex());
    if (!handles().count(id)) return VX_E_NOT_FOUND;
    // A name is bound to the latest id: callers drop the name with vxNameDelete, which
    // leaves this table alone, and their registration with vxHandleUnregister.
    boundNames()[std::string(name, length)] = id;
    return VX_OK;
}
// Both outputs may be null, and neither is written unless the lookup succeeds.
StatusCode vxNameIdGet(HostSession*, int32_t, const char* name, int32_t length, int32_t* outId, void** outRecord) {
    if (!name || length <= 0) return VX_E_BAD_ARGUMENT;
    std::lock_guard g(dataMutex());
    auto it = boundNames().find(std::string(name, length));
    if (it == boundNames().end()) return VX_E_NAME_ABSENT;
    auto h = handles().find(it->second);
    // The name is still bound but its id has been unregistered.
    if (h == handles().end()) return VX_E_NAME_ABSENT;
    if (outId) *outId = it->second;
    if (outRecord) *outRecord = h->second.record;
    return VX_OK;
}
StatusCode vxNameUnbind(HostSession*, const char* name, int32_t length) {
    if (!name || length <= 0) return VX_E_BAD_ARGUMENT;
    std::lock_guard g(dataMutex());
    return boundNames().erase(std::string(name, length)) ? VX_OK : VX_E_NAME_ABSENT;
}

}  // namespace hostsvc
