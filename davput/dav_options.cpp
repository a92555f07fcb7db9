// davput's option table and destination records.
#include <cstring>
#include <new>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/name_rules.h"
#include "common/pub_alloc.h"
#include "common/plain_text.h"
#include "common/url.h"
#include "common/web_url.h"
#include "common/web_option_rows.h"
#include "davput/dav_options.h"
#include "common/status.h"

namespace {

constexpr uint32_t kRecordFlags = 0x2002;

using Name = std::string_view;
using Value = std::string_view;

bool davNameEqual(std::string_view a, std::string_view b) {
    return arcEqualNoCase(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()));
}

// An http or https URL the URI extension accepts, by the rule retrieval applies too.
StatusCode checkUrl(DavPutInstance& di, Value value) {
    return pubCheckWebLocation(di.session->uri, qelSessionEncoding(), di.journal, value);
}

// FILENAME:path or FILEREF:name.
StatusCode viewerForm(Value value, std::string* text, int32_t* kind) {
    std::string_view target;
    int32_t form = webViewerForm(value, davNameEqual, &target);
    if (form == 0) return PUB_E_VIEWER_TARGET;
    *kind = form;
    text->assign(target);
    return 0;
}

// A word option with another value: the option's name is the message's insertion.
StatusCode refuseValue(Name name) {
    Insertion ins[2] = {insInt(static_cast<int64_t>(name.size())), insText(name.data(), static_cast<int64_t>(name.size()))};
    vxMsgArgsSet(ins, 2);
    return PUB_E_DESTINATION_FILENAME;
}

// Text options: an empty value is refused; a destination without its own takes the record's.
template <std::string DavDestination::*F>
StatusCode setText(DavPutInstance&, DavDestination& d, Name, Value value) {
    if (value.empty()) return PUB_E_NAME_VALUE_COUNT;
    (d.*F).assign(value);
    return 0;
}

template <std::string DavDestination::*F>
bool hasText(const DavDestination& d) {
    return !(d.*F).empty();
}

template <std::string DavDestination::*F>
void fillText(const DavDestination& from, DavDestination& to) {
    if ((to.*F).empty()) to.*F = from.*F;
}

StatusCode setPassword(DavPutInstance& di, DavDestination& d, Name name, Value value) {
    pubWipe(d.password);
    return setText<&DavDestination::password>(di, d, name, value);
}

StatusCode setProxy(DavPutInstance& di, DavDestination& d, Name, Value value) {
    if (StatusCode st = checkUrl(di, value)) return st;
    d.proxyUrl.assign(value);
    return 0;
}

StatusCode setDebug(DavPutInstance&, DavDestination& d, Name, Value) {
    d.debug = true;
    return 0;
}

bool hasDebug(const DavDestination& d) { return d.debug; }

void fillDebug(const DavDestination& from, DavDestination& to) { to.debug = to.debug || from.debug; }

StatusCode setIfExists(DavPutInstance&, DavDestination& d, Name name, Value value) {
    int32_t word = optionWordIndex(kWebOptions[static_cast<size_t>(WebOption::ifExists)].words, value, davNameEqual);
    if (word < 0) return refuseValue(name);
    // A later IF_EXISTS takes the place of an earlier one: NOREPLACE after UPDATE refuses.
    WebIfExists mode = webIfExists(word);
    d.ifExists = true;
    d.update = mode.update;
    d.updateAny = mode.updateAny;
    return 0;
}

bool hasIfExists(const DavDestination& d) { return d.ifExists; }

// A destination's own IF_EXISTS stays: the record's would replace where NOREPLACE was asked.
void fillIfExists(const DavDestination& from, DavDestination& to) {
    if (to.ifExists) return;
    to.ifExists = from.ifExists;
    to.update = from.update;
    to.updateAny = from.updateAny;
}

constexpr std::string_view kTokenWords = "YES TRUE NO FALSE";

StatusCode setTokenAuth(DavPutInstance&, DavDestination& d, Name name, Value value) {
    int32_t word = optionWordIndex(kTokenWords, value, davNameEqual);
    if (word < 0) return refuseValue(name);
    if (word >= 2) return 0;
    if (!d.tokenProvider) {
        StatusCode st = vxServiceGroupLoad(kTokenServiceId, "REPOCLI ", 2);
        if (st == 0) st = vxTokenProviderCreate(webRootSession(), &d.tokenProvider, 0);
        if (st != 0) return st;
    }
    d.credentialSource = 2;
    return 0;
}

