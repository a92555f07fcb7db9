// The per-session archive block "__PUB_ARCHIV": journal, pool and extensions that outlive a
// transport instance. Its objects are released by the session resource tracker.
#include "archive/arc_internal.h"

using namespace arcimpl;

namespace {

// Finds the session's archive block under its published name, or builds one: a journal, a pool,
// the block allocated from that pool, and the URI extension if it loads. A new block is published
// first, and its objects are then registered with the resource tracker one after another, each
// handle staying 0 until its registration succeeds. From publication on, failures unwind through
// destroyBlock, which reads those handles to choose how each object is released.
constexpr int32_t kSharedNameLength = 12;

// The tracker's callback for the pool, which ends by destroy and not by the release call that the
// journal and the URI extension have.
void destroyPoolObject(void* pool) { static_cast<MemPool*>(pool)->destroy(static_cast<MemPool*>(pool)); }

// An object with a handle goes through the tracker, one without is released directly, never both.
// This lets destroyBlock undo a block whose tracking stopped halfway.
void releaseTracked(int32_t& handle, void* object) {
    if (!object) return;
    if (handle) {
        char owner[8];
        std::memcpy(owner, kArchiveOwner, 8);
        arcReleaseResource(handle, owner);
        handle = 0;
    } else {
        static_cast<HostExtension*>(object)->release(static_cast<HostExtension*>(object));
    }
}

// Releases a block that was made here; removes the name only when it was published under it.
void destroyBlock(ArchiveShared* block, bool published) {
    HoldGuard hold;
    releaseTracked(block->uriHandle, block->uri);
    block->uri = nullptr;
    releaseTracked(block->journalHandle, block->journal);
    block->journal = nullptr;
    // The name must go before the pool: the block lies in the pool's memory, and a name left
    // behind would lead the next arcGetShared to freed memory.
    if (published) vxNameDelete(block->session, kArchiveSharedName, kSharedNameLength);
    MemPool* pool = block->pool;
    if (block->poolHandle) {
        char owner[8];
        std::memcpy(owner, kArchiveOwner, 8);
        arcReleaseResource(block->poolHandle, owner);
    } else {
        pool->destroy(pool);
    }
}

}  // namespace

StatusCode arcGetShared(HostSession* session, ArchiveShared** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    void* found = nullptr;
    StatusCode st = vxNameGet(session, kNameScopeOwn, kArchiveSharedName, kSharedNameLength, &found, 0);
    if (st == 0 && found) {
        *out = static_cast<ArchiveShared*>(found);
        return 0;
    }
    // Only an absent name, or a zero status with a null block, goes on to build a new one.
    if (st && !statusIs(st, VX_E_NAME_ABSENT)) return st;

    HostKernel* kernel = qelKernel();
    Journal* journal = vxJournalOpen(kernel->journalParent, "ARCHIVE journal");
    if (!journal) return VX_E_NOMEM;
    PoolAttributes attrs{1, 0, journal, "zipput pool"};
    MemPool* pool = nullptr;
    st = kernel->createPool(kernel, &attrs, &pool);
    if (st || !pool) {
        // A zero status with a null pool takes its failure from the journal, which must be read
        // before the journal is released.
        st = st ? st : arcJournalFailure(journal);
        journal->release(journal);
        return st;
    }
    // The block comes from its own pool, so destroying the pool also frees the block. Zero handles
    // mean "not tracked".
    auto* block = static_cast<ArchiveShared*>(pool->alloc(pool, sizeof(ArchiveShared), 0x80000000u | kAllocZero));
    if (!block) {
        pool->destroy(pool);
        journal->release(journal);
        return VX_E_NOMEM;
    }
    std::memset(block, 0, sizeof *block);
    block->session = session;
    block->kernel = kernel;
    block->journal = journal;
    block->pool = pool;
    // The URI extension is optional here: plain paths need none, and the library's URI hooks
    // work without it.
    HostExtension* uri = nullptr;
    if (kernel->loadExtension(kernel, u"vxeuri", 6, journal, &uri) == 0 && uri)
        block->uri = reinterpret_cast<UriExtension*>(uri);

    st = vxNamePut(session, kNameScopeSession, kArchiveSharedName, kSharedNameLength, block);
    if (st == 0) {
        st = arcTrackResource(journal, kArchiveOwner, &block->journalHandle);
        if (!st && block->uri) st = arcTrackResource(block->uri, kArchiveOwner, &block->uriHandle);
        if (!st) st = arcTrackObject(pool, &destroyPoolObject, kArchiveOwner, &block->poolHandle);
        if (st) {
            destroyBlock(block, true);
            return st;
        }
        *out = block;
        return 0;
    }
    if (statusIs(st, VX_E_NAME_ABSENT)) {
        // Another instance published its block meanwhile: adopt it.
        void* other = nullptr;
        StatusCode again = vxNameGet(session, kNameScopeOwn, kArchiveSharedName, kSharedNameLength, &other, 0);
        destroyBlock(block, false);
        if (again) return again;
        *out = static_cast<ArchiveShared*>(other);
        return 0;
    }
    destroyBlock(block, false);
    return st;
}
