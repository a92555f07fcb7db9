// Entry readers and CSV data sets.
#include "davget/entry_readers.h"
#include "pkgio/property_keys.h"
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include "common/host_services.h"
#include "davget/body_stream.h"
#include "webio/csv_options.h"
#include "davget/dav_get_http.h"
#include "davget/davget_ops.h"
#include "pkgio/forward_reader.h"
#include "webio/web_reader.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"
#include "pkgio/csv_loader.h"
#include "pkgio/entry_versions.h"

namespace {

// Streams entry bodies by GET to consumers that pull them block by block: set pieces, viewers, and
// CSV text for a data set load. A DavReader holds one running piece; fetch starts its GET, take
// hands out the next block, and the read callbacks use the reading flag to tell which is needed.
// Piece and viewer readers live on the heap from davgetOpenReader until closeReader, while loadCsv
// keeps one on its stack. The two entry points give webReadEntry both a call that forwards to
// zipget and one that reads the entry here.
constexpr uint32_t kDavReaderTag = 0x44415652;   // "DAVR"
constexpr int64_t kBlock = 64 * 1024;

// selector and index tell which piece the stream is in and count only while reading is true. The
// starting pair -1, -1 is also what fetch gets for a viewer or CSV body.
struct DavReader {
    DavReader(DavgetInstance* inst, DavEntry* e)
        : instance(inst), entry(e), stream(inst, webPackage(e->common.package)) {}
    uint32_t tag = kDavReaderTag;
    DavgetInstance* instance;
    DavEntry* entry;
    int32_t selector = -1;
    int32_t index = -1;
    bool reading = false;   // a piece's GET runs
    DavBodyStream stream;
};

StatusCode fetch(DavReader& r, int32_t selector, int32_t index) {
    int32_t length = 0;
    // Cleared first, so a missing URL or a failed start leaves no piece running and the next
    // readPiece or readViewer fetches anew. The new selector and index are stored only after the
    // GET has started.
    r.reading = false;
    const char* url = webPieceUrl(r.entry, selector, index, &length);
    if (!url) return PUB_E_PIECE_INDEX;
    if (StatusCode st = r.stream.start(std::string_view(url, static_cast<size_t>(length)))) return st;
    r.selector = selector;
    r.index = index;
    r.reading = true;
    return 0;
}

// The next block of the piece; 2049 once it is used up (the next read fetches again).
StatusCode take(DavReader& r, int32_t* outLength, const void** outData) {
    int64_t n = 0;
    StatusCode st = r.stream.read(kBlock, outData, &n);
    *outLength = static_cast<int32_t>(n);
    // The end of the piece is a nonzero status too, so end and failure both clear the flag.
    if (st) r.reading = false;
    return st;
}

StatusCode readPiece(void*, PackageEntry*, int32_t selector, int32_t index, void* reader, int32_t* outLength,
                     const void** outData) {
    if (!reader || !outLength || !outData) return VX_E_BAD_ARGUMENT;
    auto& r = *static_cast<DavReader*>(reader);
    // A GET starts when nothing runs or another piece is asked for. With piece (1, 0) half read, a
    // call for (1, 1) abandons it, and going back to (1, 0) starts that piece from its beginning.
    if (!r.reading || r.selector != selector || r.index != index)
        if (StatusCode st = fetch(r, selector, index)) return st;
    return take(r, outLength, outData);
}

StatusCode readViewer(void*, PackageEntry*, void* reader, int32_t* outLength, const void** outData) {
    if (!reader || !outLength || !outData) return VX_E_BAD_ARGUMENT;
    auto& r = *static_cast<DavReader*>(reader);
    if (!r.reading)
        if (StatusCode st = fetch(r, -1, -1)) return st;
    return take(r, outLength, outData);
}

StatusCode closeReader(void* reader) {
    if (!reader) return 0;
    delete static_cast<DavReader*>(reader);
    return 0;
}

// CSV text for zipget's loader, one entry's body.
StatusCode csvOpen(void* context) {
    auto& r = *static_cast<DavReader*>(context);
    // Each open starts a new GET, so a reopened text is read from its beginning.
    return fetch(r, -1, -1);
}

StatusCode csvRead(const void** data, int32_t* length, void* context) {
    auto& r = *static_cast<DavReader*>(context);
    // After the end or a failure this reports end of data, where readViewer would fetch again; a
    // fetch here would feed the loader the same text twice.
    if (!r.reading) {
        *data = nullptr;
        *length = 0;
        return VX_S_END_OF_DATA;
    }
    return take(r, length, data);
}

// The loader may reopen the text to widen columns: close ends the piece, never the reader.
StatusCode csvClose(void* context) {
    auto& r = *static_cast<DavReader*>(context);
    r.stream.stop();
    r.reading = false;
    return 0;
}

}  // namespace

