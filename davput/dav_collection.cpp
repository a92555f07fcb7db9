// A package as a WebDAV collection: MKCOL with the IF_EXISTS rules, the package's properties,
// its entries, and removing what was created when anything fails.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include "common/generated_names.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/module_globals.h"
#include "webio/dav_property_set.h"
#include "davput/dav_publish.h"
#include "pkgio/portable_values.h"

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
    HostSession* session = davputSession();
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

// Removes a collection this call made; one retry after a pause.
void removeCreated(DavPublishContext& ctx, const std::string& url) {
    HoldGuard hold;
    for (int attempt = 0; attempt < 2; ++attempt) {
        DavRequest r(ctx.http->request(url));
        int32_t status = 0;
        if (r && r->sendDelete(r.r, 0, 0, &status) == 0 && (davStored(status) || status == 404)) return;
        if (attempt == 0) vxSleep(50, 0, 0);
    }
    vxStatusIssue(0, PUB_W_DAV_DELETE_RETRY);
}

// What MKCOL decided.
enum class Made { created, exists, failed };

// Refuses to touch what the URL holds when it is not what `ours` says our publish left there.
StatusCode refuseForeign(DavPublishContext& ctx, const std::string& url) {
    std::string shown = davStripUserInfo(url);
    pubJournalMessage(ctx.instance->journal, 4, PUB_E_NOT_A_PACKAGE, {insText(shown.data(), static_cast<int64_t>(shown.size()))});
    return PUB_E_NOT_A_PACKAGE;
}

// True when the collection at the URL is one of our packages (its qel:type says so); what is
// not, or cannot be seen, is refused with its status.
StatusCode checkOurPackage(DavPublishContext& ctx, const std::string& url) {
    DavRequest r(ctx.http->request(url));
    if (!r) return ctx.http->failure();
    DavExisting existing;
    if (StatusCode st = davProbe(*ctx.http, r.r, &existing)) return st;
    if (existing.exists && existing.collection && existing.type == davprop::kTypePackage) return 0;
    return refuseForeign(ctx, url);
}

StatusCode makeCollection(DavPublishContext& ctx, const std::string& url, bool deleteExisting, Made* made) {
    DavHttp& http = *ctx.http;
    const DavDestination* d = ctx.destination;
    int deletes = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        DavRequest r(http.request(url));
        if (!r) return http.failure();
        int32_t status = 0;
        StatusCode st = r->sendMkcol(r.r, 0, 0, &status);
        if (st != 0) return http.report(r.r, st, "MKCOL", status);
        if (davStored(status)) {
            *made = Made::created;
            return 0;
        }
        if (status == 403 || status == 409) {
            ctx.instance->lastHttpStatus = status;
            char* text = r->statusText(r.r, ctx.instance->allocator, status);
            std::string shown = davStripUserInfo(url);
            pubJournalMessage(ctx.instance->journal, 4, PUB_E_DAV_MKCOL_REFUSED,
                              {insText(shown.data(), static_cast<int64_t>(shown.size())),
                               insText(text ? text : "", text ? static_cast<int64_t>(std::strlen(text)) : 0)});
            if (text) ctx.instance->allocator->free(ctx.instance->allocator, text, static_cast<int64_t>(std::strlen(text)) + 1, 0);
            return PUB_E_DAV_MKCOL_REFUSED;
        }
        if (status != 405) return http.refused(r.r, "MKCOL", status);
        if (deleteExisting && deletes < 2) {
            // Only one of our packages is replaced; anything else stays exactly as it is.
            if (StatusCode foreign = checkOurPackage(ctx, url)) return foreign;
            int32_t deleteStatus = 0;
            st = r->sendDelete(r.r, 0, 0, &deleteStatus);
            if (st != 0) return http.report(r.r, st, "HTTP DELETE", deleteStatus);
            if (!davStored(deleteStatus)) {
                ctx.instance->lastHttpStatus = deleteStatus;
                char* text = r->statusText(r.r, ctx.instance->allocator, deleteStatus);
                std::string shown = davStripUserInfo(url);
                pubJournalMessage(ctx.instance->journal, 4, PUB_E_HTTP_STATUS_URL,
                                  {insText(shown.data(), static_cast<int64_t>(shown.size())), insInt(deleteStatus),
                                   insText(text ? text : "", text ? static_cast<int64_t>(std::strlen(text)) : 0)});
                if (text) ctx.instance->allocator->free(ctx.instance->allocator, text, static_cast<int64_t>(std::strlen(text)) + 1, 0);
                return PUB_E_HTTP_STATUS_URL;
            }
            if (deletes++ > 0) vxSleep(100, 0, 0);
            continue;
        }
        if (d->update) {
            *made = Made::exists;
            return 0;
        }
        StatusCode failure = http.refused(r.r, "MKCOL", 405, d->ifExists ? 2 : 4);
        if (d->ifExists) return (PUB_E_EXISTS_NOREPLACE & 0x3fffffu) | 0x04000000u;   // a warning: nothing replaced
        return failure;
    }
    return http.failure();
}

}  // namespace

