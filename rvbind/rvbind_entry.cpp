// Registration record of the rvbind module.
#include "common/module_frame.h"
#include "rvbind/rv_tables.h"

const ModuleRegistration g_moduleRegistration =
    makeRegistration("rvbind  ", reinterpret_cast<void*>(&rvbindInstantiate), 0x5256424e);
