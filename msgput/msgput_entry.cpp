// Registration record of the msgput module.
#include "common/module_frame.h"

StatusCode msgputInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);

const ModuleRegistration g_moduleRegistration =
    makeRegistration("msgput  ", reinterpret_cast<void*>(&msgputInstantiate), 0x4d505554);
