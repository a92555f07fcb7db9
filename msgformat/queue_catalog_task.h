// The catalog access method's task, shared by msgput and msgget: the task a new task's parent is
// (the current one, else the root task) and a wait for one of one or two events.
#pragma once
#include <cstdint>
#include <cstring>
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/services/catalog_task_types.h"

namespace qmsg {

inline HostTask* currentTask() {
    HostControlBlock* control = qelControl();
    return control->currentTaskSlot && *control->currentTaskSlot ? *control->currentTaskSlot : control->rootTask;
}

inline StatusCode waitFor(HostEventRecord* a, HostEventRecord* b, int32_t& index) {
    HostEventRecord* events[2] = {a, b};
    return vxEventWait(&index, kEventWaitAny, b ? 2 : 1, events);
}

// Starts a task of the catalog access method under the current task with the given parameter
// block and waits until it posts ready; a task that did not start leaves task null.
inline StatusCode startCatalogTask(HostSession* session, int32_t mode, void* parameters, HostTask*& task,
                                   HostEventRecord* ready) {
    TaskStartBlock block{};
    block.parent = currentTask();
    std::memcpy(block.methodName, kCatalogMethodName, 8);
    block.accessName = kCatalogAccessName;
    block.accessNameLength = 8;
    block.reserved1c = 1;
    block.session = session;
    block.mode = mode;
    block.parameters = parameters;
    if (StatusCode st = vxTaskStart(&task, &block)) {
        task = nullptr;
        return st;
    }
    int32_t index = 0;
    return waitFor(ready, nullptr, index);
}

}  // namespace qmsg
