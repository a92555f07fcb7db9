// The host's publishing routine over a transport's PublishOps.
#include "host/publish/publish_routine.h"
#include "common/transport_facts.h"
#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/core/interrupt_cleanup.h"
#include "host/publish/charset_label.h"
#include "host/publish/option_precedence.h"
#include "host/publish/parsed_location.h"
#include "host/publish/request_arena.h"
#include "common/contract/publish_records.h"
#include "common/fileref_name.h"

namespace qelhost::publish {
namespace {

using Instantiate = StatusCode (*)(HostAllocator*, void*, void*, void*);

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
    piece.encodingOffset = spec.encodingOffset != 0 ? spec.encodingOffset
                                                    : fileCharsetLabelOffset(spec.path, spec.sourceKind, spec.encoding);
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
    switch (entryKindOf(spec.kind)) {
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
        v.encodingOffset = spec.encodingOffset != 0 || spec.encodingOffset2 != 0 || spec.viewerKind != 1
                               ? spec.encodingOffset
                               : fileCharsetLabelOffset(spec.path, spec.sourceKind, spec.encoding);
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
        const HtmlSetSpec& set = spec.html();
        h.bodyCount = static_cast<int32_t>(set.bodies.size());
        h.bodies = arena.array<HtmlPiece>(set.bodies.size());
        for (size_t i = 0; i < set.bodies.size(); ++i) {
            h.bodies[i] = arena.record<HtmlPiece>();
            fillPiece(arena, *h.bodies[i], set.bodies[i]);
        }
        h.framesetCount = static_cast<int32_t>(set.framesets.size());
        h.framesets = arena.array<HtmlFramesetPiece>(set.framesets.size());
        for (size_t i = 0; i < set.framesets.size(); ++i) {
            h.framesets[i] = arena.record<HtmlFramesetPiece>();
            fillPiece(arena, h.framesets[i]->piece, set.framesets[i]);
            h.framesets[i]->mimeType = arena.textOrNull(set.framesets[i].mimeType);
            h.framesets[i]->mimeTypeLength = static_cast<int32_t>(set.framesets[i].mimeType.size());
        }
        fillPiece(arena, h.frame, set.frame);
        fillPiece(arena, h.contents, set.contents);
        fillPiece(arena, h.pages, set.pages);
        h.setName = arena.textOrNull(set.setName);
        h.setNameLength = static_cast<int32_t>(set.setName.size());
        h.setFolderFlag = set.setFolder ? 1 : 0;
        break;
    }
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

// Frees a text of a result field with the request's allocator, taking it into `into` first.
void takeText(HostAllocator* a, char*& text, int32_t& length, bool nul, std::string* into) {
    if (text) {
        if (into) into->assign(text, static_cast<size_t>(length));
        a->free(a, text, length + (nul ? 1 : 0), 0);
    }
    text = nullptr;
    length = 0;
}

// What a transport hands back for the destination it just published: locations and the rendered
// viewer a collection transport hands over with the location (its file has been published; the
// host only lets go of the fileref).
void takeDestinationResults(PublishRequest& r, PublishOutcome* out, HostSession* session, bool keepFilerefs) {
    HostAllocator* a = r.allocator;
    takeText(a, r.publishedLocation, r.publishedLocationLength, false, &out->publishedLocation);
    takeText(a, r.transportWord, r.transportWordLength, false, &out->transportWord);
    takeText(a, r.locationUrl, r.locationUrlLength, true, &out->locationUrl);
    takeText(a, r.davLocation, r.davLocationLength, false, &out->collectionLocation);
    if (filerefSet(r.viewerFileref)) {
        out->viewerFileref.assign(r.viewerFileref, 8);
        if (!keepFilerefs) hostsvc::vxFilerefClear(r.viewerFileref, session);
    }
    std::memset(r.viewerFileref, 0, 8);
}

// The archive fields: what zipput wrote (its result, or in archive mode the archive a network
// transport then publishes), taken over and freed.
void takeArchiveResults(PublishRequest& r, PublishOutcome* out, HostSession* session, bool keepFilerefs) {
    HostAllocator* a = r.allocator;
    takeText(a, r.archivePath, r.archivePathLength, false, &out->archivePath);
    takeText(a, r.referencePath, r.referencePathLength, false, &out->referencePath);
    out->referenceOptions.clear();   // a peek before the destinations published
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
        // The archive's fileref is the request's: this host has no further use for it. A
        // temporary package file (archive mode without a location) goes with it, as does the
        // reference archive.
        if (filerefSet(r.archiveFileref)) {
            if (r.temporary) hostsvc::vxFilerefDelete(r.archiveFileref, session);
            hostsvc::vxFilerefClear(r.archiveFileref, session);
        }
        if (filerefSet(r.referenceFileref)) {
            hostsvc::vxFilerefDelete(r.referenceFileref, session);
            hostsvc::vxFilerefClear(r.referenceFileref, session);
        }
    }
    std::memset(r.archiveFileref, 0, 8);
    std::memset(r.referenceFileref, 0, 8);
    r.temporary = 0;
}

// Texts a transport wrote into the package records: the published name (no NUL) and the folder
// or URL prefix of a package (NUL-terminated), both from the request's allocator.
void freePackageTexts(PublishPackage* p, HostAllocator* a, PublishOutcome* out, bool top) {
    if (p == nullptr) return;
    if (p->name) {
        if (top && out && out->archiveName.empty()) out->archiveName.assign(p->name, static_cast<size_t>(p->nameLength));
        a->free(a, p->name, p->nameLength, 0);
        p->name = nullptr;
        p->nameLength = 0;
    }
    if (p->locationPrefix) {
        a->free(a, p->locationPrefix, p->locationPrefixLength + 1, 0);
        p->locationPrefix = nullptr;
        p->locationPrefixLength = 0;
    }
    for (PublishEntry* e = p->firstEntry; e; e = e->next)
        if (e->kind == ENTRY_PACKAGE) freePackageTexts(e->nested.package, a, nullptr, false);
}

// How each transport takes its destinations: its row of the transport facts.
using TransportForm = TransportFacts;
using Form = PublishForm;

// The options of a list the transport reads once per publish call.
OptionList keptOnce(const TransportForm& t, const OptionList& options) {
    OptionList kept;
    for (const auto& option : options)
        if (pubKeptOnce(t, option.first)) kept.push_back(option);
    return kept;
}

const TransportForm* findTransport(std::string_view word) {
    std::string w(word);
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (w.rfind("TO_", 0) == 0) w.erase(0, 3);
    for (const TransportForm& t : kTransportFacts)
        if (t.published() && w == t.word()) return &t;
    return nullptr;
}

// The publisher record's credential provider: hands out the user and password the publisher was given.
struct SpecCredentials : CredentialProvider {
    const PublisherSpec* spec;
};
StatusCode specGetCredentials(CredentialProvider* self, int32_t, char** user, int32_t* userLength, char** password,
                              int32_t* passwordLength) {
    const PublisherSpec& p = *static_cast<SpecCredentials*>(self)->spec;
    if (!user || !password) return VX_E_BAD_ARGUMENT;
    *user = new char[p.user.size() + 1];
    std::memcpy(*user, p.user.c_str(), p.user.size() + 1);
    *password = new char[p.password.size() + 1];
    std::memcpy(*password, p.password.c_str(), p.password.size() + 1);
    if (userLength) *userLength = static_cast<int32_t>(p.user.size());
    if (passwordLength) *passwordLength = static_cast<int32_t>(p.password.size());
    return 0;
}
void specFreeCredentials(CredentialProvider*, char* user, char* password) {
    delete[] user;
    delete[] password;
}
void specRelease(CredentialProvider*) {}

constexpr int64_t kNameItemSize = 120;   // a name-list item as the transports free it

// The transport frees these items (text, then item) with the destination, so they come from
// the allocator it was given.
DestinationListItem* buildList(HostAllocator* a, const std::vector<std::string>& texts, int64_t itemSize) {
    DestinationListItem* first = nullptr;
    DestinationListItem** tail = &first;
    for (const std::string& t : texts) {
        auto* item = static_cast<DestinationListItem*>(a->alloc(a, itemSize, kAllocZero));
        auto* copy = static_cast<char*>(a->alloc(a, static_cast<int64_t>(t.size()), 0));
        if (!item || !copy) {
            if (item) a->free(a, item, itemSize, 0);
            if (copy) a->free(a, copy, static_cast<int64_t>(t.size()), 0);
            return first;
        }
        std::memcpy(copy, t.data(), t.size());
        item->text = copy;
        item->length = static_cast<int32_t>(t.size());
        *tail = item;
        tail = &item->next;
    }
    return first;
}

void fillHead(HostAllocator* a, DestinationHead* head, const DestinationSpec& d) {
    for (int32_t k : d.kinds)
        if (k >= 1 && k <= kEntryKindCount) destinationKindFlag(*head, k) = 1;
    head->filterMode = d.filterMode;
    head->mimeTypeMode = d.mimeTypeMode;
    head->mimeTypes = buildList(a, d.mimeTypes, sizeof(DestinationListItem));
    head->names = buildList(a, d.names, kNameItemSize);
}

std::string shownLine(StatusCode status, size_t issuedBefore, bool* found);

bool issuedSince(StatusCode status, size_t issuedBefore) {
    bool found = false;
    shownLine(status, issuedBefore, &found);
    return found;
}

// One publish: the transport's instance, its destination records and the request.
struct Run {
    HostRuntime& runtime;
    const PublishSpec& spec;
    const TransportForm& transport;
    PublishOutcome* out;
    PublishOps ops{};
    RequestArena arena{};
    PublisherRecord publisher{};
    SpecCredentials credentials{};
    PublishRequest request{};
    std::vector<DestinationSpec> dests;   // as given, or the one the options alone make
    std::vector<void*> records;           // per destination: option record or location record
    std::vector<void*> optionRecords;     // locationChain: the request's option record of each
                                          // destination (chained: one for all)
    HostModule* module = nullptr;
    bool instantiated = false;
    const DestinationDone* done = nullptr;
    size_t specIndex = 0;

