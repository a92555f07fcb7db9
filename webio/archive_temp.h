// Packages stored as one archive resource, read through zipget: the transport table row it is
// loaded into, and the temporary package file the resource is downloaded into. The SharePoint
// retrieval transport opens its archive documents through these too.
#pragma once
#include "common/host_objects.h"
#include "common/host_service_types.h"
#include "webio/body_sinks.h"
#include "webio/dav_records.h"

constexpr int kArchiveTransportRow = 2;   // QUEUE, EMAIL, ARCHIVE, REQUESTER, WEBDAV, SharePoint

// Where the archive is opened: the instance's allocator and transport table.
struct DavArchiveHost {
    HostAllocator* allocator;
    TransportRecord* transports;
    int32_t* transportsFilled;
    HostSession* session;
};

// Downloads through `fetch` into a new temporary package file (its fileref left in
// `tempFileref`) and opens it through zipget. A failed close of the file counts only when
// `closeCounts`.
StatusCode webOpenTempArchive(const DavArchiveHost& host, char* tempFileref, const DavFetchInto& fetch,
                                 bool closeCounts, PackageHandle** opened);
// Removes and unassigns a temporary package file; first byte 0: none.
void webRemoveTempPackageFile(char* tempFileref, HostSession* session);
// Ends zipget's instance and releases the module loaded into a transport table's archive row.
void webReleaseArchiveRow(TransportRecord* transports);
