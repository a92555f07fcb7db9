// A package stored as one archive document: downloaded into a temporary package file, opened
// by zipget (loaded once per instance through the transport table's FROM_ARCHIVE row), and
// every later operation on it forwarded there.
#include "webio/archive_temp.h"
#include "siteget/site_requests.h"
#include "siteget/siteget_ops.h"

RetrieveOps& sitegetZipOps(SiteGetInstance* si) { return si->transports[kArchiveTransportRow].ops; }

void sitegetRemoveTempFile(SitePackage* pkg) { webRemoveTempPackageFile(pkg->tempFileref, sitegetSession()); }

StatusCode sitegetOpenArchivePackage(SitePackage* pkg) {
    SiteGetInstance* si = pkg->instance;
    DavArchiveHost host{si->allocator, si->transports, &si->transportsFilled, sitegetSession()};
    PackageHandle* opened = nullptr;
    StatusCode st = webOpenTempArchive(host, pkg->tempFileref, [&](BodySink* sink, const StatusCode* kept) {
        return sitegetGetItem(pkg, pkg->url.view(), sink, kept);
    }, true, &opened);
    if (st) return st;
    opened->forward = &pkg->common;
    pkg->archivePackage = opened;
    return 0;
}
