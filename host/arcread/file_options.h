// Host-side helpers over fileref option lists (the lists vxExtFileOptionsParse builds).
#pragma once
#include "common/host_service_types.h"

namespace qelhost {

// A deep copy of the list (null for null), freed with vxFileOptionsFree: the fileref layer
// keeps its own copy at assignment, since the caller frees the original.
FileOptionList* copyFileOptions(const FileOptionList* options);

}  // namespace qelhost
