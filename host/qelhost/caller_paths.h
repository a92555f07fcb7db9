// Paths and locations of the command line as the person who typed them meant them.
#pragma once
#include <string>
#include "common/url.h"   // pubUrlWithoutUserInfo: a URL as messages show it

namespace qelhost {

// A relative local path of an ARCHIVE location is taken from the caller's folder (the host
// would look for a bare name in its work folder); every other place (pubDescribeArchiveLocation) passes
// unchanged.
std::string fromCallerFolder(const std::string& location);

}  // namespace qelhost
