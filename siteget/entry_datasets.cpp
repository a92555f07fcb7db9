// Data sets and catalogs: CSV documents loaded through zipget's CSV loader; data sets and
// catalogs stored as packed transport files expanded record by record into the host's
// transport import.
#include <algorithm>
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "common/packed_record.h"
#include "webio/body_sinks.h"
#include "webio/csv_options.h"
#include "webio/web_entries.h"
#include "webio/transport_import.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"
#include "webio/web_reader.h"
#include "siteget/site_requests.h"
#include "siteget/siteget_ops.h"
#include "pkgio/csv_loader.h"
#include "pkgio/property_keys.h"
#include "pkgio/entry_versions.h"

namespace {

// The import's read callback has no context argument, so importTransport binds its feed under this
// name and readTransportRecord looks it up by the same name.
constexpr char kStreamName[] = "SHAREPT_RET_CPO";
constexpr int32_t kStreamNameLength = 15;
constexpr size_t kCsvSlice = 49152;

// Borrows the downloaded text, which must stay alive and unchanged until the loader returns.
struct CsvText {
    const std::string* data;
    size_t position;
};

StatusCode csvNoop(void*) { return 0; }

StatusCode csvRead(const void** data, int32_t* length, void* context) {
    auto& t = *static_cast<CsvText*>(context);
    // A text of 100000 bytes is handed out as 49152, 49152 and 1696 bytes. The call after that
    // finds nothing left and reports the end; an empty text does so at once.
    size_t n = std::min(kCsvSlice, t.data->size() - t.position);
    *data = t.data->data() + t.position;
    *length = static_cast<int32_t>(n);
    t.position += n;
    return n == 0 ? VX_S_END_OF_DATA : 0;
}

// The loader reopens the text to widen a column: it starts from the beginning again.
StatusCode csvOpen(void* context) {
    static_cast<CsvText*>(context)->position = 0;
    return 0;
}

// Packed transport records expanded for the import, 80 bytes at a time.
struct TransportFeed {
    const std::string* packed;
    size_t position;
    uint8_t window[kPackedRecordSize];
    // Holds the reason the stream stopped. Once set it stays set, and every further read delivers
    // nothing.
    StatusCode status;
};

// A record is expanded until it is full or the text ends; a record cut short is damage,
// blank padding after the last record ends the stream.
int32_t readTransportRecord(int32_t* delivered, uint8_t* record) {
    *delivered = 0;
    void* found = webBoundFeed(std::string_view(kStreamName, kStreamNameLength));
    // A missing feed is the only case answered with a nonzero return. Every other stop returns 0
    // with nothing delivered and leaves its reason in the feed's status.
    if (!found) return 1;
    auto& f = *static_cast<TransportFeed*>(found);
    if (f.status) return 0;
    int32_t filled = 0;
    while (filled < kPackedRecordSize && f.position < f.packed->size()) {
        const auto* cursor = reinterpret_cast<const uint8_t*>(f.packed->data()) + f.position;
        // The cap keeps the count within 32 bits. A record that reaches past the capped stretch is
        // completed by the next turn of the loop.
        auto remaining = static_cast<int32_t>(std::min<size_t>(f.packed->size() - f.position, 1 << 20));
        int32_t before = remaining;
        filled += pubExpandPacked(&cursor, &remaining, record + filled, kPackedRecordSize - filled);
        // What was consumed is the drop in remaining, which differs from the number of bytes
        // produced because the text is packed.
        f.position += static_cast<size_t>(before - remaining);
        // Without this exit the loop would spin forever, as neither the position nor the record
        // would advance.
        if (before == remaining) break;   // an escape with nothing after it
    }
    // The text ended exactly on a record border, or was empty from the start.
    if (filled == 0 && f.position >= f.packed->size()) {
        f.status = VX_S_END_OF_DATA;
        return 0;
    }
    if (filled < kPackedRecordSize) {
        // Thirty blanks after the last full record count as padding, while thirty bytes with
        // anything else among them are damage. The blank test also holds for zero bytes, so the
        // position test is needed to report a dangling escape as damage.
        bool blanks = std::all_of(record, record + filled, [](uint8_t b) { return b == ' '; });
        f.status = blanks && f.position >= f.packed->size() ? VX_S_END_OF_DATA : PUB_E_CATALOG_PARTIAL;
        return 0;
    }
    *delivered = 1;
    return 0;
}

StatusCode importTransport(DavEntry* e, const char* libref8, const std::string& name, bool dataSet) {
    DavMemorySink sink;
    // The whole packed document is held in memory before the import starts, up to 2 GiB.
    sink.limit = int64_t{1} << 31;
    if (StatusCode st = sitegetGetItem(sitegetPackageOf(&e->common),
                                       std::string_view(e->url ? e->url : "", static_cast<size_t>(e->urlLength)),
                                       &sink.head, &sink.kept))
        return st;
    // Feed and sink are both locals, so the import must finish within this call.
    TransportFeed feed{&sink.data, 0, {}, 0};
    return webRunTransportImport(std::string_view(kStreamName, kStreamNameLength), &feed, [&]() -> StatusCode {
        TransportImportRequest req = webImportRequest(libref8, name);
        req.zero = dataSet ? 8 : 0;
        req.memberType = dataSet ? 3 : kTransportMemberCatalog;
        StatusCode imported = vxTransportImport(&req, readTransportRecord);
        // The feed's own error comes first, because the import saw only a stream that ended early
        // and could not name the cause. Reaching the end of the data is the normal outcome and no
        // error.
        if (feed.status && !statusIs(feed.status, VX_S_END_OF_DATA)) return feed.status;
        if (!imported) return 0;
        // An unsupported import is passed on unchanged; any other failure is issued as a message
        // and then reported as a stream error.
        if (imported == VX_E_NOT_SUPPORTED) return imported;
        vxStatusIssue(0, imported);   // why the stream was refused
        return PUB_E_SITE_STREAM;
    });
}

StatusCode loadCsv(SiteGetInstance* si, DavEntry* e, const char* libref8, int32_t nameLength, const char* name) {
    PackageEntry* entry = &e->common;
    DataSetMemberName member{};
    // The member name is settled before the download, so a bad name costs no request.
    if (StatusCode st = webCsvDataSetName(*entry, nameLength, name, member)) return st;
    FileArea& area = entry->area.file;
    uint8_t separator = area.csvSeparator;
    uint32_t flags = static_cast<uint32_t>(area.csvFlags);
    webCsvOptions(e, separator, flags);
    DavMemorySink sink;
    sink.limit = int64_t{1} << 31;
    if (StatusCode st = sitegetGetItem(sitegetPackageOf(entry),
                                       std::string_view(e->url ? e->url : "", static_cast<size_t>(e->urlLength)),
                                       &sink.head, &sink.kept))
        return st;
    CsvText text{&sink.data, 0};
    // The text is already in memory, so csvOpen only rewinds, and the last callback has nothing to
    // do.
    return pkgLoadCsvDataSet(sitegetSession(), libref8, &member, area.options, separator, flags, &text, csvOpen,
                                csvRead, csvNoop, si->allocator);
}

}  // namespace

