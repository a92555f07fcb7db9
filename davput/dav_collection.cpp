// A package as a WebDAV collection: where it is written (beside the URL it replaces, or in
// place under a generated name), its entries, its properties and completion mark last, and
// moving it into place; what a failure leaves is removed, what was there stays as it was.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include "common/http_status_text.h"
#include "common/generated_names.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/module_globals.h"
#include "webio/dav_property_set.h"
#include "davput/dav_publish.h"
#include "pkgio/portable_values.h"
#include "common/status.h"
#include "davput/dav_replace.h"
#include "davput/dav_staging.h"
#include "davput/dav_read_back.h"
#include "davput/dav_places.h"

namespace {

constexpr int kGeneratedNameTries = 10;   // a location that refuses every name ends here

std::string generatedName(HostAllocator* a, StatusCode* st) {
    char* text = nullptr;
    int32_t length = 0;
    *st = pubGenerateName(a, &text, &length);
    if (*st != 0) return {};
    std::string name(text, static_cast<size_t>(length));
    a->free(a, text, 9, 0);
    return name;
}

std::string dateText(int32_t formatId, double value) {
    char buffer[20] = {};
    if (formatId == 0 || vxFormatApply(formatId, &value, 8, buffer, 19) != 0) return {};
    std::string text(buffer, 19);
    return text.substr(1);   // the last 18 characters
}

std::string numericText(double value) {
    long long whole = static_cast<long long>(value);
    return std::to_string(whole);
}

}  // namespace

StatusCode davPackageProperties(DavPublishContext& ctx, PublishPackage* p, int32_t position, bool archive,
                                DavPropertySet& set) {
    set.addInt(davprop::kVersion, davprop::kPackageVersion);
    set.addInt(davprop::kPosition, position);
    set.add(davprop::kType, archive ? davprop::kTypeArchive : davprop::kTypePackage);
    if (p->description && p->descriptionLength > 0)
        set.add(davprop::kDescription, davprop::quoted({p->description, static_cast<size_t>(p->descriptionLength)}));
    DavPropertySet nameValues;
    nameValues.namespaces = set.namespaces;
    if (StatusCode st = nameValues.common(0, -1, {}, nullptr, 0, p->nameValue, p->nameValueLength,
                                          ctx.instance->journal))
        return st;
    for (size_t i = 1; i < nameValues.properties().size(); ++i) {   // [0] is the version
        const DavProperty& np = nameValues.properties()[i];
        set.addRaw(np.qname, np.value);
    }
    double now = 0;
    vxDateTimeNow(&now);
    p->creation = now;
    int32_t formatId = 0;
    HostSession* session = webRootSession();
    if (vxFormatLookup(session, "DATETIME", 8, 70, 0, &formatId) != 0) formatId = 0;
    set.add(davprop::kCreation, dateText(formatId, now));
    set.add(davprop::kCreationNumeric, numericText(now));
    if (p->expiration != 0) {
        set.add(davprop::kExpiration, dateText(formatId, p->expiration));
        set.add(davprop::kExpirationNumeric, numericText(p->expiration));
    }
    if (formatId) vxFormatRelease(formatId);
    if (p->abstract && p->abstractLength > 0)
        set.add(davprop::kAbstract, "\"" + std::string(p->abstract, static_cast<size_t>(p->abstractLength)) + "\"");
    PublisherRecord* pub = ctx.request->publisher;
    if (pub && pub->publisherUri && pub->publisherUriLength > 0)
        set.add(davprop::kPublisherUri, {pub->publisherUri, static_cast<size_t>(pub->publisherUriLength)});
    std::string alias = pub && pub->publisherAlias && pub->publisherAliasLength > 0
                            ? std::string(pub->publisherAlias, static_cast<size_t>(pub->publisherAliasLength))
                            : ctx.destination->user;
    if (!alias.empty()) set.add(davprop::kPublisherAlias, "\"" + ctx.destination->user + "\" \"" + alias + "\"");
    return 0;
}

