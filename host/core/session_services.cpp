// Named items, the hold flag, session-end routines, locks, tasks and ids.
#include <atomic>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <pwd.h>
#include <signal.h>
#include <cerrno>
#include <string>
#include <unistd.h>
#include "host/core/host_services_impl.h"
#include "host/core/interrupt_cleanup.h"
#include "host/core/process_identity.h"
#include "host/core/runtime_state.h"

// Keeps the process-wide registries behind the host services for names, session-end routines and
// locks, and answers who the current task, user and process are. A registered routine waits in
// g_thunks until runSessionEndRoutines calls it; its live flag says whether it is still to run,
// and freeing it only clears that flag. Names and routines have a mutex each, and both registries
// are emptied at session end, after which thunk handles are no longer valid. Services that fill a
// text buffer report the needed length even when the buffer is too small, and add no terminating
// zero.
struct HostThunk {
    HostRoutine routine;
    void* arg;
    HostSession* session;
    bool live;
};
struct HostLock {
    std::recursive_mutex mutex;
    std::string name;
};

namespace qelhost {
namespace {

struct NamedKey {
    const void* scope;
    std::string name;
    // Orders by scope first, so one name can exist once for each scope.
    bool operator<(const NamedKey& o) const { return scope != o.scope ? scope < o.scope : name < o.name; }
};
std::mutex g_namedMutex;
std::map<NamedKey, void*> g_named;
std::mutex g_thunkMutex;
// Held by pointer, so a handle given out stays valid when the vector grows.
std::vector<std::unique_ptr<HostThunk>> g_thunks;
std::atomic<int32_t> g_hold{0};
// Null on a thread that was given no task; vxCurrentTask then falls back to the root task.
thread_local HostTask* t_currentTask = nullptr;

const void* scopeKey(HostSession* scope, int32_t which) {
    // A null session is treated like the process scope, so a name put with either is found with
    // the other.
    if (which == kNameScopeProcess || !scope) return nullptr;
    return scope;
}

}  // namespace

void setCurrentTask(HostTask* task) { t_currentTask = task; }

void clearNamedItems() {
    std::lock_guard lock(g_namedMutex);
    g_named.clear();
}

void runSessionEndRoutines() {
    // Last registered runs first; a routine may register or free others while we run.
    for (;;) {
        HostThunk* next = nullptr;
        {
            // The lock covers only the choice, not the call, since a routine may itself call
            // vxThunkCreate or vxThunkFree. Clearing live first makes each routine run once. With
            // A then B registered, B runs first; if B registers C, C runs next and A last.
            std::lock_guard lock(g_thunkMutex);
            for (auto it = g_thunks.rbegin(); it != g_thunks.rend(); ++it)
                if ((*it)->live) {
                    next = it->get();
                    break;
                }
            if (next) next->live = false;
        }
        if (!next) break;
        next->routine(next->arg);
    }
    // Records are destroyed only after the loop, because next points at one while its routine
    // runs.
    std::lock_guard lock(g_thunkMutex);
    g_thunks.clear();
}

}  // namespace qelhost

