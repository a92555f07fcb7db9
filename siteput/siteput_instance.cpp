// The siteput instance: instantiate, openLocation (refused), freeing a destination, terminate.
#include <cstring>
#include "common/host_services.h"
#include "common/http_wait.h"
#include "common/journal_message.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"
#include "siteput/siteput_internal.h"
#include "webio/site_soap.h"

namespace {

// Builds and tears down the instance behind the publish operations. siteputInstantiate opens the
// journal, allocates the instance, then adds the pool, two extensions and the wait holder, and
// fills the operations table once all of these have succeeded. releaseInstance undoes this for
// both a failed start and siteputTerminate, so it has to accept a half-built instance.
// Destinations are freed separately and need the instance only for its allocator.
constexpr uint32_t kZeroedFlags = 0x2002;

// The parsed argument alone decides: a null one gives 0, anything else is refused.
StatusCode siteputOpenLocation(void*, void**, const char*, int32_t, void* parsed) {
    return parsed ? VX_E_NOT_SUPPORTED : 0;
}

// The order matters: the wait and its holder are returned to the pool before the pool is
// destroyed, and the journal goes after the pool and extensions that were created with it. The
// tests for null let it run on an instance whose later parts were not made.
void releaseInstance(SiteInstance* si) {
    if (si->waitHolder) {
        if (si->waitHolder->wait) {
            pubHttpWaitDestroy(static_cast<NVXHttpWaitCB*>(si->waitHolder->wait));
            si->pool->free(si->pool, si->waitHolder->wait);
        }
        si->pool->free(si->pool, si->waitHolder);
    }
    if (si->xmlExtension) si->xmlExtension->release(si->xmlExtension);
    if (si->uriExtension) si->uriExtension->release(si->uriExtension);
    if (si->pool) si->pool->destroy(si->pool);
    if (si->journal) si->journal->release(si->journal);
    pubFree(si->allocator, si, sizeof(SiteInstance), 0);
}

// A null instance is accepted; the hold is then just set and put back.
StatusCode siteputTerminate(void* instance) {
    auto* si = static_cast<SiteInstance*>(instance);
    int32_t previous = vxHoldSet(1);
    if (si) releaseInstance(si);
    return static_cast<StatusCode>(vxHoldSet(previous)) & 0x7fffffffu;
}

template <class T>
StatusCode loadExtension(SiteInstance* si, const char16_t* name, T** out) {
    HostExtension* ext = nullptr;
    StatusCode st = si->kernel->loadExtension(si->kernel, name, 6, si->journal, &ext);
    // A status of 0 without an extension is a failure too, and its status comes from the journal.
    // out is left as it was, so releaseInstance finds null there and skips it.
    if (st != 0 || !ext) return siteputJournalStatus(si);
    *out = reinterpret_cast<T*>(ext);
    return 0;
}

// "QEL_JAVA_SOAP" true clears bit 0 of the SOAP flags; the scanned value overrides the plain one.
uint32_t soapFlags() {
    uint32_t flags = soapflag::kCallOwnClient;
    char value[16];
    int64_t n = 0;
    if (vxConfigValueGet("QEL_JAVA_SOAP", 13, value, sizeof value, &n) == 0) {
        // The comparison is case-sensitive and looks at the start of the value: "TRUE" and "1"
        // count as yes, "true" does not.
        bool yes = (n >= 4 && std::memcmp(value, "TRUE", 4) == 0) || (n >= 1 && value[0] == '1');
        flags = yes ? 0 : soapflag::kCallOwnClient;
    }
    HostControlBlock* control = qelControl();
    HostScanner* scanner = vxScannerCreate(siteputSession(), 'N');
    if (scanner) {
        char* v = nullptr;
        // An unrecognized scanned value leaves the flags as they are. If the plain value "1" gave
        // 0, a scanned "FALSE" sets the bit again, while a scanned "maybe" keeps 0.
        int64_t got = vxConfigValueFetch(scanner, "QEL_JAVA_SOAP", 13, 0, 0, &v);
        if (got > 0 && v) {
            if ((got >= 4 && std::memcmp(v, "TRUE", 4) == 0) || v[0] == '1') flags &= ~soapflag::kCallOwnClient;
            else if ((got >= 5 && std::memcmp(v, "FALSE", 5) == 0) || v[0] == '0') flags |= soapflag::kCallOwnClient;
        }
        // The value came from the scanner, so it is given back before the scanner is freed.
        if (v) vxScanValueFree(scanner, v);
        vxScannerFree(scanner);
    }
    (void)control;
    return flags;
}


}  // namespace

