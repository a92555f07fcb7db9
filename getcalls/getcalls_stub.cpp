// Placeholder entry until the call routines are built.
#include "common/module_frame.h"

StatusCode retInstantiate(int32_t, void*, void*, void*) { return VX_E_NOT_SUPPORTED; }
