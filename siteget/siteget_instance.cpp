// The siteget instance: instantiate fills the retrieval table; options, locations, terminate.
#include <cstring>
#include <algorithm>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "common/http_wait.h"
#include "common/journal_message.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"
#include "webio/archive_temp.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "webio/dav_session.h"
#include "siteget/siteget_ops.h"
#include "siteget/siteget_options.h"

namespace {

// Returns a status from the table slots this transport does not carry out, so a caller gets
// VX_E_NOT_SUPPORTED rather than a call through an unset pointer.
StatusCode notSupportedAssign(void*, HostSession*, PackageEntry*, char*) { return VX_E_NOT_SUPPORTED; }
StatusCode notSupportedDelete(void*, const char*, int32_t, void*) { return VX_E_NOT_SUPPORTED; }

// The cast to T is unchecked, so the caller must pair the extension name with its matching type.
// The instance keeps the pointer and gives it back in releaseInstance.
template <class T>
StatusCode loadExtension(SiteGetInstance* si, const char16_t* name, T** out) {
    HostExtension* ext = nullptr;
    StatusCode st = si->kernel->loadExtension(si->kernel, name, 6, si->journal, &ext);
    // A zero status with no extension counts as a failure too; the status to return is then taken
    // from the journal.
    if (st != 0 || !ext) return pubJournalFailureStatus(si->journal);
    *out = reinterpret_cast<T*>(ext);
    return 0;
}


// Serves both sitegetTerminate and an instantiate that failed halfway, so members are tested
// before use: those not reached yet are still null from the zeroed record. The hold value is put
// back as it was found.
void releaseInstance(SiteGetInstance* si) {
    int32_t previous = vxHoldSet(1);
    if (si->uri) si->uri->release(si->uri);
    if (si->xml) si->xml->release(si->xml);
    if (si->journal) si->journal->release(si->journal);
    webReleaseArchiveRow(si->transports);
    if (si->waitHolder) {
        // The wait lives in pool memory: it is destroyed first, then its block and the holder go
        // back to the pool, and only then may the pool itself be destroyed.
        if (si->waitHolder->wait) {
            pubHttpWaitDestroy(static_cast<NVXHttpWaitCB*>(si->waitHolder->wait));
            si->pool->free(si->pool, si->waitHolder->wait);
        }
        si->pool->free(si->pool, si->waitHolder);
    }
    if (si->pool) si->pool->destroy(si->pool);
    pubFree(si->allocator, si, sizeof(SiteGetInstance), 0);
    vxHoldSet(previous);
}

// Catalogs are read by the data set function, and both entry reader slots share one function, so a
// change to either function affects two operations.
void fillTable(RetrieveOps* ops) {
    ops->openLocation = sitegetOpenLocation;
    ops->setOption = sitegetSetOption;
    ops->openPackage = sitegetOpenPackage;
    ops->openNestedPackage = sitegetOpenNestedPackage;
    ops->retrieveDataSet = sitegetRetrieveDataSet;
    ops->openEntryReader = sitegetOpenEntryReader;
    ops->openEntryReaderAlt = sitegetOpenEntryReader;
    ops->retrieveFile = sitegetRetrieveFile;
    ops->retrieveMember = sitegetRetrieveMember;
    ops->retrieveReference = sitegetRetrieveReference;
    ops->retrieveCatalog = sitegetRetrieveDataSet;
    ops->retrieveViewer = sitegetRetrieveViewer;
    ops->assignEntryFileref = notSupportedAssign;
    ops->assignPackageLibref = notSupportedAssign;
    ops->deletePackage = sitegetDeletePackage;
    ops->closePackage = sitegetClosePackage;
    ops->deleteAtLocation = notSupportedDelete;
    ops->terminate = sitegetTerminate;
}

// An option value that names a list or folder: not empty, none of "#?:%".
StatusCode checkName(const char* name, int32_t nameLength, const char* value, int32_t length) {
    // The insertions are the name's length and the name (and the character's), as the
    // messages read them.
    if (length <= 0) {
        // The insertions are set before the error is returned because its message needs them; if
        // setting them fails, that failure is returned instead.
        if (StatusCode st = vxMsgArgsSet({insInt(nameLength), insText(name, nameLength)})) return st;
        return PUB_E_BAD_OPTION;
    }
    for (int32_t i = 0; i < length; ++i)
        if (std::strchr("#?:%", value[i]) && value[i]) {
            // strchr also matches the terminating zero of its search string, so the second test
            // keeps a zero byte from being taken for a forbidden character. For "a:b" the loop
            // stops at i = 1 and reports the one character ":".
            if (StatusCode st = vxMsgArgsSet({insInt(nameLength), insText(name, nameLength), insInt(1), insText(value + i, 1)}))
                return st;
            return PUB_E_BAD_FOLDER;
        }
    return 0;
}

// "DOMAIN\user" or "user@domain": the separator nearest the end decides; the first character
// is never a separator.
void splitUser(SiteGetOptions* o) {
    // user and domain are views into userOption's buffer, not copies. They start as the whole text
    // and an empty domain, which is what stays when no separator is found.
    SiteText& all = o->userOption;
    o->user = {all.text, all.length, 0};
    o->domain = {all.text, 0, 0};
    // Scanning backwards, "CORP\ann" (length 8) stops at i = 4: the domain is the first 4
    // characters, the user the 3 after the backslash. In "D\ann@x" the '@' is met first, so the
    // user is "D\ann" and the domain "x".
    for (int32_t i = all.length - 1; i >= 1; --i) {
        if (all.text[i] == '@') {
            o->user = {all.text, i, 0};
            o->domain = {all.text + i + 1, all.length - i - 1, 0};
            return;
        }
        if (all.text[i] == '\\') {
            o->domain = {all.text, i, 0};
            o->user = {all.text + i + 1, all.length - i - 1, 0};
            return;
        }
    }
}

}  // namespace

