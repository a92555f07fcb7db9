// Registration record of the siteput module.
#include "common/module_frame.h"

StatusCode siteputInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);

const ModuleRegistration g_moduleRegistration =
    makeRegistration("siteput ", reinterpret_cast<void*>(&siteputInstantiate), 0x53505554);
