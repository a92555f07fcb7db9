// In-process tests link subsystem code directly; this is the registration record that the
// module frame of such a test program carries.
#include "common/module_frame.h"

static StatusCode testModuleEntry(HostAllocator*, void*, void*, void*) { return VX_E_NOT_SUPPORTED; }

const ModuleRegistration g_moduleRegistration =
    makeRegistration("testmod ", reinterpret_cast<void*>(&testModuleEntry), 0x54455354);