HostSession* sitegetSession() { return webRootSession(); }


// Accepts null. The user and domain views are not freed here, since they point into userOption and
// own nothing.
void sitegetFreeOptions(SiteGetOptions* o) {
    if (!o) return;
    HoldGuard hold;
    HostAllocator* a = o->allocator;
    if (o->password.text) {
        // The password is overwritten before its memory is released; volatile keeps the compiler
        // from dropping writes to a buffer that is about to be freed.
        volatile char* p = o->password.text;
        for (int32_t i = 0; i < o->password.length; ++i) p[i] = 0;
    }
    siteFreeText(a, o->password);
    siteFreeText(a, o->userOption);
    siteFreeText(a, o->listName);
    siteFreeText(a, o->collectionFolder);
    pubFree(a, o, sizeof(SiteGetOptions), 0);
}

// The caller's operations table is written only after every resource has been obtained, so a
// failed instantiate leaves it untouched.
StatusCode sitegetInstantiate(HostAllocator* allocator, void* operations, void*, void*) {
    if (!allocator || !operations) return VX_E_BAD_ARGUMENT;
    HostKernel* kernel = qelKernel();
    Journal* journal = vxJournalOpen(kernel ? kernel->journalParent : nullptr, "siteget journal");
    if (!journal) return VX_E_NOMEM;
    auto* si = static_cast<SiteGetInstance*>(pubAlloc(allocator, sizeof(SiteGetInstance), kSiteRecordFlags));
    if (!si) {
        // No instance owns the journal yet, so it is released by hand; once it is stored in the
        // record, releaseInstance does this.
        journal->release(journal);
        return VX_E_NOMEM;
    }
    // The zero fill lets releaseInstance run after a failure at any later step.
    std::memset(static_cast<void*>(si), 0, sizeof *si);
    si->kernel = kernel;
    si->allocator = allocator;
    si->journal = journal;
    si->session = sitegetSession();
    si->dav.allocator = allocator;
    si->dav.journal = journal;
    PoolAttributes attrs{1, 0, journal, "siteput pool"};
    StatusCode st = kernel->createPool(kernel, &attrs, &si->pool);
    // From here the first failure sticks: each later step runs only while st is 0, and the single
    // cleanup below handles them all.
    if (st != 0 || !si->pool) st = pubJournalFailureStatus(journal);
    if (st == 0) st = loadExtension(si, u"vxeuri", &si->uri);
    if (st == 0) st = loadExtension(si, u"vxexml", &si->xml);
    if (st == 0) st = pubHttpWaitHolderBuild(si->pool, &si->waitHolder);
    if (st) {
        releaseInstance(si);
        return st;
    }
    auto* ops = static_cast<RetrieveOps*>(operations);
    fillTable(ops);
    ops->instance = si;
    return 0;
}

