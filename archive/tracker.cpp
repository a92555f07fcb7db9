// The session resource tracker "__TRAQ_GCB": host objects that live as long as the host
// session, kept in a host list under an owner name and released at session end in the order
// they were tracked.
#include "archive/arc_internal.h"

using namespace arcimpl;

namespace {

// Keeps host objects in a list per session and runs their release routines, either by handle or
// when the session ends. The first object tracked builds the tracker (pool, list, session-end
// thunk, then the name it is found by); later calls find it by that name, and releasing by handle
// never builds one. The tracker and its entries are allocated from the tracker's own pool, so the
// session-end path must empty the list before it destroys that pool.
constexpr int32_t kTrackerNameLength = 10;

struct TraqTracker {
    HostSession* session;
    HostList* list;
    MemPool* pool;
    HostThunk* sessionEnd;
};

// The owner is exactly eight bytes with no terminator, so it is copied and compared by length. The
// node is the list's number for the entry, and the same number is the caller's handle.
struct TraqEntry {
    void* object;
    void (*release)(void* object);
    char owner[8];
    int64_t node;
    TraqTracker* tracker;
};

// Adapts an object that carries its own release slot to the plain callback of an entry; the object
// must start as a HostExtension. An empty slot is skipped.
void releaseBySlot(void* object) {
    auto* ext = static_cast<HostExtension*>(object);
    if (ext->release) ext->release(ext);
}

void sessionEndRoutine(void* session) { arcTrackerSessionEnd(session); }

HostSession* currentSession() { return vxTaskSession(nullptr); }

TraqTracker* lookup(HostSession* session) {
    void* found = nullptr;
    if (vxNameGet(session, kNameScopeOwn, kTrackerName, kTrackerNameLength, &found, 0) != 0) return nullptr;
    return static_cast<TraqTracker*>(found);
}

StatusCode findTracker(TraqTracker** out) {
    HostSession* session = currentSession();
    if (TraqTracker* t = lookup(session)) {
        *out = t;
        return 0;
    }
    HostKernel* kernel = qelKernel();
    PoolAttributes attrs{0, 0, nullptr, "TRAQ pool"};
    MemPool* pool = nullptr;
    if (kernel->createPool(kernel, &attrs, &pool) != 0 || !pool) return TRAQ_E_NOPOOL;
    auto* t = static_cast<TraqTracker*>(pool->alloc(pool, sizeof(TraqTracker), 0x80000000u | kAllocZero));
    if (!t) {
        pool->destroy(pool);
        return TRAQ_E_NOPOOL;
    }
    std::memset(t, 0, sizeof *t);
    t->session = session;
    t->pool = pool;
    const int64_t listAttrs[7] = {0, 0, 1, 0x40000000, 0, 0, 0};
    StatusCode st = kernel->createList(kernel, listAttrs, nullptr, "TRAQ Tracker", &t->list);
    if (!st && t->list)
        st = vxThunkCreate(&sessionEndRoutine, session, session, qelModuleHandle(), &t->sessionEnd);
    // Each step needs both a zero status and the pointers made so far; a zero status with a null
    // pointer still ends in the cleanup branch below.
    if (!st && t->list && t->sessionEnd) st = t->list->configure(t->list, 0, 1);
    // The name is put last, so a lookup cannot meet a half-built tracker and the cleanup has no
    // name to take back.
    if (!st && t->list && t->sessionEnd)
        st = vxNamePut(session, kNameScopeSession, kTrackerName, kTrackerNameLength, t);
    if (st || !t->list || !t->sessionEnd) {
        // Nothing of a half-made tracker may stay behind, its session-end routine least of all.
        HoldGuard hold;
        if (t->sessionEnd) vxThunkFree(t->sessionEnd);
        if (t->list) t->list->release(t->list);
        // The tracker itself lies in this pool, so its thunk and list are let go first, while the
        // fields can still be read.
        pool->destroy(pool);
        return TRAQ_E_NOPOOL;
    }
    *out = t;
    return 0;
}

TraqEntry* findEntry(TraqTracker* t, int32_t handle) {
    int64_t cursor = 0;
    void* item = nullptr;
    // The cursor holds the node number of the current item, so handle 7 matches the item at which
    // the cursor reads 7.
    for (StatusCode st = t->list->first(t->list, &cursor, &item); st == 0; st = t->list->next(t->list, &cursor, &item))
        if (cursor == handle) return static_cast<TraqEntry*>(item);
    return nullptr;
}

// The caller takes the entry out of the list first, as its memory is gone afterwards.
void releaseEntry(TraqEntry* e) {
    if (e->object && e->release) e->release(e->object);
    e->tracker->pool->free(e->tracker->pool, e);
}

}  // namespace

