// Placeholder entry until the binder is built.
#include "common/module_frame.h"

StatusCode rvbindEntry(void*) { return VX_E_NOT_SUPPORTED; }
