// Releasing package records; closePackage and deletePackage.
#include <cstring>
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/web_entries.h"
#include "webio/dav_session.h"
#include "siteget/site_requests.h"
#include "siteget/siteget_ops.h"

void sitegetFreePackage(SiteGetInstance* si, SitePackage* pkg) {
    // Earlier opens of the same nested entry go with the newest, one at a time.
    while (pkg && pkg->superseded) {
        SitePackage* earlier = pkg->superseded;
        pkg->superseded = earlier->superseded;
        earlier->superseded = nullptr;
        sitegetFreePackage(si, earlier);
    }
    if (!pkg) return;
    HoldGuard hold;
    HostAllocator* a = si->allocator;
    if (pkg->archivePackage) {
        RetrieveOps& zip = sitegetZipOps(si);
        zip.closePackage(zip.instance, pkg->archivePackage, nullptr, nullptr);
        pkg->archivePackage = nullptr;
    }
    PackageHandle& c = pkg->common;
    for (PackageEntry* e = c.entries; e;) {
        PackageEntry* next = e->next;
        // Nested packages are siteget's records; the entry release must not see them.
        if (e->kind == ENTRY_PACKAGE && e->area.nested.package) {
            sitegetFreePackage(si, sitePackage(e->area.nested.package));
            e->area.nested.package = nullptr;
        }
        webFreeEntry(webEntry(e), a);
        e = next;
    }
    webFreeText(a, c.description, c.descriptionLength);
    webFreeText(a, c.abstract, c.abstractLength);
    if (c.nameValueText) pubFree(a, c.nameValueText, c.nameValueLength, 0);
    siteFreeText(a, pkg->url);
    siteFreeText(a, pkg->itemId);
    delete pkg->stamps;
    pkg->stamps = nullptr;
    if (pkg->uri) pkg->uri->release(pkg->uri);
    if (pkg->topLevel) {
        siteFreeText(a, pkg->siteUrl);
        sitegetFreeOptions(pkg->options);
    }
    sitegetRemoveTempFile(pkg);
    pubFree(a, pkg, sizeof(SitePackage), 0);
}

StatusCode sitegetClosePackage(void* instance, PackageHandle* package, void*, void*) {
    auto* si = static_cast<SiteGetInstance*>(instance);
    if (!si || !package) return VX_E_BAD_ARGUMENT;
    // zipget's record of an archive package: siteget's record behind it closes it (whatever
    // zipget answers) and removes the temporary file.
    SitePackage* pkg = package->forward ? sitePackage(package->forward) : sitePackage(package);
    if (package->forward && pkg->archivePackage != package) {
        RetrieveOps& zip = sitegetZipOps(si);
        zip.closePackage(zip.instance, package, nullptr, nullptr);
        return 0;
    }
    sitegetFreePackage(si, pkg);
    return 0;
}

StatusCode sitegetDeletePackage(void* instance, PackageHandle* package, void*, void*) {
    auto* si = static_cast<SiteGetInstance*>(instance);
    if (!si || !package) return VX_E_BAD_ARGUMENT;
    SitePackage* pkg = package->forward ? sitePackage(package->forward) : sitePackage(package);
    if (package->forward && pkg->archivePackage != package) {
        RetrieveOps& zip = sitegetZipOps(si);
        return zip.deletePackage(zip.instance, package, nullptr, nullptr);
    }
    // The stored item goes (a package folder with everything in it, or the archive document);
    // the record is released whatever SharePoint answers.
    StatusCode st = sitegetDeleteItem(pkg, pkg->itemId.view());
    sitegetFreePackage(si, pkg);
    return st;
}
