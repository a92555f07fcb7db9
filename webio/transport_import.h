// Running the host's transport import on records fed from memory: the catalog loader is loaded,
// the feed bound under a stream name in the task's session (the import's record reader finds
// it there) and unbound after. The SharePoint retrieval transport imports through this too.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include "common/host_objects.h"
#include "common/host_service_types.h"

HostSession* webTaskSession();
// The feed bound under `stream`, or null.
void* webBoundFeed(std::string_view stream);
// An import request for `name` in `libref8` (taken as it is), blanks where the layout wants them.
TransportImportRequest webImportRequest(const char* libref8, const std::string& name);
// Binds `feed` under `stream` while `import` runs; the status of the set-up, else the import's.
StatusCode webRunTransportImport(std::string_view stream, void* feed, const std::function<StatusCode()>& import);
