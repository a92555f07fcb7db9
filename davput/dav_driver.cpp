// The publish operations: every destination in turn, with its credentials, the package written
// as a collection at each.
#include <cstring>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/pub_alloc.h"
#include "davput/dav_options.h"
#include "davput/dav_publish.h"
#include "davput/dav_staging.h"
#include "webio/swap_record.h"

namespace {

// A password as the archive transports take it: an encoded value is decoded, a plain one stays.
std::string decodedPassword(std::string_view given) {
    // The appended null is not counted in the length passed on; arcDecodePassword works in this
    // buffer and updates the length to that of the decoded text.
    std::string buffer(given);
    buffer.push_back('\0');
    int32_t length = static_cast<int32_t>(given.size());
    std::string out(given);
    // Any nonzero return means the value was not decoded, and the result stays exactly as given.
    if (arcDecodePassword(buffer.data(), &length) == 0) out.assign(buffer.data(), static_cast<size_t>(length));
    std::memset(buffer.data(), 0, buffer.size());
    return out;
}

// The user and password of a property block of the location; false when it holds neither.
bool takeBlock(LocationOptionList* block, DavDestination* d) {
    // One of the two options is enough to count as found; a field the block does not mention keeps
    // the value it already has in d.
    bool found = false;
    for (int32_t i = 0; block && i < block->count; ++i) {
        LocationOption* item = block->items[i];
        OptionValue* v = item && item->count > 0 && item->values ? item->values[0] : nullptr;
        if (!v || !v->text) continue;
        // A negative length is read as empty text, so it never turns into a huge size_t.
        std::string_view text(v->text, static_cast<size_t>(v->length > 0 ? v->length : 0));
        if (item->code == LOC_PASSWORD) {
            d->password = decodedPassword(text);
            found = true;
        } else if (item->code == LOC_USER) {
            d->user.assign(text);
            found = true;
        }
    }
    return found;
}

// Publishes to one destination whose credentials are already settled in d. The return value alone
// does not tell a refused login from other failures; the caller reads di->lastHttpStatus for that.
StatusCode publishWith(DavPutInstance* di, PublishRequest* request, DavDestination* d, ZipputInstance* zipput,
                       const DavViewer* viewer, DavSetNames* setNames) {
    // Cleared on each attempt: a 401 left from the previous credentials would otherwise make
    // publishOne go on to the next block even when this attempt failed before any request.
    di->lastHttpStatus = 0;
    DavHttp http(di, d);
    if (StatusCode st = http.init()) return st;
    DavPublishContext ctx{di, request, d, &http, zipput, 0, viewer, setNames};
    ctx.token = swaprec::newToken();
    // A stop signal waits until what this destination began is finished or undone.
    swaprec::StopHold stops;
    // With a parent URL the name starts out empty, and davPublishCollection leaves the name it
    // used in ctx.topName.
    const std::string& url = d->hasCollectionUrl ? d->collectionUrl : d->parentUrl;
    std::string name = d->hasCollectionUrl ? d->collectionName : std::string();
    // In every mode but PUBLISH_COLLECTION the archive's name is required and takes the place of
    // the collection name, which is why a collection URL then draws a note.
    if (request->mode != PUBLISH_COLLECTION) {
        name = davArchiveName(request);
        if (name.empty()) return PUB_E_NO_NAME_OPTION;
        if (d->hasCollectionUrl) vxMessageIssue(PUB_N_ARCHIVE_IN_FOLDER, nullptr, 0);
    } else if (d->hasCollectionUrl && name.empty()) {
        // "P//": the folder P, but no collection of a name of its own.
        pubJournalMessage(di->journal, 4, PUB_E_LOCATION_URL);
        return PUB_E_LOCATION_URL;
    }
    StatusCode st = davPublishCollection(ctx, url, name, true, request->package);
    if (name.empty()) name = ctx.topName;
    // A package without a name takes the one it was published under, so later destinations in the
    // chain see it as named. The copy comes from the request's allocator and has no terminating
    // null; nameLength gives its end.
    if (st == 0 && request->package && !request->package->name && !name.empty()) {
        HostAllocator* a = request->allocator;
        auto* copy = static_cast<char*>(pubAlloc(a, static_cast<int64_t>(name.size()), 0x2000));
        if (!copy) return VX_E_NOMEM;
        std::memcpy(copy, name.data(), name.size());
        request->package->name = copy;
        request->package->nameLength = static_cast<int32_t>(name.size());
    }
    return st;
}

// Checks that the destination has exactly one of the two URLs, then settles the credentials by one
// of three routes: a provider, the destination's own user and password, or its property blocks.
StatusCode publishOne(DavPutInstance* di, PublishRequest* request, DavDestination* d, ZipputInstance* zipput,
                      const DavViewer* viewer, DavSetNames* setNames) {
    if (d->hasCollectionUrl && d->hasParentUrl) return PUB_E_IF_EXISTS_CONFLICT;
    if (!d->hasCollectionUrl && !d->hasParentUrl) return PUB_E_COLLECTION_URL_MISSING;
    // Source 2 prefers the destination's own token provider over the one from the options; source
    // 1 uses the publisher's.
    if (d->credentialSource == 1 || d->credentialSource == 2) {
        CredentialProvider* provider = d->credentialSource == 2
                                           ? (d->tokenProvider ? d->tokenProvider : d->optionTokenProvider)
                                           : request->publisher ? request->publisher->credentials : nullptr;
        if (!provider) return PUB_E_NO_CREDENTIALS;
        char *user = nullptr, *password = nullptr;
        int32_t userLength = 0, passwordLength = 0;
        StatusCode st = provider->getCredentials(provider, 0, &user, &userLength, &password, &passwordLength);
        if (st != 0) return st;
        // A null pointer gives an empty string whatever its length says. Both values are copied
        // before freeCredentials gives the provider's buffers back.
        d->user.assign(user ? user : "", static_cast<size_t>(user ? userLength : 0));
        d->password.assign(password ? password : "", static_cast<size_t>(password ? passwordLength : 0));
        provider->freeCredentials(provider, user, password);
        return publishWith(di, request, d, zipput, viewer, setNames);
    }
    if (!d->password.empty()) d->password = decodedPassword(d->password);
    if (d->propertyBlocks.empty()) return publishWith(di, request, d, zipput, viewer, setNames);
    // Each block's credentials in turn, the next only after the server refused a login (401).
    StatusCode st = PUB_E_NO_CREDENTIALS;
    // Blocks without user or password are skipped, and if all are, PUB_E_NO_CREDENTIALS stands.
    // With three blocks where the first is empty, the second gets a 401 and the third succeeds,
    // publishWith runs twice and the result is 0.
    for (size_t i = 0; i < d->propertyBlocks.size(); ++i) {
        if (!takeBlock(d->propertyBlocks[i], d)) continue;
        st = publishWith(di, request, d, zipput, viewer, setNames);
        if (st == 0 || di->lastHttpStatus != 401) break;
    }
    return st;
}

}  // namespace

