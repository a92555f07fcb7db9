// Sinks of HTTP GET bodies: a file opened at the first piece of a 2xx body (so a failed GET
// leaves the target as it was), text written record by record with the line end dropped and
// a last line without one kept, and whole bodies collected in memory. The SharePoint
// retrieval transport uses the text sink too.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include "common/host_objects.h"
#include "common/host_service_types.h"

// Writes a resource's body into a sink (a GET, a download); its status.
using DavFetchInto = std::function<StatusCode(BodySink* sink, const StatusCode* kept)>;

// The longest text record written, whatever record length the server's properties ask for:
// a line is held (as body bytes) only up to what such a record can take, so memory stays
// bounded for a body of any length with or without line feeds.
inline constexpr int32_t kDavLargestTextRecord = 1 << 20;

struct DavFileSink {
    BodySink head;                  // first: the record handed to the GET
    StatusCode kept = 0;            // the real failure behind PUB_E_HTTP_BODY
    HostSession* session = nullptr;
    char fileref[8] = {};
    bool text = false;
    int32_t textEncoding = 20;      // encoding of the body's text
    int32_t openRecordLength = 0;   // record length asked for at open
    int32_t recordLimit = 0;        // longest record written; longer lines are cut
    bool cut = false;               // some line was cut
    bool skipping = false;          // dropping the rest of a cut line up to its line feed
    HostFile* file = nullptr;
    bool opened = false;            // the file was opened (it may be closed again)
    std::string pending;            // a line not yet complete: at most what a record can take
    DavFileSink();
    // Closes the file when still open; its status.
    StatusCode close();
};

struct DavMemorySink {
    BodySink head;
    StatusCode kept = 0;
    int64_t limit = int64_t{1} << 30;
    std::string data;
    DavMemorySink();
};

// Opens the sink's file (done by the first piece of a body; an empty body asks for it after).
StatusCode webOpenSinkTarget(DavFileSink& sink);
// Writes one line of body text as a record: converted to the session encoding, cut at the
// limit (setting `cut`).
StatusCode webWriteTextRecord(DavFileSink& sink, std::string_view line);
