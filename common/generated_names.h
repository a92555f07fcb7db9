// Fresh 8-character names for members, filerefs and resources: "s" and 7 lower-case hex digits.
#pragma once
#include <cstdint>
#include "common/host_objects.h"

// Allocates 9 bytes (flags 0) from the allocator: the name and a NUL; length 8. The caller
// frees the 9 bytes. VX_E_NOMEM when vxezlib or the block cannot be had.
StatusCode pubGenerateName(HostAllocator* allocator, char** outName, int32_t* outLength);
