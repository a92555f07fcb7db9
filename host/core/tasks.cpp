// Host tasks: an access method's open routine run on a thread of its own (vxTaskStart), its
// result posted to the task-end event, cancellation and the end of every task at session end.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include "host/core/host_services_impl.h"
#include "host/core/runtime_state.h"

namespace qelhost {
namespace {

struct TaskImpl : HostTask {
    std::thread thread;
    std::mutex joinMutex;              // one joiner at a time
    std::atomic<bool> done{false};
    std::atomic<bool> cancelled{false};
    StatusCode result = 0;
};

// A task's record lives until the task has ended and been joined (its owner's last use of the
// handle, as with a thread), else until the session ends; a thread seen finished is joined at
// once. Callers hold a record by a shared pointer while they use it.
std::mutex g_tasksMutex;
std::unordered_map<const HostTask*, std::shared_ptr<TaskImpl>> g_tasks;
thread_local TaskImpl* t_task = nullptr;

void reapFinished() {
    std::lock_guard lock(g_tasksMutex);
    for (auto& [handle, t] : g_tasks) {
        if (!t->done || !t->joinMutex.try_lock()) continue;
        if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
        t->joinMutex.unlock();
    }
}

std::shared_ptr<TaskImpl> findTask(const HostTask* handle) {
    std::lock_guard lock(g_tasksMutex);
    auto it = g_tasks.find(handle);
    return it == g_tasks.end() ? nullptr : it->second;
}

// Waits for the task's thread to end; false when called on that thread itself.
bool finish(TaskImpl* task) {
    std::lock_guard lock(task->joinMutex);
    if (!task->thread.joinable()) return true;
    if (task->thread.get_id() == std::this_thread::get_id()) return false;
    task->thread.join();
    return true;
}

}  // namespace

bool currentTaskCancelled() { return t_task && t_task->cancelled; }

void endAllTasks() {
    std::unordered_map<const HostTask*, std::shared_ptr<TaskImpl>> tasks;
    {
        std::lock_guard lock(g_tasksMutex);
        for (auto& [handle, t] : g_tasks) t->cancelled = true;
    }
    wakeEventWaiters();
    {
        std::lock_guard lock(g_tasksMutex);
        tasks.swap(g_tasks);
    }
    for (auto& [handle, t] : tasks) finish(t.get());
}

}  // namespace qelhost

namespace hostsvc {
using namespace qelhost;

__attribute__((noinline)) StatusCode vxTaskStart(HostTask** out, const TaskStartBlock* block) {
    if (!out || !block) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    // The method is named at +0x08; the access name at +0x10 only names it when +0x08 is blank.
    std::string_view name(block->methodName, strnlen(block->methodName, 8));
    if (name.find_first_not_of(' ') == std::string_view::npos && block->accessName && block->accessNameLength > 0)
        name = std::string_view(block->accessName, static_cast<size_t>(block->accessNameLength));
    const AccessMethod* method = findAccessMethodFor(name, __builtin_return_address(0));
    if (!method || !method->openRoutine) return VX_E_MODULE_NOT_FOUND;
    reapFinished();
    auto routine = reinterpret_cast<AccessMethodTaskFn>(method->openRoutine);
    auto task = std::make_shared<TaskImpl>();
    HostTask* parent = block->parent ? block->parent : vxCurrentTask();
    task->session = block->session ? block->session : vxTaskSession(parent);
    task->name = std::string(name);
    TaskImpl* t = task.get();
    HostEventRecord* taskEnd = block->taskEnd;
    void* parameters = block->parameters;
    std::lock_guard lock(g_tasksMutex);
    g_tasks.emplace(t, std::move(task));
    // The handle is in place before the routine runs: a routine may find its own record by it.
    *out = t;
    try {
        t->thread = std::thread([t, routine, taskEnd, parameters] {
            t_task = t;
            setCurrentTask(t);
            StatusCode st = routine(t, parameters);
            t->result = st;
            setCurrentTask(nullptr);
            t_task = nullptr;
            if (taskEnd) vxEventPost(taskEnd, st);
            t->done = true;
        });
    } catch (const std::system_error&) {
        g_tasks.erase(t);
        *out = nullptr;
        return VX_E_NOMEM;
    }
    return 0;
}

// The task's result once it has ended; its record goes with the join (the handle is spent).
StatusCode vxTaskJoin(HostTask* task) {
    std::shared_ptr<TaskImpl> t = findTask(task);
    if (!t) return VX_E_BAD_ARGUMENT;
    if (!finish(t.get())) return t->result;   // the task joining itself: it has not ended
    std::lock_guard lock(g_tasksMutex);
    if (auto it = g_tasks.find(task); it != g_tasks.end() && it->second == t) g_tasks.erase(it);
    return t->result;
}

// Cancelling a task that has ended (its handle joined, or a null handle) does nothing.
StatusCode vxTaskCancel(HostTask* task, int32_t, int32_t) {
    std::shared_ptr<TaskImpl> t = findTask(task);
    if (!t) return 0;
    t->cancelled = true;
    wakeEventWaiters();
    finish(t.get());
    return 0;
}

}  // namespace hostsvc
