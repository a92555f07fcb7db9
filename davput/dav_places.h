// The places a WebDAV publish writes, judged before any change (webio/package_places.h): none
// lies inside one of our packages.
#pragma once
#include <string>
#include "davput/dav_http.h"

// 0, or `status` journaled naming the outermost package of ours that holds the place. url: the
// collection written into (withSelf) or the one replaced (the collections above it).
StatusCode davRefuseInsidePackage(DavHttp& http, const std::string& url, bool withSelf, StatusCode status);
