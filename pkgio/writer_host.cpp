// What the entry writers take from the host: the root task's session, its lower-casing and
// its buffer allocator.
#include "common/host_services.h"
#include "common/module_globals.h"
#include "pkgio/entry_writers.h"

HostSession* pkgRootSession() {
    HostControlBlock* control = qelControl();
    return vxTaskSession(control ? control->rootTask : nullptr);
}

void pkgLowerCase(std::string& text) {
    if (!text.empty()) vxLowerCase(text.data(), static_cast<int64_t>(text.size()));
}

HostAllocator* pkgBufferAllocator(HostAllocator* fallback) {
    HostControlBlock* control = qelControl();
    return control && control->bufferAllocator ? control->bufferAllocator : fallback;
}
