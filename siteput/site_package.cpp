// A package in its list folder: the folder item, then one document per entry in chain order,
// nested packages in folders of their own below it, each folder's completion mark last.
#include <algorithm>
#include <cstring>
#include "common/generated_names.h"
#include "common/name_rules.h"
#include "common/pub_alloc.h"
#include "siteput/siteput_internal.h"
#include "siteput/site_swap.h"
#include "common/status.h"
#include "common/host_services.h"

namespace {

// A fresh folder name under the parent folder that the list does not hold yet.
StatusCode generateFolderName(SiteItemContext& parent, std::string* name) {
    for (int tries = 0; tries < 100; ++tries) {
        char* generated = nullptr;
        int32_t length = 0;
        if (StatusCode st = pubGenerateName(parent.instance->allocator, &generated, &length)) return st;
        name->assign(generated, static_cast<size_t>(length));
        pubFree(parent.instance->allocator, generated, length + 1, 0);
        bool exists = false;
        if (StatusCode st = siteputItemExists(parent, siteputJoin(parent.folderPath, *name), &exists)) return st;
        if (!exists) return 0;
    }
    return VX_E_EXISTS;
}

SiteItemContext childContext(const SiteItemContext& parent, PublishPackage* package, std::string folderPath) {
    SiteItemContext c{};
    c.instance = parent.instance;
    c.request = parent.request;
    c.package = package;
    c.destination = parent.destination;
    c.list = parent.list;
    c.folderPath = std::move(folderPath);
    c.session = parent.session;
    c.counter = parent.counter;
    c.existing = nullptr;
    c.existingRead = false;
    c.viewer = nullptr;
    c.stagedRoot = parent.stagedRoot;
    c.targetRoot = parent.targetRoot;
    c.token = parent.token;
    c.lease = parent.lease;
    return c;
}

// A nested package's folder: made anew, or in UPDATE mode the one there opened for the update.
StatusCode openNestedFolder(SiteItemContext& child, SiteItemState* folder) {
    if (child.destination->ifExistsUpdate) {
        if (StatusCode st = siteputReadItem(child, child.folderPath, folder)) return st;
        if (folder->exists) {
            if (StatusCode st = siteputOpenForUpdate(child, *folder)) return st;
            return siteputReadFolderItems(child);
        }
    }
    return siteputCreateCollectionFolder(child, true, folder);
}

StatusCode publishNested(SiteItemContext& ctx, PublishEntry* entry) {
    std::string name;
    if (entry->nested.name && entry->nested.nameLength > 0) {
        name.assign(entry->nested.name, static_cast<size_t>(entry->nested.nameLength));
        if (!pubSafeName(name)) return PUB_E_BAD_FOLDER;
    } else if (StatusCode st = generateFolderName(ctx, &name)) {
        return st;
    }
    if (ctx.names)
        if (StatusCode st = ctx.names->take(ctx.instance->journal, name, "nested package " + name)) return st;
    SiteItemContext child = childContext(ctx, entry->nested.package, siteputJoin(ctx.folderPath, name));
    SiteItemState folder;
    StatusCode st = openNestedFolder(child, &folder);
    if (st == 0) st = siteputFillPackage(child);
    if (st == 0) st = siteputCompleteFolder(child, folder);
    siteputFreeExisting(child);
    return st;
}

// A viewer entry is read like a file item from its own path fields.
StatusCode publishViewer(SiteItemContext& ctx, PublishEntry* entry) {
    PublishEntry copy;
    std::memset(&copy, 0, sizeof copy);
    std::memcpy(&copy, entry, kEntryKindFieldsOffset);
    copy.file.path = entry->viewer.path;
    copy.file.pathLength = entry->viewer.pathLength;
    copy.file.sourceKind = entry->viewer.sourceKind;
    ctx.itemType = entryKindWord(ENTRY_VIEWER);
    bool html = entry->viewer.viewerKind == VIEWER_HTML;
    ctx.itemSubtype = html ? "viewerType=HTML" : "viewerType=TEXT";
    ctx.textFlag = !html;
    if (entry->viewer.encoding && entry->viewer.encodingLength > 0)
        ctx.encoding.assign(entry->viewer.encoding, static_cast<size_t>(entry->viewer.encodingLength));
    ctx.encodingOffset = entry->viewer.encodingOffset + entry->viewer.encodingOffset2;
    // A viewer entry always takes a new position, also in UPDATE mode.
    ExistingItem* existing = ctx.existing;
    ctx.existing = nullptr;
    StatusCode st = siteputUploadFileItem(ctx, &copy);
    ctx.existing = existing;
    return st;
}

StatusCode publishEntry(SiteItemContext& ctx, PublishEntry* entry) {
    switch (entryKindOf(entry->kind)) {
        case ENTRY_PACKAGE: return publishNested(ctx, entry);
        case ENTRY_TEXT_FILE:
        case ENTRY_BINARY_FILE:
            ctx.itemType = entryKindWord(entry->kind);
            ctx.textFlag = entry->kind == ENTRY_TEXT_FILE;
            return siteputUploadFileItem(ctx, entry);
        case ENTRY_VIEWER: return publishViewer(ctx, entry);
        case ENTRY_HTML: return siteputPublishHtmlSet(ctx, entry);
        case ENTRY_REFERENCE:
            ctx.itemType = entryKindWord(ENTRY_REFERENCE);
            return siteputPublishReference(ctx, entry);
        case ENTRY_MDDB:
        case ENTRY_DMDB:
        case ENTRY_FDB:
        case ENTRY_VIEW: return siteputPublishMember(ctx, entry);
        case ENTRY_DATASET:
            ctx.itemType = entryKindWord(ENTRY_DATASET);
            return siteputPublishDataSet(ctx, entry, nullptr);
        case ENTRY_CATALOG:
            ctx.itemType = entryKindWord(ENTRY_CATALOG);
            return siteputPublishDataSet(ctx, nullptr, entry);
    }
    return VX_E_NOT_SUPPORTED;
}

}  // namespace

