// The SharePoint publishing transport: its instance, destination, item context and the
// routines its parts share.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "common/host_service_types.h"
#include "common/entry_names.h"
#include "common/viewer_engine.h"
#include "common/contract/siteput_status.h"
#include "webio/site_text.h"
#include "common/contract/publish_records.h"


struct SiteInstance {
    HostAllocator* allocator;
    MemPool* pool;
    HostKernel* kernel;
    Journal* journal;
    UriExtension* uriExtension;
    XmlExtension* xmlExtension;
    HttpWaitHolder* waitHolder;
    uint32_t soapFlags;
    int32_t referenceCounter;
};

struct SiteDestination {
    DestinationHead head;
    HostAllocator* allocator;
    uint8_t initializeSite;
    uint8_t ifExistsGiven;
    uint8_t ifExistsUpdate;
    uint8_t ifExistsAny;
    int32_t reserved;
    SiteText password;
    SiteText userOption;
    SiteText user;             // views into userOption
    SiteText domain;
    SiteText appliedViewer;
    int32_t appliedViewerKind;
    int32_t viewerKind;
    SiteText viewer;
    SiteText targetMimeType;
    SiteText targetName;
    int32_t viewerSourceKind;
    int32_t looseHtmlSetCount;
    int32_t fileIsa;
    int32_t reserved2;
    SiteText collectionName;
    SiteText parentFolder;
    SiteText collectionFolder;
    SiteText siteUrl;
    SiteText listName;
    uint8_t collectionUrlGiven;
    uint8_t parentUrlGiven;
    uint8_t reserved3[6];
    SiteText resultUrl;
    SiteText debugFile;
    SiteText pageUrl;          // COLLECTION_URL or PARENT_URL as given, until its web is known
};
static_assert(offsetof(SiteDestination, allocator) == sizeof(DestinationHead));

// The list a destination publishes into, as the service describes it.
struct SiteList {
    std::string title;         // what requests name the list by
    std::string root;          // server-relative path of its root folder, decoded, no leading '/'
    std::string webRelative;   // the same relative to the site
    std::string origin;        // scheme://host[:port] of the site
};

struct PositionCounter {
    int32_t count;
    uint8_t advance;
};

struct ExistingItem {
    ExistingItem* next;
    char* fileRef;             // the row's FileRef after its "ID;#", exactly its length, no NUL
    int32_t length;
    int32_t position;          // -2 when the row has none
};