StatusCode sitegetRetrieveDataSet(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                  const char* name) {
    auto* si = static_cast<SiteGetInstance*>(instance);
    if (!si || !entry || !libref8) return VX_E_BAD_ARGUMENT;
    // Used for packages that zipget handles: catalogs and all other kinds go to different
    // operations there, with the arguments unchanged.
    auto forward = [&](RetrieveOps& z) {
        return entry->kind == ENTRY_CATALOG ? z.retrieveCatalog(z.instance, entry, libref8, nameLength, name)
                                            : z.retrieveDataSet(z.instance, entry, libref8, nameLength, name);
    };
    // A kind that is neither CSV nor transport file is refused before its version is looked at.
    return webReadEntry(entry, sitegetForwarded(entry), sitegetZipOps(si), kWebAnyVersion, forward, [&] {
        DavEntry* e = webEntry(entry);
        // A CSV document is stored as a binary file entry and has its own range of readable
        // versions, so it is handled before the transport kinds.
        if (entry->kind == ENTRY_BINARY_FILE) {
            if (!entryVersionRead(EntryForm::DataSetCsv, entry->version)) return PUB_E_ENTRY_VERSION;
            return loadCsv(si, e, libref8, nameLength, name);
        }
        if (entry->kind != ENTRY_DATASET && entry->kind != ENTRY_CATALOG) return PUB_E_NOT_DATASET_ENTRY;
        EntryForm form = entry->kind == ENTRY_DATASET ? EntryForm::DataSetTransport : EntryForm::Catalog;
        if (!entryVersionRead(form, entry->version)) return PUB_E_ENTRY_VERSION;
        std::string target;
        // As with CSV, the target name is resolved before anything is downloaded.
        if (StatusCode st = webTargetName(entry, nameLength, name, target)) return st;
        return importTransport(e, libref8, target, entry->kind == ENTRY_DATASET);
    });
}
