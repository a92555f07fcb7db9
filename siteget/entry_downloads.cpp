// Entry downloads: each item's content comes from one Copy GetItem request, its Stream decoded
// into davget's body sinks (files, text records, memory, member images) as the text arrives.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include "common/host_services.h"
#include "common/text_helpers.h"
#include "webio/body_sinks.h"
#include "webio/dav_hrefs.h"
#include "webio/web_entries.h"
#include "webio/entry_handover.h"
#include "webio/file_target.h"
#include "pkgio/forward_reader.h"
#include "webio/member_stream.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"
#include "webio/web_reader.h"
#include "siteget/site_requests.h"
#include "siteget/siteget_ops.h"
#include "pkgio/reader_host_calls.h"
#include "pkgio/property_keys.h"
#include "pkgio/entry_versions.h"

namespace {

constexpr uint32_t kSiteReaderTag = 0x53475452;   // "SGTR"
constexpr size_t kBlock = 8092;

SiteGetInstance* instanceOf(void* instance) { return static_cast<SiteGetInstance*>(instance); }

// An entry with no url yields an empty view, so callers pass the result on without testing the
// pointer themselves.
std::string_view urlOf(DavEntry* e) {
    return e->url ? std::string_view(e->url, static_cast<size_t>(e->urlLength)) : std::string_view();
}

// kept points at the status the sink stores for its own failures; sitegetGetItem reports that one
// when the transfer stops because the sink refused data. text asks for CR LF line ends to be
// reduced to LF on the way to the sink.
StatusCode download(DavEntry* e, std::string_view url, BodySink* sink, const StatusCode* kept, bool text = false) {
    return sitegetGetItem(sitegetPackageOf(&e->common), url, sink, kept, text);
}

// webWriteFileTarget supplies the file sink and this lambda fills it from the entry's own url. The
// text flag goes to both: to the file target and, through download, to the line-end handling of
// the reply.
StatusCode writeEntry(DavEntry* e, int32_t targetLength, const char* target, int32_t targetKind, bool text) {
    return webWriteFileTarget(e, sitegetSession(), targetLength, target, targetKind, text, kEncodingUtf8,
                                 ".siteget-part", [&](DavFileSink& sink) {
                                     return download(e, urlOf(e), &sink.head, &sink.kept, text);
                                 });
}

// ---- readers ----

struct SiteReader {
    uint32_t tag = kSiteReaderTag;
    DavEntry* entry = nullptr;
    int32_t selector = 0;           // a fresh reader holds piece 0, index 0 (and nothing of it)
    int32_t index = 0;
    bool loaded = false;
    std::string data;
    size_t position = 0;
};

// Loads one whole piece into memory. loaded is cleared and the old data dropped first, so a failed
// lookup or download cannot leave bytes of the previous piece to be served under the new selector
// and index. A piece that webPieceUrl has no url for ends in PUB_E_PIECE_INDEX before a request is
// made.
StatusCode fetch(SiteReader& r, int32_t selector, int32_t index) {
    r.loaded = false;
    r.data.clear();
    r.selector = selector;
    r.index = index;
    int32_t length = 0;
    const char* url = webPieceUrl(r.entry, selector, index, &length);
    if (!url) return PUB_E_PIECE_INDEX;
    DavMemorySink sink;
    if (StatusCode st = download(r.entry, std::string_view(url, static_cast<size_t>(length)), &sink.head, &sink.kept))
        return st;
    r.data = std::move(sink.data);
    r.position = 0;
    r.loaded = true;
    return 0;
}

// Hands out the loaded data in blocks of at most kBlock bytes, without copying. A piece of 10000
// bytes gives 8092, then 1908, then length 0 with VX_S_END_OF_DATA. The pointer goes into r.data,
// so it holds until the next fetch or until the reader is closed.
StatusCode take(SiteReader& r, int32_t* outLength, const void** outData) {
    size_t n = r.loaded ? std::min(kBlock, r.data.size() - r.position) : 0;
    *outData = r.data.data() + (r.loaded ? r.position : 0);
    *outLength = static_cast<int32_t>(n);
    r.position += n;
    return n == 0 ? VX_S_END_OF_DATA : 0;
}

// Calls with the same selector and index continue where the last one stopped. A change of either
// downloads the new piece and starts at its first byte; going back to an earlier piece downloads
// it again.
StatusCode readPiece(void*, PackageEntry*, int32_t selector, int32_t index, void* reader, int32_t* outLength,
                     const void** outData) {
    if (!reader || !outLength || !outData) return VX_E_BAD_ARGUMENT;
    auto& r = *static_cast<SiteReader*>(reader);
    if (r.selector != selector || r.index != index)
        if (StatusCode st = fetch(r, selector, index)) return st;
    return take(r, outLength, outData);
}

// Selector -1 with index -1 marks the viewer content. A fresh reader has selector 0, so the first
// call fetches and later ones go on through the data already held.
StatusCode readViewer(void*, PackageEntry*, void* reader, int32_t* outLength, const void** outData) {
    if (!reader || !outLength || !outData) return VX_E_BAD_ARGUMENT;
    auto& r = *static_cast<SiteReader*>(reader);
    if (r.selector != -1)
        if (StatusCode st = fetch(r, -1, -1)) return st;
    return take(r, outLength, outData);
}

StatusCode closeReader(void* reader) {
    if (!reader) return 0;
    delete static_cast<SiteReader*>(reader);
    return 0;
}

// Opening makes no request; the download waits for the first read. Of the two read calls just the
// one that fits the reader's use is set in ops, beside close. The caller owns the reader from here
// and gives it back through closeReader.
StatusCode openReader(DavEntry* e, EntryReaderOps* ops, void** outReader, bool viewer) {
    auto* r = new (std::nothrow) SiteReader;
    if (!r) return VX_E_NOMEM;
    r->entry = e;
    if (viewer) ops->readViewer = readViewer;
    else ops->readPiece = readPiece;
    ops->close = closeReader;
    *outReader = r;
    return 0;
}

}  // namespace