StatusCode davgetOpenReader(DavgetInstance* inst, DavEntry* e, EntryReaderOps* ops, void** outReader, bool viewer) {
    auto* r = new (std::nothrow) DavReader(inst, e);
    if (!r) return VX_E_NOMEM;
    // Just one read callback is set, and the other keeps what the caller put there. No GET has
    // started yet, so a failed fetch shows up in the first read and not in the open.
    if (viewer) ops->readViewer = readViewer;
    else ops->readPiece = readPiece;
    ops->close = closeReader;
    *outReader = r;
    return 0;
}

StatusCode davgetOpenEntryReader(void* instance, PackageEntry* entry, EntryReaderOps* ops, void** outReader) {
    auto* inst = static_cast<DavgetInstance*>(instance);
    if (!inst || !entry || !ops || !outReader) return VX_E_BAD_ARGUMENT;
    auto forward = [&](RetrieveOps& z) { return pkgForwardEntryReader(z, entry, ops, outReader); };
    int32_t highest = entryVersionHighest(EntryForm::HtmlSet);
    return webReadEntry(entry, davgetForwardedEntry(entry), davgetZipOps(inst), highest, forward,
                        [&] { return davgetOpenReader(inst, webEntry(entry), ops, outReader, false); });
}

namespace {

StatusCode loadCsv(DavgetInstance* inst, DavEntry* e, const char* libref8, int32_t nameLength, const char* name) {
    PackageEntry* entry = &e->common;
    DataSetMemberName member{};
    if (StatusCode st = webCsvDataSetName(*entry, nameLength, name, member)) return st;
    FileArea& area = entry->area.file;
    uint8_t separator = area.csvSeparator;
    uint32_t flags = static_cast<uint32_t>(area.csvFlags);
    webCsvOptions(e, separator, flags);
    // The loader gets this stack reader as its callback context. It ends with this function, so it
    // must never reach closeReader, which deletes.
    DavReader reader(inst, e);
    return pkgLoadCsvDataSet(webRootSession(), libref8, &member, area.options, separator, flags, &reader, csvOpen,
                                csvRead, csvClose, inst->allocator);
}

}  // namespace

StatusCode davgetRetrieveDataSet(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name) {
    auto* inst = static_cast<DavgetInstance*>(instance);
    if (!inst || !entry || !libref8) return VX_E_BAD_ARGUMENT;
    auto forward = [&](RetrieveOps& z) { return z.retrieveDataSet(z.instance, entry, libref8, nameLength, name); };
    // A binary file entry is loaded as CSV text, held to the CSV form's highest version; other
    // kinds go to the image loader.
    bool csv = entry->kind == ENTRY_BINARY_FILE;   // an image checks its own version
    int32_t highest = csv ? entryVersionHighest(EntryForm::DataSetCsv) : kWebAnyVersion;
    return webReadEntry(entry, davgetForwardedEntry(entry), davgetZipOps(inst), highest,
                        forward, [&] {
                            return csv ? loadCsv(inst, webEntry(entry), libref8, nameLength, name)
                                       : davgetLoadDataSetImage(inst, entry, libref8, nameLength, name);
                        });
}

