// The publish driver: a package as a collection of resources (or as one archive resource) at
// one destination.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>
#include "davput/dav_http.h"
#include "davput/dav_properties.h"
#include "davput/dav_property_pipe.h"
#include "common/entry_names.h"
#include "viewer/viewer_engine.h"
#include "pkgio/entry_writers.h"

// The package viewer rendered for a publish.
struct DavViewer {
    ViewerOutput output{};
    char templateRef[8] = {};
    bool templateAssigned = false;
    bool rendered = false;
    int32_t kind = 0;
};

using DavSetNames = std::map<const PublishEntry*, std::string>;
class DavReplace;

struct DavPublishContext {
    DavPutInstance* instance;
    PublishRequest* request;
    DavDestination* destination;
    DavHttp* http;
    ZipputInstance* zipput;        // numbers references; hands zipput's writers their context
    int32_t nextPosition = 0;      // the outermost collection takes 0, entries from 1
    const DavViewer* viewer = nullptr;   // stored in the outermost collection when rendered
    // Names generated for HTML sets in this publish: every destination uses the same.
    DavSetNames* setNames = nullptr;
    // The name the outermost collection got (generated under PARENT_URL), for the package's
    // published name.
    std::string topName{};
    // This publish's own: its completion marks and the names it writes beside its target.
    std::string token{};
    // The swap of a package that takes a URL: its lease and lock are renewed while entries go;
    // or null.
    DavReplace* replace = nullptr;
};

// One collection being written: its URL (ending in '/') and, in the update modes, what it held.
struct DavCollection {
    std::string url;
    bool update = false;
    std::vector<DavPositionItem> positions;
    PubFolderNames names;          // taken by this publish: one entry per name
    std::set<std::string> typed;   // decoded paths of the members a reader takes as entries
    DavPendingChecks pending;      // members' properties to read back before the mark
    DavPropertyPipe pipe;          // the last member's PROPPATCH, in flight in the staging
};

// Writes the package under parentUrl. name: the collection's (or archive resource's) name;
// empty: a generated one. top: the destination's own collection (COLLECTION_URL names it).
// madeUrl: where a nested package went.
StatusCode davPublishCollection(DavPublishContext& ctx, const std::string& parentUrl, const std::string& name,
                                bool top, PublishPackage* package, std::string* madeUrl = nullptr);

// Archive mode: the request's archive as the resource NAME under parentUrl.
StatusCode davPublishArchive(DavPublishContext& ctx, const std::string& parentUrl, const std::string& name,
                             PublishPackage* package);
std::string davArchiveName(const PublishRequest* request);
// The package's properties (collection or archive resource).
StatusCode davPackageProperties(DavPublishContext& ctx, PublishPackage* package, int32_t position, bool archive,
                                DavPropertySet& set);

// Writes one entry into the collection.
StatusCode davPutEntry(DavPublishContext& ctx, DavCollection& collection, PublishEntry* entry);

// Writes the entry's archive members as resources; with properties, each also gets its
// position and the entry's properties.
StatusCode davPutResources(DavPublishContext& ctx, DavCollection& collection, PublishEntry* entry, bool properties);

// The package viewer: rendered from the options' template (nothing without one), stored in a
// collection, released at the end (handedOver: the request took the rendered file's fileref).
StatusCode davRenderViewer(DavPutInstance* instance, PublishRequest* request, const DavDestination& options,
                           DavViewer* viewer);
StatusCode davPutPackageViewer(DavPublishContext& ctx, DavCollection& collection);
void davReleaseViewer(DavViewer* viewer, bool handedOver);
// The viewer engine's write callback (context: the ViewerOutput).
StatusCode davputViewerOutputWrite(const char* text, int32_t length, void* context);

// The URL of a resource named in the session encoding under a collection URL ending in '/'.
std::string davResourceUrl(const std::string& collectionUrl, std::string_view name);
