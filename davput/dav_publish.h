// The publish driver: a package as a collection of resources (or as one archive resource) at
// one destination.
#pragma once
#include <string>
#include <vector>
#include "davput/dav_http.h"
#include "davput/dav_properties.h"
#include "zipput/zipput_internal.h"

struct DavPublishContext {
    DavPutInstance* instance;
    PublishRequest* request;
    DavDestination* destination;
    DavHttp* http;
    ZipputInstance* zipput;        // numbers references; hands zipput's writers their context
    int32_t nextPosition = 0;      // the outermost collection takes 0, entries from 1
};

// One collection being written: its URL (ending in '/') and, in the update modes, what it held.
struct DavCollection {
    std::string url;
    bool update = false;
    std::vector<DavPositionItem> positions;
};

// Writes the package under parentUrl. name: the collection's (or archive resource's) name;
// empty: a generated one. top: the destination's own collection (COLLECTION_URL names it).
StatusCode davPublishCollection(DavPublishContext& ctx, const std::string& parentUrl, const std::string& name,
                                bool top, bool deleteExisting, PublishPackage* package);

// Writes one entry into the collection.
StatusCode davPutEntry(DavPublishContext& ctx, DavCollection& collection, PublishEntry* entry);

// The URL of a resource named in the session encoding under a collection URL ending in '/'.
std::string davResourceUrl(const std::string& collectionUrl, std::string_view name);
