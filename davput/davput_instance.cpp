// The davput instance and the per-session WebDAV block.
#include <cstring>
#include <new>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"
#include "davput/dav_member_stream.h"
#include "davput/davput_internal.h"

namespace {

// Builds and tears down the instance behind the publish operations. Instantiation opens the
// journal first because the WebDAV session is requested with it, then allocates the instance and
// makes both access methods loadable. The caller's operation table is filled last, so a failed
// call leaves it as it was. Once the instance exists, davputTerminate doubles as the rollback for
// a later failure.
constexpr uint32_t kInstanceFlags = 0x2002;

const AccessMethodRegistration kCatalogRegistration{0, 1, 0, 4096, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0, nullptr, 1, 9683, 0x51504341u, 15};
const AccessMethodRegistration kCsvRegistration{0, 1, 0, 4096, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0, nullptr, 1, 9683, 0x51504353u, 15};

// Makes the access method known to the host unless it is already; keeps the handle of a
// registration made here.
StatusCode ensureAccessMethod(const char* name, const AccessMethodRegistration* registration, HostModule** kept) {
    HostControlBlock* control = qelControl();
    // The host's current task is used when both the slot and its content are set, otherwise the
    // root task; both loads below name this task.
    HostTask* task = control->currentTaskSlot && *control->currentTaskSlot ? *control->currentTaskSlot : control->rootTask;
    HostModule* handle = nullptr;
    // This load is only a probe. If it succeeds, the method is already registered, so the probe's
    // handle goes back at once and *kept stays null.
    if (vxModuleLoad(&handle, name, 0, 1, nullptr, task) == 0) {
        vxModuleRelease(handle, 0);
        return 0;
    }
    StatusCode st = vxAccessMethodRegister(name, reinterpret_cast<void*>(&DavMemberStream::run), registration,
                                           qelModuleHandle());
    // Loading under the caller's handle happens only after a registration made here, which is why
    // davputTerminate releases just the non-null handles.
    if (st == 0) st = vxModuleLoad(kept, name, 0, 1, nullptr, task);
    return st;
}

StatusCode davputTerminate(void* instance) {
    auto* di = static_cast<DavPutInstance*>(instance);
    int32_t previous = vxHoldSet(1);
    if (di) {
        if (di->catalogMethod) vxModuleRelease(di->catalogMethod, 0);
        if (di->csvMethod) vxModuleRelease(di->csvMethod, 0);
        // The journal pointer lives in the instance, so it has to be released before the block is
        // freed.
        if (di->journal) di->journal->release(di->journal);
        pubFree(di->allocator, di, sizeof(DavPutInstance), 0);
    }
    return vxHoldSet(previous);
}

}  // namespace

StatusCode davputInstantiate(HostAllocator* allocator, void* operations, void*, void*) {
    if (!allocator || !operations) return VX_E_BAD_ARGUMENT;
    auto* ops = static_cast<PublishOps*>(operations);
    Journal* journal = vxJournalOpen(qelKernel()->journalParent, "davput journal");
    if (!journal) return VX_E_NOMEM;
    WebDavSession* session = nullptr;
    StatusCode st = webGetWebDavSession(webRootSession(), &session, journal);
    if (st != 0) {
        journal->release(journal);
        return st;
    }
    auto* di = static_cast<DavPutInstance*>(pubAlloc(allocator, sizeof(DavPutInstance), kInstanceFlags));
    if (!di) {
        journal->release(journal);
        return VX_E_NOMEM;
    }
    // Zeroing gives null method handles, which davputTerminate relies on when the first
    // registration fails and the second was not tried.
    std::memset(di, 0, sizeof *di);
    di->session = session;
    di->allocator = allocator;
    di->journal = journal;
    st = ensureAccessMethod(kAccessMethodCatalog, &kCatalogRegistration, &di->catalogMethod);
    if (st == 0) st = ensureAccessMethod(kAccessMethodCsv, &kCsvRegistration, &di->csvMethod);
    if (st != 0) {
        davputTerminate(di);
        return st;
    }
    ops->instance = di;
    ops->openLocation = &davputOpenLocation;
    ops->setOption = &davputSetOption;
    ops->publish = &davputPublish;
    ops->publishReturnLocation = &davputPublishReturnLocation;
    ops->freeDestination = &davputFreeDestination;
    ops->terminate = &davputTerminate;
    return 0;
}
