// davput's options and destination records.
#include <cstring>
#include <new>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/pub_alloc.h"
#include "common/web_url.h"
#include "davput/davput_internal.h"
#include "common/contract/zipput_status.h"

namespace {

constexpr uint32_t kRecordFlags = 0x2002;

bool is(std::string_view a, const char* b) {
    return arcEqualNoCase(a.data(), static_cast<int32_t>(a.size()), b, static_cast<int32_t>(std::strlen(b)));
}

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return t;
}

void wipe(std::string& secret) {
    if (!secret.empty()) std::memset(secret.data(), 0, secret.size());
    secret.clear();
}

// An http or https URL the URI extension accepts, by the rule retrieval applies too.
StatusCode checkUrl(DavPutInstance* di, std::string_view value) {
    return pubCheckWebLocation(di->session->uri, davputSessionEncoding(), di->journal, value);
}

// The last path segment, one trailing '/' not counted; empty when the URL has no path segment.
std::string lastSegment(std::string_view url) {
    size_t scheme = url.find("://");
    size_t pathStart = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (pathStart == std::string_view::npos) return {};
    std::string_view path = url.substr(pathStart);
    size_t cut = path.find_first_of("?#");
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// FILENAME:path or FILEREF:name.
StatusCode viewerForm(std::string_view value, std::string* text, int32_t* kind) {
    size_t colon = value.find(':');
    if (colon == std::string_view::npos) return PUB_E_VIEWER_TARGET;
    std::string_view form = trimmed(value.substr(0, colon));
    if (is(form, "FILENAME")) *kind = 1;
    else if (is(form, "FILEREF")) *kind = 2;
    else return PUB_E_VIEWER_TARGET;
    *text = std::string(trimmed(value.substr(colon + 1)));
    return 0;
}

std::string fileNameOf(std::string_view path) {
    size_t slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A word option with another value: the option's name is the message's insertion.
StatusCode refuseValue(std::string_view name) {
    Insertion ins[2] = {insInt(static_cast<int64_t>(name.size())), insText(name.data(), static_cast<int64_t>(name.size()))};
    vxMsgArgsSet(ins, 2);
    return PUB_E_DESTINATION_FILENAME;
}

StatusCode applyOption(DavPutInstance* di, DavDestination* d, std::string_view name, std::string_view value) {
    // Options that store a text refuse an empty value.
    auto text = [&](std::string& into) -> StatusCode {
        if (value.empty()) return PUB_E_NAME_VALUE_COUNT;
        into.assign(value);
        return 0;
    };
    if (is(name, "APPLIED_VIEWER_NAME") || is(name, "APPLIED_TEXT_VIEWER_NAME")) {
        if (value.empty()) return PUB_E_NAME_VALUE_COUNT;
        return viewerForm(value, &d->appliedViewer, &d->appliedViewerKind);
    }
    if (is(name, "ARCHIVE_FULLPATH") || is(name, "GENERATED_NAME")) return 0;
    if (is(name, "COLLECTION_URL") || is(name, "PARENT_URL")) {
        bool collection = is(name, "COLLECTION_URL");
        if (StatusCode st = checkUrl(di, value)) return st;
        if (collection) {
            // A URL without a path segment names the server's root: replacing it would remove
            // everything the server holds.
            std::string segment = lastSegment(value);
            if (segment.empty()) {
                pubJournalMessage(di->journal, 4, PUB_E_LOCATION_URL);
                return PUB_E_LOCATION_URL;
            }
            d->collectionName = segment;
            d->collectionUrl.assign(value);
            d->hasCollectionUrl = true;
        } else {
            d->parentUrl.assign(value);
            d->hasParentUrl = true;
        }
        return 0;
    }
    if (is(name, "DEBUG")) {
        d->debug = true;
        return 0;
    }
    if (is(name, "HTTP_PASSWORD")) {
        wipe(d->password);
        return text(d->password);
    }
    if (is(name, "HTTP_PROXY_URL")) {
        if (StatusCode st = checkUrl(di, value)) return st;
        d->proxyUrl.assign(value);
        return 0;
    }
    if (is(name, "HTTP_USER")) return text(d->user);
    if (is(name, "HTTP_TOKENAUTH")) {
        if (is(value, "NO") || is(value, "FALSE")) return 0;
        if (is(value, "YES") || is(value, "TRUE")) {
            if (!d->tokenProvider) {
                StatusCode st = vxServiceGroupLoad(kTokenServiceId, "REPOCLI ", 2);
                if (st == 0) st = vxTokenProviderCreate(davputSession(), &d->tokenProvider, 0);
                if (st != 0) return st;
            }
            d->credentialSource = 2;
            return 0;
        }
        return refuseValue(name);
    }
    if (is(name, "IF_EXISTS")) {
        if (is(value, "NOREPLACE")) {
            d->ifExists = true;
        } else if (is(value, "UPDATE")) {
            d->ifExists = d->update = true;
        } else if (is(value, "UPDATEANY")) {
            d->ifExists = d->update = d->updateAny = true;
        } else {
            return refuseValue(name);
        }
        return 0;
    }
    if (is(name, "TARGET_VIEW_MIMETYPE") || is(name, "TARGET_VIEWER_MIMETYPE")) return text(d->viewerMimeType);
    if (is(name, "TARGET_VIEW_NAME") || is(name, "TARGET_VIEWER_NAME")) return text(d->viewerTarget);
    if (is(name, "VIEWER_NAME") || is(name, "TEXT_VIEWER_NAME")) {
        if (value.empty()) return PUB_E_NAME_VALUE_COUNT;
        if (StatusCode st = viewerForm(value, &d->viewerSource, &d->viewerSourceKind)) return st;
        if (is(name, "VIEWER_NAME")) {
            d->viewerKind = 1;
            if (d->viewerTarget.empty()) d->viewerTarget = "index.html";
        } else {
            d->viewerKind = 2;
            d->viewerTarget = fileNameOf(d->viewerSource);
        }
        return 0;
    }
    return VX_E_NOT_SUPPORTED;
}

}  // namespace

DavDestination::~DavDestination() {
    wipe(password);
    if (tokenProvider) tokenProvider->release(tokenProvider);
    if (head.location) allocator->free(allocator, head.location, head.locationLength + 1, 0);
    // The host's filter lists come from our allocator for us to free: MIME items of 24 bytes,
    // name items of 120.
    auto freeList = [&](DestinationListItem* item, int64_t size) {
        while (item) {
            DestinationListItem* next = item->next;
            if (item->text) allocator->free(allocator, item->text, item->length, 0);
            allocator->free(allocator, item, size, 0);
            item = next;
        }
    };
    freeList(head.mimeTypes, sizeof(DestinationListItem));
    freeList(head.names, 120);
}

DavDestination* davNewDestination(DavPutInstance* di) {
    void* block = pubAlloc(di->allocator, sizeof(DavDestination), kRecordFlags);
    if (!block) return nullptr;
    std::memset(block, 0, sizeof(DavDestination));
    auto* d = new (block) DavDestination();
    d->allocator = di->allocator;
    return d;
}

StatusCode davputSetOption(void* instance, void** optionRecord, const char* name, int32_t nameLength,
                           const char* value, int32_t valueLength) {
    auto* di = static_cast<DavPutInstance*>(instance);
    if (!di || !optionRecord || !name || nameLength <= 0) return VX_E_BAD_ARGUMENT;
    auto* d = static_cast<DavDestination*>(*optionRecord);
    if (!d) {
        d = davNewDestination(di);
        if (!d) return VX_E_NOMEM;
        *optionRecord = d;
    }
    std::string_view v(value ? value : "", value ? static_cast<size_t>(valueLength > 0 ? valueLength : 0) : 0);
    return applyOption(di, d, {name, static_cast<size_t>(nameLength)}, v);
}

namespace {
void freeRecord(DavDestination* d) {
    if (!d) return;
    HostAllocator* a = d->allocator;
    d->~DavDestination();
    pubFree(a, d, sizeof(DavDestination), 0);
}
}  // namespace

void davputFreeDestination(void*, void* destination, void* optionRecord) {
    DavHold hold;
    freeRecord(static_cast<DavDestination*>(optionRecord));
    auto* d = static_cast<DavDestination*>(destination);
    while (d) {
        auto* next = static_cast<DavDestination*>(d->head.nextToFree);
        freeRecord(d);
        d = next;
    }
}

