// Catalog entries: the body streamed (one piece held at a time) and fed to the host's transport
// import as 80-byte records through the named stream "WEBDAV_RET_CAT".
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "davget/body_stream.h"
#include "davget/davget_ops.h"
#include "webio/transport_import.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"
#include "pkgio/reader_host_calls.h"

namespace {

constexpr char kStreamName[] = "WEBDAV_RET_CAT";
constexpr int32_t kStreamNameLength = 14;
constexpr size_t kRecord = 80;

struct CatalogFeed {
    DavBodyStream* body;
    uint8_t held[kRecord];   // bytes of the record being gathered
    size_t heldCount;
    StatusCode status;
};

// Pulls body bytes until `n` are held: 0, VX_S_END_OF_DATA or the GET's failure.
StatusCode fillHeld(CatalogFeed& f, size_t n) {
    while (f.heldCount < n) {
        const void* data = nullptr;
        int64_t length = 0;
        if (StatusCode st = f.body->read(static_cast<int64_t>(n - f.heldCount), &data, &length)) return st;
        std::memcpy(f.held + f.heldCount, data, static_cast<size_t>(length));
        f.heldCount += static_cast<size_t>(length);
    }
    return 0;
}

int32_t readCatalogTransport(int32_t* delivered, uint8_t* record) {
    *delivered = 0;
    void* found = webBoundFeed(std::string_view(kStreamName, kStreamNameLength));
    if (!found) return 1;
    auto& f = *static_cast<CatalogFeed*>(found);
    if (f.status) return 0;
    StatusCode st = fillHeld(f, kRecord);
    if (st == 0) {
        std::memcpy(record, f.held, kRecord);
        f.heldCount = 0;
        *delivered = 1;
    } else if (statusIs(st, VX_S_END_OF_DATA)) {
        f.status = f.heldCount == 0 ? VX_S_END_OF_DATA : PUB_E_CATALOG_PARTIAL;   // a record cut short
    } else {
        f.status = st;
    }
    return 0;
}

}  // namespace

StatusCode davgetImportCatalog(DavgetInstance* inst, DavEntry* e, const char* libref8, const std::string& name) {
    DavBodyStream body(inst, webPackage(e->common.package));
    if (StatusCode st = body.start(std::string_view(e->url ? e->url : "", static_cast<size_t>(e->urlLength))))
        return st;
    CatalogFeed feed{&body, {}, 0, 0};
    StatusCode head = fillHeld(feed, 4);
    if (head && !statusIs(head, VX_S_END_OF_DATA)) return head;
    if (head || pkgBe32(feed.held) != 12) return PUB_E_NOT_CATALOG_ENTRY;
    feed.heldCount = 0;
    return webRunTransportImport(std::string_view(kStreamName, kStreamNameLength), &feed, [&]() -> StatusCode {
        TransportImportRequest req = webImportRequest(libref8, name);
        vxUpperCase(req.library, 8);
        req.memberType = kTransportMemberCatalog;
        int32_t failed = vxTransportImport(&req, readCatalogTransport);
        bool bodyFailed = feed.status && !statusIs(feed.status, VX_S_END_OF_DATA);
        // A GET that broke off says why the import found no more records.
        if (failed) return bodyFailed && !statusIs(feed.status, PUB_E_CATALOG_PARTIAL) ? feed.status : PUB_E_CATALOG_TRANSPORT;
        return bodyFailed ? feed.status : 0;
    });
}
