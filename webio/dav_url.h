// URL parts of the WebDAV transports, the same when a package is published and when it is read.
#pragma once
#include <string>
#include <string_view>
#include "common/url.h"   // pubUrlWithoutUserInfo, for the URLs the transports show

// The decoded path of an href or URL ("http://h:1/a%20b/" and "/a%20b" both give "/a b"),
// without a trailing '/'; hrefs and URLs are compared in this form.
std::string webDecodedPath(std::string_view hrefOrUrl);
// Escapes one path segment (every byte outside the unreserved set as %XX).
std::string webEscapeSegment(std::string_view name);
