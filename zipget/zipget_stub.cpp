// Placeholder entry until the transport is built: refuses every instantiate.
#include "common/module_frame.h"

StatusCode zipgetInstantiate(HostAllocator*, void*, void*, void*) { return VX_E_NOT_SUPPORTED; }
