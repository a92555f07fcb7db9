// The publish operations: every destination in turn, with its credentials, the package written
// as a collection at each.
#include <cstring>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/pub_alloc.h"
#include "davput/dav_publish.h"

namespace {

constexpr StatusCode kMessageDestinationFailed = 0x8014992fu;   // message 659/303

// Copies what the option record holds to a destination that lacks it.
void spreadOptions(const DavDestination& from, DavDestination& to) {
    auto fill = [](std::string& into, const std::string& value) {
        if (into.empty()) into = value;
    };
    if (to.appliedViewer.empty()) {
        to.appliedViewer = from.appliedViewer;
        to.appliedViewerKind = from.appliedViewerKind;
    }
    fill(to.password, from.password);
    fill(to.user, from.user);
    fill(to.proxyUrl, from.proxyUrl);
    if (to.viewerSource.empty()) {
        to.viewerSource = from.viewerSource;
        to.viewerSourceKind = from.viewerSourceKind;
    }
    fill(to.viewerMimeType, from.viewerMimeType);
    fill(to.viewerTarget, from.viewerTarget);
    to.debug = from.debug;
    to.ifExists = from.ifExists;
    to.update = from.update;
    to.updateAny = from.updateAny;
    to.viewerKind = from.viewerKind;
}

StatusCode publishOne(DavPutInstance* di, PublishRequest* request, DavDestination* d, ZipputInstance* zipput) {
    if (d->hasCollectionUrl && d->hasParentUrl) return PUB_E_IF_EXISTS_CONFLICT;
    if (!d->hasCollectionUrl && !d->hasParentUrl) return PUB_E_COLLECTION_URL_MISSING;
    // A password is taken as the archive transports take it: an encoded value is decoded.
    if (!d->password.empty()) {
        std::string buffer = d->password;
        buffer.push_back('\0');
        int32_t length = static_cast<int32_t>(d->password.size());
        if (arcDecodePassword(buffer.data(), &length) == 0) d->password.assign(buffer.data(), static_cast<size_t>(length));
        std::memset(buffer.data(), 0, buffer.size());
    }
    di->lastHttpStatus = 0;
    DavHttp http(di, d);
    if (StatusCode st = http.init()) return st;
    DavPublishContext ctx{di, request, d, &http, zipput, 0};
    const std::string& url = d->hasCollectionUrl ? d->collectionUrl : d->parentUrl;
    std::string name = d->hasCollectionUrl ? d->collectionName : std::string();
    StatusCode st = davPublishCollection(ctx, url, name, true, !d->ifExists, request->package);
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

}  // namespace

StatusCode davputPublish(void* instance, PublishRequest* request) {
    auto* di = static_cast<DavPutInstance*>(instance);
    if (!di || !request) return VX_E_BAD_ARGUMENT;
    if (request->returnLocation && request->davLocationLength != 0) return 0;
    auto* options = static_cast<DavDestination*>(request->optionRecord);
    auto* chain = static_cast<DavDestination*>(request->destinations);
    if (!options && !chain) return PUB_E_COLLECTION_URL_MISSING;
    if (options)
        for (DavDestination* d = chain; d; d = static_cast<DavDestination*>(d->head.next)) spreadOptions(*options, *d);

    ZipputInstance zipput{};
    zipput.allocator = di->allocator;
    zipput.referenceCounter = di->referenceCounter;
    StatusCode result = 0;
    if (!chain) {
        result = publishOne(di, request, options, &zipput);
    } else {
        for (DavDestination* d = chain; d; d = static_cast<DavDestination*>(d->head.next)) {
            StatusCode st = publishOne(di, request, d, &zipput);
            if (st == 0 || !statusFailed(st)) continue;
            if (request->returnLocation) {
                result = st;
                break;
            }
            // Reported and dropped: the other destinations still get the package.
            vxStatusIssue(0, st);
            std::string shown = davStripUserInfo(d->hasCollectionUrl ? d->collectionUrl : d->parentUrl);
            Insertion ins[2] = {insInt(static_cast<int64_t>(shown.size())),
                                insText(shown.data(), static_cast<int64_t>(shown.size()))};
            vxMessageIssue(kMessageDestinationFailed, ins, 2);
            result = st;   // the last failure, unless a later destination succeeds
        }
    }
    di->referenceCounter = zipput.referenceCounter;
    if (result == 0 && request->returnLocation && options && options->hasCollectionUrl) {
        HostAllocator* a = request->allocator;
        const std::string& url = options->collectionUrl;
        auto* copy = static_cast<char*>(pubAlloc(a, static_cast<int64_t>(url.size()), 0x2000));
        if (!copy) return VX_E_NOMEM;
        std::memcpy(copy, url.data(), url.size());
        request->davLocation = copy;
        request->davLocationLength = static_cast<int32_t>(url.size());
    }
    return result;
}

StatusCode davputPublishReturnLocation(void* instance, PublishRequest* request, char** text, int32_t* length) {
    StatusCode st = davputPublish(instance, request);
    if (st != 0 || !text || !length) return st;
    auto* options = static_cast<DavDestination*>(request->optionRecord);
    std::string url = options ? options->resultUrl : std::string();
    auto* copy = static_cast<char*>(pubAlloc(request->allocator, static_cast<int64_t>(url.size()) + 1, 0x2000));
    if (!copy) return VX_E_NOMEM;
    std::memcpy(copy, url.data(), url.size());
    copy[url.size()] = 0;
    *text = copy;
    *length = static_cast<int32_t>(url.size());
    return 0;
}
