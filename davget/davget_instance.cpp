// The davget instance: instantiate fills the retrieval table; locations, options, terminate.
#include <cstring>
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"
#include "common/web_url.h"
#include "webio/archive_temp.h"
#include "davget/davget_ops.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "webio/dav_session.h"
#include "davget/davget_options.h"

// The module's life cycle and its settings are handled here. davgetInstantiate() gathers journal,
// session and allocator in one instance and fills the host's table of operations; the instance
// pointer stored there comes back as the first argument of the calls. davgetOpenLocation() turns a
// URL into a checked, parsed record, and davgetSetOption() finds an option's row by name and lets
// its setter change the option record. That record carries its own allocator, so it can be freed
// without the instance. davgetTerminate() releases what the instance holds.
void davgetFreeOptions(DavOptions* o) {
    if (!o) return;
    HoldGuard hold;
    HostAllocator* a = o->allocator;
    webFreeText(a, o->proxyUrl, o->proxyUrlLength);
    webWipeFreeText(a, o->password, o->passwordLength);
    webFreeText(a, o->user, o->userLength);
    webFreeText(a, o->namespaces, o->namespacesLength);
    pubFree(a, o, sizeof(DavOptions), 0);
}

namespace {

// Stands in both assign slots of the table, so that a host calling them gets a status back.
StatusCode assignNotSupported(void*, HostSession*, PackageEntry*, char*) { return VX_E_NOT_SUPPORTED; }

}  // namespace

StatusCode davgetInstantiate(HostAllocator* allocator, void* operations, void*, void*) {
    if (!allocator || !operations) return VX_E_BAD_ARGUMENT;
    // The journal comes first because the session lookup takes it; each failure after this point
    // has to release it.
    Journal* journal = vxJournalOpen(qelKernel()->journalParent, "davget journal");
    if (!journal) return VX_E_NOMEM;
    WebDavSession* session = nullptr;
    if (StatusCode st = webGetWebDavSession(webRootSession(), &session, journal)) {
        journal->release(journal);
        return st;
    }
    auto* inst = static_cast<DavgetInstance*>(pubAlloc(allocator, sizeof(DavgetInstance), kDavRecordFlags));
    if (!inst) {
        journal->release(journal);
        return VX_E_NOMEM;
    }
    inst->session = session;
    inst->allocator = allocator;
    inst->journal = journal;
    // The table is filled only after the last step that can fail, so a failed call leaves the
    // host's table untouched.
    auto* ops = static_cast<RetrieveOps*>(operations);
    ops->openLocation = davgetOpenLocation;
    ops->setOption = davgetSetOption;
    ops->openPackage = davgetOpenPackage;
    ops->openNestedPackage = davgetOpenNestedPackage;
    ops->retrieveDataSet = davgetRetrieveDataSet;
    ops->openEntryReader = davgetOpenEntryReader;
    ops->openEntryReaderAlt = davgetOpenEntryReader;
    ops->retrieveFile = davgetRetrieveFile;
    ops->retrieveMember = davgetRetrieveMember;
    ops->retrieveReference = davgetRetrieveReference;
    ops->retrieveCatalog = davgetRetrieveCatalog;
    ops->retrieveViewer = davgetRetrieveViewer;
    ops->assignEntryFileref = assignNotSupported;
    ops->assignPackageLibref = assignNotSupported;
    ops->deletePackage = davgetDeletePackage;
    ops->closePackage = davgetClosePackage;
    ops->deleteAtLocation = davgetDeleteAtLocation;
    ops->terminate = davgetTerminate;
    ops->instance = inst;
    return 0;
}

