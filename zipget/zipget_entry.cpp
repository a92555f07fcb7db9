// Registration record of the zipget module.
#include "common/module_frame.h"

StatusCode zipgetInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);

const ModuleRegistration g_moduleRegistration =
    makeRegistration("zipget  ", reinterpret_cast<void*>(&zipgetInstantiate), 0x5a474554);
