// A package stored as one archive document: downloaded into a temporary package file, opened
// by zipget (loaded once per instance through the transport table's FROM_ARCHIVE row), and
// every later operation on it forwarded there.
#include <cstring>
#include <string>
#include <unistd.h>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "common/module_globals.h"
#include "davput/davput_internal.h"
#include "siteget/site_requests.h"
#include "siteget/siteget_ops.h"
#include "zipget/zipget_files.h"

namespace {

constexpr int kArchiveRow = 2;   // QUEUE, EMAIL, ARCHIVE, REQUESTER, WEBDAV, SharePoint

// The head must stay the first member: consumeTemp gets a pointer to it and casts that back to the
// whole sink.
struct TempFileSink {
    BodySink head;
    StatusCode kept = 0;
    HostFile* file = nullptr;
};

StatusCode consumeTemp(BodySink* self, const void* data, int64_t length, uint8_t) {
    auto& s = *reinterpret_cast<TempFileSink*>(self);
    auto* p = static_cast<const char*>(data);
    while (length > 0) {
        // Writes go out in pieces of at most 8092 bytes; 20000 bytes become 8092, 8092 and 3816.
        auto n = static_cast<int32_t>(length > 8092 ? 8092 : length);
        if (StatusCode st = vxFileWrite(s.file, p, n)) {
            // The file error is kept in the sink, because the return value only tells the download
            // that the body could not be taken.
            s.kept = st;
            return PUB_E_HTTP_BODY;
        }
        p += n;
        length -= n;
    }
    return 0;
}

StatusCode loadZipget(SiteGetInstance* si) {
    if (!si->transportsFilled) {
        retFillTransportTable(si->transports);
        si->transportsFilled = 1;
    }
    TransportRecord& row = si->transports[kArchiveRow];
    // A set module pointer means that the row's operations are ready, so later calls return here.
    if (row.module) return 0;
    StatusCode st = vxModuleLoad(&row.module, row.retrieveModule, 0, 1, nullptr, qelControl()->rootTask);
    void* entry = nullptr;
    if (!st) st = vxModuleEntryGet(row.module, &entry);
    if (!st)
        st = reinterpret_cast<StatusCode (*)(HostAllocator*, void*, void*, void*)>(entry)(si->allocator, &row.ops,
                                                                                          nullptr, nullptr);
    // Undoes a load that got only part of the way. With the module pointer null again the next
    // call retries, and no half-filled operations stay behind.
    if (st && row.module) {
        vxModuleRelease(row.module, 0);
        row.module = nullptr;
        std::memset(&row.ops, 0, sizeof row.ops);
    }
    return st;
}

}  // namespace

TransportRecord& sitegetArchiveRow(SiteGetInstance* si) { return si->transports[kArchiveRow]; }
// The operations are usable only after loadZipget has succeeded for this instance.
RetrieveOps& sitegetZipOps(SiteGetInstance* si) { return si->transports[kArchiveRow].ops; }

void sitegetRemoveTempFile(SitePackage* pkg) {
    if (!pkg->tempFileref[0]) return;
    std::string path;
    HostSession* session = sitegetSession();
    // The path has to be looked up before the fileref is cleared, since the fileref is the only
    // way to find it.
    bool known = zgFilerefPath(pkg->tempFileref, session, path) == 0 && !path.empty();
    vxFilerefClear(pkg->tempFileref, session);
    if (known) ::unlink(path.c_str());
    // A zero first byte marks that there is no temporary file, so a second call does nothing.
    std::memset(pkg->tempFileref, 0, sizeof pkg->tempFileref);
}

StatusCode sitegetOpenArchivePackage(SitePackage* pkg) {
    SiteGetInstance* si = pkg->instance;
    TempFileSink sink;
    sink.head.consume = consumeTemp;
    char fileref[8];
    std::memset(fileref, ' ', 8);
    StatusCode st = arcOpenTempPackageFile(fileref, &sink.file, sitegetSession(), nullptr, 0, 1, 0);
    if (st) return st;
    // Recorded before the download starts, so that sitegetRemoveTempFile can find the file even if
    // a later step fails.
    std::memcpy(pkg->tempFileref, fileref, 8);
    st = sitegetGetItem(pkg, pkg->url.view(), &sink.head, &sink.kept);
    {
        DavHold hold;
        // The file is closed whether or not the download worked, and before zipget opens it by its
        // fileref. A close error counts only if nothing failed earlier.
        if (sink.file) {
            StatusCode closed = vxFileClose(sink.file);
            if (!st) st = closed;
        }
    }
    if (!st) st = loadZipget(si);
    if (st) return st;
    RetrieveOps& zip = sitegetZipOps(si);
    // Eight characters of prefix and eight of fileref fill the buffer exactly. There is no
    // terminator, so the length 16 is passed along.
    char location[16];
    std::memcpy(location, "FILEREF:", 8);
    std::memcpy(location + 8, pkg->tempFileref, 8);
    void* zipLocation = nullptr;
    st = zip.openLocation(zip.instance, &zipLocation, location, 16);
    PackageHandle* opened = nullptr;
    if (!st) st = zip.openPackage(zip.instance, zipLocation, nullptr, &opened);
    if (st) return st;
    // Both links are set only once the package is open: the opened handle points back to this
    // package, and this package to the handle.
    opened->forward = &pkg->common;
    pkg->archivePackage = opened;
    return 0;
}
