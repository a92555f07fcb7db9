// Transport imports fed from memory.
#include "webio/transport_import.h"
#include <cstring>
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "webio/dav_session.h"

// Runs a transport import whose input is an object in memory: webRunTransportImport binds the feed
// to a stream name in the task's session, and webBoundFeed finds it again under that name. Both go
// through this session lookup, which takes the current task and falls back to the root task when
// none is set.
HostSession* webTaskSession() {
    HostControlBlock* c = qelControl();
    HostTask* task = c->currentTaskSlot && *c->currentTaskSlot ? *c->currentTaskSlot : c->rootTask;
    return vxTaskSession(task);
}

void* webBoundFeed(std::string_view stream) {
    int32_t id = 0;
    void* found = nullptr;
    if (vxNameIdGet(webTaskSession(), kNameScopeSession, stream.data(), static_cast<int32_t>(stream.size()), &id,
                    &found) != 0)
        return nullptr;
    return found;
}

// libref8 must supply 8 readable bytes, and name at most 32. A name of 5 bytes is followed by 27
// blanks, with its real length in nameLength.
TransportImportRequest webImportRequest(const char* libref8, const std::string& name) {
    TransportImportRequest req{};
    std::memcpy(req.library, libref8, 8);
    req.nameLength = static_cast<uint16_t>(name.size());
    std::memset(req.name, ' ', 32);
    std::memcpy(req.name, name.data(), name.size());
    std::memset(req.blanks, ' ', 8);
    return req;
}

StatusCode webRunTransportImport(std::string_view stream, void* feed, const std::function<StatusCode()>& import) {
    auto streamLength = static_cast<int32_t>(stream.size());
    HostSession* session = webTaskSession();
    HostModule* module = nullptr;
    StatusCode st = vxModuleLoad(&module, "CATLOADR", 0x4000, 1, nullptr, qelControl()->rootTask);
    void* entry = nullptr;
    if (!st) st = vxModuleEntryGet(module, &entry);
    if (!st) reinterpret_cast<TransportModuleEntry>(entry)(1, 2);
    int32_t id = 0;
    bool bound = false;
    if (!st) st = vxHandleRegister(session, &id, feed, nullptr);
    // Kept apart from st, because a failing import must still be followed by the unbind.
    if (!st) bound = (st = vxNameBindId(session, kNameScopeSession, stream.data(), streamLength, id)) == 0;
    if (!st) st = import();
    HoldGuard hold;
    // Undone in reverse order, so the name goes before the handle it refers to. The statuses of
    // these calls are dropped, and the caller gets the first failure from above.
    if (bound) vxNameUnbind(session, stream.data(), streamLength);
    if (id) vxHandleUnregister(session, id);
    if (module) vxModuleRelease(module, 0);
    return st;
}
