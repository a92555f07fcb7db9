// The engine's use of the host's filerefs: the file behind a fileref, and a fileref on a
// file the engine made.
#pragma once
#include <string>
#include "common/host_service_types.h"

namespace arceng {

StatusCode filerefPath(const char* fileref8, HostSession* session, std::string& path);
// Assigns a generated fileref (written into fileref8) to the file at path.
StatusCode filerefAssignPath(char* fileref8, HostSession* session, const std::string& path);

}  // namespace arceng
