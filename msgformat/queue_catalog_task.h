// The catalog access method's task, shared by msgput and msgget: the task a new task's parent is
// (the current one, else the root task) and a wait for one of one or two events.
#pragma once
#include <cstdint>
#include "common/host_services.h"
#include "common/module_globals.h"

namespace qmsg {

inline HostTask* currentTask() {
    HostControlBlock* control = qelControl();
    return control->currentTaskSlot && *control->currentTaskSlot ? *control->currentTaskSlot : control->rootTask;
}

inline StatusCode waitFor(HostEventRecord* a, HostEventRecord* b, int32_t& index) {
    HostEventRecord* events[2] = {a, b};
    return vxEventWait(&index, kEventWaitAny, b ? 2 : 1, events);
}

}  // namespace qmsg