    bool chained() const { return spec.chained && transport.form != Form::perDestinationPublish; }
    PublishOutcome& of(size_t i) { return out->perDestination[i]; }
    void shareOutcome(size_t from, size_t to) {
        PublishOutcome& o = of(to);
        o.delivery = of(from).delivery;
        o.status = of(from).status;
        o.failedStep = of(from).failedStep;
        o.message = of(from).message;
    }

    // The destination did not get the package: its status, the step and the message as it was
    // shown, with its insertions (a later message no longer takes the place of them).
    StatusCode fail(size_t i, StatusCode st, std::string step, size_t issuedBefore) {
        // The transport reports some failures itself (bit 27, or a message of the status's own
        // issued while it ran); the rest are issued here.
        if (!(st & kStatusIssuedBit) && !issuedSince(st, issuedBefore)) hostsvc::vxStatusIssue(0, st);
        PublishOutcome& o = of(i);
        o.delivery = Delivery::failed;
        o.status = st;
        o.failedStep = std::move(step);
        o.message = shownMessage(st, issuedBefore);
        return st;
    }
    StatusCode setOptions(size_t i, void** record, const OptionList& options) {
        for (const auto& [given, value] : options) {
            std::string name = optionName(given);
            size_t mark = issuedStatuses().size();
            StatusCode st = ops.setOption(ops.instance, record, name.data(), static_cast<int32_t>(name.size()),
                                          value.data(), static_cast<int32_t>(value.size()));
            if (st != 0) return fail(i, st, "option " + name, mark);
        }
        return 0;
    }
};

// Keeps a destination record; in a chain, behind the one before (zipput's records have no head).
void addRecord(Run& run, size_t i, void* record) {
    run.records[i] = record;
    if (!record || !run.chained()) return;
    for (size_t k = i; k-- > 0;)
        if (run.records[k]) {
            auto* previous = static_cast<DestinationHead*>(run.records[k]);
            previous->next = record;
            previous->nextToFree = record;
            return;
        }
}

// A chain in one publish call: options the transport reads once for it must be the same for
// every destination, else they are refused before anything is sent.
StatusCode refuseSplitValues(Run& run);

// The location record of destination i, when it has a location.
StatusCode openDestination(Run& run, size_t i) {
    const DestinationSpec& d = run.dests[i];
    if (d.location.empty() && d.parsed.empty()) return 0;
    size_t mark = issuedStatuses().size();
    const std::string step = "location " + std::to_string(i + 1);
    if (!run.ops.openLocation) return run.fail(i, VX_E_NOT_SUPPORTED, step, mark);
    ParsedLocation* parsed = buildParsedLocation(run.arena, d.parsed);
    void* record = nullptr;
    StatusCode st = run.ops.openLocation(run.ops.instance, &record, d.location.data(),
                                         static_cast<int32_t>(d.location.size()), parsed);
    addRecord(run, i, record);
    return st != 0 ? run.fail(i, st, step, mark) : 0;
}

// The options of destination i on the record the transport reads them from. One publish per
// destination: the options it is given (destinationOptions) on its own record. One chain: the
// common options once on the request's record and each destination's own on its record, as
// such a host hands them; a transport that keeps no options on a destination (msgput) then
// has one record for all, and values that differ between destinations are refused.
StatusCode setDestinationOptions(Run& run, size_t i) {
    const DestinationSpec& d = run.dests[i];
    void* record = run.records[i];
    StatusCode st = 0;
    if (run.transport.form != Form::locationChain) {
        st = run.setOptions(i, &record, destinationOptions(run.spec.options, d));
    } else if (!run.chained()) {
        // Its record without a location is made of its options, so that it has a head to
        // carry the entry filter; the viewer is read from the request's record.
        OptionList options = destinationOptions(run.spec.options, d);
        if (!record && run.transport.optionsOnDestination) st = run.setOptions(i, &record, options);
        if (st == 0) st = run.setOptions(i, &run.optionRecords[i], options);
    } else if (run.transport.optionsOnDestination) {
        st = run.setOptions(i, &record, destinationOptions({}, d));
    } else {
        st = run.setOptions(i, &run.optionRecords[0], destinationOptions({}, d));
    }
    if (record && !run.records[i]) addRecord(run, i, record);
    if (record && run.transport.form != Form::perDestinationPublish)
        fillHead(run.runtime.control()->hostAllocator, static_cast<DestinationHead*>(record), d);
    return st;
}

// Makes every destination record before anything is sent: a bad option on any destination
// fails the publish with nothing written. What was made is freed in any case.
StatusCode makeDestinations(Run& run) {
    if (run.chained())
        if (StatusCode st = refuseSplitValues(run)) return st;
    if (run.chained() && run.transport.form == Form::locationChain) {
        if (StatusCode st = run.setOptions(0, &run.optionRecords[0], destinationOptions(run.spec.options, {})))
            return st;
    }
    for (size_t i = 0; i < run.dests.size(); ++i) {
        if (StatusCode st = openDestination(run, i)) return st;
        if (StatusCode st = setDestinationOptions(run, i)) return st;
    }
    return 0;
}

StatusCode refuseSplitValues(Run& run) {
    const OptionList first = keptOnce(run.transport, destinationOptions(run.spec.options, run.dests[0]));
    for (size_t i = 1; i < run.dests.size(); ++i)
        if (keptOnce(run.transport, destinationOptions(run.spec.options, run.dests[i])) != first)
            return run.fail(i, VX_E_NOT_SUPPORTED,
                            "options of destination " + std::to_string(i + 1) + " (the transport reads them once a chain)",
                            issuedStatuses().size());
    return 0;
}

void freeDestinations(Run& run) {
    if (!run.ops.freeDestination) return;
    if (run.transport.form == Form::locationChain) {
        if (run.chained()) {
            void* first = nullptr;
            for (void* r : run.records) first = first ? first : r;
            run.ops.freeDestination(run.ops.instance, first, run.optionRecords[0]);
        } else {
            for (size_t i = 0; i < run.records.size(); ++i)
                if (run.records[i] || run.optionRecords[i])
                    run.ops.freeDestination(run.ops.instance, run.records[i], run.optionRecords[i]);
        }
    } else {
        for (void* r : run.records) {
            if (!r) continue;
            if (run.transport.form == Form::optionChain) {
                static_cast<DestinationHead*>(r)->next = nullptr;
                static_cast<DestinationHead*>(r)->nextToFree = nullptr;
            }
            run.ops.freeDestination(run.ops.instance, nullptr, r);
        }
    }
    run.records.clear();
    run.optionRecords.clear();
}

// Archive mode of a network transport: zipput writes the package into a temporary archive and
// fills the request's archive fields (filerefs, path, reference options with NAME), which the
// transport then publishes as one item, to each destination.
StatusCode writeTemporaryArchive(Run& run) {
    HostModule* handle = nullptr;
    void* entry = nullptr;
    StatusCode st = loadModuleEntry("zipput", &handle, &entry);
    if (st != 0) return st;
    PublishOps zip{};
    st = reinterpret_cast<Instantiate>(entry)(run.runtime.control()->hostAllocator, &zip, nullptr, nullptr);
    if (st != 0) {
        hostsvc::vxModuleRelease(handle, 0);
        return st;
    }
    void* options = nullptr;
    auto set = [&](std::string_view name, const std::string& value) {
        return zip.setOption(zip.instance, &options, name.data(), static_cast<int32_t>(name.size()), value.data(),
                             static_cast<int32_t>(value.size()));
    };
    st = set("ARCHIVE_PATH", "TEMPFILE");
    if (st == 0 && !run.spec.archiveName.empty()) st = set("ARCHIVE_NAME", run.spec.archiveName);
    if (st == 0) {
        run.request.optionRecord = options;
        run.request.mode = PUBLISH_ARCHIVE;
        st = zip.publish(zip.instance, &run.request);
        run.request.optionRecord = nullptr;
        // zipput named the package after its archive; the transport names it anew.
        freePackageTexts(run.request.package, run.request.allocator, nullptr, true);
    }
    if (zip.freeDestination) zip.freeDestination(zip.instance, nullptr, options);
    if (zip.terminate) zip.terminate(zip.instance);
    hostsvc::vxModuleRelease(handle, 0);
    return st;
}

// The archive a destination writes, as its options name it: for the message of a stop.
std::string archivePlace(const OptionList& options) {
    std::string path, name;
    for (const auto& [n, v] : options) {
        if (n == "ARCHIVE_PATH" || n == "PATH") path = v;
        if (n == "ARCHIVE_NAME" || n == "NAME") name = v;
    }
    if (!name.empty() && (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, ".qpk") != 0)) name += ".qpk";
    if (path.empty() || name.empty()) return path + name;
    return path + (path.back() == '/' ? "" : "/") + name;
}