StatusCode arcTrackObject(void* object, void (*release)(void* object), const char* owner8, int32_t* handle) {
    if (!object || !owner8 || !handle) return VX_E_BAD_ARGUMENT;
    TraqTracker* t = nullptr;
    if (StatusCode st = findTracker(&t)) return st;
    auto* e = static_cast<TraqEntry*>(t->pool->alloc(t->pool, sizeof(TraqEntry), 0x80000000u | kAllocZero));
    if (!e) return TRAQ_E_NOPOOL;
    std::memset(e, 0, sizeof *e);
    e->object = object;
    e->release = release;
    std::memcpy(e->owner, owner8, 8);
    e->tracker = t;
    int64_t node = 0;
    // Nodes are 64 bits wide but handles 32, so a node such as 2147483648 is taken out again and
    // the call fails. The object then stays with the caller, unreleased.
    if (t->list->append(t->list, e, &node) != 0 || node <= 0 || node > INT32_MAX) {
        if (node > 0) t->list->remove(t->list, node, nullptr);
        t->pool->free(t->pool, e);
        return TRAQ_E_NOPOOL;
    }
    e->node = node;
    *handle = static_cast<int32_t>(node);
    return 0;
}

StatusCode arcTrackResource(void* object, const char* owner8, int32_t* handle) {
    return arcTrackObject(object, &releaseBySlot, owner8, handle);
}

StatusCode arcReleaseResource(int32_t handle, char* owner8) {
    if (!owner8) return VX_E_BAD_ARGUMENT;
    TraqTracker* t = lookup(currentSession());
    TraqEntry* e = t && handle > 0 ? findEntry(t, handle) : nullptr;
    if (!e) return TRAQ_E_BAD_HANDLE;
    // The owner works both ways: eight blanks ask for the entry's owner and receive it, while
    // another value must match or the entry stays tracked.
    if (std::memcmp(owner8, kBlank8, 8) == 0) {
        std::memcpy(owner8, e->owner, 8);
    } else if (std::memcmp(owner8, e->owner, 8) != 0) {
        if (StatusCode st = vxMsgArgsSet({insText(e->owner, 8)})) return st;
        return TRAQ_E_OWNER_MISMATCH;
    }
    // Unlinked before its release routine runs, so that a nested call with the same handle finds
    // no entry.
    t->list->remove(t->list, e->node, nullptr);
    releaseEntry(e);
    return 0;
}

void arcTrackerSessionEnd(void* session) {
    auto* s = static_cast<HostSession*>(session);
    if (!s) s = vxTaskSession(qelControl()->rootTask);
    TraqTracker* t = lookup(s);
    if (!t) return;
    HoldGuard hold;
    vxThunkFree(t->sessionEnd);
    // The name goes before the first release routine runs, so that a lookup made from one does not
    // reach the tracker being taken down.
    vxNamePut(s, kNameScopeSession, kTrackerName, kTrackerNameLength, nullptr);
    // Released in the order they were tracked: a block's pool, tracked after the objects
    // that live in the block, goes last.
    int64_t cursor = 0;
    void* item = nullptr;
    // Asks for the first item each round instead of the next, because the item under the cursor
    // has just been removed.
    while (t->list->first(t->list, &cursor, &item) == 0) {
        t->list->remove(t->list, cursor, nullptr);
        releaseEntry(static_cast<TraqEntry*>(item));
    }
    t->list->release(t->list);
    // Copied out because the next line frees the record that holds the pointer.
    MemPool* pool = t->pool;
    pool->free(pool, t);
    pool->destroy(pool);
}
