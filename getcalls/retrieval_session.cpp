// The retrieval session block, entry lookup and the session clean-up.
#include "common/contract/retrieval_session.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include "common/chain_guard.h"
#include "common/status.h"

namespace {

// Looked up anew on each call, so the functions below act on the session of whichever task is
// current.
HostSession* currentScope() { return vxTaskSession(vxCurrentTask()); }

// Adapts retCleanupSession to the callback signature. The argument is ignored because the clean-up
// finds the block by its name.
void cleanupThunk(void*) { retCleanupSession(); }

// The cleanup field doubles as the mark that registration is done. It is set only on success, so a
// failed registration is tried again at the next lookup.
StatusCode registerCleanup(RetrievalSession* s) {
    if (s->cleanup) return 0;
    StatusCode st = vxCleanupRegister(&cleanupThunk, nullptr, &s->cleanupThunk);
    if (st == 0) s->cleanup = &retCleanupSession;
    return st;
}

void poolFree(HostAllocator* pool, void* block, int64_t size) {
    if (block) pool->free(pool, block, size, 0);
}

}  // namespace

StatusCode retGetSession(RetrievalSession** out) {
    void* block = nullptr;
    StatusCode st = vxNameGet(currentScope(), kNameScopeOwn, kSessionBlockName, kSessionBlockNameLength, &block, 0);
    *out = nullptr;
    // An absent name and a name holding a null block both mean that there is no session yet. Other
    // failures go out unchanged, so that retGetOrCreateSession builds a block only for this one
    // status.
    if (statusMasked(st) == statusMasked(VX_E_NAME_ABSENT) || (st == 0 && !block)) return PUB_E_NO_PACKAGE;
    if (st) return st;
    auto* s = static_cast<RetrievalSession*>(block);
    // Registered in every environment: nothing else would release the block.
    registerCleanup(s);
    *out = s;
    return 0;
}

// The environment is stored only when a block is created; a session that already exists keeps the
// one it began with.
StatusCode retGetOrCreateSession(uint8_t environment, RetrievalSession** out) {
    StatusCode st = retGetSession(out);
    if (st != PUB_E_NO_PACKAGE) return st;
    HostSession* scope = currentScope();
    HostTask* owner = vxCurrentTask();
    HostAllocator* pool = vxPoolCreate(4096, 4096, 258, owner);
    if (!pool) return PUB_E_NOMEM;
    // Zeroed, because the failure path below and retCleanupSession test fields that are not
    // assigned here, such as packages, entryIndex and its capacity.
    auto* s = static_cast<RetrievalSession*>(pool->alloc(pool, sizeof(RetrievalSession), kAllocZero));
    bool ok = s != nullptr;
    if (ok) {
        s->owner = owner;
        s->pool = pool;
        s->scope = scope;
        s->environment = environment;
        s->nextObjectId = 1;
        s->nextPackageId = 1;
        s->scanner = vxScannerCreate(scope, 1);
        s->rewriteCapacity = kRewriteInitialCapacity;
        s->rewriteBuffer = static_cast<char*>(pool->alloc(pool, kRewriteInitialCapacity, kAllocZero));
        ok = s->scanner && s->rewriteBuffer && retFillTransportTable(s->transports) == 0;
        // Opened last: if this or an earlier step fails there is no journal to release, which is
        // why the failure path does not mention one.
        if (ok) ok = (s->journal = vxJournalOpen(nullptr, nullptr)) != nullptr;
    }
    if (!ok) {
        // The pool goes too: a block that is never published must leave nothing behind.
        if (s) {
            if (s->scanner) vxScannerFree(s->scanner);
            poolFree(pool, s->rewriteBuffer, s->rewriteCapacity);
            poolFree(pool, s, sizeof *s);
        }
        vxPoolDestroy(pool);
        return PUB_E_NOMEM;
    }
    vxNamePut(scope, kNameScopeSession, kSessionBlockName, kSessionBlockNameLength, s);
    registerCleanup(s);
    *out = s;
    return 0;
}