// A destination that failed while a stop signal waited: its failure is the stop, whose message
// says that what it began is undone (a failed archive leaves nothing of its own).
StatusCode stopped(Run& run, size_t i, size_t issuedBefore) {
    const std::string place = archivePlace(destinationOptions(run.spec.options, run.dests[i]));
    Insertion where = insText(place.data(), static_cast<int64_t>(place.size()));
    hostsvc::vxMsgArgsSet(&where, 1);
    return run.fail(i, PUB_E_PUBLISH_STOPPED, "publish", issuedBefore);
}

// Holds stop signals while a destination of a transport whose stops wait is published.
class StopWait {
public:
    explicit StopWait(bool on) : on_(on) {
        if (on_) holdStops();
    }
    ~StopWait() {
        if (on_) releaseStops();
    }
    StopWait(const StopWait&) = delete;
    StopWait& operator=(const StopWait&) = delete;

private:
    bool on_;
};

StatusCode publishOnce(Run& run, PublishOutcome& o) {
    PublishRequest& r = run.request;
    if (run.spec.returnLocation && run.ops.publishReturnLocation) {
        char* text = nullptr;
        int32_t length = 0;
        StatusCode st = run.ops.publishReturnLocation(run.ops.instance, &r, &text, &length);
        if (st == 0 && text) {
            o.returnedLocation.assign(text, static_cast<size_t>(length));
            r.allocator->free(r.allocator, text, length + 1, 0);
        }
        return st;
    }
    return run.ops.publish(run.ops.instance, &r);
}

