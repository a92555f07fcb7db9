// Registration record of the siteget module.
#include "common/module_frame.h"

StatusCode sitegetInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);

const ModuleRegistration g_moduleRegistration =
    makeRegistration("siteget ", reinterpret_cast<void*>(&sitegetInstantiate), 0x53474554);