// Publishes the package to each destination in the chain, or to the option record itself when
// there is no chain. The viewer, the generated set names and the reference counter are shared by
// all destinations of the call.
StatusCode davputPublish(void* instance, PublishRequest* request) {
    auto* di = static_cast<DavPutInstance*>(instance);
    if (!di || !request) return VX_E_BAD_ARGUMENT;
    // A request that already carries a location is answered with success and nothing is published.
    if (request->returnLocation && request->davLocationLength != 0) return 0;
    di->lockHolderNoted = false;
    auto* options = static_cast<DavDestination*>(request->optionRecord);
    auto* chain = static_cast<DavDestination*>(request->destinations);
    if (!options && !chain) return PUB_E_COLLECTION_URL_MISSING;
    // Done before the first publish, since publishOne looks only at the destination's own fields
    // for its URLs and credentials.
    if (options)
        for (DavDestination* d = chain; d; d = static_cast<DavDestination*>(d->head.next)) davSpreadOptions(*options, *d);

    DavViewer viewer;
    if (options) {
        StatusCode st = davRenderViewer(di, request, *options, &viewer);
        if (st != 0) {
            davReleaseViewer(&viewer, false);
            return st;
        }
    }
    // Keeps the names generated for unnamed HTML sets, so that a set gets the same name at every
    // destination.
    DavSetNames setNames;
    ZipputInstance zipput{};
    zipput.allocator = di->allocator;
    // The counter is taken over here and stored back after the loop, so reference numbering
    // carries on in the next publish of this instance.
    zipput.referenceCounter = di->referenceCounter;
    StatusCode result = 0;
    if (!chain) {
        result = publishOne(di, request, options, &zipput, &viewer, &setNames);
    } else {
        bool anyPublished = false;
        for (DavDestination* d = chain; d; d = static_cast<DavDestination*>(d->head.next)) {
            StatusCode st = publishOne(di, request, d, &zipput, &viewer, &setNames);
            if (st == 0) {
                anyPublished = true;
                continue;
            }
            // A warning (IF_EXISTS=NOREPLACE on an existing collection) wrote nothing: it is
            // reported as this destination's failure like any other status.
            if (request->returnLocation) {
                // A caller waiting for a location gets the first failure at once, and the
                // remaining destinations are not tried.
                result = st;
                break;
            }
            // Reported and dropped: the other destinations still get the package.
            vxStatusIssue(0, st);
            std::string shown = pubUrlWithoutUserInfo(d->hasCollectionUrl ? d->collectionUrl : d->parentUrl);
            Insertion ins[2] = {insInt(static_cast<int64_t>(shown.size())),
                                insText(shown.data(), static_cast<int64_t>(shown.size()))};
            vxMessageIssue(PUB_E_DESTINATION_FAILED, ins, 2);
            result = st;
        }
        // Reported failures are dropped once any destination has the package; when none has,
        // the last failure says so.
        if (anyPublished && !(request->returnLocation && result != 0)) result = 0;
    }
    di->referenceCounter = zipput.referenceCounter;
    // The fileref goes to the caller only on full success; in every other case davReleaseViewer is
    // told that nothing was handed over.
    bool handOver = result == 0 && request->returnLocation && viewer.rendered;
    if (handOver) std::memcpy(request->viewerFileref, viewer.output.fileref, 8);
    davReleaseViewer(&viewer, handOver);
    if (result == 0 && request->returnLocation && !request->davLocation) {
        // The location reported is that of the first destination, and only if it was given as a
        // collection URL; with a parent URL davLocation stays null.
        DavDestination* published = chain ? chain : options;
        if (published && published->hasCollectionUrl) {
            HostAllocator* a = request->allocator;
            const std::string& url = published->collectionUrl;
            auto* copy = static_cast<char*>(pubAlloc(a, static_cast<int64_t>(url.size()), 0x2000));
            if (!copy) return VX_E_NOMEM;
            std::memcpy(copy, url.data(), url.size());
            request->davLocation = copy;
            request->davLocationLength = static_cast<int32_t>(url.size());
        }
    }
    return result;
}

StatusCode davputPublishReturnLocation(void* instance, PublishRequest* request, char** text, int32_t* length) {
    StatusCode st = davputPublish(instance, request);
    // Without both output pointers the package is still published, and only the status comes back.
    if (st != 0 || !text || !length) return st;
    // The archive resource's URL: of the first destination that recorded one.
    std::string url;
    for (auto* d = static_cast<DavDestination*>(request->destinations); d && url.empty();
         d = static_cast<DavDestination*>(d->head.next))
        url = d->resultUrl;
    auto* options = static_cast<DavDestination*>(request->optionRecord);
    if (url.empty() && options) url = options->resultUrl;
    // One byte more than the URL, for the terminating null that the returned length leaves out. If
    // no destination recorded a URL, the caller gets an allocated empty string and length 0.
    auto* copy = static_cast<char*>(pubAlloc(request->allocator, static_cast<int64_t>(url.size()) + 1, 0x2000));
    if (!copy) return VX_E_NOMEM;
    std::memcpy(copy, url.data(), url.size());
    copy[url.size()] = 0;
    *text = copy;
    *length = static_cast<int32_t>(url.size());
    return 0;
}