std::string davResourceUrl(const std::string& collectionUrl, std::string_view name) {
    std::string utf8;
    if (zipputAppendUtf8(utf8, name.data(), static_cast<int64_t>(name.size())) != 0) utf8.assign(name);
    std::string url = collectionUrl;
    if (url.empty() || url.back() != '/') url.push_back('/');
    url.append(davEscapeSegment(utf8));
    return url;
}

StatusCode davPublishCollection(DavPublishContext& ctx, const std::string& parentUrl, const std::string& givenName,
                                bool top, bool deleteExisting, PublishPackage* package) {
    DavHttp& http = *ctx.http;
    const DavDestination* d = ctx.destination;
    const bool archive = ctx.request->mode != PUBLISH_COLLECTION;
    if (archive) return davPublishArchive(ctx, parentUrl, givenName, package);

    DavCollection collection;
    collection.update = d->update;
    Made made = Made::failed;
    StatusCode st = 0;
    bool generated = givenName.empty();
    std::string name;
    for (int tries = 0;; ++tries) {
        name = givenName;
        if (generated) {
            name = generatedName(ctx.instance->allocator, &st);
            if (st != 0) return st;
        }
        if (top && !generated && d->hasCollectionUrl) {
            collection.url = parentUrl;
            if (collection.url.back() != '/') collection.url.push_back('/');
        } else {
            collection.url = davResourceUrl(parentUrl, name) + "/";
        }
        st = makeCollection(ctx, collection.url, deleteExisting && !generated, &made);
        if (!(generated && ctx.instance->lastHttpStatus == 405 && st != 0 && tries + 1 < kGeneratedNameTries)) break;
        ctx.instance->lastHttpStatus = 0;
    }
    if (st != 0) return st;
    if (top) ctx.topName = name;

    auto fail = [&](StatusCode status) {
        if (made == Made::created) removeCreated(ctx, collection.url);
        return status;
    };
    if (made == Made::exists) {
        // An update writes into one of our packages only (also with UPDATEANY).
        if ((st = checkOurPackage(ctx, collection.url)) != 0) return st;
        DavRequest r(http.request(collection.url));
        if (!r) return http.failure();
        bool found = false;
        st = davReadPositions(http, r.r, &collection.positions, &found);
        if (st == 0 && !found) {
            std::string shown = davStripUserInfo(collection.url);
            pubJournalMessage(ctx.instance->journal, 4, PUB_E_NO_PROPERTIES,
                              {insInt(static_cast<int64_t>(shown.size())), insText(shown.data(), static_cast<int64_t>(shown.size()))});
            st = PUB_E_NO_PROPERTIES;
        }
        if (st != 0 && !d->updateAny) return st;
        int32_t largest = -1;
        for (const DavPositionItem& item : collection.positions) {
            int32_t value = 0;
            if (davParseNumber(item.position, &value)) largest = std::max(largest, value);
            if (davParseNumber(item.looseSet, &value))
                ctx.destination->looseSetCounter = std::max(ctx.destination->looseSetCounter, value + 1);
        }
        if (largest + 1 > ctx.nextPosition) ctx.nextPosition = largest + 1;
    }

    // The collection's own properties.
    int32_t position = collection.update ? davLookupPosition(collection.positions, collection.url, ctx.nextPosition)
                                         : ctx.nextPosition;
    if (position == ctx.nextPosition) ++ctx.nextPosition;
    DavPropertySet set;
    st = davPackageProperties(ctx, package, position, archive, set);
    if (st != 0) return fail(st);
    if (made == Made::exists) set.removeOthers();
    {
        DavRequest r(http.request(collection.url));
        if (!r) return fail(http.failure());
        st = davSendProperties(http, r.r, collection.url, set);
        if (st != 0) return fail(st);
    }
    st = top ? davPutPackageViewer(ctx, collection) : 0;
    for (PublishEntry* e = package->firstEntry; e && st == 0; e = e->next) st = davPutEntry(ctx, collection, e);
    if (st != 0) return fail(st);
    return 0;
}
