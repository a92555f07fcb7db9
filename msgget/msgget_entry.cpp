// Registration record of the msgget module.
#include "common/module_frame.h"

StatusCode msggetInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);

const ModuleRegistration g_moduleRegistration =
    makeRegistration("msgget  ", reinterpret_cast<void*>(&msggetInstantiate), 0x4d474554);
