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

constexpr uint32_t kInstanceFlags = 0x2002;

void releaseObject(int32_t& handle, void* object) {
    if (!object) return;
    if (handle) {
        char owner[8];
        std::memcpy(owner, kWebDavOwner, 8);
        arcReleaseResource(handle, owner);
        handle = 0;
    } else {
        static_cast<HostExtension*>(object)->release(static_cast<HostExtension*>(object));
    }
}

void destroyPool(void* pool) { static_cast<MemPool*>(pool)->destroy(static_cast<MemPool*>(pool)); }

void destroyBlock(WebDavSession* b, bool published) {
    DavHold hold;
    releaseObject(b->xmlHandle, b->xml);
    releaseObject(b->uriHandle, b->uri);
    releaseObject(b->clientHandle, b->client);
    releaseObject(b->httpHandle, b->http);
    if (published) vxNameDelete(b->scope, kWebDavSessionName, kWebDavSessionNameLength);
    MemPool* pool = b->pool;
    if (b->poolHandle) {
        char owner[8];
        std::memcpy(owner, kWebDavOwner, 8);
        arcReleaseResource(b->poolHandle, owner);
    } else {
        pool->destroy(pool);
    }
}

StatusCode loadExtension(HostKernel* kernel, const char16_t* name, Journal* journal, void** out) {
    HostExtension* ext = nullptr;
    StatusCode st = kernel->loadExtension(kernel, name, 6, journal, &ext);
    if (st == 0 && !ext) st = arcJournalFailure(journal);
    *out = ext;
    return st;
}

const AccessMethodRegistration kCatalogRegistration{0, 1, 0, 4096, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0, nullptr, 1, 9683, 0x51504341u, 15};
const AccessMethodRegistration kCsvRegistration{0, 1, 0, 4096, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0, nullptr, 1, 9683, 0x51504353u, 15};

// Makes the access method known to the host unless it is already; keeps the handle of a
// registration made here.
StatusCode ensureAccessMethod(const char* name, const AccessMethodRegistration* registration, HostModule** kept) {
    HostControlBlock* control = qelControl();
    HostTask* task = control->currentTaskSlot && *control->currentTaskSlot ? *control->currentTaskSlot : control->rootTask;
    HostModule* handle = nullptr;
    if (vxModuleLoad(&handle, name, 0, 1, nullptr, task) == 0) {
        vxModuleRelease(handle, 0);
        return 0;
    }
    StatusCode st = vxAccessMethodRegister(name, reinterpret_cast<void*>(&DavMemberStream::run), registration,
                                           qelModuleHandle());
    if (st == 0) st = vxModuleLoad(kept, name, 0, 1, nullptr, task);
    return st;
}

StatusCode davputTerminate(void* instance) {
    auto* di = static_cast<DavPutInstance*>(instance);
    int32_t previous = vxHoldSet(1);
    if (di) {
        if (di->catalogMethod) vxModuleRelease(di->catalogMethod, 0);
        if (di->csvMethod) vxModuleRelease(di->csvMethod, 0);
        if (di->journal) di->journal->release(di->journal);
        pubFree(di->allocator, di, sizeof(DavPutInstance), 0);
    }
    return vxHoldSet(previous);
}

}  // namespace

DavHold::DavHold() : previous_(vxHoldSet(1)) {}
DavHold::~DavHold() { vxHoldSet(previous_); }

HostSession* davputSession() {
    HostControlBlock* control = qelControl();
    return vxTaskSession(control ? control->rootTask : nullptr);
}

int32_t davputSessionEncoding() {
    HostControlBlock* control = qelControl();
    return control && control->locale ? control->locale->sessionEncoding : kEncodingUtf8;
}

StatusCode davputGetWebDavSession(HostSession* scope, WebDavSession** out, Journal* journal) {
    void* found = nullptr;
    StatusCode st = vxNameGet(scope, kNameScopeOwn, kWebDavSessionName, kWebDavSessionNameLength, &found, 0);
    if (st == 0 && found) {
        *out = static_cast<WebDavSession*>(found);
        return 0;
    }
    if (st && !statusIs(st, VX_E_NAME_ABSENT)) return st;

    HostKernel* kernel = qelKernel();
    PoolAttributes attrs{1, 0, journal, "davput pool"};
    MemPool* pool = nullptr;
    st = kernel->createPool(kernel, &attrs, &pool);
    if (st || !pool) return st ? st : arcJournalFailure(journal);
    auto* b = static_cast<WebDavSession*>(pool->alloc(pool, sizeof(WebDavSession), 0x80000000u | kAllocZero));
    if (!b) {
        pool->destroy(pool);
        return VX_E_NOMEM;
    }
    std::memset(b, 0, sizeof *b);
    b->scope = scope;
    b->kernel = kernel;
    b->pool = pool;
    st = loadExtension(kernel, u"vxhttp", journal, reinterpret_cast<void**>(&b->http));
    if (st == 0) {
        b->client = b->http->createClient(b->http, journal, 0);
        if (!b->client) st = arcJournalFailure(journal);
    }
    if (st == 0) st = loadExtension(kernel, u"vxeuri", journal, reinterpret_cast<void**>(&b->uri));
    if (st == 0) st = loadExtension(kernel, u"vxexml", journal, reinterpret_cast<void**>(&b->xml));
    if (st == 0) st = vxNamePut(scope, kNameScopeSession, kWebDavSessionName, kWebDavSessionNameLength, b);
    if (st == 0) {
        st = arcTrackResource(b->xml, kWebDavOwner, &b->xmlHandle);
        if (st == 0) st = arcTrackResource(b->uri, kWebDavOwner, &b->uriHandle);
        if (st == 0) st = arcTrackResource(b->client, kWebDavOwner, &b->clientHandle);
        if (st == 0) st = arcTrackResource(b->http, kWebDavOwner, &b->httpHandle);
        if (st == 0) st = arcTrackObject(pool, &destroyPool, kWebDavOwner, &b->poolHandle);
        if (st != 0) {
            destroyBlock(b, true);
            return st;
        }
        *out = b;
        return 0;
    }
    if (statusIs(st, VX_E_NAME_ABSENT)) {   // another instance published first
        found = nullptr;
        st = vxNameGet(scope, kNameScopeOwn, kWebDavSessionName, kWebDavSessionNameLength, &found, 0);
        destroyBlock(b, false);
        if (st == 0 && found) *out = static_cast<WebDavSession*>(found);
        return st ? st : (found ? 0 : VX_E_NAME_ABSENT);
    }
    destroyBlock(b, false);
    return st;
}

StatusCode davputInstantiate(HostAllocator* allocator, void* operations, void*, void*) {
    if (!allocator || !operations) return VX_E_BAD_ARGUMENT;
    auto* ops = static_cast<PublishOps*>(operations);
    Journal* journal = vxJournalOpen(qelKernel()->journalParent, "davput journal");
    if (!journal) return VX_E_NOMEM;
    WebDavSession* session = nullptr;
    StatusCode st = davputGetWebDavSession(davputSession(), &session, journal);
    if (st != 0) {
        journal->release(journal);
        return st;
    }
    auto* di = static_cast<DavPutInstance*>(pubAlloc(allocator, sizeof(DavPutInstance), kInstanceFlags));
    if (!di) {
        journal->release(journal);
        return VX_E_NOMEM;
    }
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
