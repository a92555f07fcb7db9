// The tests' REQGET: an in-memory retrieval transport (see fake_transport.h).
#include "tests/getcalls/fake_transport.h"
#include <cstring>
#include <memory>
#include "common/module_frame.h"
#include "host/core/host.h"

namespace faketransport {
namespace {

// Plays the retrieval side of the host from memory, so routines can be tested with no real
// package. A test fills g_config, instantiate fills a table of function pointers, and the calls
// made through that table take their answers from g_config and leave their traces in g_log.
// openPackage builds linked package and entry records, and the Instance owns their memory until
// terminate. Both globals outlive an instance, so reset has to run before a test makes its
// settings, or those of the previous test stay in force.
Config g_config;
Log g_log;

// Owns the memory of all package records built through it. Each block is kept with its size
// because the allocator's free wants the size back.
struct Instance {
    HostAllocator* a;
    std::vector<std::pair<void*, int64_t>> blocks;
};

// Cursor of one open reader. kind and index tell which piece position belongs to; -1 stands for no
// piece yet. Viewer reads use position alone.
struct Reader {
    int32_t kind = -1;
    int32_t index = -1;
    size_t position = 0;
};

// Records and their strings come from here, so that terminate can free them in one sweep. Callers
// rely on the zero fill: it ends the entry lists, terminates strings and leaves unset fields null.
void* zalloc(Instance* in, int64_t size) {
    void* p = in->a->alloc(in->a, size, kAllocZero);
    in->blocks.emplace_back(p, size);
    return p;
}

// Allocates one byte more than it copies, and the zero fill makes that byte the terminator.
// "body1.html" takes 11 bytes, while the length stored beside it stays 10.
char* text(Instance* in, const std::string& s) {
    auto* p = static_cast<char*>(zalloc(in, static_cast<int64_t>(s.size() + 1)));
    std::memcpy(p, s.data(), s.size());
    return p;
}

// A piece without a name leaves the whole item zeroed, even if it has a URL: {"", "ghost.html"}
// delivers neither of the two.
void setPiece(Instance* in, HtmlBodyItem& item, const Piece& piece) {
    if (piece.name.empty()) return;
    item.name = text(in, piece.name);
    item.nameLength = static_cast<int32_t>(piece.name.size());
    item.nameKind = 1;
    if (!piece.url.empty()) {
        item.url = text(in, piece.url);
        item.urlLength = static_cast<int32_t>(piece.url.size());
    }
    if (!piece.encoding.empty()) {
        item.encoding = text(in, piece.encoding);
        item.encodingLength = static_cast<int32_t>(piece.encoding.size());
    }
    item.encodingOffset = piece.encodingOffset;
}

// Returns the entry unlinked. The caller fills the area that suits the kind and then passes the
// entry to append.
PackageEntry* makeEntry(Instance* in, PackageHandle* p, int32_t kind, const std::string& name,
                        const std::string& mime = "") {
    auto* e = static_cast<PackageEntry*>(zalloc(in, sizeof(PackageEntry)));
    e->kind = kind;
    e->version = 1;
    e->name = text(in, name);
    e->nameLength = static_cast<int32_t>(name.size());
    e->package = p;
    std::string desc = "entry " + name;
    e->description = text(in, desc);
    e->descriptionLength = static_cast<int32_t>(desc.size());
    if (!mime.empty()) {
        e->mimeType = text(in, mime);
        e->mimeTypeLength = static_cast<int32_t>(mime.size());
    }
    return e;
}

// Works on the address of the link rather than on the entry, so an empty list needs no case of its
// own. The count must rise with each link added.
void append(PackageHandle* p, PackageEntry* e) {
    PackageEntry** tail = &p->entries;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
    p->entryCount++;
}

PackageHandle* makePackage(Instance* in, const std::string& description) {
    auto* p = static_cast<PackageHandle*>(zalloc(in, sizeof(PackageHandle)));
    p->description = text(in, description);
    p->descriptionLength = static_cast<int32_t>(description.size());
    p->nameValueText = text(in, "owner=tests");
    // The length on the next line is counted by hand (5 + 1 + 5 = 11) and has to change with this
    // text.
    p->nameValueLength = 11;
    p->creation = 2000000000.0;
    p->formatVersion = 2;
    return p;
}

// The order of the append calls must match EntryIndex in the header, since tests work out entry
// ids from it. The html entry, for instance, comes second and is kHtml = 1.
PackageHandle* fullPackage(Instance* in, const std::string& description) {
    const Config& c = g_config;
    PackageHandle* p = makePackage(in, description);
    append(p, makeEntry(in, p, ENTRY_PACKAGE, "inner.qpk"));
    PackageEntry* html = makeEntry(in, p, ENTRY_HTML, "html");
    HtmlSetArea& h = html->area.html;
    h.bodyCount = static_cast<int32_t>(c.bodies.size());
    // The extra slot ends the array with a null pointer and keeps the size above zero when there
    // are no bodies.
    h.bodies = static_cast<HtmlBodyItem**>(zalloc(in, static_cast<int64_t>(sizeof(void*) * (c.bodies.size() + 1))));
    for (size_t i = 0; i < c.bodies.size(); ++i) {
        h.bodies[i] = static_cast<HtmlBodyItem*>(zalloc(in, sizeof(HtmlBodyItem)));
        setPiece(in, *h.bodies[i], c.bodies[i]);
    }
    // Configured pieces win over the plain count. With framesets = 2 and no pieces, the set
    // announces two framesets while its array pointer stays null.
    h.framesetCount = c.framesetPieces.empty() ? c.framesets : static_cast<int32_t>(c.framesetPieces.size());
    if (!c.framesetPieces.empty()) {
        h.framesets = static_cast<FramesetItem**>(zalloc(in, static_cast<int64_t>(sizeof(void*) * c.framesetPieces.size())));
        for (size_t i = 0; i < c.framesetPieces.size(); ++i) {
            h.framesets[i] = static_cast<FramesetItem*>(zalloc(in, sizeof(FramesetItem)));
            setPiece(in, h.framesets[i]->piece, c.framesetPieces[i]);
        }
    }
    setPiece(in, h.frame, c.frame);
    setPiece(in, h.contents, c.contents);
    setPiece(in, h.pages, c.pages);
    append(p, html);
    PackageEntry* ds = makeEntry(in, p, ENTRY_DATASET, "class.qad");
    // The libref is a fixed field of eight bytes, padded with blanks and not terminated.
    std::memcpy(ds->area.dataSet.libref, "PKGLIB  ", 8);
    std::memcpy(ds->area.dataSet.name, "CLASS", 5);
    ds->area.dataSet.nameLength = 5;
    append(p, ds);
    append(p, makeEntry(in, p, ENTRY_TEXT_FILE, "notes.txt", "text/plain"));
    append(p, makeEntry(in, p, ENTRY_BINARY_FILE, "logo.bin", "application/octet-stream"));
    append(p, makeEntry(in, p, ENTRY_MDDB, "cube.qam"));
    append(p, makeEntry(in, p, ENTRY_DMDB, "dm.qdm"));
    append(p, makeEntry(in, p, ENTRY_FDB, "fd.qaf"));
    append(p, makeEntry(in, p, ENTRY_VIEW, "v.qav"));
    PackageEntry* ref = makeEntry(in, p, ENTRY_REFERENCE, "ref");
    ref->area.reference.referenceKind = c.referenceKind;
    append(p, ref);
    append(p, makeEntry(in, p, ENTRY_CATALOG, "cat.qac"));
    PackageEntry* viewer = makeEntry(in, p, ENTRY_VIEWER, "viewer.html");
    viewer->area.viewer.viewerKind = c.viewerKind;
    if (!c.viewerEncoding.empty()) {
        viewer->area.viewer.encoding = text(in, c.viewerEncoding);
        viewer->area.viewer.encodingLength = static_cast<int32_t>(c.viewerEncoding.size());
    }
    viewer->area.viewer.encodingOffset = c.viewerEncodingOffset;
    append(p, viewer);
    append(p, makeEntry(in, p, ENTRY_BINARY_FILE, "data.csv", "application/x-comma-separated-values"));
    return p;
}

Instance* inst(void* i) { return static_cast<Instance*>(i); }

// Logs the location before answering, so a test can check it even when the configured status is a
// failure.
StatusCode openLocation(void*, void** out, const char* t, int32_t n) {
    g_log.lastLocation.assign(t ? t : "", static_cast<size_t>(n));
    *out = nullptr;
    return g_config.openLocationStatus;
}

// The call is logged before the list of unsupported options is searched, so refused options show
// up in the log too.
StatusCode setOption(void*, void**, const char* name, int32_t nl, const char* value, int32_t vl) {
    std::string n(name, static_cast<size_t>(nl));
    g_log.calls.push_back("setOption " + n + "=" + std::string(value, static_cast<size_t>(vl)));
    for (auto& u : g_config.unsupportedOptions)
        if (u == n) return VX_E_NOT_SUPPORTED;
    return 0;
}

// A failing status delivers no record, and deliverNothing gives success with a null package. Any
// other status, a warning included, is returned together with the records.
StatusCode openPackage(void* i, void*, void*, PackageHandle** out) {
    *out = nullptr;
    if (statusFailed(g_config.openPackageStatus)) return g_config.openPackageStatus;
    if (g_config.deliverNothing) return 0;
    PackageHandle* first = nullptr;
    // link is the slot for the next record: first the head, then each package's next. With
    // packages = 2, "package 1" leads to "package 2"; with 0 the result stays null.
    PackageHandle** link = &first;
    for (int k = 0; k < g_config.packages; ++k) {
        *link = fullPackage(inst(i), "package " + std::to_string(k + 1));
        link = &(*link)->next;
    }
    *out = first;
    return g_config.openPackageStatus;
}

// Without cacheNested each successful open builds a new record and replaces the pointer in the
// entry; the older record lives on until terminate. A cached answer returns 0 and does not raise
// nestedOpened.
StatusCode openNested(void* i, PackageEntry* e, PackageHandle** out) {
    Instance* in = inst(i);
    *out = nullptr;
    if (statusFailed(g_config.nestedStatus)) return g_config.nestedStatus;
    if (g_config.cacheNested && e->area.nested.package) {
        *out = e->area.nested.package;
        return 0;
    }
    PackageHandle* n = makePackage(in, "nested package");
    append(n, makeEntry(in, n, ENTRY_TEXT_FILE, "inner.txt", "text/plain"));
    append(n, makeEntry(in, n, ENTRY_REFERENCE, "inner-ref"));
    n->creation = 12345.0;
    e->area.nested.package = n;
    g_log.nestedOpened++;
    *out = n;
    return g_config.nestedStatus;
}

// Reads exactly eight bytes of libref and keeps the padding, so WORK and A give "WORK    .A".
std::string target(const char* libref8, int32_t nl, const char* name) {
    return std::string(libref8, 8) + "." + std::string(name, static_cast<size_t>(nl));
}

StatusCode retrieveDataSet(void*, PackageEntry* e, const char* libref8, int32_t nl, const char* name) {
    g_log.calls.push_back("retrieveDataSet " + target(libref8, nl, name));
    if (e->kind == ENTRY_BINARY_FILE) {
        g_log.lastCsvFlags = e->area.file.csvFlags;
        g_log.lastCsvSeparator = e->area.file.csvSeparator;
        g_log.lastOptions = e->area.file.options ? std::string(e->area.file.options, e->area.file.optionsLength) : "<none>";
    } else {
        g_log.lastOptions =
            e->area.dataSet.options ? std::string(e->area.dataSet.options, e->area.dataSet.optionsLength) : "<none>";
    }
    return 0;
}

// The index matters only for bodies and framesets. The result points into g_config, so it holds
// only while the configuration is left alone.
const Piece* pieceOf(int32_t kind, int32_t index) {
    const Config& c = g_config;
    switch (kind) {
    case HTML_PIECE_BODY: return index >= 0 && static_cast<size_t>(index) < c.bodies.size() ? &c.bodies[index] : nullptr;
    case HTML_PIECE_FRAME: return &c.frame;
    case HTML_PIECE_CONTENTS: return &c.contents;
    case HTML_PIECE_PAGES: return &c.pages;
    case HTML_PIECE_FRAMESET:
        return index >= 0 && static_cast<size_t>(index) < c.framesetPieces.size() ? &c.framesetPieces[index] : nullptr;
    default: return nullptr;
    }
}

// Hands out a pointer into data, not a copy. The end is reported by the call after the last block:
// 16 bytes with blockSize 7 come as 7, 7 and 2, then VX_S_END_OF_DATA. A blockSize of 0 would
// never reach the end.
StatusCode handOut(Reader* r, const std::string& data, int32_t* len, const void** out) {
    if (r->position >= data.size()) return VX_S_END_OF_DATA;
    size_t n = std::min(g_config.blockSize, data.size() - r->position);
    *out = data.data() + r->position;
    *len = static_cast<int32_t>(n);
    r->position += n;
    return 0;
}

StatusCode readPiece(void*, PackageEntry*, int32_t kind, int32_t index, void* reader, int32_t* len, const void** out) {
    auto* r = static_cast<Reader*>(reader);
    // One reader can serve several pieces in turn. Asking for another piece starts it at its
    // beginning, while asking again for a finished one keeps reporting the end.
    if (r->kind != kind || r->index != index) {
        r->kind = kind;
        r->index = index;
        r->position = 0;
    }
    const Piece* p = pieceOf(kind, index);
    if (!p) return VX_E_NOT_FOUND;
    return handOut(r, p->text, len, out);
}

StatusCode readViewer(void*, PackageEntry*, void* reader, int32_t* len, const void** out) {
    return handOut(static_cast<Reader*>(reader), g_config.viewerText, len, out);
}

// Closes the readers of both openReader and retrieveViewer, which keeps readersOpen at zero once
// all are closed.
StatusCode closeReader(void* reader) {
    delete static_cast<Reader*>(reader);
    g_log.readersOpen--;
    return 0;
}

StatusCode openReader(void*, PackageEntry*, EntryReaderOps* ops, void** out) {
    ops->readPiece = &readPiece;
    ops->close = &closeReader;
    *out = new Reader();
    g_log.readersOpen++;
    return 0;
}

StatusCode retrieveFile(void*, PackageEntry*, int32_t n, const char* t, int32_t kind) {
    g_log.calls.push_back("retrieveFile " + std::to_string(kind) + ":" + std::string(t ? t : "", static_cast<size_t>(n)));
    return 0;
}

StatusCode retrieveMember(void*, PackageEntry*, const char* libref8, int32_t nl, const char* name) {
    g_log.calls.push_back("retrieveMember " + target(libref8, nl, name));
    return 0;
}

StatusCode retrieveReference(void* i, PackageEntry* e, uint32_t* kind, char** out) {
    *kind = e->area.reference.referenceKind;
    const std::string& t = g_config.referenceText;
    // Taken straight from the allocator and not noted in blocks, so terminate does not free it;
    // the caller is left to do that.
    HostAllocator* a = inst(i)->a;
    *out = static_cast<char*>(a->alloc(a, static_cast<int64_t>(t.size() + 1), 0));
    std::memcpy(*out, t.c_str(), t.size() + 1);
    return 0;
}

StatusCode retrieveCatalog(void*, PackageEntry*, const char* libref8, int32_t nl, const char* name) {
    g_log.calls.push_back("retrieveCatalog " + target(libref8, nl, name));
    return 0;
}

StatusCode retrieveViewer(void*, PackageEntry* e, EntryReaderOps* ops, int32_t n, const char* t, int32_t kind,
                          void** out) {
    g_log.calls.push_back("retrieveViewer " + std::to_string(kind) + ":" + std::string(t ? t : "", static_cast<size_t>(n)));
    *out = nullptr;
    // Other viewer kinds get a null reader and only the log entry.
    if (e->area.viewer.viewerKind != VIEWER_HTML) return 0;
    ops->readViewer = &readViewer;
    ops->close = &closeReader;
    *out = new Reader();
    g_log.readersOpen++;
    return 0;
}

// Only counts. The package's memory stays valid until terminate.
StatusCode closePackage(void*, PackageHandle*, void*, void*) {
    g_log.closed++;
    return 0;
}

StatusCode terminate(void* i) {
    Instance* in = inst(i);
    // This must come before the delete, as both the list and the allocator pointer live in the
    // instance. Every package it delivered is gone afterwards.
    for (auto& [p, size] : in->blocks) in->a->free(in->a, p, size, 0);
    delete in;
    g_log.terminated++;
    return 0;
}

StatusCode instantiate(HostAllocator* a, void* table, void*, void*) {
    auto* ops = static_cast<RetrieveOps*>(table);
    auto* in = new Instance{a, {}};
    g_log.instances++;
    *ops = RetrieveOps{};
    // This pointer comes back as the first argument of the calls, where inst turns it into an
    // Instance again.
    ops->instance = in;
    ops->openLocation = &openLocation;
    ops->setOption = &setOption;
    ops->openPackage = &openPackage;
    ops->openNestedPackage = &openNested;
    ops->retrieveDataSet = &retrieveDataSet;
    ops->openEntryReader = &openReader;
    ops->openEntryReaderAlt = &openReader;
    ops->retrieveFile = &retrieveFile;
    ops->retrieveMember = &retrieveMember;
    ops->retrieveReference = &retrieveReference;
    ops->retrieveCatalog = &retrieveCatalog;
    ops->retrieveViewer = &retrieveViewer;
    ops->closePackage = &closePackage;
    ops->terminate = &terminate;
    return 0;
}

// The cast drops the function's type, so the compiler cannot notice if instantiate no longer
// matches the signature the host calls.
qelhost::BuiltinModuleRegistrar g_reqget{"REQGET", reinterpret_cast<void*>(&instantiate)};

}  // namespace

Config& config() { return g_config; }
Log& log() { return g_log; }
// Does not touch live instances or readers: a reader closed after a reset would take readersOpen
// to -1.
void reset() {
    g_config = Config{};
    g_log = Log{};
}

}  // namespace faketransport
