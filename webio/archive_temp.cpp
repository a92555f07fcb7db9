// A package stored as one archive resource: downloaded into a temporary package file and opened
// by zipget, loaded once per instance through the transport table's FROM_ARCHIVE row.
#include <cstring>
#include <string>
#include <unistd.h>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/contract/retrieval_session.h"
#include "webio/archive_temp.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "pkgio/reader_host_calls.h"

namespace {

// Fetches an archive into a temporary package file and has the module in the table's archive row
// open it by fileref. The file is closed before the module is asked to open it. The module stays
// in its row for later opens until webReleaseArchiveRow takes it out; the temporary file is
// removed separately, by webRemoveTempPackageFile.
constexpr int kArchiveRow = kArchiveTransportRow;

// The head has to stay the first member, because consumeTemp casts the BodySink pointer back to
// the whole sink.
struct TempFileSink {
    BodySink head;
    StatusCode kept = 0;
    HostFile* file = nullptr;
};

StatusCode consumeTemp(BodySink* self, const void* data, int64_t length, uint8_t) {
    auto& s = *reinterpret_cast<TempFileSink*>(self);
    auto* p = static_cast<const char*>(data);
    while (length > 0) {
        // Pieces of at most 1 MiB always fit the int32_t count: 2,500,000 bytes go out as
        // 1,048,576, 1,048,576 and 402,848.
        auto n = static_cast<int32_t>(length > (1 << 20) ? (1 << 20) : length);
        if (StatusCode st = vxFileWrite(s.file, p, n)) {
            s.kept = st;
            return PUB_E_HTTP_BODY;
        }
        p += n;
        length -= n;
    }
    return 0;
}

StatusCode loadZipget(const DavArchiveHost& host) {
    if (!*host.transportsFilled) {
        retFillTransportTable(host.transports);
        *host.transportsFilled = 1;
    }
    TransportRecord& row = host.transports[kArchiveRow];
    if (row.module) return 0;
    StatusCode st = vxModuleLoad(&row.module, row.retrieveModule, 0, 1, nullptr, qelControl()->rootTask);
    void* entry = nullptr;
    if (!st) st = vxModuleEntryGet(row.module, &entry);
    if (!st)
        st = reinterpret_cast<StatusCode (*)(HostAllocator*, void*, void*, void*)>(entry)(host.allocator, &row.ops,
                                                                                          nullptr, nullptr);
    // A module whose entry call failed is released and its row cleared, so the next open tries the
    // load again instead of taking a non-null module for a ready one.
    if (st && row.module) {
        vxModuleRelease(row.module, 0);
        row.module = nullptr;
        std::memset(&row.ops, 0, sizeof row.ops);
    }
    return st;
}

}  // namespace

void webReleaseArchiveRow(TransportRecord* transports) {
    TransportRecord& zip = transports[kArchiveRow];
    if (!zip.module) return;
    // The instance ends first, while the module's code is still loaded.
    if (zip.ops.terminate && zip.ops.instance) zip.ops.terminate(zip.ops.instance);
    vxModuleRelease(zip.module, 0);
    zip.module = nullptr;
}

void webRemoveTempPackageFile(char* tempFileref, HostSession* session) {
    if (!tempFileref[0]) return;
    std::string path;
    bool known = pkgFilerefPath(tempFileref, session, path) == 0 && !path.empty();
    // The path is looked up before this, while the fileref is still assigned to the file.
    vxFilerefClear(tempFileref, session);
    if (known) ::unlink(path.c_str());
    std::memset(tempFileref, 0, 8);
}

StatusCode webOpenTempArchive(const DavArchiveHost& host, char* tempFileref, const DavFetchInto& fetch,
                                 bool closeCounts, PackageHandle** opened) {
    TempFileSink sink;
    sink.head.consume = consumeTemp;
    char fileref[8];
    std::memset(fileref, ' ', 8);
    StatusCode st = arcOpenTempPackageFile(fileref, &sink.file, host.session, nullptr, 0, 1, 0);
    if (st) return st;
    // Stored before the download, so the caller can remove the file whatever fails later.
    std::memcpy(tempFileref, fileref, 8);
    st = fetch(&sink.head, &sink.kept);
    {
        HoldGuard hold;
        if (sink.file) {
            StatusCode closed = vxFileClose(sink.file);
            if (!st && closeCounts) st = closed;
        }
    }
    if (!st) st = loadZipget(host);
    if (st) return st;
    RetrieveOps& zip = host.transports[kArchiveRow].ops;
    char location[16];
    std::memcpy(location, "FILEREF:", 8);
    // Eight bytes of prefix and eight of name make the 16 passed as the length, with no NUL.
    std::memcpy(location + 8, tempFileref, 8);
    void* zipLocation = nullptr;
    st = zip.openLocation(zip.instance, &zipLocation, location, 16);
    if (!st) st = zip.openPackage(zip.instance, zipLocation, nullptr, opened);
    return st;
}
