// Registration record of the getcalls module.
#include "common/module_frame.h"

void* retInstantiate(int32_t kind);

const ModuleRegistration g_moduleRegistration =
    makeRegistration("getcalls", reinterpret_cast<void*>(&retInstantiate), 0x47434c53);
