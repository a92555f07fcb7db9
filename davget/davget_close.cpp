// Releasing package and entry records; closePackage, deletePackage and deleteAtLocation.
#include <cstring>
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "davget/dav_get_http.h"
#include "davget/davget_ops.h"
#include "davget/package_snapshot.h"
#include "davget/read_ahead.h"
#include "webio/web_entries.h"
#include "webio/html_set.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"

// Package and entry records form a tree that is released by two functions calling each other: a
// package frees its entries, and an entry frees the package nested in it. Closing or deleting a
// package first unlinks it from its parent, since the parent's own release would otherwise reach a
// freed record. A package opened from an archive is closed by the archive reader first, and its
// own record follows. Deletion frees the records before it sends the DELETE, so it first saves
// what the request needs.
void davgetFreeEntry(DavgetInstance* inst, DavEntry* e, HostAllocator* a) {
    if (!e) return;
    HoldGuard hold;
    PackageEntry& c = e->common;
    if (c.kind == ENTRY_PACKAGE && c.area.nested.package) {
        davgetFreePackage(inst, webPackage(c.area.nested.package), a);
        c.area.nested.package = nullptr;
    }
    webFreeEntry(e, a);
}

void davgetFreePackage(DavgetInstance* inst, DavPackage* pkg, HostAllocator* a) {
    // Earlier opens of the same nested entry go with the newest, one at a time.
    while (pkg && pkg->superseded) {
        DavPackage* earlier = pkg->superseded;
        // The earlier open is cut out of the chain before it is freed, so the recursion never runs
        // down the chain. With C in front of B and A, the first pass frees B and leaves C before
        // A, the second frees A, and C itself goes below.
        pkg->superseded = earlier->superseded;
        earlier->superseded = nullptr;
        davgetFreePackage(inst, earlier, a);
    }
    if (!pkg) return;
    // Fetches still running use the package's options and the session's client.
    davgetStopReadAhead(pkg);
    HoldGuard hold;
    PackageHandle& c = pkg->common;
    for (PackageEntry* e = c.entries; e;) {
        // Read before the entry is freed, because the link lies inside it.
        PackageEntry* next = e->next;
        davgetFreeEntry(inst, webEntry(e), a);
        e = next;
    }
    webFreeText(a, c.description, c.descriptionLength);
    int32_t abstractLength = c.abstractLength;
    webFreeText(a, c.abstract, abstractLength);
    if (c.nameValueText) pubFree(a, c.nameValueText, c.nameValueLength, 0);
    webFreeText(a, pkg->url, pkg->urlLength);
    if (pkg->uri) pkg->uri->release(pkg->uri);
    // Options and namespaces are freed with the top-level package only. Its nested packages went
    // in the loop above, so their fetches were stopped before the options go.
    if (pkg->topLevel) {
        davgetFreeOptions(pkg->options);
        webFreeText(a, pkg->namespacesText, pkg->namespacesLength);
        pubFreeNameValueList(pkg->namespaces, a);
    }
    davgetRemoveTempFile(pkg);
    davgetFreeSnapshot(pkg);
    pubFree(a, pkg, sizeof(DavPackage), 0);
}

namespace {

// A nested package closed or deleted on its own leaves its parent's entry without it.
void detachFromParent(DavPackage* pkg) {
    if (!pkg->parent) return;
    for (PackageEntry* e = pkg->parent->common.entries; e; e = e->next) {
        if (e->kind != ENTRY_PACKAGE || !e->area.nested.package) continue;
        // The entry's opens: the newest first, each earlier one behind it.
        DavPackage* q = webPackage(e->area.nested.package);
        if (q == pkg) {
            // Closing the newest open puts the one before it in its place, or leaves the entry
            // empty when there was none.
            e->area.nested.package = pkg->superseded ? &pkg->superseded->common : nullptr;
        } else {
            while (q->superseded && q->superseded != pkg) q = q->superseded;
            // The chain ended without a match, so the package belongs to another entry.
            if (!q->superseded) continue;
            // With C in front of B and A, closing B joins C to A.
            q->superseded = pkg->superseded;
        }
        // The earlier opens now belong to the parent's entry. Without this, davgetFreePackage()
        // would free them along with this package.
        pkg->superseded = nullptr;
        return;
    }
}

StatusCode deleteUrl(DavgetInstance* inst, std::string_view url, const DavOptions* options) {
    DavGetHttp http(inst, options);
    DavGetRequest r;
    if (StatusCode st = http.request(url, r)) return st;
    int32_t status = 0;
    StatusCode st = r->sendDelete(r.r, 0, 0, &status);
    // Any status below 300 counts as deleted, so a 204 passes, while a 404 is reported as a
    // failure.
    if (st == 0 && status < 300) return 0;
    return http.report(r.r, st, kLabelDelete, status);
}

}  // namespace

StatusCode davgetClosePackage(void* instance, PackageHandle* package, void* arg1, void* arg2) {
    auto* inst = static_cast<DavgetInstance*>(instance);
    if (!inst || !package) return VX_E_BAD_ARGUMENT;
    if (DavPackage* own = davgetForwarded(package)) {
        RetrieveOps& zip = davgetZipOps(inst);
        // The reader must let go of the archive before davgetFreePackage() removes the temporary
        // file it was opened from.
        zip.closePackage(zip.instance, package, arg1, arg2);
        own->archivePackage = nullptr;
        davgetFreePackage(inst, own, inst->allocator);
        return 0;
    }
    detachFromParent(webPackage(package));
    davgetFreePackage(inst, webPackage(package), inst->allocator);
    return 0;
}

StatusCode davgetDeletePackage(void* instance, PackageHandle* package, void* arg1, void* arg2) {
    auto* inst = static_cast<DavgetInstance*>(instance);
    if (!inst || !package) return VX_E_BAD_ARGUMENT;
    DavPackage* pkg = webPackage(package);
    if (DavPackage* own = davgetForwarded(package)) {
        RetrieveOps& zip = davgetZipOps(inst);
        zip.closePackage(zip.instance, package, arg1, arg2);   // the resource goes below, not the file
        own->archivePackage = nullptr;
        pkg = own;
    }
    // The URL and options outlive the record for the one request.
    std::string url(pkg->url ? pkg->url : "", static_cast<size_t>(pkg->urlLength));
    DavOptions* options = pkg->topLevel ? pkg->options : nullptr;
    // With the pointer cleared, davgetFreePackage() finds no options to free, and they last until
    // the request is done.
    pkg->options = pkg->topLevel ? nullptr : pkg->options;
    detachFromParent(pkg);
    davgetFreePackage(inst, pkg, inst->allocator);
    // The local records are gone whatever the server answers; the status returned is that of the
    // DELETE alone, and the handle must not be used again even when it failed.
    StatusCode st = deleteUrl(inst, url, options);
    davgetFreeOptions(options);
    return st;
}

StatusCode davgetDeleteAtLocation(void* instance, const char* text, int32_t length, void* options) {
    auto* inst = static_cast<DavgetInstance*>(instance);
    auto* opts = static_cast<DavOptions*>(options);
    if (!inst || !text || length <= 0) {
        // The options passed in are consumed by this call, so they are freed for a bad location as
        // well as after the request.
        if (inst) davgetFreeOptions(opts);
        return VX_E_BAD_ARGUMENT;
    }
    StatusCode st = deleteUrl(inst, std::string_view(text, static_cast<size_t>(length)), opts);
    davgetFreeOptions(opts);
    return st;
}