// Without a control block the task passed on is null.
HostSession* siteputSession() {
    HostControlBlock* control = qelControl();
    return vxTaskSession(control ? control->rootTask : nullptr);
}

StatusCode siteputJournalStatus(SiteInstance* si) { return pubJournalFailureStatus(si ? si->journal : nullptr); }

void siteputFreeDestination(void* instance, void*, void* destination) {
    auto* si = static_cast<SiteInstance*>(instance);
    auto* d = static_cast<SiteDestination*>(destination);
    if (!si || !d) return;
    // The destination's own allocator is preferred, as its texts and the block itself must go back
    // to where they came from; the instance's is the fallback.
    HostAllocator* a = d->allocator ? d->allocator : si->allocator;
    for (SiteText* t : {&d->password, &d->userOption, &d->appliedViewer, &d->viewer, &d->targetMimeType,
                        &d->targetName, &d->collectionName, &d->parentFolder, &d->collectionFolder, &d->siteUrl,
                        &d->listName, &d->resultUrl, &d->debugFile, &d->pageUrl}) {
        // The password is overwritten with zeros before its memory is released, so the text does
        // not linger there.
        if (t == &d->password && t->text) std::memset(t->text, 0, static_cast<size_t>(t->length));
        siteFreeText(a, *t);
    }
    pubFree(a, d, sizeof(SiteDestination), 0);
}

StatusCode siteputInstantiate(HostAllocator* allocator, void* operations, void*, void*) {
    if (!allocator || !operations) return VX_E_BAD_ARGUMENT;
    HostKernel* kernel = qelKernel();
    Journal* journal = vxJournalOpen(kernel ? kernel->journalParent : nullptr, "siteput journal");
    if (!journal) return VX_E_NOMEM;
    auto* si = static_cast<SiteInstance*>(pubAlloc(allocator, sizeof(SiteInstance), kZeroedFlags));
    if (!si) {
        journal->release(journal);
        return VX_E_NOMEM;
    }
    // releaseInstance relies on these zeros to tell which parts exist.
    std::memset(si, 0, sizeof *si);
    si->allocator = allocator;
    si->journal = journal;
    si->kernel = kernel;
    PoolAttributes attrs{1, 0, journal, "siteput pool"};
    StatusCode st = kernel->createPool(kernel, &attrs, &si->pool);
    // From here a failure skips the remaining steps, since each runs only while st is 0, and the
    // first failing status is the one returned.
    if (st != 0 || !si->pool) st = siteputJournalStatus(si);
    if (st == 0) st = loadExtension(si, u"vxeuri", &si->uriExtension);
    if (st == 0) st = loadExtension(si, u"vxexml", &si->xmlExtension);
    if (st == 0) st = pubHttpWaitHolderBuild(si->pool, &si->waitHolder);
    if (st != 0) {
        int32_t previous = vxHoldSet(1);
        releaseInstance(si);
        vxHoldSet(previous);
        return st;
    }
    si->soapFlags = soapFlags();
    auto* ops = static_cast<PublishOps*>(operations);
    ops->instance = si;
    ops->openLocation = &siteputOpenLocation;
    ops->setOption = &siteputSetOption;
    ops->publish = &siteputPublish;
    ops->publishReturnLocation = &siteputPublishReturnLocation;
    ops->freeDestination = &siteputFreeDestination;
    ops->terminate = &siteputTerminate;
    return 0;
}
