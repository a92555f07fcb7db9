// Steps of entry retrieval that hand a fetched body over to the caller: reference texts, the
// encoding of HTML viewers, library members. The SharePoint retrieval transport fetches its
// entries through `fetch` and hands them over with these too.
#pragma once
#include "webio/body_sinks.h"
#include "webio/dav_records.h"

// The reference's text (fetched once, in `textEncoding`, and kept on the entry) and kind; the
// caller frees the text by its length + 1.
StatusCode webHandOverReference(HostAllocator* allocator, PackageEntry* entry, int32_t textEncoding,
                                   const DavFetchInto& fetch, uint32_t* outKind, char** outText);
// Moves the entry's stored encoding into the viewer area handed to the caller.
void webHandOverViewerEncoding(HostAllocator* allocator, DavEntry* entry);
// Writes the fetched member image into `libref8` under the caller's name or the entry's.
StatusCode webHandOverMember(PackageEntry* entry, const char* libref8, int32_t nameLength, const char* name,
                                int32_t textEncoding, const DavFetchInto& fetch);