// One publish call for destination i (chained: for every destination of the chain, which then
// share its outcome).
void publishDestination(Run& run, size_t i) {
    PublishRequest& r = run.request;
    HostSession* session = run.runtime.session();
    PublishOutcome& o = run.of(i);
    switch (run.transport.form) {
    case Form::perDestinationPublish:
    case Form::optionChain: r.optionRecord = run.records[i]; break;
    case Form::locationChain:
        r.destinations = run.records[i];
        r.optionRecord = run.optionRecords[i];
        break;
    case Form::none: break;   // no module publishes it: never run
    }
    size_t mark = issuedStatuses().size();
    StatusCode st = 0;
    {
        // Released before the destination is told of: a stop kept meanwhile ends the run once
        // its line is out (the caller's checkpoint), or here when there is none.
        StopWait wait(run.transport.stopsWait);
        st = publishOnce(run, o);
        if (st != 0 && run.transport.stopsWait && stopPending() != 0) st = stopped(run, i, mark);
        else if (st != 0) run.fail(i, st, "publish", mark);
    }
    if (st == 0) o.delivery = Delivery::written;
    takeDestinationResults(r, &o, session, run.spec.keepArchiveFilerefs);
    if (run.transport.form == Form::perDestinationPublish)
        takeArchiveResults(r, &o, session, run.spec.keepArchiveFilerefs);
    freePackageTexts(r.package, r.allocator, &o, true);
    if (run.transport.form == Form::locationChain) run.optionRecords[i] = r.optionRecord;
    r.destinations = nullptr;
    r.optionRecord = nullptr;
    if (run.done && *run.done) (*run.done)(run.specIndex, i, o, *run.out);
}

