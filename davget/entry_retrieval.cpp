// Entry operations of a WebDAV package: files, viewers, references, nested packages; members
// and catalogs of archive resources (forwarded to zipget).
#include <cstdio>
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"
#include "webio/body_sinks.h"
#include "davget/dav_get_http.h"
#include "webio/dav_hrefs.h"
#include "davget/davget_ops.h"
#include "webio/entry_handover.h"
#include "davget/entry_readers.h"
#include "davget/read_ahead.h"
#include "webio/file_target.h"
#include "webio/member_stream.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"
#include "webio/web_reader.h"
#include "pkgio/reader_host_calls.h"
#include "pkgio/entry_versions.h"

namespace {

// Carries out the retrieve operations on one entry: writing it to a file, opening a viewer,
// handing over a reference, opening a nested package, and importing members and catalogs. Each
// operation checks its arguments, then gives webReadEntry the highest entry version it can read
// and two calls, one that passes the request to zipget and one that does the work here. The local
// calls get the body by GET, through fetcherOf, writeEntry or a reader. Nested packages differ,
// since they build a new package record that stays linked to the entry.
DavgetInstance* instanceOf(void* instance) { return static_cast<DavgetInstance*>(instance); }

// An entry without a URL gives an empty view, so a null pointer is never paired with a length.
std::string_view urlOf(DavEntry* e) {
    return e->url ? std::string_view(e->url, static_cast<size_t>(e->urlLength)) : std::string_view();
}

// Texts of a package whose version is 2 or more are UTF-8.
int32_t textEncodingOf(DavEntry* e) { return e->common.package->formatVersion >= 2 ? kEncodingUtf8 : kEncodingLatin1; }

const DavPackage* packageOf(DavEntry* e) { return webPackage(e->common.package); }

// The GET of an entry's body into a sink, for the readers that hand a body over.
auto fetcherOf(DavgetInstance* inst, DavEntry* e) {
    // inst and e are captured by value because the lambda outlives this call; the records they
    // point to must still exist when it runs. Each run makes its own DavGetHttp, so nothing is
    // requested until a reader calls it.
    return [inst, e](BodySink* sink, const StatusCode* kept) {
        DavGetHttp http(inst, packageOf(e));
        return http.get(urlOf(e), sink, kept);
    };
}

StatusCode writeEntry(DavgetInstance* inst, DavEntry* e, int32_t targetLength, const char* target, int32_t targetKind,
                      bool text) {
    // Both the file and the viewer operation write through here. The callback fetches the body
    // into the sink and passes along the sink's own kept status, so the fetch and the sink work
    // with the same status variable.
    return webWriteFileTarget(e, webRootSession(), targetLength, target, targetKind, text, textEncodingOf(e),
                                 ".davget-part", [&](DavFileSink& sink) {
                                     return davgetFetchMember(inst, e, &sink.head, &sink.kept);
                                 });
}

}  // namespace

StatusCode davgetRetrieveFile(void* instance, PackageEntry* entry, int32_t targetLength, const char* target,
                              int32_t targetKind) {
    DavgetInstance* inst = instanceOf(instance);
    if (!inst || !entry) return VX_E_BAD_ARGUMENT;
    auto forward = [&](RetrieveOps& z) { return z.retrieveFile(z.instance, entry, targetLength, target, targetKind); };
    // The limit depends on the entry's kind here, while the other operations in this file ask for
    // the limit of one fixed form.
    int32_t highest = entryVersionWrittenWhole(entry->kind);
    return webReadEntry(entry, davgetForwardedEntry(entry), davgetZipOps(inst), highest, forward, [&] {
        return writeEntry(inst, webEntry(entry), targetLength, target, targetKind, entryWrittenAsText(*entry));
    });
}

StatusCode davgetRetrieveViewer(void* instance, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                                const char* target, int32_t targetKind, void** outReader) {
    DavgetInstance* inst = instanceOf(instance);
    if (!inst || !entry) return VX_E_BAD_ARGUMENT;
    auto forward = [&](RetrieveOps& z) {
        return pkgForwardViewer(z, entry, targetLength, target, targetKind, ops, outReader);
    };
    int32_t highest = entryVersionHighest(EntryForm::Viewer);
    return webReadEntry(entry, davgetForwardedEntry(entry), davgetZipOps(inst), highest, forward, [&] {
        DavEntry* e = webEntry(entry);
        // A viewer stored as text is written straight to the target and no reader is opened, so
        // outReader is left untouched on this path.
        if (entryWrittenAsText(*entry)) return writeEntry(inst, e, targetLength, target, targetKind, true);
        // Checked this late because the text path above needs neither pointer; a caller that
        // expects a text viewer may leave them null.
        if (!ops || !outReader) return VX_E_BAD_ARGUMENT;
        // The encoding is handed over before the reader is opened, so it is already in place when
        // the consumer asks for the first block.
        webHandOverViewerEncoding(inst->allocator, e);
        return davgetOpenReader(inst, e, ops, outReader, true);
    });
}