// On success *inOutPackage moves from the start of the walk to the package that holds the entry.
// On a miss both outputs keep their old values.
int32_t retFindEntry(PackageHandle** inOutPackage, PackageEntry** outEntry, int32_t id) {
    // Transports build the chains: one that loops ends the walk as "not found".
    ChainGuard<PackageHandle> packages;
    for (PackageHandle* p = *inOutPackage; p && !packages.revisits(p); p = p->sessionNext) {
        // A fresh guard for each package, since it watches only that package's entry chain.
        ChainGuard<PackageEntry> entries;
        for (PackageEntry* e = p->entries; e && !entries.revisits(e); e = e->next)
            if (e->id == id) {
                *inOutPackage = p;
                *outEntry = e;
                return 1;
            }
    }
    return 0;
}

bool retSearchChainHolds(const RetrievedPackage* retrieved, const PackageHandle* package) {
    ChainGuard<PackageHandle> guard;
    for (const PackageHandle* p = retrieved->first; p && !guard.revisits(p); p = p->sessionNext)
        if (p == package) return true;
    return false;
}

StatusCode retFindEntryById(RetrievalSession* session, double id, RetrievedPackage** outPackage,
                            PackageEntry** outEntry) {
    if (std::isnan(id) || std::isinf(id)) return PUB_E_ENTRY_NOT_FOUND;
    // The fraction is dropped before the range check: 7.9 looks for 7, 0.5 becomes 0 and is
    // refused, and 2147483647.5 still fits. The cast below is defined only because of this check.
    double t = std::trunc(id);
    if (t < 1 || t > 2147483647.0) return PUB_E_ENTRY_NOT_FOUND;
    auto want = static_cast<int32_t>(t);
    // Every id comes from the one counter, so the entry that took it is the first one the
    // walk below would meet; the walk stays for ids the index does not hold.
    if (want < session->entryIndexCapacity) {
        const EntryIndexSlot& slot = session->entryIndex[want];
        // Packages draw ids from the same counter but fill no slot, so their slots hold a null
        // entry. Comparing the id also rejects a slot whose entry has since been numbered again.
        if (slot.entry && slot.entry->id == want) {
            *outPackage = slot.owner;
            *outEntry = slot.entry;
            return 0;
        }
    }
    for (RetrievedPackage* r = session->packages; r; r = r->next) {
        // A copy, because retFindEntry moves the pointer it is given and r->first must stay at the
        // head of the chain.
        PackageHandle* p = r->first;
        if (p && retFindEntry(&p, outEntry, want)) {
            *outPackage = r;
            return 0;
        }
    }
    return PUB_E_ENTRY_NOT_FOUND;
}

namespace {

// Slot `id` of the entry index, growing the index when needed; null when it cannot grow.
EntryIndexSlot* indexSlot(RetrievalSession* s, int32_t id) {
    if (id < s->entryIndexCapacity) return &s->entryIndex[id];
    // Doubles from at least 64 until id is a valid position: id 64 in an empty index gives 128, id
    // 200 gives 256. The 64-bit type keeps the doubling from overflowing for large ids. Growth may
    // move the array, so a returned slot pointer holds only until the next growth.
    int64_t capacity = std::max<int64_t>(s->entryIndexCapacity, 64);
    while (capacity <= id) capacity *= 2;
    constexpr int64_t kSlot = sizeof(EntryIndexSlot);
    void* grown = vxPoolRealloc(s->pool, s->entryIndex, s->entryIndexCapacity * kSlot, capacity * kSlot, kAllocZero);
    if (!grown) return nullptr;
    s->entryIndex = static_cast<EntryIndexSlot*>(grown);
    s->entryIndexCapacity = capacity;
    return &s->entryIndex[id];
}

}  // namespace

// The package takes its number before its entries: with the counter at 1 and two entries, the
// package becomes 1 and the entries 2 and 3.
void retNumberPackage(RetrievalSession* session, RetrievedPackage* owner, PackageHandle* package) {
    package->id = session->nextObjectId++;
    ChainGuard<PackageEntry> guard;
    for (PackageEntry* e = package->entries; e && !guard.revisits(e); e = e->next) {
        e->id = session->nextObjectId++;
        // An index that cannot grow leaves the id to the walk of retFindEntryById.
        if (EntryIndexSlot* slot = indexSlot(session, e->id)) *slot = {owner, e};
    }
}

