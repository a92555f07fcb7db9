// A package stored as one archive resource: fetched into a temporary package file, opened by
// zipget, and every later operation on it forwarded there.
#include <string>
#include "davget/dav_get_http.h"
#include "davget/davget_ops.h"
#include "webio/archive_temp.h"
#include "webio/dav_property_set.h"
#include "davget/package_snapshot.h"

RetrieveOps& davgetZipOps(DavgetInstance* inst) { return inst->transports[kArchiveTransportRow].ops; }

void davgetRemoveTempFile(DavPackage* pkg) { webRemoveTempPackageFile(pkg->tempFileref, webRootSession()); }

namespace {

// Counts the bytes of the archive on their way to the file.
struct CountingSink {
    BodySink head;
    BodySink* to;
    int64_t bytes = 0;
    static StatusCode consume(BodySink* self, const void* data, int64_t length, uint8_t final) {
        auto* c = reinterpret_cast<CountingSink*>(self);
        c->bytes += length;
        return c->to->consume(c->to, data, length, final);
    }
};

}  // namespace

StatusCode davgetOpenArchivePackage(DavgetInstance* inst, DavPackage* pkg) {
    std::string_view url(pkg->url, static_cast<size_t>(pkg->urlLength));
    DavArchiveHost host{inst->allocator, inst->transports, &inst->transportsFilled, webRootSession()};
    PackageHandle* opened = nullptr;
    StatusCode st = webOpenTempArchive(host, pkg->tempFileref, [&](BodySink* sink, const StatusCode* kept) {
        CountingSink counted{{&CountingSink::consume}, sink};
        DavGetHttp http(inst, pkg);
        if (StatusCode got = http.get(url, &counted.head, kept)) return got;
        // The archive is whole when it has the length its mark gives.
        int64_t expected = 0;
        const std::string& mark = pkg->snapshot ? pkg->snapshot->mark : std::string();
        if (!mark.empty() && (!davprop::markCount(mark, &expected) || expected != counted.bytes))
            return davgetIncomplete(url, "its archive is not the length its completion mark gives");
        return StatusCode{0};
    }, false, &opened);
    if (st) return (st & 0x803fffffu) == 0x3008u ? davgetNotPackage(url) : st;
    opened->forward = &pkg->common;
    pkg->archivePackage = opened;
    return 0;
}
