// Host-side helpers over fileref option lists (the lists vxExtFileOptionsParse builds).
#pragma once
#include <memory>
#include "common/host_service_types.h"

namespace qelhost {

// A copy of the list (null for null) in one block that goes with its last holder: the fileref
// layer keeps its own copy at assignment, since the caller frees the original.
std::shared_ptr<const FileOptionList> copyFileOptions(const FileOptionList* options);

}  // namespace qelhost
