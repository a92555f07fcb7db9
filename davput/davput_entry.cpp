// Registration record of the davput module.
#include "common/module_frame.h"

StatusCode davputInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);

const ModuleRegistration g_moduleRegistration =
    makeRegistration("davput  ", reinterpret_cast<void*>(&davputInstantiate), 0x44505554);