namespace {

// What MKCOL found.
enum class Made { created, exists };

StatusCode refuseForeign(DavPublishContext& ctx, const std::string& url) {
    return davSayUrl(*ctx.http, PUB_E_NOT_A_PACKAGE, url);
}

bool ourPackage(const DavExisting& e) { return davOurPackage(e, true); }

// True when the collection at the URL is one of our packages (its qel:type says so); what is
// not, or cannot be seen, is refused with its status.
StatusCode checkOurPackage(DavPublishContext& ctx, const std::string& url) {
    DavExisting existing;
    if (StatusCode st = davProbeUrl(*ctx.http, url, &existing)) return st;
    return ourPackage(existing) ? 0 : refuseForeign(ctx, url);
}

// IF_EXISTS=NOREPLACE and something is there: nothing written, a warning.
StatusCode noReplace(DavPublishContext& ctx) {
    ctx.instance->lastHttpStatus = 405;
    pubJournalMessage(ctx.instance->journal, 2, PUB_E_EXISTS_NOREPLACE, {});
    return statusAsWarning(PUB_E_EXISTS_NOREPLACE);
}

// MKCOL; 405 (something is there) answers Made::exists. A refusal names `shown` when given
// (the URL the user named, for the folder written beside it).
StatusCode makeCollection(DavPublishContext& ctx, const std::string& url, Made* made, const std::string& shownUrl = {}) {
    DavHttp& http = *ctx.http;
    DavRequest r(http.request(url));
    if (!r) return http.failure();
    int32_t status = 0;
    StatusCode st = davSendMkcol(http, r.r, url, &status);
    if (st != 0) return http.report(r.r, st, "MKCOL", status);
    if (davStored(status)) {
        *made = Made::created;
        return 0;
    }
    if (status == 405) {
        *made = Made::exists;
        return 0;
    }
    if (status != 403 && status != 409) return http.refused(r.r, "MKCOL", status);
    ctx.instance->lastHttpStatus = status;
    std::string text = pubHttpStatusShown(r.r, ctx.instance->allocator, status);
    std::string shown = pubUrlWithoutUserInfo(shownUrl.empty() ? url : shownUrl);
    pubJournalMessage(ctx.instance->journal, 4, PUB_E_DAV_MKCOL_REFUSED,
                      {insText(shown.data(), static_cast<int64_t>(shown.size())),
                       insText(text.data(), static_cast<int64_t>(text.size()))});
    return PUB_E_DAV_MKCOL_REFUSED;
}

// Update modes: the positions, loose-set numbers and entries the collection holds.
StatusCode readExisting(DavPublishContext& ctx, DavCollection& c, bool checkOurs) {
    DavHttp& http = *ctx.http;
    const DavDestination* d = ctx.destination;
    // An update writes into one of our packages only (also with UPDATEANY).
    if (checkOurs)
        if (StatusCode st = checkOurPackage(ctx, c.url)) return st;
    DavRequest r(http.request(c.url));
    if (!r) return http.failure();
    bool found = false;
    StatusCode st = davReadPositions(http, r.r, &c.positions, &found);
    if (st == 0 && !found) {
        std::string shown = pubUrlWithoutUserInfo(c.url);
        pubJournalMessage(ctx.instance->journal, 4, PUB_E_NO_PROPERTIES,
                          {insInt(static_cast<int64_t>(shown.size())), insText(shown.data(), static_cast<int64_t>(shown.size()))});
        st = PUB_E_NO_PROPERTIES;
    }
    if (st != 0 && !d->updateAny) return st;
    int32_t largest = -1;
    const std::string self = webDecodedPath(c.url);
    for (const DavPositionItem& item : c.positions) {
        int32_t value = 0;
        if (davParseNumber(item.position, &value)) largest = std::max(largest, value);
        if (davParseNumber(item.looseSet, &value))
            ctx.destination->looseSetCounter = std::max(ctx.destination->looseSetCounter, value + 1);
        if (item.typed && item.path != self) c.typed.insert(item.path);
    }
    if (largest + 1 > ctx.nextPosition) ctx.nextPosition = largest + 1;
    return 0;
}

// The package's own properties and its completion mark, once every member is written.
StatusCode seal(DavPublishContext& ctx, DavCollection& c, PublishPackage* package, int32_t position, bool top) {
    DavPropertySet set;
    if (StatusCode st = davPackageProperties(ctx, package, position, false, set)) return st;
    set.add(davprop::kComplete, davprop::completeMark(static_cast<int64_t>(c.typed.size()), ctx.token));
    // A staging keeps its writer's lease until it stands at its URL.
    if (top && ctx.replace) set.add(davprop::kLease, ctx.replace->leaseText());
    if (top && ctx.replace && c.update) set.add(davprop::kStagedUpdate, ctx.token);
    if (c.update) set.removeOthers();
    else if (top) set.removals.push_back(std::string(davprop::kPrefix) + ":" + std::string(davprop::kIncomplete));
    DavRequest r(ctx.http->request(c.url));
    if (!r) return ctx.http->failure();
    return davSendProperties(*ctx.http, r.r, c.url, set);
}

// The URL the person gave for the destination.
std::string destinationUrl(const DavPublishContext& ctx) {
    const DavDestination* d = ctx.destination;
    return d->hasCollectionUrl ? d->collectionUrl : d->parentUrl;
}

// The package's members into the collection (new, or what it holds in the update modes), then
// its properties and mark.
StatusCode writePackage(DavPublishContext& ctx, DavCollection& c, PublishPackage* package, bool top, bool checkOurs) {
    if (c.update)
        if (StatusCode st = readExisting(ctx, c, checkOurs)) return st;
    int32_t position = c.update ? davLookupPosition(c.positions, c.url, ctx.nextPosition) : ctx.nextPosition;
    if (position == ctx.nextPosition) ++ctx.nextPosition;
    StatusCode st = top ? davPutPackageViewer(ctx, c) : 0;
    for (PublishEntry* e = package->firstEntry; e && st == 0; e = e->next) {
        // A stop signal ends the publish between entries; what it wrote goes.
        if (vxStopPending()) st = davSayUrl(*ctx.http, PUB_E_PUBLISH_STOPPED, destinationUrl(ctx));
        else st = davPutEntry(ctx, c, e);
    }
    if (st == 0) st = c.pipe.drain();
    if (st == 0) st = davCheckPending(*ctx.http, c.url, c.pending);
    if (st != 0) {
        c.pipe.settle();   // nothing still on its way while the caller removes what was written
        return st;
    }
    return seal(ctx, c, package, position, top);
}

// A URL that holds a package someone left incomplete (a collection marked so): an update never
// writes into it; a replace takes its place unless its writer is still at work.
StatusCode refuseIncomplete(DavPublishContext& ctx, const DavExisting& existing, const std::string& url, bool update) {
    if (!davOurIncomplete(existing, true)) return 0;
    swaprec::Lease lease = swaprec::readLease(existing.lease);
    bool live = swaprec::leaseAlive(lease);
    if (!update && !live) return 0;
    std::string shown = pubUrlWithoutUserInfo(url);
    std::string writer = existing.incompleteToken.empty() ? std::string("(not named)") : existing.incompleteToken;
    pubJournalMessage(ctx.instance->journal, 4, live ? PUB_E_BEING_WRITTEN : PUB_E_UPDATE_INCOMPLETE,
                      {insText(shown.data(), static_cast<int64_t>(shown.size())),
                       insText(writer.data(), static_cast<int64_t>(writer.size()))});
    return live ? PUB_E_BEING_WRITTEN : PUB_E_UPDATE_INCOMPLETE;
}

// COLLECTION_URL: the package is written beside the URL under a name of its own and moved
// there once whole (dav_replace.h). What the URL held stays as it was until then, and after
// any failure or stop.
StatusCode publishStaged(DavPublishContext& ctx, const std::string& target, PublishPackage* package) {
    DavHttp& http = *ctx.http;
    const DavDestination* d = ctx.destination;
    if (StatusCode st = davRefuseInsidePackage(http, target, false, PUB_E_INSIDE_PACKAGE)) return st;
    DavReplace swap(ctx, target, true);
    if (StatusCode st = swap.look()) return st;
    const DavExisting& existing = swap.existing();
    if (existing.exists) {
        if (d->ifExists && !d->update) return noReplace(ctx);
        if (StatusCode st = refuseIncomplete(ctx, existing, target, d->update)) return st;
        if (!ourPackage(existing) && !davOurIncomplete(existing, true)) return refuseForeign(ctx, target);
    }
    DavCollection c;
    c.update = existing.exists && d->update;
    c.url = swap.staging();
    const DavOwnArea own(http, c.url);
    StatusCode st = 0;
    if (c.update) {
        // The copy to update. No answer, a 5xx, or 412 (the name is this publish's own, so a
        // COPY sent again after its first answer was lost met the first one's copy): what is
        // there goes and the COPY is made once more.
        for (int attempt = 0;; ++attempt) {
            int32_t status = 0;
            st = davSendTransfer(http, "COPY", target, c.url, false, {}, &status);
            if (st == 0 && davStored(status)) break;
            const bool unsure = st != 0 || status >= 500 || status == 412;
            swap.abandon();
            // The package found there a moment ago is gone (404): another writer moved it aside.
            if (st == 0 && status == 404)
                return swapio::saySwapStatus(ctx.instance->journal, PUB_E_BEING_REPLACED,
                                             {pubUrlWithoutUserInfo(target),
                                              "the package found there was moved away as this update began to copy it"});
            if (!unsure || attempt == 1)
                return st ? http.report(nullptr, st, "COPY", status)
                          : status == 423 ? DavLock::sayLocked(http, target, "the server refused this update's COPY of it: 423 Locked")
                                          : http.refused(nullptr, "COPY", status);
        }
    } else {
        Made made = Made::exists;
        if ((st = makeCollection(ctx, c.url, &made, target)) != 0) {
            swap.abandon();   // made, perhaps, with its answer lost
            return st;
        }
        if (made == Made::exists) return http.refused(nullptr, "MKCOL", 405);
    }
    st = davMarkIncomplete(ctx, c.url, c.update, swap.leaseText());
    if (st == 0) st = swap.hold();
    ctx.replace = &swap;
    if (st == 0) st = writePackage(ctx, c, package, true, false);
    ctx.replace = nullptr;
    if (st != 0) {
        swap.abandon();
        return st;
    }
    return swap.finish(davprop::completeMark(static_cast<int64_t>(c.typed.size()), ctx.token), [&] {
        return d->ifExists && !d->update ? noReplace(ctx) : davSayUrl(http, PUB_E_DAV_CHANGED, target);
    });
}

// PARENT_URL: a collection of a generated name, written in place (no one else knows the name)
// and marked incomplete until its seal.
StatusCode publishGenerated(DavPublishContext& ctx, const std::string& parentUrl, PublishPackage* package) {
    if (StatusCode st = davRefuseInsidePackage(*ctx.http, parentUrl, true, PUB_E_INSIDE_PACKAGE)) return st;
    DavCollection c;
    std::string name;
    for (int tries = 0;; ++tries) {
        StatusCode st = 0;
        name = generatedName(ctx.instance->allocator, &st);
        if (st != 0) return st;
        c.url = davResourceUrl(parentUrl, name) + "/";
        Made made = Made::exists;
        if ((st = makeCollection(ctx, c.url, &made)) != 0) return st;
        if (made == Made::created) break;
        if (tries + 1 >= kGeneratedNameTries) return ctx.http->refused(nullptr, "MKCOL", 405);
    }
    StatusCode st = davMarkIncomplete(ctx, c.url, false);
    if (st == 0) st = writePackage(ctx, c, package, true, false);
    if (st != 0) {
        davRemoveOwn(*ctx.http, c.url);
        return st;
    }
    ctx.topName = name;
    return 0;
}

// A nested package: a collection inside the one being written (or, updating, inside the copy
// being updated); what it leaves on a failure goes with the outer one.
StatusCode publishNested(DavPublishContext& ctx, const std::string& parentUrl, const std::string& givenName,
                         PublishPackage* package, std::string* madeUrl) {
    DavCollection c;
    Made made = Made::exists;
    for (int tries = 0;; ++tries) {
        StatusCode st = 0;
        std::string name = givenName.empty() ? generatedName(ctx.instance->allocator, &st) : givenName;
        if (st != 0) return st;
        c.url = davResourceUrl(parentUrl, name) + "/";
        if ((st = makeCollection(ctx, c.url, &made)) != 0) return st;
        if (made == Made::created || !givenName.empty()) break;
        if (tries + 1 >= kGeneratedNameTries) return ctx.http->refused(nullptr, "MKCOL", 405);
    }
    if (made == Made::exists && !ctx.destination->update) return ctx.http->refused(nullptr, "MKCOL", 405);
    c.update = made == Made::exists;
    if (StatusCode st = writePackage(ctx, c, package, false, true)) return st;
    if (madeUrl) *madeUrl = c.url;
    return 0;
}

}  // namespace

std::string davResourceUrl(const std::string& collectionUrl, std::string_view name) {
    std::string utf8;
    if (pkgAppendUtf8(utf8, name.data(), static_cast<int64_t>(name.size())) != 0) utf8.assign(name);
    std::string url = collectionUrl;
    if (url.empty() || url.back() != '/') url.push_back('/');
    url.append(webEscapeSegment(utf8));
    return url;
}

StatusCode davPublishCollection(DavPublishContext& ctx, const std::string& parentUrl, const std::string& givenName,
                                bool top, PublishPackage* package, std::string* madeUrl) {
    if (ctx.request->mode != PUBLISH_COLLECTION) return davPublishArchive(ctx, parentUrl, givenName, package);
    if (!top) return publishNested(ctx, parentUrl, givenName, package, madeUrl);
    if (givenName.empty() || !ctx.destination->hasCollectionUrl) return publishGenerated(ctx, parentUrl, package);
    std::string target = parentUrl;
    if (target.back() != '/') target.push_back('/');
    return publishStaged(ctx, target, package);
}
