// The host's publishing routine over a transport's PublishOps.
#include "host/publish/publish_routine.h"
#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "zipput/publish_records.h"

namespace qelhost::publish {
namespace {

using Instantiate = StatusCode (*)(HostAllocator*, void*, void*, void*);

// Owns every record and text of one request; the records point into it.
class RequestArena {
public:
    char* text(const std::string& s) {
        texts_.push_back(s);
        return texts_.back().data();
    }
    char* textOrNull(const std::string& s) { return s.empty() ? nullptr : text(s); }
    template <class T>
    T* record() {
        auto* block = static_cast<T*>(::operator new(sizeof(T)));
        std::memset(static_cast<void*>(block), 0, sizeof(T));
        blocks_.push_back(block);
        return block;
    }
    template <class T>
    T** array(size_t n) {
        auto* block = static_cast<T**>(::operator new(sizeof(T*) * (n ? n : 1)));
        std::memset(static_cast<void*>(block), 0, sizeof(T*) * (n ? n : 1));
        blocks_.push_back(block);
        return block;
    }
    ~RequestArena() {
        for (void* b : blocks_) ::operator delete(b);
    }

private:
    std::deque<std::string> texts_;
    std::vector<void*> blocks_;
};

void padded(char* field, size_t width, const std::string& value) {
    std::memset(field, ' ', width);
    std::memcpy(field, value.data(), std::min(width, value.size()));
}

void setName(EntryMemberName& m, const std::string& libref, const std::string& name) {
    std::string lib = libref;
    for (char& c : lib) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    padded(m.libref, 8, lib);
    m.nameLength = static_cast<int16_t>(std::min<size_t>(name.size(), 32));
    padded(m.name, 32, name);
}

void fillPiece(RequestArena& arena, HtmlPiece& piece, const HtmlPieceSpec& spec) {
    piece.pathLength = static_cast<int32_t>(spec.path.size());
    piece.path = arena.textOrNull(spec.path);
    piece.sourceKind = spec.sourceKind;
    piece.url = arena.textOrNull(spec.url);
    piece.urlLength = static_cast<int32_t>(spec.url.size());
    piece.encoding = arena.textOrNull(spec.encoding);
    piece.encodingLength = static_cast<int32_t>(spec.encoding.size());
    piece.encodingOffset = spec.encodingOffset;
}

PublishPackage* buildPackage(RequestArena& arena, const PackageSpec& spec);

PublishEntry* buildEntry(RequestArena& arena, const EntrySpec& spec, PublishPackage* owner) {
    auto* e = arena.record<PublishEntry>();
    e->kind = spec.kind;
    e->version = spec.version;
    e->package = owner;
    e->description = arena.textOrNull(spec.description);
    e->descriptionLength = static_cast<int32_t>(spec.description.size());
    e->nameValue = arena.textOrNull(spec.nameValue);
    e->nameValueLength = static_cast<int32_t>(spec.nameValue.size());
    e->mimeType = arena.textOrNull(spec.mimeType);
    e->mimeTypeLength = static_cast<int32_t>(spec.mimeType.size());
    switch (spec.kind) {
    case ENTRY_TEXT_FILE:
    case ENTRY_BINARY_FILE: {
        EntryFileFields& f = e->file;
        f.path = arena.textOrNull(spec.path);
        f.pathLength = static_cast<int32_t>(spec.path.size());
        f.sourceKind = spec.sourceKind;
        padded(f.fileref, 8, spec.fileref);
        f.csvSeparator = spec.csvSeparator;
        f.csvFlags = spec.csvFlags;
        f.folder = arena.textOrNull(spec.folder);
        f.folderLength = static_cast<int32_t>(spec.folder.size());
        f.destinationName = arena.textOrNull(spec.destinationName);
        f.destinationNameLength = static_cast<int32_t>(spec.destinationName.size());
        break;
    }
    case ENTRY_VIEWER: {
        EntryViewerFields& v = e->viewer;
        v.path = arena.textOrNull(spec.path);
        v.pathLength = static_cast<int32_t>(spec.path.size());
        v.sourceKind = spec.sourceKind;
        v.viewerKind = spec.viewerKind;
        v.encoding = arena.textOrNull(spec.encoding);
        v.encodingLength = static_cast<int32_t>(spec.encoding.size());
        v.encodingOffset = spec.encodingOffset;
        v.encodingOffset2 = spec.encodingOffset2;
        break;
    }
    case ENTRY_DATASET: {
        EntryDataSetFields& d = e->dataset;
        setName(d.member, spec.libref, spec.member);
        d.options = arena.textOrNull(spec.options);
        d.optionsLength = static_cast<int32_t>(spec.options.size());
        d.asCsv = spec.asCsv ? 1 : 0;
        d.csvFlags = spec.csvFlags;
        d.csvSeparator = spec.csvSeparator;
        d.optionFlags = spec.optionFlags;
        break;
    }
    case ENTRY_MDDB:
    case ENTRY_DMDB:
    case ENTRY_FDB:
    case ENTRY_VIEW: setName(e->libraryMember.member, spec.libref, spec.member); break;
    case ENTRY_CATALOG: setName(e->catalog.member, spec.libref, spec.member); break;
    case ENTRY_REFERENCE:
        e->reference.referenceKind = spec.referenceKind;
        e->reference.text = arena.textOrNull(spec.reference);
        e->reference.textLength = static_cast<int32_t>(spec.reference.size());
        break;
    case ENTRY_PACKAGE:
        e->nested.package = spec.nested ? buildPackage(arena, *spec.nested) : buildPackage(arena, PackageSpec{});
        e->nested.name = arena.textOrNull(spec.nestedName);
        e->nested.nameLength = static_cast<int32_t>(spec.nestedName.size());
        break;
    case ENTRY_HTML: {
        EntryHtmlSetFields& h = e->html;
        h.bodyCount = static_cast<int32_t>(spec.bodies.size());
        h.bodies = arena.array<HtmlPiece>(spec.bodies.size());
        for (size_t i = 0; i < spec.bodies.size(); ++i) {
            h.bodies[i] = arena.record<HtmlPiece>();
            fillPiece(arena, *h.bodies[i], spec.bodies[i]);
        }
        h.framesetCount = static_cast<int32_t>(spec.framesets.size());
        h.framesets = arena.array<HtmlFramesetPiece>(spec.framesets.size());
        for (size_t i = 0; i < spec.framesets.size(); ++i) {
            h.framesets[i] = arena.record<HtmlFramesetPiece>();
            fillPiece(arena, h.framesets[i]->piece, spec.framesets[i]);
            h.framesets[i]->mimeType = arena.textOrNull(spec.framesets[i].mimeType);
            h.framesets[i]->mimeTypeLength = static_cast<int32_t>(spec.framesets[i].mimeType.size());
        }
        fillPiece(arena, h.frame, spec.frame);
        fillPiece(arena, h.contents, spec.contents);
        fillPiece(arena, h.pages, spec.pages);
        break;
    }
    default: break;
    }
    return e;
}

PublishPackage* buildPackage(RequestArena& arena, const PackageSpec& spec) {
    auto* p = arena.record<PublishPackage>();
    p->description = arena.textOrNull(spec.description);
    p->descriptionLength = static_cast<int32_t>(spec.description.size());
    p->abstract = arena.textOrNull(spec.abstract);
    p->abstractLength = static_cast<int32_t>(spec.abstract.size());
    p->nameValue = arena.textOrNull(spec.nameValue);
    p->nameValueLength = static_cast<int32_t>(spec.nameValue.size());
    p->expiration = spec.expiration;
    PublishEntry** tail = &p->firstEntry;
    for (const EntrySpec& es : spec.entries) {
        *tail = buildEntry(arena, es, p);
        tail = &(*tail)->next;
    }
    return p;
}

bool filerefSet(const char* f) { return f[0] != 0 && f[0] != ' '; }

// Takes the result fields over into the outcome and frees them with the request's allocator.
void collectResults(PublishRequest& r, PublishOutcome* out, HostSession* session, bool keepFilerefs) {
    HostAllocator* a = r.allocator;
    auto take = [&](char*& text, int32_t& length, bool nul, std::string* into) {
        if (text) {
            if (into) into->assign(text, static_cast<size_t>(length));
            a->free(a, text, length + (nul ? 1 : 0), 0);
        }
        text = nullptr;
        length = 0;
    };
    take(r.archivePath, r.archivePathLength, false, &out->archivePath);
    take(r.referencePath, r.referencePathLength, false, &out->referencePath);
    take(r.publishedLocation, r.publishedLocationLength, false, &out->publishedLocation);
    take(r.transportWord, r.transportWordLength, false, &out->transportWord);
    take(r.locationUrl, r.locationUrlLength, true, &out->locationUrl);
    for (int32_t i = 0; i < r.referenceOptionCount; ++i) {
        std::string name = r.referenceOptionNames && r.referenceOptionNames[i] ? r.referenceOptionNames[i] : "";
        std::string value = r.referenceOptionValues && r.referenceOptionValues[i] ? r.referenceOptionValues[i] : "";
        out->referenceOptions.emplace_back(name, value);
        if (r.referenceOptionNames && r.referenceOptionNames[i])
            a->free(a, r.referenceOptionNames[i], static_cast<int64_t>(name.size()) + 1, 0);
        if (r.referenceOptionValues && r.referenceOptionValues[i])
            a->free(a, r.referenceOptionValues[i], static_cast<int64_t>(value.size()) + 1, 0);
    }
    if (r.referenceOptionNames) a->free(a, r.referenceOptionNames, r.referenceOptionCount * int64_t(sizeof(char*)), 0);
    if (r.referenceOptionValues) a->free(a, r.referenceOptionValues, r.referenceOptionCount * int64_t(sizeof(char*)), 0);
    r.referenceOptionNames = r.referenceOptionValues = nullptr;
    r.referenceOptionCount = 0;
    if (!keepFilerefs) {
        // The archive's fileref is the request's: this host has no further use for it. Clearing
        // it removes a temporary package file, as does deleting the reference archive's.
        if (filerefSet(r.archiveFileref)) hostsvc::vxFilerefClear(r.archiveFileref, session);
        if (filerefSet(r.referenceFileref)) {
            hostsvc::vxFilerefDelete(r.referenceFileref, session);
            hostsvc::vxFilerefClear(r.referenceFileref, session);
        }
    }
    std::memset(r.archiveFileref, 0, 8);
    std::memset(r.referenceFileref, 0, 8);
}

void freePackageNames(PublishPackage* p, HostAllocator* a, PublishOutcome* out, bool top) {
    if (p == nullptr) return;
    if (p->name) {
        if (top && out) out->archiveName.assign(p->name, static_cast<size_t>(p->nameLength));
        a->free(a, p->name, p->nameLength, 0);
        p->name = nullptr;
        p->nameLength = 0;
    }
    for (PublishEntry* e = p->firstEntry; e; e = e->next)
        if (e->kind == ENTRY_PACKAGE) freePackageNames(e->nested.package, a, nullptr, false);
}

}  // namespace

std::string transportModule(std::string_view word) {
    std::string w(word);
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (w.rfind("TO_", 0) == 0) w.erase(0, 3);
    if (w == "ARCHIVE") return "zipput";
    if (w == "WEBDAV") return "davput";
    if (w == "SHAREPOINT") return "siteput";
    if (w == "QUEUE") return "msgput";
    return {};
}

StatusCode publishPackage(HostRuntime& runtime, const PackageSpec& package, const PublishSpec& spec,
                          PublishOutcome* outcome) {
    PublishOutcome local;
    PublishOutcome* out = outcome ? outcome : &local;
    *out = PublishOutcome{};
    auto fail = [&](StatusCode st, std::string step) {
        out->status = st;
        out->failedStep = std::move(step);
        out->message = statusText(st);
        // The transport reports some failures itself (bit 27); the rest are issued here.
        if (!(st & kStatusIssuedBit)) hostsvc::vxStatusIssue(0, st);
        return st;
    };
    std::string module = transportModule(spec.to);
    if (module.empty()) return fail(VX_E_NOT_SUPPORTED, "transport " + spec.to);

    HostModule* handle = nullptr;
    void* entry = nullptr;
    StatusCode st = loadModuleEntry(module, &handle, &entry);
    if (st != 0) return fail(st, "load " + module);
    HostControlBlock* control = runtime.control();
    PublishOps ops{};
    st = reinterpret_cast<Instantiate>(entry)(control->hostAllocator, &ops, nullptr, nullptr);
    if (st != 0) return fail(st, "instantiate");

    RequestArena arena;
    PublisherRecord publisher{};
    PublishRequest request{};
    request.allocator = control->requestAllocator;
    request.package = buildPackage(arena, package);
    request.mode = spec.mode;
    request.returnLocation = spec.returnLocation ? 1 : 0;
    request.publisher = &publisher;

    for (const auto& [name, value] : spec.options) {
        st = ops.setOption(ops.instance, &request.optionRecord, name.data(), static_cast<int32_t>(name.size()),
                           value.data(), static_cast<int32_t>(value.size()));
        if (st != 0) {
            fail(st, "option " + name);
            break;
        }
    }
    if (st == 0) {
        if (spec.returnLocation && ops.publishReturnLocation) {
            char* text = nullptr;
            int32_t length = 0;
            st = ops.publishReturnLocation(ops.instance, &request, &text, &length);
            if (st == 0 && text) {
                out->returnedLocation.assign(text, static_cast<size_t>(length));
                request.allocator->free(request.allocator, text, length + 1, 0);
            }
        } else {
            st = ops.publish(ops.instance, &request);
        }
        if (st != 0) fail(st, "publish");
    }
    HostSession* session = runtime.session();
    collectResults(request, out, session, spec.keepArchiveFilerefs);
    freePackageNames(request.package, request.allocator, out, true);
    if (ops.freeDestination) ops.freeDestination(ops.instance, request.destinations, request.optionRecord);
    if (ops.terminate) ops.terminate(ops.instance);
    if (st == 0) out->status = 0;
    return st;
}

}  // namespace qelhost::publish