// A chain in one publish call: every destination has the outcome of that call.
void publishChain(Run& run) {
    PublishRequest& r = run.request;
    void* head = nullptr;
    for (void* record : run.records) head = head ? head : record;
    if (run.transport.form == Form::locationChain) {
        r.destinations = head;
        r.optionRecord = run.optionRecords[0];
    } else {
        r.optionRecord = head;
    }
    PublishOutcome& o = run.of(0);
    size_t mark = issuedStatuses().size();
    StatusCode st = publishOnce(run, o);
    if (st != 0) run.fail(0, st, "publish", mark);
    else o.delivery = Delivery::written;
    takeDestinationResults(r, &o, run.runtime.session(), run.spec.keepArchiveFilerefs);
    freePackageTexts(r.package, r.allocator, &o, true);
    if (run.transport.form == Form::locationChain) run.optionRecords[0] = r.optionRecord;
    r.destinations = nullptr;
    r.optionRecord = nullptr;
    for (size_t i = 1; i < run.dests.size(); ++i) run.shareOutcome(0, i);
    if (run.done && *run.done)
        for (size_t i = 0; i < run.dests.size(); ++i) (*run.done)(run.specIndex, i, run.of(i), *run.out);
}

// The archive's options (NAME among them) as zipput wrote them for archive mode, read before
// the destinations publish so that each can be told where its archive went.
void peekReferenceOptions(const PublishRequest& r, PublishOutcome* out) {
    out->referenceOptions.clear();
    for (int32_t i = 0; i < r.referenceOptionCount; ++i)
        out->referenceOptions.emplace_back(r.referenceOptionNames && r.referenceOptionNames[i] ? r.referenceOptionNames[i] : "",
                                           r.referenceOptionValues && r.referenceOptionValues[i] ? r.referenceOptionValues[i] : "");
}

