// One of two stand-in modules that register the same access-method name with a routine of
// their own, the way davput and siteput both register QELPUBCA.
#include <cstring>
#include "host/core/host_services_impl.h"

namespace {

StatusCode openRoutine(void*, void* parameters) {
    *static_cast<char*>(parameters) = TWIN_ID;
    return 0x100u + static_cast<StatusCode>(TWIN_ID);
}

AccessMethodRegistration g_registration{0, 1, 0, 4096, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0, nullptr, 1, 9683, 0x0052DEAA, 15};
HostModule* g_handle = nullptr;

}  // namespace

// As a transport does at instantiate: load the name; unknown to this module: register, load again.
// Returns 1 when the first load already found it.
extern "C" int twin_register() {
    if (hostsvc::vxModuleLoad(&g_handle, "QELPUBCA", 0, 1, nullptr, nullptr) == 0) return 1;
    if (hostsvc::vxAccessMethodRegister("QELPUBCA", reinterpret_cast<void*>(&openRoutine), &g_registration, nullptr) != 0)
        return -1;
    return hostsvc::vxModuleLoad(&g_handle, "QELPUBCA", 0, 1, nullptr, nullptr) == 0 ? 0 : -1;
}

// Starts the method as a task and returns its completion code; *which gets the routine's mark.
extern "C" StatusCode twin_run(char* which) {
    HostEventRecord end{};
    EventAttributes attributes{};
    if (StatusCode st = hostsvc::vxEventCreate(&end, &attributes)) return st;
    TaskStartBlock block{};
    std::memcpy(block.methodName, "QELPUBCA", 8);
    block.methodText = "QELPUBCA";
    block.methodLength = 8;
    block.taskEnd = &end;
    block.mode = 4;
    block.parameters = which;
    HostTask* task = nullptr;
    if (StatusCode st = hostsvc::vxTaskStart(&task, &block)) return st;
    HostEventRecord* records[] = {&end};
    int32_t index = -1;
    if (StatusCode st = hostsvc::vxEventWait(&index, kEventWaitAny, 1, records)) return st;
    return end.code;
}