bool hasTokenAuth(const DavDestination& d) { return d.credentialSource == 2; }

// The record keeps its provider; a destination without a credential source borrows it.
void lendTokenAuth(const DavDestination& from, DavDestination& to) {
    if (to.credentialSource == 0 && from.credentialSource == 2) {
        to.credentialSource = 2;
        to.optionTokenProvider = from.tokenProvider;
    }
}

StatusCode setAppliedViewer(DavPutInstance&, DavDestination& d, Name, Value value) {
    if (value.empty()) return PUB_E_NAME_VALUE_COUNT;
    return viewerForm(value, &d.appliedViewer, &d.appliedViewerKind);
}

void fillAppliedViewer(const DavDestination& from, DavDestination& to) {
    if (!to.appliedViewer.empty()) return;
    to.appliedViewer = from.appliedViewer;
    to.appliedViewerKind = from.appliedViewerKind;
}

// VIEWER_NAME renders to "index.html" unless a target is named; TEXT_VIEWER_NAME to its own file name.
template <int32_t Kind>
StatusCode setViewer(DavPutInstance&, DavDestination& d, Name, Value value) {
    if (value.empty()) return PUB_E_NAME_VALUE_COUNT;
    if (StatusCode st = viewerForm(value, &d.viewerSource, &d.viewerSourceKind)) return st;
    d.viewerKind = Kind;
    if (Kind == 2) d.viewerTarget = pubLocalName(d.viewerSource);
    else if (d.viewerTarget.empty()) d.viewerTarget = "index.html";
    return 0;
}

template <int32_t Kind>
bool hasViewer(const DavDestination& d) {
    return d.viewerKind == Kind;
}

// One viewer per destination: its own (VIEWER_NAME or TEXT_VIEWER_NAME), else the record's.
void fillViewer(const DavDestination& from, DavDestination& to) {
    if (!to.viewerSource.empty()) return;
    to.viewerSource = from.viewerSource;
    to.viewerSourceKind = from.viewerSourceKind;
    to.viewerKind = from.viewerKind;
}

template <bool Collection>
StatusCode setLocationUrl(DavPutInstance& di, DavDestination& d, Name, Value value) {
    if (StatusCode st = checkUrl(di, value)) return st;
    if (!Collection) {
        d.parentUrl.assign(value);
        d.hasParentUrl = true;
        return 0;
    }
    // A URL without a path segment names the server's root: replacing it would remove
    // everything the server holds. One that ends in an empty segment ("P//") names a folder
    // (archive mode's) but no collection: the publish judges it by its mode.
    const PubUrl url = PubUrl::parse(value);   // the URL passed the rule: it has "://"
    std::string segment(url.lastSegment());
    if (url.path.find_first_not_of('/') == std::string_view::npos) {
        pubJournalMessage(di.journal, 4, PUB_E_LOCATION_URL);
        return PUB_E_LOCATION_URL;
    }
    d.collectionName = segment;
    d.collectionUrl.assign(value);
    d.hasCollectionUrl = true;
    return 0;
}

bool hasCollectionUrl(const DavDestination& d) { return d.hasCollectionUrl; }
bool hasParentUrl(const DavDestination& d) { return d.hasParentUrl; }

using Row = DavOptionRow;
using D = DavDestination;