void publishAll(Run& run) {
    PublishRequest& r = run.request;
    const bool viaArchive = run.spec.mode != 0 && run.transport.form != Form::perDestinationPublish;
    if (viaArchive) {
        size_t mark = issuedStatuses().size();
        if (StatusCode st = writeTemporaryArchive(run)) {
            run.fail(0, st, "archive", mark);
            for (size_t i = 1; i < run.dests.size(); ++i) run.shareOutcome(0, i);
            takeArchiveResults(r, run.out, run.runtime.session(), run.spec.keepArchiveFilerefs);
            return;
        }
        peekReferenceOptions(r, run.out);
    }
    if (run.chained()) {
        publishChain(run);
    } else {
        for (size_t i = 0; i < run.dests.size(); ++i) publishDestination(run, i);
    }
    if (viaArchive) takeArchiveResults(r, run.out, run.runtime.session(), run.spec.keepArchiveFilerefs);
}

// Loads and instantiates the transport, builds the request and makes every destination.
StatusCode prepare(Run& run, const PackageSpec& package) {
    const PublishSpec& spec = run.spec;
    void* entry = nullptr;
    size_t mark = issuedStatuses().size();
    StatusCode st = loadModuleEntry(run.transport.module, &run.module, &entry);
    if (st != 0) return run.fail(0, st, "load " + std::string(run.transport.module), mark);
    HostControlBlock* control = run.runtime.control();
    st = reinterpret_cast<Instantiate>(entry)(control->hostAllocator, &run.ops, nullptr, nullptr);
    if (st != 0) return run.fail(0, st, "instantiate", mark);
    run.instantiated = true;

    PublishRequest& request = run.request;
    request.allocator = control->requestAllocator;
    request.package = buildPackage(run.arena, package);
    request.mode = spec.mode;
    request.returnLocation = spec.returnLocation ? 1 : 0;
    request.publisher = &run.publisher;
    run.publisher.publisherUri = run.arena.textOrNull(spec.publisher.uri);
    run.publisher.publisherUriLength = static_cast<int32_t>(spec.publisher.uri.size());
    run.publisher.publisherAlias = run.arena.textOrNull(spec.publisher.alias);
    run.publisher.publisherAliasLength = static_cast<int32_t>(spec.publisher.alias.size());
    if (spec.publisher.credentials) {
        run.credentials.getCredentials = &specGetCredentials;
        run.credentials.freeCredentials = &specFreeCredentials;
        run.credentials.release = &specRelease;
        run.credentials.spec = &spec.publisher;
        run.publisher.credentials = &run.credentials;
    }
    return makeDestinations(run);
}