namespace hostsvc {
using namespace qelhost;

StatusCode vxNameGet(HostSession* scope, int32_t which, const char* name, int32_t length, void** outBlock, int32_t) {
    if (!name || length < 0 || !outBlock) return VX_E_BAD_ARGUMENT;
    *outBlock = nullptr;
    std::lock_guard lock(g_namedMutex);
    // The name is taken by length, so it need not end in a zero.
    auto it = g_named.find({scopeKey(scope, which), std::string(name, static_cast<size_t>(length))});
    if (it == g_named.end()) return VX_E_NAME_ABSENT;
    *outBlock = it->second;
    return 0;
}

// A name is published once: a second block under a taken name is refused with
// VX_E_NAME_ABSENT (the caller then adopts the block already there). Publishing the same block
// again is no change; publishing null removes the name.
StatusCode vxNamePut(HostSession* scope, int32_t which, const char* name, int32_t length, void* block) {
    if (!name || length < 0) return VX_E_BAD_ARGUMENT;
    std::lock_guard lock(g_namedMutex);
    NamedKey key{scopeKey(scope, which), std::string(name, static_cast<size_t>(length))};
    // Removing a name that is not there also returns 0, unlike vxNameDelete.
    if (!block) {
        g_named.erase(key);
        return 0;
    }
    // emplace leaves an existing entry as it is, so it->second is the block published first.
    auto [it, inserted] = g_named.emplace(std::move(key), block);
    return inserted || it->second == block ? 0 : VX_E_NAME_ABSENT;
}

StatusCode vxNameDelete(HostSession* scope, const char* name, int32_t length) {
    if (!name || length < 0) return VX_E_BAD_ARGUMENT;
    std::lock_guard lock(g_namedMutex);
    // Looks in the session scope only; a process-wide name is reached just when scope is null.
    auto erased = g_named.erase({scopeKey(scope, kNameScopeSession), std::string(name, static_cast<size_t>(length))});
    return erased ? 0 : VX_E_NAME_ABSENT;
}

HostSession* vxTaskSession(HostTask* task) {
    if (!task) task = vxCurrentTask();
    return task ? task->session : nullptr;
}

// The fallback reads the session state, so a thread without a task may call this only while a
// session exists.
HostTask* vxCurrentTask() { return t_currentTask ? t_currentTask : &state()->root; }

// Returns the previous value in the same atomic step, so the caller can put it back later.
int32_t vxHoldSet(int32_t hold) { return g_hold.exchange(hold); }

StatusCode vxThunkCreate(HostRoutine routine, void* arg, HostSession* session, void*, HostThunk** out) {
    if (!routine || !out) return VX_E_BAD_ARGUMENT;
    auto t = std::make_unique<HostThunk>(HostThunk{routine, arg, session, true});
    *out = t.get();
    std::lock_guard lock(g_thunkMutex);
    g_thunks.push_back(std::move(t));
    return 0;
}

void vxThunkFree(HostThunk* thunk) {
    if (!thunk) return;
    std::lock_guard lock(g_thunkMutex);
    // The record stays in the list, since runSessionEndRoutines may hold a pointer to it. Freeing
    // a routine that is already running does not stop it.
    thunk->live = false;
}

StatusCode vxLockCreate(const char* name, HostLock** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    *out = new HostLock();
    (*out)->name = name ? name : "";
    return 0;
}
StatusCode vxLockAcquire(HostLock* lock) {
    if (!lock) return VX_E_BAD_ARGUMENT;
    // The mutex is recursive: the owning thread may lock again and must release as many times,
    // from that same thread.
    lock->mutex.lock();
    return 0;
}
StatusCode vxLockRelease(HostLock* lock) {
    if (!lock) return VX_E_BAD_ARGUMENT;
    lock->mutex.unlock();
    return 0;
}
// Null is allowed. No thread may hold the lock at this point.
void vxLockFree(HostLock* lock) { delete lock; }

// The configuration value QEL_USER_ID, else the name of the process's effective user.
StatusCode vxUserIdGet(char* buffer, int32_t capacity, int32_t* outLength) {
    if (!buffer || capacity <= 0) return VX_E_BAD_ARGUMENT;
    char configured[256];
    int64_t n = 0;
    std::string id;
    // 11 is the length of the name. A value that is set but empty counts as not set.
    if (vxConfigValueGet("QEL_USER_ID", 11, configured, sizeof configured, &n) == 0 && n > 0) {
        id.assign(configured, static_cast<size_t>(n));
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        char scratch[1024];
        // getpwuid_r returns 0 with found left null when the user has no entry, as can happen in a
        // container; user 1000 then becomes "uid1000". pw_name points into scratch, so it is
        // copied before the block ends.
        if (getpwuid_r(geteuid(), &pw, scratch, sizeof scratch, &found) == 0 && found && found->pw_name)
            id = found->pw_name;
        else
            id = "uid" + std::to_string(geteuid());
    }
    if (outLength) *outLength = static_cast<int32_t>(id.size());
    // A name that fills the buffer exactly is accepted.
    if (static_cast<int64_t>(id.size()) > capacity) return VX_E_BUFFER_SMALL;
    std::memcpy(buffer, id.data(), id.size());
    return 0;
}

// The modules hand their plain routine words back at terminate; the host keeps nothing for them.
StatusCode vxRelease(void*) { return 0; }

StatusCode vxStopHold(int32_t on) {
    if (on) qelhost::holdStops();
    else qelhost::releaseStops();
    return 0;
}

int32_t vxStopPending() { return qelhost::stopPending(); }

StatusCode vxProcessIdentity(char* buffer, int32_t capacity, int32_t* outLength) {
    if (!buffer || capacity <= 0) return VX_E_BAD_ARGUMENT;
    std::string id = qelhost::processIdentity();
    if (outLength) *outLength = static_cast<int32_t>(id.size());
    if (static_cast<int64_t>(id.size()) > capacity) return VX_E_BUFFER_SMALL;
    std::memcpy(buffer, id.data(), id.size());
    return 0;
}

// Only a writer of this machine and PID namespace is looked up by its number; any other (or an
// identity an older build wrote, "HOST:PID") is judged by its lease alone.
int32_t vxProcessGone(const char* identity, int32_t length) {
    if (!identity || length <= 0) return 0;
    long pid = qelhost::ownProcessOf(std::string_view(identity, static_cast<size_t>(length)));
    // 0 means that the identity is not ours to judge, and kill would take it as the caller's whole
    // process group. Process 1 is never reported gone.
    if (pid <= 1) return 0;
    // Signal 0 only tests for existence. Only ESRCH proves the process gone; EPERM means that it
    // exists under another user.
    if (kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH ? 1 : 0;
    // A process that ended and was not waited for yet holds its number as a zombie.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    // The zero fill and the read of one byte less than the size leave a terminator for strrchr.
    char line[512] = {};
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    // The program name stands in parentheses and may contain one itself, so the last is searched:
    // in "4242 (a) b) Z 1" the state after it is Z, a zombie, and the result is 1.
    const char* close = std::strrchr(line, ')');
    return n > 0 && close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X') ? 1 : 0;
}

StatusCode vxUuidCreate(uint8_t* out16) {
    if (!out16) return VX_E_BAD_ARGUMENT;
    static std::mutex m;
    static std::mt19937_64 gen{std::random_device{}()};
    // The generator is shared and not thread-safe, so both draws are made under the lock.
    std::lock_guard lock(m);
    for (int i = 0; i < 16; i += 8) {
        uint64_t v = gen();
        for (int k = 0; k < 8; ++k) out16[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xa7 in byte
    // 6 becomes 0x47, and 0xff in byte 8 becomes 0xbf.
    out16[6] = static_cast<uint8_t>((out16[6] & 0x0f) | 0x40);
    out16[8] = static_cast<uint8_t>((out16[8] & 0x3f) | 0x80);
    return 0;
}

StatusCode vxUuidFormat(const uint8_t* u, char* out36) {
    if (!u || !out36) return VX_E_BAD_ARGUMENT;
    // 36 characters plus the zero that snprintf writes; only the 36 are copied out.
    char buf[37];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    std::memcpy(out36, buf, 36);
    return 0;
}

}  // namespace hostsvc
