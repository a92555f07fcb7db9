// Catalog entries: the body fetched whole (catalogs are small) and fed to the host's transport
// import as 80-byte records through the named stream "WEBDAV_RET_CAT".
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "davget/body_sinks.h"
#include "davget/dav_get_http.h"
#include "davget/davget_ops.h"
#include "davget/transport_import.h"
#include "davput/davput_internal.h"
#include "zipget/zipget_files.h"
#include "zipget/zipget_status.h"

namespace {

constexpr char kStreamName[] = "WEBDAV_RET_CAT";
constexpr int32_t kStreamNameLength = 14;
constexpr size_t kRecord = 80;

struct CatalogFeed {
    const std::string* body;
    size_t position;
    StatusCode status;
};

int32_t readCatalogTransport(int32_t* delivered, uint8_t* record) {
    *delivered = 0;
    void* found = davgetBoundFeed(std::string_view(kStreamName, kStreamNameLength));
    if (!found) return 1;
    auto& f = *static_cast<CatalogFeed*>(found);
    if (f.status) return 0;
    size_t left = f.body->size() - f.position;
    if (left == 0) {
        f.status = VX_S_END_OF_DATA;
        return 0;
    }
    if (left < kRecord) {   // a record cut short: the image is damaged
        f.status = PUB_E_CATALOG_PARTIAL;
        return 0;
    }
    std::memcpy(record, f.body->data() + f.position, kRecord);
    f.position += kRecord;
    *delivered = 1;
    return 0;
}

}  // namespace

// Name of a member or catalog: the caller's, else the entry's less its 4-character extension.
StatusCode davgetTargetName(PackageEntry* entry, int32_t nameLength, const char* name, std::string& out) {
    if (name && nameLength > 0) {
        out.assign(name, static_cast<size_t>(nameLength));
    } else {
        if (entry->nameLength <= 4) return VX_E_BAD_NAME;
        out.assign(entry->name, static_cast<size_t>(entry->nameLength - 4));
    }
    if (out.size() > 32) return PUB_E_NAME_TOO_LONG;
    return 0;
}

StatusCode davgetImportCatalog(DavgetInstance* inst, DavEntry* e, const char* libref8, const std::string& name) {
    DavMemorySink sink;
    sink.limit = int64_t{1} << 30;
    {
        DavGetHttp http(inst, davPackage(e->common.package)->options);
        if (StatusCode st = http.get(std::string_view(e->url ? e->url : "", static_cast<size_t>(e->urlLength)),
                                     &sink.head, &sink.kept))
            return st;
    }
    if (sink.data.size() < 4 || zgBe32(reinterpret_cast<const uint8_t*>(sink.data.data())) != 12)
        return PUB_E_NOT_CATALOG_ENTRY;
    std::string records = sink.data.substr(4);
    CatalogFeed feed{&records, 0, 0};
    return davgetRunTransportImport(std::string_view(kStreamName, kStreamNameLength), &feed, [&]() -> StatusCode {
        TransportImportRequest req = davgetImportRequest(libref8, name);
        vxUpperCase(req.library, 8);
        req.memberType = kTransportMemberCatalog;
        if (vxTransportImport(&req, readCatalogTransport) != 0) return PUB_E_CATALOG_TRANSPORT;
        if (feed.status && !statusIs(feed.status, VX_S_END_OF_DATA)) return feed.status;
        return 0;
    });
}
