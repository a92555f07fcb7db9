// Entry records of the WebDAV and SharePoint retrieval transports.
#pragma once
#include <string>
#include "webio/dav_records.h"

// Releases an entry (under the hold flag). A nested package is the transport's record: the
// transport releases it and clears the link first.
void davFreeEntry(DavEntry* entry, HostAllocator* allocator);

// Entry URL of a piece or the entry itself (selector 1 body, 2 frame, 3 contents, 4 pages,
// 5 frameset); null when the piece does not exist.
const char* davgetPieceUrl(DavEntry* entry, int32_t selector, int32_t index, int32_t* length);

// Member and catalog names: the caller's, else the entry's less its extension; at most 32.
StatusCode davgetTargetName(PackageEntry* entry, int32_t nameLength, const char* name, std::string& out);
