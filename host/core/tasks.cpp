// Host tasks: an access method's open routine run on a thread of its own (vxTaskStart), its
// result posted to the task-end event, cancellation and the end of every task at session end.
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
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

// Task records live until the session ends, so a handle stays valid after its task ended;
// their threads are joined as soon as they are seen finished.
std::mutex g_tasksMutex;
std::deque<std::unique_ptr<TaskImpl>> g_tasks;
thread_local TaskImpl* t_task = nullptr;

void reapFinished() {
    std::lock_guard lock(g_tasksMutex);
    for (auto& t : g_tasks) {
        if (!t->done || !t->joinMutex.try_lock()) continue;
        if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
        t->joinMutex.unlock();
    }
}

TaskImpl* findTask(HostTask* handle) {
    std::lock_guard lock(g_tasksMutex);
    for (auto& t : g_tasks)
        if (t.get() == handle) return t.get();
    return nullptr;
}

void finish(TaskImpl* task) {
    std::lock_guard lock(task->joinMutex);
    if (task->thread.joinable() && task->thread.get_id() != std::this_thread::get_id()) task->thread.join();
}

}  // namespace

bool currentTaskCancelled() { return t_task && t_task->cancelled; }

void endAllTasks() {
    std::deque<std::unique_ptr<TaskImpl>> tasks;
    {
        std::lock_guard lock(g_tasksMutex);
        for (auto& t : g_tasks) t->cancelled = true;
    }
    wakeEventWaiters();
    {
        std::lock_guard lock(g_tasksMutex);
        tasks.swap(g_tasks);
    }
    for (auto& t : tasks) finish(t.get());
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
    auto task = std::make_unique<TaskImpl>();
    HostTask* parent = block->parent ? block->parent : vxCurrentTask();
    task->session = block->session ? block->session : vxTaskSession(parent);
    task->name = std::string(name);
    TaskImpl* t = task.get();
    HostEventRecord* taskEnd = block->taskEnd;
    void* parameters = block->parameters;
    std::lock_guard lock(g_tasksMutex);
    g_tasks.push_back(std::move(task));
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
        t->done = true;
        *out = nullptr;
        return VX_E_NOMEM;
    }
    return 0;
}

StatusCode vxTaskJoin(HostTask* task) {
    TaskImpl* t = findTask(task);
    if (!t) return VX_E_BAD_ARGUMENT;
    finish(t);
    return t->result;
}

// Cancelling a task that has ended (or a null handle) does nothing.
StatusCode vxTaskCancel(HostTask* task, int32_t, int32_t) {
    if (!task) return 0;
    TaskImpl* t = findTask(task);
    if (!t) return VX_E_BAD_ARGUMENT;
    t->cancelled = true;
    wakeEventWaiters();
    finish(t);
    return 0;
}

}  // namespace hostsvc