namespace {

using SitegetOptionRow = OptionRow<SiteGetOptions, SiteGetInstance>;
using Text = std::string_view;

bool sitegetNameEqual(Text a, Text b) {
    return a.size() == b.size() && pubEqualNoCase(a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                  static_cast<int32_t>(b.size()));
}

// The value is not looked at: naming the option is enough to turn it on.
StatusCode setDebug(SiteGetInstance&, SiteGetOptions& o, Text, Text) {
    o.debug = 1;
    return 0;
}

StatusCode setPassword(SiteGetInstance& si, SiteGetOptions& o, Text, Text v) {
    // An encoded password is decoded as the archive transports do; others pass as given.
    return arcWithDecodedPassword(v, [&](Text plain) { return siteCopyText(si.allocator, o.password, plain); });
}

StatusCode setUser(SiteGetInstance& si, SiteGetOptions& o, Text name, Text v) {
    if (v.empty()) {
        if (StatusCode st = vxMsgArgsSet({insInt(static_cast<int64_t>(name.size())),
                                          insText(name.data(), static_cast<int64_t>(name.size()))}))
            return st;
        return PUB_E_BAD_OPTION;
    }
    if (StatusCode st = siteCopyText(si.allocator, o.userOption, v)) return st;
    // Must follow the copy, because user and domain point into the stored text; they have to be
    // worked out again each time that text is replaced.
    splitUser(&o);
    return 0;
}

// The value is checked before it is stored, so a refused name leaves the earlier setting in place.
StatusCode setListName(SiteGetInstance& si, SiteGetOptions& o, Text name, Text v) {
    if (StatusCode st = checkName(name.data(), static_cast<int32_t>(name.size()), v.data(), static_cast<int32_t>(v.size())))
        return st;
    return siteCopyText(si.allocator, o.listName, v);
}

StatusCode setCollectionFolder(SiteGetInstance& si, SiteGetOptions& o, Text name, Text v) {
    if (StatusCode st = checkName(name.data(), static_cast<int32_t>(name.size()), v.data(), static_cast<int32_t>(v.size())))
        return st;
    // Drops one trailing slash, so "a/b/" is kept as "a/b", while a lone "/" stays rather than
    // becoming empty.
    if (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
    return siteCopyText(si.allocator, o.collectionFolder, v);
}

bool hasDebug(const SiteGetOptions& o) { return o.debug != 0; }

// The member pointer is a template argument, so each text option gets a plain function of its own
// for its table row.
template <SiteText SiteGetOptions::*F>
bool hasText(const SiteGetOptions& o) {
    return (o.*F).given();
}

using O = SiteGetOptions;
using Row = SitegetOptionRow;

// Every option stays on the retrieval's option record.
constexpr std::array kSitegetRows = {
    Row::destination("COLLECTION_FOLDER", OptionKind::text, setCollectionFolder, hasText<&O::collectionFolder>),
    Row::destination("DEBUG", OptionKind::flag, setDebug, hasDebug),
    Row::destination("HTTP_PASSWORD", OptionKind::text, setPassword, hasText<&O::password>),
    Row::destination("HTTP_USER", OptionKind::text, setUser, hasText<&O::userOption>),
    Row::destination("LIST_NAME", OptionKind::text, setListName, hasText<&O::listName>),
};
// Names are looked up to a single row, so a repeated name would leave one of its rows unreachable.
static_assert(optionRowsSound(kSitegetRows), "an option name is used twice");

}  // namespace

std::span<const OptionRow<SiteGetOptions, SiteGetInstance>> sitegetOptionRows() { return kSitegetRows; }

// The first known option creates the record and later calls add to it. The record belongs to the
// caller until sitegetOpenPackage, which takes it over even when the open fails.
StatusCode sitegetSetOption(void* instance, void** inOut, const char* name, int32_t nameLength, const char* value,
                            int32_t valueLength) {
    auto* si = static_cast<SiteGetInstance*>(instance);
    if (!si || !inOut || !name || nameLength < 0 || valueLength < 0 || (!value && valueLength > 0))
        return VX_E_BAD_ARGUMENT;
    Text n(name, static_cast<size_t>(nameLength));
    const SitegetOptionRow* row = findOptionRow(kSitegetRows, n, sitegetNameEqual);
    // An unknown name is refused before anything is allocated, so *inOut stays as it was.
    if (!row) return VX_E_NOT_SUPPORTED;
    auto* o = static_cast<SiteGetOptions*>(*inOut);
    if (!o) {
        // The new record is handed out before the value is applied, so it exists, and needs
        // freeing, even when its first value is refused.
        o = static_cast<SiteGetOptions*>(pubAlloc(si->allocator, sizeof(SiteGetOptions), kSiteRecordFlags));
        if (!o) return VX_E_NOMEM;
        std::memset(static_cast<void*>(o), 0, sizeof *o);
        o->allocator = si->allocator;
        *inOut = o;
    }
    return row->apply(*si, *o, n, Text(value ? value : "", static_cast<size_t>(valueLength)));
}

StatusCode sitegetOpenLocation(void* instance, void** outLocation, const char* text, int32_t length) {
    auto* si = static_cast<SiteGetInstance*>(instance);
    if (!si || !outLocation || length < 0 || (!text && length > 0)) return VX_E_BAD_ARGUMENT;
    *outLocation = nullptr;
    std::string_view url(text ? text : "", static_cast<size_t>(length));
    if (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // The URL is parsed only to check it and learn its scheme; the location stores the text, and a
    // package parses its own URL again when opened.
    Uri* uri = si->uri->parse(si->uri, qelSessionEncoding(), url.data(), static_cast<int64_t>(url.size()), si->journal);
    if (!uri) return PUB_E_SITE_URL_PARSE;
    int32_t kind = uri->kind;
    uri->release(uri);
    if (kind != kUriHttp && kind != kUriHttps) {
        std::string_view scheme = url.substr(0, url.find(':'));
        auto n = static_cast<int64_t>(scheme.size());
        if (StatusCode st = vxMsgArgsSet({insInt(n), insText(scheme.data(), n)})) return st;
        return PUB_E_BAD_URL_SCHEME;
    }
    auto* loc = static_cast<SiteLocation*>(pubAlloc(si->allocator, sizeof(SiteLocation), kSiteRecordFlags));
    if (!loc) return VX_E_NOMEM;
    std::memset(static_cast<void*>(loc), 0, sizeof *loc);
    if (siteCopyText(si->allocator, loc->url, url)) {
        pubFree(si->allocator, loc, sizeof(SiteLocation), 0);
        return VX_E_NOMEM;
    }
    *outLocation = loc;
    return 0;
}

// Accepts null and a location whose URL was already moved out, as sitegetOpenPackage does when it
// takes the text for its package.
void sitegetFreeLocation(SiteGetInstance* si, SiteLocation* loc) {
    if (!loc) return;
    siteFreeText(si->allocator, loc->url);
    pubFree(si->allocator, loc, sizeof(SiteLocation), 0);
}

// Must be the last call on the instance: the record is freed, while the operations table still
// holds its pointer. A null instance is accepted and does nothing.
StatusCode sitegetTerminate(void* instance) {
    if (auto* si = static_cast<SiteGetInstance*>(instance)) releaseInstance(si);
    return 0;
}