void finish(Run& run) {
    if (run.instantiated) {
        freeDestinations(run);
        if (run.ops.terminate) run.ops.terminate(run.ops.instance);
    }
    if (run.module) hostsvc::vxModuleRelease(run.module, 0);
}

// The whole publish's outcome: the first destination's results, the first failure's status.
void summarize(PublishOutcome& o) {
    const PublishOutcome& first = o.perDestination.front();
    o.archiveName = first.archiveName;
    if (o.archivePath.empty()) o.archivePath = first.archivePath;
    o.referencePath = o.referencePath.empty() ? first.referencePath : o.referencePath;
    o.publishedLocation = first.publishedLocation;
    o.locationUrl = first.locationUrl;
    o.transportWord = first.transportWord;
    o.returnedLocation = first.returnedLocation;
    o.collectionLocation = first.collectionLocation;
    o.viewerFileref = first.viewerFileref;
    if (o.referenceOptions.empty()) o.referenceOptions = first.referenceOptions;
    o.delivery = Delivery::written;
    for (const PublishOutcome& d : o.perDestination) {
        if (d.delivery == Delivery::written) continue;
        o.delivery = d.delivery == Delivery::failed || o.delivery == Delivery::failed ? Delivery::failed : d.delivery;
        if (o.status == 0 && d.status != 0) {
            o.status = d.status;
            o.failedStep = d.failedStep;
            o.message = d.message;
        }
    }
}

}  // namespace

