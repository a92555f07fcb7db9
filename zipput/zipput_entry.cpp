// Registration record of the zipput module.
#include "common/module_frame.h"

StatusCode zipputInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);

const ModuleRegistration g_moduleRegistration =
    makeRegistration("zipput  ", reinterpret_cast<void*>(&zipputInstantiate), 0x5a505554);
