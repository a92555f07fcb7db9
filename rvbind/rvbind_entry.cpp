// Registration record of the rvbind module.
#include "common/module_frame.h"

StatusCode rvbindEntry(void* functionTable);

const ModuleRegistration g_moduleRegistration =
    makeRegistration("rvbind  ", reinterpret_cast<void*>(&rvbindEntry), 0x5256424e);
