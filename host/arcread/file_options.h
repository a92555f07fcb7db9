// Host-side helpers over fileref option lists (the lists vxExtFileOptionsParse builds).
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include "common/host_service_types.h"

namespace qelhost {

// The list packed into one text (empty for no list): the fileref layer keeps its own copy at
// assignment, since the caller frees the original, and a fileref on one archive member of
// many then costs a short text.
std::string packFileOptions(const FileOptionList* options);
// The list again, in one block that goes with its last holder (null for an empty text).
std::shared_ptr<const FileOptionList> unpackFileOptions(std::string_view packed);

}  // namespace qelhost
