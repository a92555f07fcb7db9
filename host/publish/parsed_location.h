// Builds the host's ParsedLocation records from a location item tree.
#pragma once
#include "common/services/publish_types.h"
#include "host/publish/publish_routine.h"
#include "host/publish/request_arena.h"

namespace qelhost::publish {

// Null for a location without items. Every record lives in the arena.
ParsedLocation* buildParsedLocation(RequestArena& arena, const LocationSpec& spec);

// Items of a location text for the WebDAV transport: "http[s]://host[:port]/path" gives a
// COLLECTION location with the scheme, host and port as connection details and the path as the
// server reference's path; "PARENT:" before the URL gives a PARENT location. Empty on another form.
LocationSpec webDavLocationItems(const std::string& text);

}  // namespace qelhost::publish
