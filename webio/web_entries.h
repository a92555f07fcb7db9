// Entry records of the WebDAV and SharePoint retrieval transports.
#pragma once
#include <string>
#include <string_view>
#include "webio/dav_records.h"

// The entry kind a resource's (or list item's) type value names, its word compared exactly:
// "txtfile", "html" (a piece of an HTML set, read on its own), any other value and none are text
// files. An HTML set is told by a mark of its own, not by this value.
int32_t webEntryKindOfType(std::string_view type);

// Releases an entry (under the hold flag). A nested package is the transport's record: the
// transport releases it and clears the link first.
void webFreeEntry(DavEntry* entry, HostAllocator* allocator);

// Entry URL of a piece or the entry itself (selector 1 body, 2 frame, 3 contents, 4 pages,
// 5 frameset); null when the piece does not exist.
const char* webPieceUrl(DavEntry* entry, int32_t selector, int32_t index, int32_t* length);

// Member and catalog names: the caller's, else the entry's less its extension; at most 32.
StatusCode webTargetName(PackageEntry* entry, int32_t nameLength, const char* name, std::string& out);