namespace {

// What a message says, without the severity word it begins with.
std::string withoutSeverity(std::string line) {
    for (const char* word : {"ERROR: ", "WARNING: ", "NOTE: "})
        if (line.rfind(word, 0) == 0) line.erase(0, std::strlen(word));
    return line;
}

// The line of the last issue of the status after the first `issuedBefore`, without its severity
// word; the one with insertions when the status was issued with and then without them.
std::string shownLine(StatusCode status, size_t issuedBefore, bool* found) {
    std::vector<IssuedStatus> issued = issuedStatuses();
    const IssuedStatus* best = nullptr;
    for (size_t k = issued.size(); k-- > issuedBefore;)
        if ((issued[k].code & 0x3fffffu) == (status & 0x3fffffu)) {
            if (!best) best = &issued[k];
            if (!issued[k].insertions.empty()) {
                best = &issued[k];
                break;
            }
        }
    *found = best != nullptr;
    return best ? withoutSeverity(best->line) : std::string();
}

}  // namespace

std::string shownMessage(StatusCode status, size_t issuedBefore) {
    bool found = false;
    std::string line = shownLine(status, issuedBefore, &found);
    return found ? line : withoutSeverity(statusText(status));
}

StatusCode publishPackages(HostRuntime& runtime, const PackageSpec& package, std::span<const PublishSpec> specs,
                           std::vector<PublishOutcome>* outcomes, const DestinationDone& done) {
    std::vector<PublishOutcome> local;
    std::vector<PublishOutcome>& outs = outcomes ? *outcomes : local;
    outs.assign(specs.size(), PublishOutcome{});
    std::vector<std::unique_ptr<Run>> runs;
    bool refused = false;
    for (size_t i = 0; i < specs.size(); ++i) {
        const TransportForm* transport = findTransport(specs[i].to);
        auto run = std::unique_ptr<Run>(new Run{runtime, specs[i], transport ? *transport : *findTransport("ARCHIVE"), &outs[i]});
        run->done = &done;
        run->specIndex = i;
        // No destinations given: one, made of the options alone.
        run->dests = specs[i].destinations.empty() ? std::vector<DestinationSpec>{DestinationSpec{}} : specs[i].destinations;
        run->records.assign(run->dests.size(), nullptr);
        run->optionRecords.assign(run->chained() ? 1 : run->dests.size(), nullptr);
        outs[i].perDestination.assign(run->dests.size(), PublishOutcome{});
        runs.push_back(std::move(run));
        // Nothing is sent unless every transport took every destination and option: once one
        // is refused, the others are not even made.
        if (refused) continue;
        if (!transport)
            runs.back()->fail(0, VX_E_NOT_SUPPORTED, "transport " + specs[i].to, issuedStatuses().size());
        else if (prepare(*runs.back(), package) == 0)
            continue;
        refused = true;
    }
    for (auto& run : runs)
        if (!refused) publishAll(*run);
    for (auto& run : runs) finish(*run);
    StatusCode first = 0;
    for (auto& o : outs) {
        summarize(o);
        if (first == 0) first = o.status;
    }
    return first;
}

StatusCode publishPackage(HostRuntime& runtime, const PackageSpec& package, const PublishSpec& spec,
                          PublishOutcome* outcome) {
    std::vector<PublishOutcome> outs;
    StatusCode st = publishPackages(runtime, package, std::span(&spec, 1), &outs);
    if (outcome) *outcome = std::move(outs[0]);
    return st;
}

}  // namespace qelhost::publish
