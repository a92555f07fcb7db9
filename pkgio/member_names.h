// Member names within a package archive: a folder joined to a name (the name part of a path is
// pubLocalName's, common/name_rules.h).
#pragma once
#include <string>
#include <string_view>
#include "common/status.h"

// folder + '/' + name with '\' turned into '/', a drive prefix and leading '/' dropped, "." and
// empty segments dropped and ".." resolved; a name that climbs out of the package is refused
// with PUB_E_MEMBER_PATH. out may be name.
StatusCode pkgMemberPath(std::string_view folder, std::string_view name, std::string& out);
