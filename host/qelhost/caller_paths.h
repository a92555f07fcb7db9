// Paths and locations of the command line as the person who typed them meant them.
#pragma once
#include <string>
#include "common/url.h"   // pubUrlWithoutUserInfo: a URL as messages show it

namespace qelhost {

// True for "scheme:..." with a scheme of two or more letters (a URL, not a drive letter).
bool isUrl(const std::string& text);

// A relative local path is taken from the caller's folder (the host would look for a bare
// name in its work folder); URLs, "fileref:" forms and TEMPFILE pass unchanged.
std::string fromCallerFolder(const std::string& location);

}  // namespace qelhost