// A viewer rendered for the publish: its output file and the template's fileref.
struct RenderedViewer {
    ViewerOutput output{};
    char templateFileref[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    bool templateAssigned = false;
    bool rendered = false;
};

struct SiteItemContext {
    SiteInstance* instance;
    PublishRequest* request;
    PublishPackage* package;
    SiteDestination* destination;
    const SiteList* list;
    std::string folderPath;    // list-relative path of the folder, no '/' at either end ("" = list root)
    std::string parentUrl;
    HostSession* session;
    PositionCounter* counter;
    const RenderedViewer* viewer;   // the top-level folder's rendered viewer, or null
    ExistingItem* existing;    // newest first
    bool existingRead;
    PubFolderNames* names = nullptr;   // names taken in this folder by this publish
    // the current item
    std::string itemType, itemSubtype, itemName;
    bool textFlag = false;
    std::string encoding;
    int32_t encodingOffset = 0;
    bool idFlag = false;
    bool viewerPosition = false;
    int32_t id = 0;
    void clearItem() {
        itemType.clear();
        itemSubtype.clear();
        itemName.clear();
        textFlag = idFlag = viewerPosition = false;
        encoding.clear();
        encodingOffset = id = 0;
    }
};

// ---- siteput_instance.cpp / siteput_options.cpp
StatusCode siteputSetOption(void* instance, void** destination, const char* name, int32_t nameLength,
                            const char* value, int32_t valueLength);
void siteputFreeDestination(void* instance, void* location, void* destination);
HostSession* siteputSession();
StatusCode siteputJournalStatus(SiteInstance* si);

// ---- site_paths.cpp: escaping, list-relative and server-relative paths
std::string siteputEscapePath(std::string_view decoded);
std::string siteputDecode(std::string_view escaped);
std::string siteputJoin(std::string_view a, std::string_view b);
// Server-relative path (decoded, no leading '/') of a list-relative path.
std::string siteputServerPath(const SiteItemContext& ctx, std::string_view listRelative);
// Full escaped URL of a list-relative path.
std::string siteputItemUrl(const SiteItemContext& ctx, std::string_view listRelative);
// A FileRef or path compared as SharePoint writes FileRef: no leading '/', decoded.
std::string siteputKey(std::string_view text);

// ---- site_viewer.cpp
StatusCode siteputViewerOutputWrite(const char* text, int32_t length, void* output);
StatusCode siteputRenderViewer(SiteInstance* si, PublishRequest* request, SiteDestination* d, RenderedViewer* r);
void siteputReleaseViewer(RenderedViewer* r);
StatusCode siteputUploadRenderedViewer(SiteItemContext& ctx, const RenderedViewer& r);

// ---- site_driver.cpp
StatusCode siteputPublish(void* instance, PublishRequest* request);
StatusCode siteputPublishReturnLocation(void* instance, PublishRequest* request, char** text, int32_t* length);

// ---- site_setup.cpp
StatusCode siteputSetUpSite(SiteInstance* si, SiteDestination* dest);
StatusCode siteputResolveList(SiteInstance* si, SiteDestination* dest, SiteList* list);

// ---- site_web.cpp
// Splits COLLECTION_URL or PARENT_URL at the web the server names for it (Webs
// WebUrlFromPageUrl), the list being the URL segment after it; a server that does not answer
// keeps the split made when the option was set.
StatusCode siteputResolveWeb(SiteInstance* si, SiteDestination* dest);
// Splits the URL after the site: list (decoded) and folder, checked as the options check them.
StatusCode siteputSplitAfterSite(std::string_view afterSite, bool collection, std::string* list, std::string* folder);
StatusCode siteputStoreUrlParts(SiteDestination* d, std::string_view site, std::string_view list,
                                std::string_view folder, bool collection);

// ---- site_folders.cpp
StatusCode siteputCreateCollectionFolder(SiteItemContext& ctx, bool replace);
StatusCode siteputDeleteItem(SiteItemContext& ctx, std::string_view serverPath);
StatusCode siteputItemExists(SiteItemContext& ctx, std::string_view listRelative, bool* exists);
StatusCode siteputReadFolderItems(SiteItemContext& ctx, bool folderRowOnly);
void siteputFreeExisting(SiteItemContext& ctx);

// ---- site_positions.cpp
int32_t siteputTakePosition(SiteItemContext& ctx, std::string_view key);
void siteputPositionUsed(SiteItemContext& ctx, int32_t position);

// ---- site_package.cpp
// Publishes ctx.package into the folder ctx.folderPath (created first).
StatusCode siteputPublishPackage(SiteItemContext& ctx, bool replace);
// A generated folder name that the parent folder does not hold yet.
StatusCode siteputGenerateFolderName(SiteItemContext& parent, std::string* name);

// ---- site_upload.cpp / site_file_items.cpp
struct SiteUploadBody {
    // Produces the document's bytes (not yet encoded): 0 with a block, VX_S_END_OF_DATA at the end.
    virtual StatusCode next(std::string& block) = 0;
    virtual ~SiteUploadBody() = default;
};
StatusCode siteputCopyDocument(SiteItemContext& ctx, const PublishEntry* head, std::string_view name,
                               SiteUploadBody& body, int32_t version, int32_t recordLength, int64_t sizeHint);
StatusCode siteputCheckNameValues(const char* text, int32_t length);
StatusCode siteputUploadFileItem(SiteItemContext& ctx, const PublishEntry* entry);
StatusCode siteputPublishHtmlSet(SiteItemContext& ctx, const PublishEntry* entry);
StatusCode siteputPublishReference(SiteItemContext& ctx, const PublishEntry* entry);
StatusCode siteputPublishDataSet(SiteItemContext& ctx, const PublishEntry* dataSet, const PublishEntry* catalog);
StatusCode siteputPublishMember(SiteItemContext& ctx, const PublishEntry* entry);
StatusCode siteputCopyArchive(SiteItemContext& ctx, std::string_view listRelative, SiteUploadBody& body);
// The archive the host wrote for the request, uploaded to the list-relative path.
StatusCode siteputUploadArchive(SiteItemContext& ctx, std::string_view listRelative);
StatusCode siteputDateTimeText(HostSession* session, double value, std::string* text, std::string* digits);
std::string siteputPublisherAlias(const SiteDestination* d);
