// The host session: control block, allocators, service tables, start and end of a session.
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include "host/core/host_services_impl.h"
#include "host/core/interrupt_cleanup.h"
#include "host/core/owner_marker.h"
#include "host/core/runtime_state.h"
#include "host/files/file_calls.h"

namespace qelhost {
namespace {

// Starts and ends the one host session that a process may have at a time. The HostRuntime
// constructor allocates a RuntimeState, points the control block at its members and at the shared
// service tables, then runs the area setups; the destructor ends the session, removes a work
// folder made here and drops the state. Memory calls come in through two thunks to
// TrackingAllocator, which turns broken free rules and leaks into problem lines. Both globals are
// null outside a session, so recordProblem and workFolder test them first.
RuntimeState* g_state = nullptr;
HostRuntime* g_runtime = nullptr;
constexpr uint64_t kAllocatorMagic = 0x414c4c4f43515a31ull;

struct GroupTables {
    std::vector<std::vector<void*>> slots = std::vector<std::vector<void*>>(kHostGroupCount);
    std::vector<void* const*> pointers = std::vector<void* const*>(kHostGroupCount, nullptr);
};

// Fills each slot that no service claims, so a call through such a slot stops with a message
// instead of jumping through a null pointer.
void* unfilledService() {
    std::fprintf(stderr, "qelhost: call of a host service slot that no service fills\n");
    std::abort();
}

// Each group's length (its highest slot + 1), known when the layer is built: the tables are
// then sized once at start instead of grown service by service.
constexpr std::array<int, kHostGroupCount> groupLengths() {
    // The lengths start at 0 and rise to the highest slot + 1: services in slots 2 and 5 of a
    // group give 6. A group without services stays at 0 and gets a null table pointer.
    std::array<int, kHostGroupCount> n{};
#define VX_SERVICE(name, group, slot, result, params, args) \
    if (n[group] <= (slot)) n[group] = (slot) + 1;
#include "common/host_services.def"
#undef VX_SERVICE
    return n;
}

const GroupTables& groupTables() {
    // Built once, on first use, and shared by later sessions. The pointers refer to the inner
    // vectors' heap buffers, which keep their addresses when the outer object is moved, so nothing
    // may resize a slot vector afterwards.
    static const GroupTables tables = [] {
        GroupTables t;
        constexpr std::array<int, kHostGroupCount> lengths = groupLengths();
        for (int i = 0; i < kHostGroupCount; ++i)
            t.slots[i].assign(static_cast<size_t>(lengths[i]), reinterpret_cast<void*>(&unfilledService));
        auto put = [&t](int group, int slot, void* fn, const char* name) {
            auto& g = t.slots[group];
            // A slot that no longer holds the filler was already taken, so two services listed for
            // one slot stop the program at start rather than one silently replacing the other.
            if (g[slot] != reinterpret_cast<void*>(&unfilledService)) {
                std::fprintf(stderr, "qelhost: service %s reuses group %d slot %d\n", name, group, slot);
                std::abort();
            }
            g[slot] = fn;
        };
// The cast to the listed signature makes the build fail when a service's declaration and its entry
// in the list disagree.
#define VX_SERVICE(name, group, slot, result, params, args) \
    put(group, slot, reinterpret_cast<void*>(static_cast<result(*) params>(&hostsvc::name)), #name);
#include "common/host_services.def"
#undef VX_SERVICE
        for (int i = 0; i < kHostGroupCount; ++i)
            t.pointers[i] = t.slots[i].empty() ? nullptr : t.slots[i].data();
        return t;
    }();
    return tables;
}

// The downcast is valid because only the TrackingAllocator constructor installs this thunk.
void* allocThunk(HostAllocator* self, int64_t size, uint32_t flags) {
    return static_cast<TrackingAllocator*>(self)->allocate(size, flags);
}
void freeThunk(HostAllocator* self, void* block, int64_t size, uint32_t flags) {
    static_cast<TrackingAllocator*>(self)->release(block, size, flags);
}

constexpr char kWorkDirPrefix[] = "qelwork-";

// A work folder of a run that was killed outright: its name is ours and its marker is free.
bool workDirName(const std::string& name) {
    // sizeof counts the terminating zero, hence the - 1: the prefix has 8 characters, and with the
    // 6 that mkdtemp fills in, a matching name has exactly 14.
    const size_t prefix = sizeof kWorkDirPrefix - 1;
    return name.size() == prefix + 6 && name.compare(0, prefix, kWorkDirPrefix) == 0;
}

// TMPDIR (else /tmp), which must be a folder: checked when the session starts, so a wrong
// setting is reported whether or not the run comes to need its work folder.
StatusCode checkTempBase(std::string& base, std::string& error) {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    base = env && *env ? env : "/tmp";
    struct stat info {};
    // stat follows symbolic links, so a link to a folder is accepted. A path that exists but is no
    // folder gets ENOTDIR, which gives the message a reason although stat itself succeeded.
    int err = ::stat(base.c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (err == 0) return 0;
    error = "the temporary folder " + base + " (TMPDIR) cannot be used: " + std::strerror(err);
    return VX_E_NOT_FOUND;
}

// A fresh work folder under the temporary folder, held for removal on an interrupt and marked
// as this process's. Only a folder made here is ever removed at session end. Folders of runs
// that were killed outright are swept first.
void makeWorkDir(RuntimeState& s) {
    removeAbandonedFolders(s.tempBase, workDirName);
    std::string pattern = s.tempBase + (s.tempBase.back() == '/' ? "" : "/") + kWorkDirPrefix + "XXXXXX";
    // Lives until the function returns, so it covers the gap between making the folder and handing
    // it to holdForCleanup.
    auto noInterruptYet = pauseCleanup();
    const bool made = os::mkdtemp(pattern.data()) != nullptr;
    const int marker = made ? holdOwnerMarker(pattern) : -1;
    if (marker < 0) {
        // Saved before rmdir and fprintf, either of which may change errno. On this path workDir
        // stays empty, which is how workFolder recognises the failure.
        s.workDirErrno = errno;
        if (made) ::rmdir(pattern.c_str());   // unmarked, it would never be swept after a kill
        if (s.config.echoMessages)
            std::fprintf(stderr, "qelhost: cannot create a work folder in %s: %s\n", s.tempBase.c_str(),
                         std::strerror(s.workDirErrno));
        return;
    }
    s.workDir = pattern;
    s.ownsWorkDir = true;
    holdForCleanup(s.workDir);
    s.workDirMarker = marker;
}

}  // namespace

TrackingAllocator::TrackingAllocator(std::string name, bool isPool)
    : HostAllocator{&allocThunk, &freeThunk}, magic_(kAllocatorMagic), name_(std::move(name)), isPool_(isPool) {}

TrackingAllocator::~TrackingAllocator() { magic_ = 0; }

TrackingAllocator* TrackingAllocator::from(HostAllocator* a) {
    auto* t = static_cast<TrackingAllocator*>(a);
    // The order of the tests matters: null first, then the thunk address, and only then magic_, a
    // field that a foreign allocator does not have.
    return (a && a->alloc == &allocThunk && t->magic_ == kAllocatorMagic) ? t : nullptr;
}

void* TrackingAllocator::allocate(int64_t size, uint32_t flags) {
    return ledger_.allocate(size, (flags & kAllocZero) != 0);
}

void TrackingAllocator::release(void* block, int64_t size, uint32_t flags) {
    if (!block) return;
    // The size must be read before the ledger releases the block; a negative one means that the
    // ledger does not know the block, which is then left alone.
    int64_t held = ledger_.sizeOf(block);
    if (held < 0) {
        recordProblem(name_ + ": free of a block it did not allocate");
        return;
    }
    ledger_.release(block);
    // The block is already freed here, so a wrong size is only reported. Freeing a 64-byte block
    // with size 32 gives a problem line, while size 0 passes if kAllocSizeless is set.
    if (held != size && !(size == 0 && (flags & kAllocSizeless)))
        recordProblem(name_ + ": free with size " + std::to_string(size) + " of a block of " + std::to_string(held) +
                      " bytes");
}

// The counts are read before freeAll empties the ledger. The lines go to the caller's list rather
// than through recordProblem, so no session lock is needed here.
void TrackingAllocator::reportLeaks(std::vector<std::string>& problems) {
    if (int64_t blocks = ledger_.blocks())
        problems.push_back(name_ + ": " + std::to_string(blocks) + " blocks (" + std::to_string(ledger_.bytes()) +
                           " bytes) not freed at session end");
    ledger_.freeAll();
}

void recordProblem(std::string problem) {
    // Without a session there is no list to add to, and the problem is dropped.
    if (!g_state) return;
    std::lock_guard lock(g_state->mutex);
    g_state->problems.push_back(std::move(problem));
}

RuntimeState* state() { return g_state; }
HostRuntime* currentRuntime() { return g_runtime; }

HostRuntime::HostRuntime(HostConfig config) {
    if (g_state) {
        std::fprintf(stderr, "qelhost: only one host session at a time\n");
        std::abort();
    }
    // Set before any setup runs, because state() and recordProblem work through these globals.
    g_state = new RuntimeState();
    g_runtime = this;
    RuntimeState& s = *g_state;
    s.config = std::move(config);
    if (s.config.moduleDir.empty()) {
        const char* env = std::getenv("QEL_MODULE_PATH");
        s.config.moduleDir = env && *env ? env : QEL_DEFAULT_MODULE_DIR;
    }
    if (s.config.workDir.empty()) {
        s.startStatus = checkTempBase(s.tempBase, s.startError);
        // A failed check counts as an attempt already made, so workDir() will not try to make a
        // folder under an unusable base.
        s.workDirTried = s.startStatus != 0;
    } else {
        // A configured folder is used as given: ownsWorkDir stays false, so the destructor leaves
        // it in place.
        s.workDir = s.config.workDir;
        s.workDirTried = true;
    }
    s.session.id = 1;
    s.root.session = &s.session;
    s.root.name = "root";
    s.hostAllocator = std::make_unique<TrackingAllocator>("host allocator", false);
    s.requestAllocator = std::make_unique<TrackingAllocator>("request allocator", false);
    s.bufferAllocator = std::make_unique<TrackingAllocator>("buffer allocator", false);
    // The block holds plain pointers into the RuntimeState, which is on the heap and never moves;
    // they are valid until the destructor deletes it.
    HostControlBlock& c = s.control;
    c.magic = kHostControlMagic;
    c.hostAllocator = s.hostAllocator.get();
    c.requestAllocator = s.requestAllocator.get();
    c.bufferAllocator = s.bufferAllocator.get();
    c.processContext = &s.process;
    s.process.encodingProperties = &s.encodingProps;
    s.encodingProps.encodingId = s.config.sessionEncoding;
    c.locale = &s.locale;
    c.currentTaskSlot = &s.currentTask;
    c.rootTask = &s.root;
    const auto& tables = groupTables();
    for (int i = 0; i < kHostGroupCount; ++i) c.groupTables[i] = tables.pointers[i];
    setupEncodings(s);
    setupKernel(s);
    registerHostTaskMethods();
}

HostRuntime::~HostRuntime() {
    // Does nothing if the session was already ended by an explicit call.
    endSession();
    RuntimeState* s = g_state;
    if (s->ownsWorkDir && !s->workDir.empty()) {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor. The
        // cleanup hold is dropped last, so the folder stays registered while it is being removed.
        std::filesystem::remove_all(s->workDir, ec);
        releaseOwnerMarker(s->workDirMarker, s->workDir, false);
        releaseFromCleanup(s->workDir);
    }
    g_runtime = nullptr;
    g_state = nullptr;
    delete s;
}

void HostRuntime::endSession() {
    RuntimeState& s = *g_state;
    if (s.ended) return;
    s.ended = true;
    // Tasks end first, so none is still running while the parts they use are taken down. The
    // session-end routines follow while modules and named items are still there, and the kernel
    // goes before the encodings, the reverse of the setup order.
    endAllTasks();
    runSessionEndRoutines();
    releaseAllModules(s);
    clearNamedItems();
    teardownKernel(s);
    teardownEncodings(s);
    // Leaks are counted after all teardown, so blocks freed by it are not reported. The mutex is
    // taken only now because recordProblem, which teardown may reach through a bad free, locks it
    // too and it is not recursive.
    std::vector<std::string> leaks;
    s.hostAllocator->reportLeaks(leaks);
    s.requestAllocator->reportLeaks(leaks);
    s.bufferAllocator->reportLeaks(leaks);
    std::lock_guard lock(s.mutex);
    for (auto& l : leaks) s.problems.push_back(std::move(l));
}

HostControlBlock* HostRuntime::control() { return &g_state->control; }
HostSession* HostRuntime::session() { return &g_state->session; }
HostTask* HostRuntime::rootTask() { return &g_state->root; }
const HostConfig& HostRuntime::config() const { return g_state->config; }
const std::string& HostRuntime::workDir() const {
    RuntimeState& s = *g_state;
    std::lock_guard lock(s.workDirMutex);
    // Under the lock, concurrent first callers get one folder between them. The flag is set before
    // the attempt, so a failure is not repeated on each call.
    if (!s.workDirTried) {
        s.workDirTried = true;
        makeWorkDir(s);
    }
    return s.workDir;
}

StatusCode workFolder(std::string& dir) {
    if (!g_runtime) {
        dir = std::filesystem::temp_directory_path().string();
        return 0;
    }
    // workDir() takes workDirMutex itself, so the lock below must come after this call or the
    // thread would block on itself.
    dir = g_runtime->workDir();
    if (!dir.empty()) return 0;
    RuntimeState& s = *g_state;
    std::lock_guard lock(s.workDirMutex);
    return fileFailure(VX_E_IO, s.tempBase, s.workDirErrno);
}
StatusCode HostRuntime::startStatus() const { return g_state->startStatus; }
const std::string& HostRuntime::startError() const { return g_state->startError; }

std::vector<std::string> HostRuntime::problems() const {
    // The list is copied under the lock, so the caller can read it while other threads add lines.
    std::lock_guard lock(g_state->mutex);
    return g_state->problems;
}
std::vector<std::string> HostRuntime::issuedMessages() const {
    std::lock_guard lock(g_state->mutex);
    return g_state->messages;
}
void HostRuntime::clearIssuedMessages() {
    std::lock_guard lock(g_state->mutex);
    // Both lists describe the same issues and are cleared together; problems are kept.
    g_state->messages.clear();
    g_state->statuses.clear();
}

}  // namespace qelhost

namespace hostsvc {
using qelhost::TrackingAllocator;

// The size hints, flags and task are ignored. The caller owns the pool until vxPoolDestroy.
HostAllocator* vxPoolCreate(int64_t, int64_t, uint32_t, HostTask*) {
    return new TrackingAllocator("host pool", true);
}

void vxPoolDestroy(HostAllocator* pool) {
    auto* t = TrackingAllocator::from(pool);
    // The three session allocators are also TrackingAllocators, but RuntimeState owns them; the
    // isPool test keeps them from being deleted here.
    if (!t || !t->isPool()) {
        qelhost::recordProblem("vxPoolDestroy of something that is not a host pool");
        return;
    }
    delete t;   // a pool's remaining blocks go with it
}

void* vxPoolRealloc(HostAllocator* allocator, void* block, int64_t oldSize, int64_t newSize, uint32_t flags) {
    if (!allocator || newSize < 0) return nullptr;
    // A new block is taken even when shrinking, and the old one is freed only after the copy. If
    // this fails, the old block is untouched and still the caller's.
    void* fresh = allocator->alloc(allocator, newSize, flags);
    if (!fresh) return nullptr;
    if (block) {
        // Going from 100 to 40 bytes copies 40. The free passes no flags, so for a tracking
        // allocator oldSize must be the exact allocated size or a problem is recorded.
        std::memcpy(fresh, block, static_cast<size_t>(std::min(oldSize, newSize)));
        allocator->free(allocator, block, oldSize, 0);
    }
    // Growing from 40 to 100 clears the 60 bytes from offset 40 on.
    if ((flags & kAllocZero) && newSize > oldSize)
        std::memset(static_cast<char*>(fresh) + oldSize, 0, static_cast<size_t>(newSize - oldSize));
    return fresh;
}

// Despite the name the block moves on success, so callers must go on with the returned address.
void* vxPoolBlockResize(HostAllocator* allocator, void* block, int64_t oldSize, int64_t newSize, uint32_t flags) {
    return vxPoolRealloc(allocator, block, oldSize, newSize, flags);
}

}  // namespace hostsvc
