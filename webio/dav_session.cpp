// The per-session WebDAV block: found by its name, else made, published and tracked.
#include "webio/dav_session.h"
#include <cstring>
#include "archive/archive_access.h"
#include "common/hold_guard.h"
#include "common/host_services.h"
#include "common/module_globals.h"

namespace {

// Releases one member by whichever route owns it. A nonzero handle means the tracker holds the
// object, so the tracker releases it and the handle goes back to 0. With handle 0 the object's own
// release is called through HostExtension, so the objects passed here must share that layout. Null
// is skipped.
void releaseObject(int32_t& handle, void* object) {
    if (!object) return;
    if (handle) {
        char owner[8];
        // The owner is eight characters passed without a NUL.
        std::memcpy(owner, kWebDavOwner, 8);
        arcReleaseResource(handle, owner);
        handle = 0;
    } else {
        static_cast<HostExtension*>(object)->release(static_cast<HostExtension*>(object));
    }
}

void destroyPool(void* pool) { static_cast<MemPool*>(pool)->destroy(static_cast<MemPool*>(pool)); }

// Takes down a block at whatever stage it reached. The client goes before the HTTP extension that
// made it. Pass published = true only when this block is the one under the name.
void destroyBlock(WebDavSession* b, bool published) {
    HoldGuard hold;
    releaseObject(b->xmlHandle, b->xml);
    releaseObject(b->uriHandle, b->uri);
    releaseObject(b->clientHandle, b->client);
    releaseObject(b->httpHandle, b->http);
    // The name goes before the pool, so it can't lead to freed memory.
    if (published) vxNameDelete(b->scope, kWebDavSessionName, kWebDavSessionNameLength);
    // The block itself lives in this pool, so the pool goes last and b must not be used
    // afterwards.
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
    // A zero status without an object counts as a failure, so callers may use *out after a 0.
    if (st == 0 && !ext) st = arcJournalFailure(journal);
    *out = ext;
    return st;
}

}  // namespace

HostSession* webRootSession() {
    HostControlBlock* control = qelControl();
    return vxTaskSession(control ? control->rootTask : nullptr);
}

// On failure *out is left as it was.
StatusCode webGetWebDavSession(HostSession* scope, WebDavSession** out, Journal* journal) {
    void* found = nullptr;
    StatusCode st = vxNameGet(scope, kNameScopeOwn, kWebDavSessionName, kWebDavSessionNameLength, &found, 0);
    if (st == 0 && found) {
        *out = static_cast<WebDavSession*>(found);
        return 0;
    }
    // Only an absent name leads on to making a block; other errors go back to the caller.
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
    // Null pointers and zero handles let destroyBlock run after a failure at any later step.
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
    // Published only once the pool, extensions and client are set, so a finder never gets a block
    // lacking them.
    if (st == 0) st = vxNamePut(scope, kNameScopeSession, kWebDavSessionName, kWebDavSessionNameLength, b);
    if (st == 0) {
        // Tracking can stop halfway: if the client's call fails, xml and uri already have handles
        // and go through the tracker, while http and the pool still have 0 and are released
        // directly.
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
        // False, because the name doesn't belong to this block and deleting it would unpublish the
        // other instance's.
        destroyBlock(b, false);
        if (st == 0 && found) *out = static_cast<WebDavSession*>(found);
        return st ? st : (found ? 0 : VX_E_NAME_ABSENT);
    }
    destroyBlock(b, false);
    return st;
}