void retCleanupSession() {
    void* block = nullptr;
    HostSession* scope = currentScope();
    if (vxNameGet(scope, kNameScopeOwn, kSessionBlockName, kSessionBlockNameLength, &block, 0) || !block) return;
    auto* s = static_cast<RetrievalSession*>(block);
    int32_t hold = vxHoldSet(1);
    HostAllocator* pool = s->pool;
    for (RetrievedPackage* r = s->packages; r;) {
        // Read now, because r is freed before the loop moves on.
        RetrievedPackage* next = r->next;
        RetrieveOps& ops = r->transport.ops;
        if (ops.terminate) {
            // The package is closed while its transport instance still exists, then the instance
            // is ended. The module is released only after the last call through ops.
            if (r->first && ops.closePackage) ops.closePackage(ops.instance, r->first, nullptr, nullptr);
            ops.terminate(ops.instance);
            ops.instance = nullptr;
        }
        if (r->transport.module) vxModuleRelease(r->transport.module, 0);
        poolFree(pool, r, sizeof *r);
        r = next;
    }
    s->packages = nullptr;
    poolFree(pool, s->entryIndex, s->entryIndexCapacity * static_cast<int64_t>(sizeof(EntryIndexSlot)));
    s->entryIndex = nullptr;
    s->entryIndexCapacity = 0;
    s->nextObjectId = 1;
    s->nextPackageId = 1;
    s->cleanup = nullptr;
    // Everything the release needs is taken before the block goes.
    HostSession* blockScope = s->scope ? s->scope : scope;
    HostScanner* scanner = s->scanner;
    Journal* journal = s->journal;
    char* buffer = s->rewriteBuffer;
    int32_t capacity = s->rewriteCapacity;
    if (scanner) vxScannerFree(scanner);
    if (journal) journal->release(journal);
    poolFree(pool, buffer, capacity);
    poolFree(pool, s, sizeof *s);
    vxPoolDestroy(pool);
    vxNameDelete(blockScope, kSessionBlockName, kSessionBlockNameLength);
    vxHoldSet(hold);
}

// Copies the argument into the session's buffer and lets the scanner rewrite it there. When
// *outRewritten is 1, the new text is in rewriteBuffer with its length in *inOutLength, and stays
// there only until the next call; otherwise the caller's text and length still stand.
StatusCode retRewriteArgument(RetrievalSession* s, const char* text, int32_t* inOutLength, int32_t* outRewritten) {
    *outRewritten = 0;
    int32_t length = *inOutLength;
    if (s->rewriteBuffer) std::memset(s->rewriteBuffer, 0, static_cast<size_t>(s->rewriteCapacity));
    // One byte more than the text for the terminator: a length of 100 needs a capacity of 101.
    if (!s->rewriteBuffer || length + 1 > s->rewriteCapacity) {
        void* grown = vxPoolRealloc(s->pool, s->rewriteBuffer, s->rewriteBuffer ? s->rewriteCapacity : 0,
                                    length + 1, kAllocZero);
        if (!grown) {
            // Pointer and capacity are cleared together, so the next call allocates from nothing
            // instead of clearing or growing a stale buffer.
            s->rewriteBuffer = nullptr;
            s->rewriteCapacity = 0;
            return PUB_E_NOMEM;
        }
        s->rewriteBuffer = static_cast<char*>(grown);
        s->rewriteCapacity = length + 1;
    }
    if (length > 0) std::memcpy(s->rewriteBuffer, text, static_cast<size_t>(length));
    s->rewriteBuffer[length] = '\0';
    int32_t answer = vxScanTextRewrite(s->scanner, s->rewriteBuffer, s->rewriteCapacity);
    if (answer != 0) {
        *inOutLength = static_cast<int32_t>(strnlen(s->rewriteBuffer, static_cast<size_t>(s->rewriteCapacity)));
        *outRewritten = 1;
    }
    return 0;
}
