// Registration record of the davget module.
#include "common/module_frame.h"

StatusCode davgetInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);

const ModuleRegistration g_moduleRegistration =
    makeRegistration("davget  ", reinterpret_cast<void*>(&davgetInstantiate), 0x44474554);
