// Internal state of the host layer, shared by its core files.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include "host/core/block_ledger.h"
#include "host/core/host.h"

struct HostSession {
    uint64_t id = 0;
};
struct HostTask {
    HostSession* session = nullptr;
    std::string name;
};

namespace qelhost {

// An allocator that checks the free contract: every free passes the allocated size or the
// size-less form. Pools are the same object; destroying a pool frees what is left in it.
class TrackingAllocator : public HostAllocator {
public:
    TrackingAllocator(std::string name, bool isPool);
    ~TrackingAllocator();
    void* allocate(int64_t size, uint32_t flags);
    void release(void* block, int64_t size, uint32_t flags);
    // Leaks as problem lines; frees them.
    void reportLeaks(std::vector<std::string>& problems);
    const std::string& name() const { return name_; }
    bool isPool() const { return isPool_; }
    static TrackingAllocator* from(HostAllocator* a);

private:
    uint64_t magic_;
    std::string name_;
    bool isPool_;
    BlockLedger ledger_;
};

void recordProblem(std::string problem);

struct ModuleRecord {
    std::string name;         // lower case, trimmed
    void* dl = nullptr;       // dlopen handle (mapped until the process ends), null for built-in modules
    const void* image = nullptr;
    void* entry = nullptr;
    void* versionRoutine = nullptr;
    int refs = 0;
};

struct SessionEndRoutine;

struct RuntimeState {
    HostConfig config;
    std::string tempBase;     // TMPDIR (else /tmp), checked at start
    std::string workDir;      // made on first use
    bool workDirTried = false;
    int workDirErrno = 0;     // why it could not be made
    std::mutex workDirMutex;
    bool ownsWorkDir = false;
    int workDirMarker = -1;   // holds the work folder's owner marker while the session lives
    StatusCode startStatus = 0;    // not 0: the session could not be set up (startError says why)
    std::string startError;
    HostControlBlock control{};
    ProcessContext process{};
    EncodingProperties encodingProps{};
    SessionLocale locale{};
    HostSession session{};
    HostTask root{};
    HostTask* currentTask = nullptr;
    std::unique_ptr<TrackingAllocator> hostAllocator, requestAllocator, bufferAllocator;
    mutable std::mutex mutex;
    std::vector<std::string> problems;
    std::vector<std::string> messages;
    std::vector<IssuedStatus> statuses;   // the same issues by status, with their insertions
    std::vector<IssuedStatus> held;       // error lines not echoed (HostConfig::holdErrors)
    std::map<std::string, std::unique_ptr<ModuleRecord>> modules;
    bool ended = false;
};

RuntimeState* state();

// Per-area start and end hooks run by the runtime (kernel objects, encodings, ...).
void setupKernel(RuntimeState& s);
void teardownKernel(RuntimeState& s);
void setupEncodings(RuntimeState& s);
void teardownEncodings(RuntimeState& s);
void runSessionEndRoutines();
void releaseAllModules(RuntimeState& s);
void clearNamedItems();
EncodingService* encodingService();

// Tasks (host/core/tasks.cpp): the running thread's task, cancellation seen by event waits,
// and the end of every task at session end.
void setCurrentTask(HostTask* task);
bool currentTaskCancelled();
void wakeEventWaiters();
void endAllTasks();
// The base address of the loaded object (module or program) that holds a code address.
const void* codeObjectOf(const void* address);

}  // namespace qelhost
