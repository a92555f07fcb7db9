// Writing an entry's body to a file target (a physical path or a fileref): the target is
// checked and assigned, the body staged beside a physical file and renamed into place once
// whole. The SharePoint retrieval transport writes its files through this too.
#pragma once
#include <functional>
#include <string_view>
#include "webio/body_sinks.h"
#include "webio/dav_records.h"

// Fills the sink with the entry's body (a GET, a download); its status.
using DavFetchBody = std::function<StatusCode(DavFileSink& sink)>;

// Writes the entry's body to the target through `fetch`, the body's text in `textEncoding`;
// a physical file is staged at its path + `partSuffix`.
StatusCode webWriteFileTarget(DavEntry* entry, HostSession* session, int32_t targetLength, const char* target,
                                 int32_t targetKind, bool text, int32_t textEncoding, std::string_view partSuffix,
                                 const DavFetchBody& fetch);