StatusCode sitegetRetrieveFile(void* instance, PackageEntry* entry, int32_t targetLength, const char* target,
                               int32_t targetKind) {
    SiteGetInstance* si = instanceOf(instance);
    if (!si || !entry) return VX_E_BAD_ARGUMENT;
    auto forward = [&](RetrieveOps& z) { return z.retrieveFile(z.instance, entry, targetLength, target, targetKind); };
    // The highest version accepted depends on the entry's kind here, because this call writes
    // entries of different kinds; the other retrieval calls below each pass one fixed form.
    int32_t highest = entryVersionWrittenWhole(entry->kind);
    return webReadEntry(entry, sitegetForwarded(entry), sitegetZipOps(si), highest, forward, [&] {
        return writeEntry(webEntry(entry), targetLength, target, targetKind, entryWrittenAsText(*entry));
    });
}

StatusCode sitegetOpenEntryReader(void* instance, PackageEntry* entry, EntryReaderOps* ops, void** outReader) {
    SiteGetInstance* si = instanceOf(instance);
    if (!si || !entry || !ops || !outReader) return VX_E_BAD_ARGUMENT;
    // webReadEntry gets two routes for the same request: forward, which passes it to the package
    // reader behind z, and the last lambda, which reads the item from the site. Both fill the same
    // ops and outReader.
    auto forward = [&](RetrieveOps& z) { return pkgForwardEntryReader(z, entry, ops, outReader); };
    int32_t highest = entryVersionHighest(EntryForm::HtmlSet);
    return webReadEntry(entry, sitegetForwarded(entry), sitegetZipOps(si), highest, forward,
                        [&] { return openReader(webEntry(entry), ops, outReader, false); });
}

StatusCode sitegetRetrieveViewer(void* instance, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                                 const char* target, int32_t targetKind, void** outReader) {
    SiteGetInstance* si = instanceOf(instance);
    if (!si || !entry) return VX_E_BAD_ARGUMENT;
    auto forward = [&](RetrieveOps& z) {
        return pkgForwardViewer(z, entry, targetLength, target, targetKind, ops, outReader);
    };
    int32_t highest = entryVersionHighest(EntryForm::Viewer);
    return webReadEntry(entry, sitegetForwarded(entry), sitegetZipOps(si), highest, forward, [&] {
        DavEntry* e = webEntry(entry);
        // An entry written as text goes straight to the target and leaves no reader behind. That
        // is why ops and outReader are checked after this line: a caller who expects text may
        // leave them null.
        if (entryWrittenAsText(*entry)) return writeEntry(e, targetLength, target, targetKind, true);
        if (!ops || !outReader) return VX_E_BAD_ARGUMENT;
        webHandOverViewerEncoding(si->allocator, e);
        return openReader(e, ops, outReader, true);
    });
}

StatusCode sitegetRetrieveReference(void* instance, PackageEntry* entry, uint32_t* outKind, char** outText) {
    SiteGetInstance* si = instanceOf(instance);
    if (!si || !entry || !outKind || !outText) return VX_E_BAD_ARGUMENT;
    DavEntry* e = webEntry(entry);
    // The handover helper brings its own sink and decides when to call this; the lambda adds the
    // entry and its url. The kept pointer has to belong to the same sink, or a sink failure would
    // be reported with the wrong status.
    auto fetch = [&](BodySink* sink, const StatusCode* kept) { return download(e, urlOf(e), sink, kept); };
    return webReadEntry(
        entry, sitegetForwarded(entry), sitegetZipOps(si), entryVersionHighest(EntryForm::Reference),
        [&](RetrieveOps& z) { return z.retrieveReference(z.instance, entry, outKind, outText); },
        [&] { return webHandOverReference(si->allocator, entry, kEncodingUtf8, fetch, outKind, outText); });
}

StatusCode sitegetRetrieveMember(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name) {
    SiteGetInstance* si = instanceOf(instance);
    // libref8 must be given, but name and nameLength are passed on unchecked to either route.
    if (!si || !entry || !libref8) return VX_E_BAD_ARGUMENT;
    DavEntry* e = webEntry(entry);
    auto fetch = [&](BodySink* sink, const StatusCode* kept) { return download(e, urlOf(e), sink, kept); };
    return webReadEntry(
        entry, sitegetForwarded(entry), sitegetZipOps(si), entryVersionHighest(EntryForm::LibraryMember),
        [&](RetrieveOps& z) { return z.retrieveMember(z.instance, entry, libref8, nameLength, name); },
        [&] { return webHandOverMember(entry, libref8, nameLength, name, kEncodingUtf8, fetch); });
}
