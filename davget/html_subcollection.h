// HTML sets stored as a sub-collection of the package collection.
#pragma once
#include "davget/dav_get_http.h"
#include "webio/dav_records.h"

// Reads the sub-collection at the entry's URL and fills its pieces.
StatusCode davgetReadHtmlSet(DavgetInstance* instance, DavPackage* package, DavGetHttp& http, DavEntry* entry,
                             XmlDocument* propfindBody);
