// Member names within a package archive: the name part of a path, and a folder joined to a name.
#pragma once
#include <string>
#include <string_view>
#include "common/status.h"

// The part after the last '/' or '\' (and after a drive prefix).
std::string_view pkgNamePart(std::string_view path);
// folder + '/' + name with '\' turned into '/', a drive prefix and leading '/' dropped, "." and
// empty segments dropped and ".." resolved; a name that climbs out of the package is refused
// with PUB_E_MEMBER_PATH. out may be name.
StatusCode pkgMemberPath(std::string_view folder, std::string_view name, std::string& out);
