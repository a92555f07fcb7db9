// Registration record of the getcalls module.
#include "common/module_frame.h"

StatusCode retInstantiate(int32_t kind, void* out, void* reserved1, void* reserved2);

const ModuleRegistration g_moduleRegistration =
    makeRegistration("getcalls", reinterpret_cast<void*>(&retInstantiate), 0x47434c53);