StatusCode davgetOpenLocation(void* instance, void** outLocation, const char* text, int32_t length) {
    auto* inst = static_cast<DavgetInstance*>(instance);
    // A null text is accepted only with length 0 and then treated as empty.
    if (!inst || !outLocation || (!text && length > 0) || length < 0) return VX_E_BAD_ARGUMENT;
    // The rule publishing applies, so a URL one accepts the other does; "user:password@" is the login.
    if (StatusCode st = pubCheckWebLocation(inst->session->uri, qelSessionEncoding(), inst->journal,
                                            std::string_view(text ? text : "", static_cast<size_t>(length))))
        return st;
    auto* loc = static_cast<DavLocation*>(pubAlloc(inst->allocator, sizeof(DavLocation), kDavRecordFlags));
    if (!loc) return VX_E_NOMEM;
    // A package is a collection: its URL ends in '/', unless it names an archive (.qpk).
    bool slash = true;
    if (length > 0 && text[length - 1] == '/') slash = false;
    // The test asks for more than four characters, so a text that is nothing but ".qpk" is not
    // taken for an archive. Case does not matter.
    if (length > 4 && pubEqualNoCase(text + length - 4, 4, ".QPK", 4)) slash = false;
    int32_t total = length + (slash ? 1 : 0);
    // The extra byte holds the closing null and is not counted in urlLength. A URL of 20
    // characters without a final slash gets a total of 21 and 22 bytes; one ending in ".qpk" keeps
    // its 20 and takes 21.
    loc->url = static_cast<char*>(pubAlloc(inst->allocator, int64_t{total} + 1, kDavTextFlags));
    if (!loc->url) {
        pubFree(inst->allocator, loc, sizeof(DavLocation), 0);
        return VX_E_NOMEM;
    }
    // Skipped for an empty text, whose pointer may be null.
    if (length > 0) std::memcpy(loc->url, text, static_cast<size_t>(length));
    if (slash) loc->url[length] = '/';
    loc->url[total] = 0;
    loc->urlLength = total;
    UriExtension* ux = inst->session->uri;
    // The completed URL is parsed, not the caller's text, so the parsed form and loc->url agree on
    // the final slash.
    loc->uri = ux->parse(ux, qelSessionEncoding(), loc->url, total, inst->journal);
    if (!loc->uri) {
        // The parser leaves its reason in the journal. The location is given to the caller only on
        // success, so both allocations are undone here.
        StatusCode st = pubJournalFailureStatus(inst->journal);
        webFreeText(inst->allocator, loc->url, loc->urlLength);
        pubFree(inst->allocator, loc, sizeof(DavLocation), 0);
        return st;
    }
    *outLocation = loc;
    return 0;
}

// Takes a location made by davgetOpenLocation() on the same instance, as its memory goes back to
// that instance's allocator.
void davgetFreeLocation(DavgetInstance* inst, DavLocation* loc) {
    if (!loc) return;
    HoldGuard hold;
    webFreeText(inst->allocator, loc->url, loc->urlLength);
    if (loc->uri) loc->uri->release(loc->uri);
    pubFree(inst->allocator, loc, sizeof(DavLocation), 0);
}

namespace {

using DavgetOptionRow = OptionRow<DavOptions, DavgetInstance>;

// Option names match whatever their case, but only at equal length, so a mere prefix of a name
// finds no row.
bool davgetNameEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && pubEqualNoCase(a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                  static_cast<int32_t>(b.size()));
}

// A text option replaces what the record held (a secret is wiped first); an empty value is kept.
template <char* DavOptions::*T, int32_t DavOptions::*L, bool Secret>
StatusCode setText(DavgetInstance& inst, DavOptions& o, std::string_view, std::string_view value) {
    // The old text goes before the new one is copied, so `value` must not point into the text this
    // record holds.
    if (Secret) webWipeFreeText(inst.allocator, o.*T, o.*L);
    else webFreeText(inst.allocator, o.*T, o.*L);
    o.*T = webCopyText(inst.allocator, value.data(), static_cast<int64_t>(value.size()));
    // After a failed copy the pointer is null and hasText() reports the option as not set; the
    // previous value is already gone.
    if (!(o.*T)) return VX_E_NOMEM;
    o.*L = static_cast<int32_t>(value.size());
    return 0;
}

template <char* DavOptions::*T>
bool hasText(const DavOptions& o) {
    // The pointer is tested, not the length: an option set to an empty text counts as set,
    // although request() leaves an empty proxy, user or password out.
    return o.*T != nullptr;
}

