// The SharePoint publishing transport: its instance, destination, item context and the
// routines its parts share.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/host_service_types.h"
#include "common/entry_names.h"
#include "viewer/viewer_engine.h"
#include "common/status.h"
#include "webio/site_text.h"
#include "webio/swap_record.h"
#include "webio/package_places.h"
#include "common/contract/publish_records.h"
#include "common/contract/kind_words.h"

struct ItemReply;
namespace swapio {
struct Record;
}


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

using SiteFieldList = std::vector<std::pair<std::string, std::string>>;

// An item of the list as a query of its folder found it, or as a change of it left it.
struct SiteItemState {
    bool exists = false;
    std::string id, version;   // ows_ID, and owshiddenversion: a change names the version it saw
    int32_t position = -2;     // QELposition; -2 when it has none
    bool typed = false;        // it has a QELtype
    std::string type;
    std::string mark;          // QELsubType: a package folder's completion mark
    SiteFieldList fields;      // its package columns and content type, as read
    // A folder or document this transport wrote: numbered, or typed as a package.
    bool ours() const { return position != -2 || type == "package"; }
};

// An item of a folder with its package columns (and content type), as a copy of it needs them.
struct SiteRow {
    std::string leaf;
    bool folder = false;
    SiteFieldList fields;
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

// The lease of the folder a publish writes (its "writing" mark), renewed while items go.
struct SiteLease {
    std::string path;          // list-relative path of the folder
    SiteItemState* folder;     // the folder as this publish last left it
    swaprec::Lease lease;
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
    // A package written in a staging folder: messages name the folder it becomes.
    std::string stagedRoot, targetRoot;
    std::string token;         // this publish's own: its names beside the target, its lease
    SiteLease* lease = nullptr;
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
// The URL messages give for a list-relative path: below a staging folder, the folder's target.
std::string siteputShownUrl(const SiteItemContext& ctx, std::string_view listRelative);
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
// The internal name and the type of the i-th package column (i < kSiteColumnCount).
std::string_view siteputColumnName(size_t i);
std::string_view siteputColumnType(size_t i);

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
// Creates the package folder ctx.folderPath, its completion mark saying "writing" (with the
// writer's lease when given); typed: with its QELtype (a staged folder gets it with its final
// name). A folder there already: PUB_E_EXISTS_NOREPLACE.
StatusCode siteputCreateCollectionFolder(SiteItemContext& ctx, bool typed, SiteItemState* folder,
                                         const std::string& mark = {});
// UpdateListItems New of the folder `path` with `fields` (after ID, FSObjType and BaseName);
// *made: the folder as made. A refusal is `refused` naming the folder (a package folder's
// refusals, PUB_E_SITE_FOLDER, tell a name taken and the list's set-up refusals apart). In this
// publish's own staging an answer that did not come is looked up: the folder read back, or
// made again, since nobody else writes there.
StatusCode siteputNewFolder(SiteItemContext& ctx, const std::string& path, const SiteFieldList& fields,
                            StatusCode refused, SiteItemState* made);
// Whether the list-relative path lies in this publish's own staging, where nobody else writes.
bool siteputInOwnStaging(const SiteItemContext& ctx, std::string_view path);
// The own names of the target beside it in its parent folder (for the swap machine).
StatusCode siteputListRecords(SiteItemContext& ctx, std::string_view parent, std::string_view targetLeaf,
                              std::vector<swapio::Record>* out);
// Every item of a folder with its package columns.
StatusCode siteputReadRows(SiteItemContext& ctx, std::string_view folder, std::vector<SiteRow>* out);
StatusCode siteputItemExists(SiteItemContext& ctx, std::string_view listRelative, bool* exists);
StatusCode siteputReadItem(SiteItemContext& ctx, std::string_view listRelative, SiteItemState* out);
// Every item of the folder into the existing-item list; the counter goes on after them.
StatusCode siteputReadFolderItems(SiteItemContext& ctx);
void siteputFreeExisting(SiteItemContext& ctx);
// The items of ctx.folderPath that its completion mark counts.
StatusCode siteputCountEntries(SiteItemContext& ctx, int64_t* entries);

// ---- site_replace.cpp: item changes and the completion mark
// Sets the mark of the folder at `path` as `folder` last saw it (its version); folder follows
// the change. An answer that did not come is read back: the folder carries the mark now (the
// change was made) or the failure stands. Another version, the folder gone: PUB_E_SITE_CONFLICT.
StatusCode siteputSetMark(SiteItemContext& ctx, const std::string& path, SiteItemState& folder, const std::string& mark);
// Before the first change of a package folder that stays in place: its mark says "writing"
// with a token of this publish.
StatusCode siteputClearMark(SiteItemContext& ctx, SiteItemState& folder);
// After the last change: the mark "entries=N" replaces the one this publish wrote, which the
// folder must still carry (else another publisher is at work in it).
StatusCode siteputCompleteFolder(SiteItemContext& ctx, SiteItemState& folder);
// The mark of ctx.folderPath once complete, counted from what the folder holds.
StatusCode siteputCompletionMark(SiteItemContext& ctx, std::string* mark);
// One UpdateListItems method (Update or Delete) on an item named by its ID and FileRef, an
// Update also by the version it saw: the invoke's status, nothing reported, and the reply.
// journal: where the request's failures go (the instance's unless given).
StatusCode siteputSendItem(SiteItemContext& ctx, std::string_view cmd, std::string_view listRelative,
                           const SiteItemState& item, const std::vector<std::pair<std::string, std::string>>& fields,
                           ItemReply* reply, Journal* journal = nullptr);

// ---- site_places.cpp: no publish writes inside one of our packages
// The outermost package of ours that the list-relative path lies in (the path itself counted
// when withSelf), and whether the path is there.
StatusCode siteputJudgePlace(SiteItemContext& ctx, std::string_view path, bool withSelf, placeio::Judgement* out);
// 0, or PUB_E_INSIDE_PACKAGE naming the package when one of ours holds the folder `target`
// (a replace or update of a package at the top of its own folders is its own).
StatusCode siteputRefuseInsidePackage(SiteItemContext& ctx, std::string_view target);
// `status` with the URL of the list-relative path as its insertion.
StatusCode siteputSayPlace(SiteItemContext& ctx, StatusCode status, std::string_view path);

// ---- site_names.cpp: the names a list takes, checked before anything is sent
// Why the list would refuse the name for a file or folder; empty when it takes it.
std::string siteputNameProblem(std::string_view name);
// 0, or PUB_E_SITE_NAME naming the name and why.
StatusCode siteputCheckName(std::string_view name);
// The same for a name a staging or a package moved aside is written under beside it.
StatusCode siteputCheckStagedName(std::string_view name);
// Every name the package's entries take as documents and folders (collection mode) that is known
// before their files are opened; also what a document of an entry cannot hold.
StatusCode siteputCheckPackageNames(const PublishPackage* package);

// ---- site_update_copy.cpp: an update's staged copy
// The staging folder of an update: a folder with the columns of the package folder `target`
// as last read, its type left out and its completion mark `mark`.
StatusCode siteputCopyIntoStaging(SiteItemContext& ctx, const SiteItemState& target, const std::string& staging,
                                  const std::string& mark, SiteItemState* staged);
// Everything the folder `target` holds copied into `staging`, on the server.
StatusCode siteputCopyFolderItems(SiteItemContext& ctx, const std::string& target, const std::string& staging);

// ---- site_positions.cpp
int32_t siteputTakePosition(SiteItemContext& ctx, std::string_view key);
// The item the folder held under the key when it was read (UPDATE mode), or null.
const ExistingItem* siteputExistingItem(const SiteItemContext& ctx, std::string_view key);
void siteputPositionUsed(SiteItemContext& ctx, int32_t position);

// ---- site_package.cpp
// Fills the folder ctx.folderPath with ctx.package: the rendered viewer, then every entry.
StatusCode siteputFillPackage(SiteItemContext& ctx);
// A stop signal is pending: says that the publish to the folder stopped, and returns its status.
StatusCode siteputStopped(SiteItemContext& ctx);
// The numbering of an update set to go on after the folder's own position; PUB_E_NO_PROPERTIES
// for a folder that is not a package (unless UPDATEANY).
StatusCode siteputNumberForUpdate(SiteItemContext& ctx, const SiteItemState& folder);
// An existing folder opened for IF_EXISTS=UPDATE: checked as ours (UPDATEANY takes any), the
// numbering set to go on after it, its mark cleared. Its items are read next (so that
// documents stored again keep their positions).
StatusCode siteputOpenForUpdate(SiteItemContext& ctx, SiteItemState& folder);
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
// The name a file item takes when it is known without opening its file (its
// DESTINATION_FILENAME, or its path's file name); empty when only the file tells (a fileref).
StatusCode siteputFileItemName(const EntryFileFields& f, std::string* out);
StatusCode siteputUploadFileItem(SiteItemContext& ctx, const PublishEntry* entry);
StatusCode siteputPublishHtmlSet(SiteItemContext& ctx, const PublishEntry* entry);
StatusCode siteputPublishReference(SiteItemContext& ctx, const PublishEntry* entry);
StatusCode siteputPublishDataSet(SiteItemContext& ctx, const PublishEntry* dataSet, const PublishEntry* catalog);
// 0, or PUB_E_SITE_DATASET_OPTIONS for a data set with options that goes as a transport file,
// which the host's export writes whole: its options would be dropped without a word.
StatusCode siteputCheckDataSetOptions(const PublishEntry* dataSet);
StatusCode siteputPublishMember(SiteItemContext& ctx, const PublishEntry* entry);
// A copy the server refused (its error code and text): the upload failure naming the document.
StatusCode siteputUploadRefused(const std::string& shown, const std::string& code, const std::string& message);
StatusCode siteputCopyArchive(SiteItemContext& ctx, std::string_view listRelative, SiteUploadBody& body);
// The archive the host wrote for the request, uploaded to the list-relative path.
StatusCode siteputUploadArchive(SiteItemContext& ctx, std::string_view listRelative);
StatusCode siteputDateTimeText(HostSession* session, double value, std::string* text, std::string* digits);
std::string siteputPublisherAlias(const SiteDestination* d);