StatusCode siteputFillPackage(SiteItemContext& ctx) {
    // SharePoint compares names without regard to case: "A.txt" and "a.txt" are one document.
    PubFolderNames names(true);
    PubFolderNames* outer = ctx.names;
    ctx.names = &names;
    StatusCode st = 0;
    if (ctx.viewer && ctx.viewer->rendered) st = siteputUploadRenderedViewer(ctx, *ctx.viewer);
    for (PublishEntry* e = ctx.package->firstEntry; st == 0 && e; e = e->next) {
        // A stop signal ends the publish between items; what it wrote is undone by its caller.
        if (vxStopPending()) {
            st = siteputStopped(ctx);
            break;
        }
        st = siteputKeepAlive(ctx);
        if (st == 0) st = publishEntry(ctx, e);
        ctx.clearItem();
    }
    ctx.names = outer;
    return st;
}

StatusCode siteputStopped(SiteItemContext& ctx) {
    std::string url = siteputShownUrl(ctx, ctx.folderPath);
    Insertion ins = insText(url.data(), static_cast<int64_t>(url.size()));
    vxMessageIssue(PUB_E_PUBLISH_STOPPED, &ins, 1);
    return PUB_E_PUBLISH_STOPPED;
}

StatusCode siteputOpenForUpdate(SiteItemContext& ctx, SiteItemState& folder) {
    if (StatusCode st = siteputNumberForUpdate(ctx, folder)) return st;
    return siteputClearMark(ctx, folder);
}

StatusCode siteputNumberForUpdate(SiteItemContext& ctx, const SiteItemState& folder) {
    SiteDestination* d = ctx.destination;
    if (folder.position == -2 && !d->ifExistsAny) {
        // The URL's length, then the URL, as the WebDAV transports give them.
        std::string url = siteputShownUrl(ctx, ctx.folderPath);
        auto len = static_cast<int64_t>(url.size());
        Insertion ins[2] = {insInt(len), insText(url.data(), len)};
        if (StatusCode st = vxMsgArgsSet(ins, 2)) return st;
        return PUB_E_NO_PROPERTIES;
    }
    // Numbering goes on after the folder's own position and after every item it holds.
    ctx.counter->count = std::max(ctx.counter->count, std::max(folder.position, 0));
    ctx.counter->advance = 1;
    return 0;
}

StatusCode siteputGenerateFolderName(SiteItemContext& parent, std::string* name) {
    return generateFolderName(parent, name);
}