// The proxy is kept as given; the status says when it does not parse.
StatusCode setProxy(DavgetInstance& inst, DavOptions& o, std::string_view name, std::string_view value) {
    // Stored before it is parsed, so a proxy that does not parse stays on the record although the
    // caller gets a failure status.
    if (StatusCode st = setText<&DavOptions::proxyUrl, &DavOptions::proxyUrlLength, false>(inst, o, name, value))
        return st;
    UriExtension* ux = inst.session->uri;
    Uri* uri = ux->parse(ux, qelSessionEncoding(), o.proxyUrl, o.proxyUrlLength, inst.journal);
    if (!uri) return pubJournalFailureStatus(inst.journal);
    // The parse was only a test; requests use the text, so the parsed form is dropped at once.
    uri->release(uri);
    return 0;
}

StatusCode setDebug(DavgetInstance&, DavOptions& o, std::string_view, std::string_view) {
    // The setter looks at no value: naming the option is what turns tracing on, and no setter here
    // turns it off again.
    o.debug = 1;
    return 0;
}

bool hasDebug(const DavOptions& o) { return o.debug != 0; }

using O = DavOptions;
using Row = DavgetOptionRow;

// Every option stays on the retrieval's option record.
constexpr std::array kDavgetRows = {
    Row::destination("DEBUG", OptionKind::flag, setDebug, hasDebug),
    Row::destination("HTTP_USER", OptionKind::text, setText<&O::user, &O::userLength, false>, hasText<&O::user>),
    Row::destination("NAMESPACES", OptionKind::text, setText<&O::namespaces, &O::namespacesLength, false>,
                     hasText<&O::namespaces>),
    Row::destination("HTTP_PASSWORD", OptionKind::text, setText<&O::password, &O::passwordLength, true>,
                     hasText<&O::password>),
    Row::destination("HTTP_PROXY_URL", OptionKind::url, setProxy, hasText<&O::proxyUrl>),
};
// Checked at compile time, so a new row that reuses a name stops the build.
static_assert(optionRowsSound(kDavgetRows), "an option name is used twice");

}  // namespace

// The span views a constant table and stays valid as long as the module is loaded.
std::span<const OptionRow<DavOptions, DavgetInstance>> davgetOptionRows() { return kDavgetRows; }

StatusCode davgetSetOption(void* instance, void** inOut, const char* name, int32_t nameLength, const char* value,
                           int32_t valueLength) {
    auto* inst = static_cast<DavgetInstance*>(instance);
    if (!inst || !inOut || !name || nameLength < 0 || valueLength < 0 || (!value && valueLength > 0))
        return VX_E_BAD_ARGUMENT;
    auto* o = static_cast<DavOptions*>(*inOut);
    // The first option creates the record and later calls reuse it. It is handed to the caller
    // before the name is looked up, so even a call that ends in VX_E_NOT_SUPPORTED can leave a
    // record that has to be freed with davgetFreeOptions().
    if (!o) {
        o = static_cast<DavOptions*>(pubAlloc(inst->allocator, sizeof(DavOptions), kDavRecordFlags));
        if (!o) return VX_E_NOMEM;
        o->allocator = inst->allocator;
        *inOut = o;
    }
    std::string_view n(name, static_cast<size_t>(nameLength));
    const DavgetOptionRow* row = findOptionRow(kDavgetRows, n, davgetNameEqual);
    if (!row) return VX_E_NOT_SUPPORTED;
    // A null value reaches the setter as an empty text, so setters need no null check.
    return row->apply(*inst, *o, n, std::string_view(value ? value : "", static_cast<size_t>(valueLength)));
}

StatusCode davgetTerminate(void* instance) {
    auto* inst = static_cast<DavgetInstance*>(instance);
    // Ending an instance that was never made counts as success.
    if (!inst) return 0;
    HoldGuard hold;
    if (inst->journal) inst->journal->release(inst->journal);
    webReleaseArchiveRow(inst->transports);
    // The instance's memory goes last, because the steps above still read the journal and the
    // transports from it.
    pubFree(inst->allocator, inst, sizeof(DavgetInstance), 0);
    return 0;
}