// The option record is the request's: its request options reach every destination of the
// chain that lacks them; a location's URL options stay with the destination they name.
constexpr std::array kRows = {
    webRequestRow<Row>(WebOption::httpUser, setText<&D::user>, hasText<&D::user>, fillText<&D::user>),
    webRequestRow<Row>(WebOption::httpPassword, setPassword, hasText<&D::password>, fillText<&D::password>),
    webRequestRow<Row>(WebOption::ifExists, setIfExists, hasIfExists, fillIfExists),
    webRequestRow<Row>(WebOption::viewer, setViewer<1>, hasViewer<1>, fillViewer),
    webRequestRow<Row>(WebOption::textViewer, setViewer<2>, hasViewer<2>, fillViewer),
    webRequestRow<Row>(WebOption::appliedViewer, setAppliedViewer, hasText<&D::appliedViewer>, fillAppliedViewer),
    webRequestRow<Row>(WebOption::targetName, setText<&D::viewerTarget>, hasText<&D::viewerTarget>,
                       fillText<&D::viewerTarget>),
    webRequestRow<Row>(WebOption::targetMimeType, setText<&D::viewerMimeType>, hasText<&D::viewerMimeType>,
                       fillText<&D::viewerMimeType>),
    webDestinationRow<Row>(WebOption::collectionUrl, setLocationUrl<true>, hasCollectionUrl),
    webDestinationRow<Row>(WebOption::parentUrl, setLocationUrl<false>, hasParentUrl),
    webAcceptedRow<Row>(WebOption::archiveFullPath),
    webAcceptedRow<Row>(WebOption::generatedName),
    Row::request("DEBUG", OptionKind::flag, setDebug, hasDebug, fillDebug),
    Row::request("HTTP_PROXY_URL", OptionKind::url, setProxy, hasText<&D::proxyUrl>, fillText<&D::proxyUrl>),
    Row::request("HTTP_TOKENAUTH", OptionKind::word, setTokenAuth, hasTokenAuth, lendTokenAuth, {}, kTokenWords),
};
static_assert(optionRowsSound(kRows), "an option name is used twice");
static_assert(optionTableHasWebRows(kRows), "a shared web option has no row");

}  // namespace

DavDestination::~DavDestination() {
    pubWipe(password);
    if (tokenProvider) tokenProvider->release(tokenProvider);
    if (head.location) allocator->free(allocator, head.location, head.locationLength + 1, 0);
    // The host's filter lists come from our allocator for us to free: MIME items of 24 bytes,
    // name items of 120.
    auto freeList = [&](DestinationListItem* item, int64_t size) {
        while (item) {
            DestinationListItem* next = item->next;
            if (item->text) allocator->free(allocator, item->text, item->length, 0);
            allocator->free(allocator, item, size, 0);
            item = next;
        }
    };
    freeList(head.mimeTypes, sizeof(DestinationListItem));
    freeList(head.names, 120);
}

DavDestination* davNewDestination(DavPutInstance* di) {
    void* block = pubAlloc(di->allocator, sizeof(DavDestination), kRecordFlags);
    if (!block) return nullptr;
    std::memset(block, 0, sizeof(DavDestination));
    auto* d = new (block) DavDestination();
    d->allocator = di->allocator;
    return d;
}

StatusCode davputSetOption(void* instance, void** optionRecord, const char* name, int32_t nameLength,
                           const char* value, int32_t valueLength) {
    auto* di = static_cast<DavPutInstance*>(instance);
    if (!di || !optionRecord || !name || nameLength <= 0) return VX_E_BAD_ARGUMENT;
    auto* d = static_cast<DavDestination*>(*optionRecord);
    if (!d) {
        d = davNewDestination(di);
        if (!d) return VX_E_NOMEM;
        *optionRecord = d;
    }
    std::string_view v(value ? value : "", value ? static_cast<size_t>(valueLength > 0 ? valueLength : 0) : 0);
    std::string_view n(name, static_cast<size_t>(nameLength));
    const DavOptionRow* row = findOptionRow(kRows, n, davNameEqual);
    return row ? row->apply(*di, *d, n, v) : VX_E_NOT_SUPPORTED;
}

std::span<const DavOptionRow> davOptionRows() { return kRows; }

void davSpreadOptions(const DavDestination& from, DavDestination& to) { spreadOptionRows(kRows, from, to); }

namespace {
void freeRecord(DavDestination* d) {
    if (!d) return;
    HostAllocator* a = d->allocator;
    d->~DavDestination();
    pubFree(a, d, sizeof(DavDestination), 0);
}
}  // namespace

void davputFreeDestination(void*, void* destination, void* optionRecord) {
    HoldGuard hold;
    freeRecord(static_cast<DavDestination*>(optionRecord));
    auto* d = static_cast<DavDestination*>(destination);
    while (d) {
        auto* next = static_cast<DavDestination*>(d->head.nextToFree);
        freeRecord(d);
        d = next;
    }
}