StatusCode davgetRetrieveReference(void* instance, PackageEntry* entry, uint32_t* outKind, char** outText) {
    DavgetInstance* inst = instanceOf(instance);
    if (!inst || !entry || !outKind || !outText) return VX_E_BAD_ARGUMENT;
    DavEntry* e = webEntry(entry);
    // Building the fetcher costs no request; it is merely passed on in the second call below.
    auto fetch = fetcherOf(inst, e);
    return webReadEntry(
        entry, davgetForwardedEntry(entry), davgetZipOps(inst), entryVersionHighest(EntryForm::Reference),
        [&](RetrieveOps& z) { return z.retrieveReference(z.instance, entry, outKind, outText); },
        [&] { return webHandOverReference(inst->allocator, entry, textEncodingOf(e), fetch, outKind, outText); });
}

namespace {

// A nested collection of davget's own, read anew on every open.
StatusCode openOwnNested(DavgetInstance* inst, PackageEntry* entry, PackageHandle** out) {
    // The kind is checked before area.nested is touched, as the area of another kind of entry
    // holds other data.
    if (entry->kind != ENTRY_PACKAGE) return PUB_E_ENTRY_PROPERTIES;
    DavEntry* e = webEntry(entry);
    if (!e->url) return VX_E_NOT_FOUND;
    DavPackage* parent = webPackage(entry->package);
    HostAllocator* a = inst->allocator;
    auto* pkg = static_cast<DavPackage*>(pubAlloc(a, sizeof(DavPackage), kDavRecordFlags));
    if (!pkg) return VX_E_NOMEM;
    pkg->parent = parent;
    pkg->instance = inst;
    // Every open reads the collection anew into a record of its own; the entry keeps its URL.
    pkg->url = webCopyText(a, e->url, e->urlLength);
    if (!pkg->url) {
        // Up to here the record owns nothing but itself, so freeing the bare record is enough.
        // Later failures go through davgetFreePackage, which takes the filled record.
        pubFree(a, pkg, sizeof(DavPackage), 0);
        return VX_E_NOMEM;
    }
    pkg->urlLength = e->urlLength;
    // The nested package works with its parent's options and namespaces and does not read its own.
    pkg->options = parent->options;
    pkg->namespacesText = parent->namespacesText;
    pkg->namespacesLength = parent->namespacesLength;
    pkg->namespaces = parent->namespaces;
    pkg->topLevel = 0;
    UriExtension* ux = inst->session->uri;
    pkg->uri = ux->parse(ux, qelSessionEncoding(), pkg->url, pkg->urlLength, inst->journal);
    // The collection is loaded only if its URL could be parsed; a failed parse takes its status
    // from the journal.
    StatusCode st = pkg->uri ? davgetLoadPackage(inst, pkg) : pubJournalFailureStatus(inst->journal);
    if (st) {
        davgetFreePackage(inst, pkg, a);
        return st;
    }
    // An earlier open stays alive (the caller may still hold it) and goes with this one.
    pkg->superseded = webPackage(entry->area.nested.package);
    entry->area.nested.package = &pkg->common;
    *out = &pkg->common;
    return 0;
}

}  // namespace

StatusCode davgetOpenNestedPackage(void* instance, PackageEntry* entry, PackageHandle** out) {
    DavgetInstance* inst = instanceOf(instance);
    if (!inst || !entry || !out) return VX_E_BAD_ARGUMENT;
    // Looked up once, because the forward call needs it again to link the opened package back to
    // it.
    DavPackage* own = davgetForwardedEntry(entry);
    auto forward = [&](RetrieveOps& z) {
        // The link is set only after a successful open that really delivered a package; the status
        // goes back unchanged either way.
        StatusCode st = z.openNestedPackage(z.instance, entry, out);
        // Entries of the nested package are zipget's too.
        if (!st && *out) (*out)->forward = &own->common;
        return st;
    };
    return webReadEntry(entry, own, davgetZipOps(inst), entryVersionHighest(EntryForm::NestedPackage), forward,
                        [&] { return openOwnNested(inst, entry, out); });
}

StatusCode davgetRetrieveMember(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                const char* name) {
    DavgetInstance* inst = instanceOf(instance);
    if (!inst || !entry || !libref8) return VX_E_BAD_ARGUMENT;
    DavEntry* e = webEntry(entry);
    // The fetcher is handed to webHandOverMember, so the member's body is requested from there and
    // not before webReadEntry has chosen the local call.
    auto fetch = fetcherOf(inst, e);
    return webReadEntry(
        entry, davgetForwardedEntry(entry), davgetZipOps(inst), entryVersionHighest(EntryForm::LibraryMember),
        [&](RetrieveOps& z) { return z.retrieveMember(z.instance, entry, libref8, nameLength, name); },
        [&] { return webHandOverMember(entry, libref8, nameLength, name, textEncodingOf(e), fetch); });
}

StatusCode davgetRetrieveCatalog(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name) {
    DavgetInstance* inst = instanceOf(instance);
    if (!inst || !entry || !libref8) return VX_E_BAD_ARGUMENT;
    auto forward = [&](RetrieveOps& z) { return z.retrieveCatalog(z.instance, entry, libref8, nameLength, name); };
    int32_t highest = entryVersionHighest(EntryForm::Catalog);
    return webReadEntry(entry, davgetForwardedEntry(entry), davgetZipOps(inst), highest, forward, [&] {
        std::string target;
        // The target name is settled first, so an unusable name ends the call before the import
        // begins.
        if (StatusCode st = webTargetName(entry, nameLength, name, target)) return st;
        return davgetImportCatalog(inst, webEntry(entry), libref8, target);
    });
}
