// A package stored as one archive resource: fetched into a temporary package file, opened by
// zipget, and every later operation on it forwarded there.
#include <string>
#include "davget/dav_get_http.h"
#include "davget/davget_ops.h"
#include "webio/archive_temp.h"

RetrieveOps& davgetZipOps(DavgetInstance* inst) { return inst->transports[kArchiveTransportRow].ops; }

void davgetRemoveTempFile(DavPackage* pkg) { davgetRemoveTempPackageFile(pkg->tempFileref, davputSession()); }

StatusCode davgetOpenArchivePackage(DavgetInstance* inst, DavPackage* pkg) {
    std::string_view url(pkg->url, static_cast<size_t>(pkg->urlLength));
    DavArchiveHost host{inst->allocator, inst->transports, &inst->transportsFilled, davputSession()};
    PackageHandle* opened = nullptr;
    StatusCode st = davgetOpenTempArchive(host, pkg->tempFileref, [&](BodySink* sink, const StatusCode* kept) {
        DavGetHttp http(inst, pkg->options);
        return http.get(url, sink, kept);
    }, false, &opened);
    if (st) return (st & 0x803fffffu) == 0x3008u ? davgetNotPackage(url) : st;
    opened->forward = &pkg->common;
    pkg->archivePackage = opened;
    return 0;
}
