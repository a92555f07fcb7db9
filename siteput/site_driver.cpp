// The publish driver: the optional site set-up, then the package into each destination's
// list folder, destination after destination.
#include <algorithm>
#include <cstring>
#include "webio/site_columns.h"
#include "common/name_rules.h"
#include "common/url.h"
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"
#include "siteput/siteput_internal.h"
#include "siteput/site_swap.h"
#include "common/status.h"
#include "webio/site_mark.h"

namespace {

// A column's name and the value it is set to.
std::pair<std::string, std::string> columnField(SiteColumn c, std::string value) {
    return {std::string(siteColumn(c)), std::move(value)};
}

SiteDestination* nextDestination(SiteDestination* d) { return static_cast<SiteDestination*>(d->head.next); }

StatusCode withName(StatusCode st, std::string_view name) {
    Insertion ins[2] = {insInt(static_cast<int64_t>(name.size())), insText(name.data(), static_cast<int64_t>(name.size()))};
    if (StatusCode s = vxMsgArgsSet(ins, 2)) return s;
    return st;
}

StatusCode checkDestination(const SiteDestination* d, bool archive) {
    if (!d->siteUrl.given()) return PUB_E_NO_SITE_URL;
    if (!d->listName.given()) return PUB_E_NO_LIST;
    if (d->parentFolder.given() && d->collectionFolder.given()) return PUB_E_BOTH_FOLDERS;
    if (!d->parentFolder.given() && !d->collectionFolder.given()) return PUB_E_NO_FOLDER;
    if (d->collectionUrlGiven && d->parentUrlGiven) return PUB_E_BOTH_URLS;
    if (!archive && d->collectionFolder.given() && d->collectionFolder.length == 0)
        return withName(PUB_E_BAD_OPTION, "COLLECTION_FOLDER");
    // The folder a collection takes is made, with its staging's name beside it.
    if (!archive && d->collectionFolder.given()) return siteputCheckStagedName(pubLastSegment(d->collectionFolder.view()));
    return 0;
}

// The NAME option of the archive the host wrote: the document's name.
StatusCode archiveName(const PublishRequest* request, std::string* name) {
    for (int32_t i = 0; i < request->referenceOptionCount; ++i) {
        const char* n = request->referenceOptionNames ? request->referenceOptionNames[i] : nullptr;
        if (!n || std::strlen(n) != 4 || !pubEqualNoCase(n, 4, "NAME", 4)) continue;
        const char* v = request->referenceOptionValues ? request->referenceOptionValues[i] : nullptr;
        if (!v) return PUB_E_NO_NAME_OPTION;
        name->assign(v);
        return 0;
    }
    return PUB_E_NO_NAME_OPTION;
}

StatusCode notOurs(SiteItemContext& ctx, std::string_view listRelative) {
    return siteputSayPlace(ctx, PUB_E_NOT_A_PACKAGE, listRelative);
}

// A package folder someone left incomplete (its mark says "writing"): an update never writes
// into it; a replace takes its place unless its writer is still at work.
StatusCode refuseIncomplete(SiteItemContext& ctx, const SiteItemState& existing, const std::string& target,
                            bool update) {
    swapio::Seen seen = siteputSeen(existing);
    if (!seen.incomplete) return 0;
    bool live = swaprec::leaseAlive(seen.lease);
    if (!update && !live) return 0;
    std::string url = siteputItemUrl(ctx, target);
    std::string writer = seen.lease.present ? seen.lease.token : existing.mark;
    Insertion ins[2] = {insText(url.data(), static_cast<int64_t>(url.size())),
                        insText(writer.data(), static_cast<int64_t>(writer.size()))};
    StatusCode status = live ? PUB_E_BEING_WRITTEN : PUB_E_UPDATE_INCOMPLETE;
    vxMessageIssue(status, ins, 2);
    return status;
}

// Archive mode stores its document in a folder that is there and is in no package of ours.
StatusCode checkArchiveFolder(SiteItemContext& ctx, std::string_view folder) {
    if (folder.empty()) return 0;   // the list's root
    placeio::Judgement found;
    if (StatusCode st = siteputJudgePlace(ctx, folder, true, &found)) return st;
    if (!found.package.empty()) return siteputSayPlace(ctx, PUB_E_ARCHIVE_IN_PACKAGE, found.package);
    return found.nearestThere ? 0 : siteputSayPlace(ctx, PUB_E_ARCHIVE_NO_FOLDER, folder);
}

// The archive as one document: uploaded under a name of our own beside the target, then put
// in its place by the swap.
StatusCode publishArchive(SiteItemContext& ctx, const std::string& name) {
    SiteDestination* d = ctx.destination;
    if (d->ifExistsUpdate) return PUB_E_ARCHIVE_UPDATE;
    if (d->collectionFolder.given()) vxMessageIssue(PUB_N_ARCHIVE_IN_FOLDER, nullptr, 0);
    std::string folder(d->collectionFolder.given() ? d->collectionFolder.view() : d->parentFolder.view());
    if (StatusCode st = checkArchiveFolder(ctx, folder)) return st;
    ctx.folderPath = folder;
    std::string document = siteputJoin(folder, name);
    std::string stagedPath = siteputJoin(folder, swaprec::ownName(swaprec::kSiteWords.staging, ctx.token, name));
    SiteSwapServer server(ctx, false, document, stagedPath);
    SiteItemState previous;
    if (StatusCode st = siteputLookAtTarget(ctx, server, document, &previous)) return st;
    if (previous.exists && d->ifExistsGiven) return PUB_E_EXISTS_NOREPLACE;
    if (previous.exists && !previous.ours()) return notOurs(ctx, document);
    ctx.stagedRoot = stagedPath;
    ctx.targetRoot = document;
    swapio::Seen fresh;
    SiteItemState staged;
    SiteLease lease{stagedPath, &staged, swaprec::newLease(ctx.token)};
    ctx.lease = &lease;
    StatusCode st = siteputUploadArchive(ctx, stagedPath);
    ctx.lease = nullptr;
    if (st == 0) st = server.probe(stagedPath, &fresh);
    if (st == 0 && !fresh.exists) st = VX_E_NOT_FOUND;
    if (st != 0) {
        swapio::dropStaging(server, stagedPath);
        return st;
    }
    server.moveInFields({columnField(SiteColumn::type, std::string(entryKindWord(ENTRY_PACKAGE))),
                         columnField(SiteColumn::subType, "")});
    swapio::Places places{document, stagedPath,
                          siteputJoin(folder, swaprec::ownName(swaprec::kSiteWords.aside, ctx.token, name))};
    st = swapio::swapIn(server, places, siteputSeen(previous), fresh, [&] {
        return d->ifExistsGiven ? PUB_E_EXISTS_NOREPLACE : server.say(swapio::Event::changed, {document}, 0);
    });
    if (st != 0) return st;
    return siteCopyText(d->allocator, d->resultUrl, siteputItemUrl(ctx, document));
}

// What an update that stopped part-way says: the package is now partly updated, and why.
StatusCode partlyUpdated(SiteItemContext& ctx, StatusCode cause) {
    char text[1024];
    int64_t n = 0;
    if (vxMessageFormat(cause, nullptr, 0, text, sizeof text, &n) != 0) n = 0;
    std::string url = siteputItemUrl(ctx, ctx.folderPath);
    Insertion ins[2] = {insText(url.data(), static_cast<int64_t>(url.size())),
                        insText(text, std::min<int64_t>(n, static_cast<int64_t>(sizeof text)))};
    if (StatusCode st = vxMsgArgsSet(ins, 2)) return st;
    return PUB_E_SITE_PARTLY_UPDATED;
}

// IF_EXISTS=UPDATEANY on a folder that is not one of our packages: changed in place, between
// clearing its mark (which then carries this writer's lease, renewed while items go) and
// setting it again. What this transport did not write is never moved aside or removed, so
// this update cannot be undone: one stopped part-way leaves the folder partly updated.
StatusCode updateInPlace(SiteItemContext& ctx, SiteItemState& folder) {
    if (vxStopPending()) return siteputStopped(ctx);
    SiteLease lease{ctx.folderPath, &folder, swaprec::newLease(ctx.token)};
    ctx.lease = &lease;
    StatusCode st = siteputOpenForUpdate(ctx, folder);
    if (st != 0) {
        ctx.lease = nullptr;
        return st;
    }
    st = siteputReadFolderItems(ctx);
    if (st == 0) st = siteputFillPackage(ctx);
    if (st == 0) st = siteputCompleteFolder(ctx, folder);
    ctx.lease = nullptr;
    return st == 0 ? 0 : partlyUpdated(ctx, st);
}

// The staging sealed with its completion mark and put in the target's place by the swap; a
// failure removes it and leaves the target as it was. st: how the filling of it ended.
StatusCode sealAndSwap(SiteItemContext& ctx, SiteSwapServer& server, const std::string& target,
                       const std::string& stagedPath, const SiteItemState& previous, StatusCode st,
                       SiteFieldList fields) {
    SiteDestination* d = ctx.destination;
    std::string mark;
    if (st == 0) st = siteputCompletionMark(ctx, &mark);
    swapio::Seen fresh;
    if (st == 0) st = server.probe(stagedPath, &fresh);
    if (st == 0 && !fresh.exists) st = VX_E_NOT_FOUND;
    if (st != 0) {
        swapio::dropStaging(server, stagedPath);
        return st;
    }
    fields.insert(fields.begin(), columnField(SiteColumn::subType, mark));
    server.moveInFields(std::move(fields));
    std::string aside = swaprec::ownName(swaprec::kSiteWords.aside, ctx.token, pubLastSegment(target));
    swapio::Places places{target, stagedPath, siteputJoin(pubParentFolder(target), aside)};
    st = swapio::swapIn(server, places, siteputSeen(previous), fresh, [&] {
        return d->ifExistsGiven ? PUB_E_EXISTS_NOREPLACE : server.say(swapio::Event::changed, {target}, 0);
    });
    if (st != 0) return st;
    ctx.folderPath = target;
    return 0;
}

// This writer's staging folder beside the target: made with a "writing" mark that carries the
// writer's lease, which is kept renewed while it is filled (between open and close).
class Staging {
public:
    Staging(SiteItemContext& ctx, const std::string& path)
        : ctx_(ctx), lease_{path, &folder_, swaprec::newLease(ctx.token)} {}
    ~Staging() { close(); }
    // make(mark, made) makes the folder; a failure removes what it may have made (read back
    // first), unless the name was another's.
    template <class Make>
    StatusCode open(SiteSwapServer& server, Make make) {
        StatusCode st = make(siteMarkWriting(lease_.lease), &folder_);
        if (st != 0) {
            if (st != PUB_E_EXISTS_NOREPLACE) swapio::dropStaging(server, lease_.path);
            return st;
        }
        ctx_.lease = &lease_;
        return 0;
    }
    void close() {
        if (ctx_.lease == &lease_) ctx_.lease = nullptr;
    }

private:
    SiteItemContext& ctx_;
    SiteItemState folder_;
    SiteLease lease_;
};

void enterStaging(SiteItemContext& ctx, const std::string& target, const std::string& stagedPath) {
    ctx.folderPath = stagedPath;
    ctx.stagedRoot = stagedPath;
    ctx.targetRoot = target;
}

// IF_EXISTS=UPDATE on a package folder there: the package copied on the server into a staging
// folder beside it (its "writing" mark carries this writer's lease), the entries added to the
// copy, and the copy put in the package's place by the swap as a replace is. Until the swap,
// the package is as it was; a failure or a stop removes the staging.
StatusCode updateStaged(SiteItemContext& ctx, SiteSwapServer& server, const std::string& target,
                        const std::string& stagedPath, const SiteItemState& existing) {
    enterStaging(ctx, target, stagedPath);
    if (StatusCode st = siteputNumberForUpdate(ctx, existing)) return st;
    if (vxStopPending()) return siteputStopped(ctx);
    Staging staging(ctx, stagedPath);
    if (StatusCode st = staging.open(server, [&](const std::string& mark, SiteItemState* made) {
            return siteputCopyIntoStaging(ctx, existing, stagedPath, mark, made);
        }))
        return st;
    StatusCode st = siteputCopyFolderItems(ctx, target, stagedPath);
    if (st == 0) st = siteputReadFolderItems(ctx);
    if (st == 0) st = siteputFillPackage(ctx);
    staging.close();
    SiteFieldList fields;
    if (existing.typed) fields.push_back(columnField(SiteColumn::type, existing.type));
    return sealAndSwap(ctx, server, target, stagedPath, existing, st, std::move(fields));
}

// A new package in a staging folder beside the target (its "writing" mark carries this
// writer's lease), put in the target's place by the swap once its mark says it is complete; a
// failure or a stop removes the staging folder and leaves the target as it was.
StatusCode publishStaged(SiteItemContext& ctx, SiteSwapServer& server, const std::string& target,
                         const std::string& stagedPath, const SiteItemState& previous) {
    enterStaging(ctx, target, stagedPath);
    if (vxStopPending()) return siteputStopped(ctx);
    Staging staging(ctx, stagedPath);
    if (StatusCode st = staging.open(server, [&](const std::string& mark, SiteItemState* made) {
            return siteputCreateCollectionFolder(ctx, false, made, mark);
        }))
        return st;
    StatusCode st = siteputFillPackage(ctx);
    staging.close();
    return sealAndSwap(ctx, server, target, stagedPath, previous, st,
                       {columnField(SiteColumn::type, std::string(entryKindWord(ENTRY_PACKAGE)))});
}

StatusCode publishCollection(SiteItemContext& ctx, const std::string& target) {
    SiteDestination* d = ctx.destination;
    if (StatusCode st = siteputRefuseInsidePackage(ctx, target)) return st;
    std::string staged = swaprec::ownName(swaprec::kSiteWords.staging, ctx.token, pubLastSegment(target));
    std::string stagedPath = siteputJoin(pubParentFolder(target), staged);
    SiteSwapServer server(ctx, true, target, stagedPath);
    SiteItemState existing;
    if (StatusCode st = siteputLookAtTarget(ctx, server, target, &existing)) return st;
    if (existing.exists) {
        if (d->ifExistsUpdate) {
            if (StatusCode st = refuseIncomplete(ctx, existing, target, true)) return st;
            StatusCode st = 0;
            if (existing.ours()) {
                st = updateStaged(ctx, server, target, stagedPath, existing);
            } else {
                ctx.folderPath = target;
                st = updateInPlace(ctx, existing);
            }
            siteputFreeExisting(ctx);
            return st;
        }
        if (d->ifExistsGiven) return PUB_E_EXISTS_NOREPLACE;
        if (!existing.ours()) return notOurs(ctx, target);
        if (StatusCode st = refuseIncomplete(ctx, existing, target, false)) return st;
    }
    StatusCode st = publishStaged(ctx, server, target, stagedPath, existing);
    siteputFreeExisting(ctx);
    return st;
}

StatusCode publishTo(SiteInstance* si, PublishRequest* request, SiteDestination* d, const std::string& archive,
                     const RenderedViewer* viewer) {
    if (StatusCode st = checkDestination(d, request->mode == PUBLISH_ARCHIVE)) return st;
    // A stop signal waits until what this destination began is finished or undone; one that
    // comes during its first requests ends it before any change, with its own line.
    swaprec::StopHold stops;
    if (StatusCode st = siteputResolveWeb(si, d)) return st;
    SiteList list;
    if (StatusCode st = siteputResolveList(si, d, &list)) return st;
    PositionCounter counter{};
    SiteItemContext ctx{};
    ctx.instance = si;
    ctx.request = request;
    ctx.package = request->package;
    ctx.destination = d;
    ctx.list = &list;
    ctx.session = siteputSession();
    ctx.counter = &counter;
    ctx.viewer = viewer;
    ctx.token = swaprec::newToken();
    if (vxStopPending()) {
        ctx.folderPath.assign(d->collectionFolder.given() ? d->collectionFolder.view() : d->parentFolder.view());
        return siteputStopped(ctx);
    }
    if (request->mode == PUBLISH_ARCHIVE) return publishArchive(ctx, archive);
    if (d->collectionFolder.given()) return publishCollection(ctx, std::string(d->collectionFolder.view()));
    SiteItemContext parent = ctx;
    parent.folderPath.assign(d->parentFolder.view());
    std::string name;
    if (StatusCode st = siteputGenerateFolderName(parent, &name)) return st;
    if (StatusCode st = siteCopyText(d->allocator, d->collectionName, name)) return st;
    return publishCollection(ctx, siteputJoin(parent.folderPath, name));
}

StatusCode setPublishedName(PublishRequest* request, const SiteDestination* d) {
    PublishPackage* p = request->package;
    if (p->name || !d->collectionName.given() || d->collectionName.length == 0) return 0;
    auto* name = static_cast<char*>(pubAlloc(request->allocator, d->collectionName.length, 0x2000));
    if (!name) return VX_E_NOMEM;
    std::memcpy(name, d->collectionName.text, static_cast<size_t>(d->collectionName.length));
    p->name = name;
    p->nameLength = d->collectionName.length;
    return 0;
}

StatusCode publishAll(SiteInstance* si, PublishRequest* request) {
    auto* first = static_cast<SiteDestination*>(request->optionRecord);
    if (!first || !request->package) return PUB_E_NO_SITE_URL;
    // Names the list would refuse are found before anything is sent.
    // In archive mode the entries are members of the archive, not documents of the list.
    if (request->mode != PUBLISH_ARCHIVE)
        if (StatusCode st = siteputCheckPackageNames(request->package)) return st;
    if (first->viewer.given() && request->mode != PUBLISH_ARCHIVE)
        if (StatusCode st = siteputCheckName(first->targetName.view())) return st;
    std::string archive;
    if (request->mode == PUBLISH_ARCHIVE) {
        if (StatusCode st = archiveName(request, &archive)) return st;
        if (StatusCode st = siteputCheckStagedName(archive)) return st;
    }
    if (first->initializeSite) {
        if (!first->siteUrl.given()) return PUB_E_NO_SITE_URL;
        if (!first->listName.given()) return PUB_E_NO_LIST;
        if (StatusCode st = siteputResolveWeb(si, first)) return st;
        if (StatusCode st = siteputSetUpSite(si, first)) return st;
    }
    // A package without entries is written as one: its folder (or archive) with its mark; with
    // INITIALIZE_SITE it asks for the set-up alone.
    if (!request->package->firstEntry && first->initializeSite) return 0;
    RenderedViewer viewer;
    struct Release {
        RenderedViewer* v;
        ~Release() { siteputReleaseViewer(v); }
    } release{&viewer};
    if (first->viewer.given() && request->mode != PUBLISH_ARCHIVE)
        if (StatusCode st = siteputRenderViewer(si, request, first, &viewer)) return st;
    StatusCode last = 0;
    int32_t failed = 0, visited = 0;
    for (SiteDestination* d = first; d; d = nextDestination(d)) {
        ++visited;
        StatusCode st = publishTo(si, request, d, archive, &viewer);
        if (st == 0) {
            if (StatusCode s = setPublishedName(request, d)) return s;
            continue;
        }
        if (!request->destinations) return st;
        // Reported and passed over; the publish still fails when no destination took it.
        vxStatusIssue(0, st);
        Insertion ins[2] = {insInt(d->siteUrl.length), insText(d->siteUrl.text ? d->siteUrl.text : "", d->siteUrl.length)};
        vxMessageIssue(PUB_N_DESTINATION_FAILED, ins, 2);
        last = st;
        ++failed;
    }
    if (failed == visited && failed > 0) {
        vxStatusCauseSet(last);
        return PUB_E_DESTINATIONS_FAILED_SITE;
    }
    return 0;
}

}  // namespace

StatusCode siteputPublish(void* instance, PublishRequest* request) {
    auto* si = static_cast<SiteInstance*>(instance);
    if (!si || !request) return VX_E_BAD_ARGUMENT;
    return publishAll(si, request);
}

StatusCode siteputPublishReturnLocation(void* instance, PublishRequest* request, char** text, int32_t* length) {
    StatusCode st = siteputPublish(instance, request);
    if (st != 0 || !text || !length) return st;
    auto* first = static_cast<SiteDestination*>(request->optionRecord);
    std::string_view url = first ? first->resultUrl.view() : std::string_view();
    auto* block = static_cast<char*>(pubAlloc(request->allocator, static_cast<int64_t>(url.size()) + 1, 0x2000));
    if (!block) return VX_E_NOMEM;
    if (!url.empty()) std::memcpy(block, url.data(), url.size());
    block[url.size()] = 0;
    *text = block;
    *length = static_cast<int32_t>(url.size());
    return 0;
}
