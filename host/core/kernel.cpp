// The host kernel object: pools, events, lists, extensions and system information.
#include <condition_variable>
#include <cstring>
#include <list>
#include "host/core/extension_objects.h"
#include "host/core/host_services_impl.h"
#include "host/core/runtime_state.h"
#include "host/shared/shared_host.h"

namespace qelhost {
namespace {

// The map is a function-local static, so it is built at its first use: an ExtensionRegistrar that
// runs during static initialization of another source finds it ready, whatever the initialization
// order.
std::map<std::u16string, ExtensionFactory>& extensions() {
    static std::map<std::u16string, ExtensionFactory> m;
    return m;
}

// MemPool: a pool whose blocks are freed without a size; destroy frees what is left.
struct PoolImpl : MemPool {
    std::string name;
    BlockLedger blocks;
};
void* poolAlloc(MemPool* self, int64_t size, uint32_t flags) {
    return static_cast<PoolImpl*>(self)->blocks.allocate(size, (flags & kAllocZero) != 0);
}
void poolFree(MemPool* self, void* block) {
    // As with the C library's free, a null block is accepted without a report.
    if (!block) return;
    auto* p = static_cast<PoolImpl*>(self);
    // A negative size is how the ledger says that it does not know the block. Checking first keeps
    // a foreign pointer away from release and turns the mistake into a recorded problem.
    if (p->blocks.sizeOf(block) < 0) {
        recordProblem("pool " + p->name + ": free of a block it did not allocate");
        return;
    }
    p->blocks.release(block);
}
// A null block makes this a plain allocation. A block of another pool is reported and gives null,
// and that block is left as it was.
void* poolRealloc(MemPool* self, void* block, int64_t newSize, uint32_t flags) {
    auto* p = static_cast<PoolImpl*>(self);
    if (!block) return poolAlloc(self, newSize, flags);
    if (p->blocks.sizeOf(block) < 0) {
        recordProblem("pool " + p->name + ": realloc of a block it did not allocate");
        return nullptr;
    }
    return p->blocks.resize(block, newSize, (flags & kAllocZero) != 0);
}
// The cast back to PoolImpl matters, since the delete must run the destructors of the name and the
// ledger.
void poolDestroy(MemPool* self) { delete static_cast<PoolImpl*>(self); }

struct EventImpl : HostEvent {
    // Guards signalled alone; the other fields are set in kCreateEvent before the event is handed
    // out and are read without the lock.
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
    bool manualReset = false;
    void* binding = nullptr;   // event record that waiters poll
    std::string name;
};
StatusCode eventPost(HostEvent* self) {
    auto* e = static_cast<EventImpl*>(self);
    {
        // Setting the flag under the mutex means a waiter cannot test it, miss the change and then
        // sleep through the notification. The lock is dropped before the waiters and the binding
        // are told.
        std::lock_guard lock(e->mutex);
        e->signalled = true;
    }
    e->cv.notify_all();
    if (e->binding) postEventBinding(e->binding, 0);
    return 0;
}
// A negative timeout waits without limit, and 0 only tests the flag. The predicate is tested once
// more at the deadline, so a post that arrives just then still counts as success.
StatusCode eventWait(HostEvent* self, int64_t timeoutMs) {
    auto* e = static_cast<EventImpl*>(self);
    std::unique_lock lock(e->mutex);
    auto ready = [e] { return e->signalled; };
    if (timeoutMs < 0) {
        e->cv.wait(lock, ready);
    } else if (!e->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return VX_S_END_OF_DATA;   // timed out
    }
    // An event without manual reset is consumed under the same lock: notify_all wakes every
    // waiter, but one takes the signal and the others find it false and sleep on. Two posts before
    // a wait count as one.
    if (!e->manualReset) e->signalled = false;
    return 0;
}
void eventRelease(HostEvent* self) { delete static_cast<EventImpl*>(self); }
StatusCode eventReset(HostEvent* self) {
    auto* e = static_cast<EventImpl*>(self);
    std::lock_guard lock(e->mutex);
    e->signalled = false;
    return 0;
}

// Indexed list: items in insertion order, each with a handle.
struct ListImpl : HostList {
    std::string name;
    std::mutex mutex;
    std::list<std::pair<int64_t, void*>> items;
    // Handles start at 1, rise by one and are not reused after a removal, so the items stay sorted
    // by handle. listNext depends on that order.
    int64_t nextHandle = 1;
};
StatusCode listConfigure(HostList*, int64_t, int64_t) { return 0; }
StatusCode listAppend(HostList* self, void* item, int64_t* outHandle) {
    auto* l = static_cast<ListImpl*>(self);
    std::lock_guard lock(l->mutex);
    int64_t h = l->nextHandle++;
    l->items.emplace_back(h, item);
    if (outHandle) *outHandle = h;
    return 0;
}
// Frees the list and its nodes but not the items, which the list holds as bare pointers.
void listRelease(HostList* self) { delete static_cast<ListImpl*>(self); }
StatusCode listRemove(HostList* self, int64_t handle, void** outItem) {
    auto* l = static_cast<ListImpl*>(self);
    std::lock_guard lock(l->mutex);
    for (auto it = l->items.begin(); it != l->items.end(); ++it)
        if (it->first == handle) {
            if (outItem) *outItem = it->second;
            l->items.erase(it);
            return 0;
        }
    return VX_E_NOT_FOUND;
}
StatusCode listFirst(HostList* self, int64_t* cursor, void** outItem) {
    auto* l = static_cast<ListImpl*>(self);
    std::lock_guard lock(l->mutex);
    if (l->items.empty()) return VX_S_END_OF_DATA;
    *cursor = l->items.front().first;
    *outItem = l->items.front().second;
    return 0;
}
// The cursor is the handle last returned, not a position, so the current item may be removed
// during a walk: with handles 1, 2 and 3 and the cursor at 2, removing 2 still leads to 3. Each
// call searches from the front.
StatusCode listNext(HostList* self, int64_t* cursor, void** outItem) {
    auto* l = static_cast<ListImpl*>(self);
    std::lock_guard lock(l->mutex);
    for (auto it = l->items.begin(); it != l->items.end(); ++it)
        if (it->first > *cursor) {
            *cursor = it->first;
            *outItem = it->second;
            return 0;
        }
    return VX_S_END_OF_DATA;
}
int64_t listCount(HostList* self) {
    auto* l = static_cast<ListImpl*>(self);
    std::lock_guard lock(l->mutex);
    return static_cast<int64_t>(l->items.size());
}

StatusCode kCreateEvent(HostKernel*, const EventParams* params, int64_t, const char* name, HostEvent** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    auto* e = new EventImpl();
    e->post = &eventPost;
    e->wait = &eventWait;
    e->release = &eventRelease;
    e->reset = &eventReset;
    // Without parameters the event starts unsignalled, resets itself after a wait and has no
    // binding.
    e->manualReset = params && params->manualReset;
    e->signalled = params && params->initialState;
    e->binding = params ? params->binding : nullptr;
    e->name = name ? name : "";
    *out = e;
    return 0;
}
StatusCode kCreatePool(HostKernel*, const PoolAttributes* attrs, MemPool** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    auto* p = new PoolImpl();
    p->destroy = &poolDestroy;
    p->alloc = &poolAlloc;
    p->free = &poolFree;
    p->realloc = &poolRealloc;
    p->name = attrs && attrs->name ? attrs->name : "";
    *out = p;
    return 0;
}
StatusCode kCreateList(HostKernel*, const int64_t*, Journal*, const char* name, HostList** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    auto* l = new ListImpl();
    l->configure = &listConfigure;
    l->append = &listAppend;
    l->release = &listRelease;
    l->remove = &listRemove;
    l->first = &listFirst;
    l->next = &listNext;
    l->count = &listCount;
    l->name = name ? name : "";
    *out = l;
    return 0;
}
StatusCode kLoadExtension(HostKernel*, const char16_t* name, int64_t units, Journal* journal, HostExtension** out) {
    if (!name || !out) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    // The length counts UTF-16 units, not bytes; a negative one is taken as an empty name.
    std::u16string n(name, static_cast<size_t>(std::max<int64_t>(units, 0)));
    auto it = extensions().find(n);
    // An extension of an object not loaded yet registers itself when the object loads.
    if (it == extensions().end() && loadExtensionObject(extensionObjectOf(n))) it = extensions().find(n);
    // Reached with no entry when no object could be loaded or when the loaded one did not register
    // this name.
    if (it == extensions().end()) {
        StatusCode st = VX_E_MODULE_NOT_FOUND;
        if (journal) {
            // Severity 4 is the lowest that journalLog writes as ERROR.
            Insertion in = insWide(name, units);
            journal->log(journal, 4, st, &in, 1);
        }
        return st;
    }
    return it->second(journal, out);
}
StatusCode kQuerySystemInfo(HostKernel*, int64_t, void* record, int64_t) {
    // No processor features are announced: callers fall back to their portable paths.
    if (record) std::memset(record, 0, 16);
    return 0;
}

HostKernel g_kernel{&kCreateEvent, &kCreatePool, &kCreateList, &kLoadExtension, &kQuerySystemInfo, nullptr, nullptr};

}  // namespace

ExtensionRegistrar::ExtensionRegistrar(std::u16string_view name, ExtensionFactory factory) {
    // The name is copied into the map, so the view need not outlive the call. A second
    // registration of the same name replaces the first factory.
    extensions()[std::u16string(name)] = factory;
}

void setupKernel(RuntimeState& s) {
    g_kernel.encoding = encodingService();
    // The journal is opened once for the process and reused by each later setup, as g_kernel
    // itself is shared by all runtime states.
    static Journal* parent = nullptr;
    if (!parent) parent = hostsvc::vxJournalOpen(nullptr, "host");
    g_kernel.journalParent = parent;
    s.control.kernel = &g_kernel;
}

void teardownKernel(RuntimeState&) {}

}  // namespace qelhost
