// The SOAP requests of the SharePoint retrieval transport (Lists GetListItems and
// UpdateListItems, Copy GetItem) and the records their replies fill.
#pragma once
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>
#include "siteget/base64_stream.h"
#include "siteget/siteget_records.h"
#include "webio/site_soap.h"

// One listed item: its path (FileRef after the '#': server-relative, decoded, no leading '/'),
// its ows_ID, and its QEL columns by name without "ows_QEL", in the reply's order.
struct SiteListRow {
    std::string path;
    std::string id;
    std::string version;            // owshiddenversion: raised by every change of the item
    int64_t size = -1;              // File_x0020_Size of a document; -1 when not told
    bool hasPath = false;
    std::vector<std::pair<std::string, std::string>> fields;
};

// An item as its listing saw it; a download or a nested package's open that finds another
// item, or the item changed since, is refused.
struct SiteStamp {
    std::string id, version;
    int64_t size = -1;
};
struct SiteStamps {
    std::unordered_map<std::string, SiteStamp> byPath;   // by sitegetStampKey
};
std::string sitegetStampKey(std::string_view urlOrPath);
// The listing's stamp of the item at a URL, or null.
const SiteStamp* sitegetStampOf(SitePackage* package, std::string_view url);
StatusCode sitegetKeepStamp(SitePackage* package, const SiteListRow& row);

// The handler record the extension calls back with, followed by the reply state.
struct SiteReply {
    XmlHandlers handlers{};
    SiteReplyPart state = kReplyNone;   // the part of the text that follows (kReplyRequest: inside Stream)
    std::string errorCode, errorText;
    bool hasCode = false, hasText = false;
    int32_t errorValue = 0;         // the code's number, when it has one
    std::vector<SiteListRow>* rows = nullptr;
    std::string nextPage;           // ListItemCollectionPositionNext of a listing
    // GetItem: the Stream's base64 decoded into the sink as it comes.
    BodySink* sink = nullptr;
    const StatusCode* sinkKept = nullptr;   // the real failure behind the sink's PUB_E_HTTP_BODY
    StatusCode kept = 0;
    StatusCode badData = PUB_E_SITE_DECODE;
    bool sawStream = false;
    bool dropCr = false;            // text content: a CR right before a LF goes
    bool heldCr = false;
    Base64Stream decoder;
    std::string decoded;
    // GetItem: what the listing said of the item, and what the reply says.
    const SiteStamp* expected = nullptr;
    std::string itemUrl;
    std::string gotId, gotVersion;
    int64_t received = 0;
};

// Handlers (also driven directly by the fuzz target).
StatusCode sitegetOnStartElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local,
                                 int64_t localLength, const char*, int64_t, int32_t count, int32_t,
                                 const XmlAttributeRecord* attributes);
StatusCode sitegetOnEndElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char*, int64_t);
StatusCode sitegetOnText(XmlHandlers* h, const char* text, int64_t length);
void sitegetInitReply(SiteReply& reply);

// Paths: a URL's path decoded without its leading '/'; a decoded path escaped for a URL.
std::string sitegetUrlPath(std::string_view url);
std::string sitegetItemUrl(std::string_view url);
// The URL below a URL's path, the decoded tail escaped ("a b/c" gives ".../a%20b/c").
std::string sitegetJoinUrl(std::string_view url, std::string_view decodedTail);
bool sitegetSamePath(std::string_view a, std::string_view b);

// The list's root folder (server-relative, decoded, no leading '/') by Lists GetList.
StatusCode sitegetListRoot(SitePackage* package, std::string& out);
// The package's folder item: exactly one row of its parent folder whose FileRef is the
// package's path, with its QEL columns.
StatusCode sitegetQueryPackageItem(SitePackage* package, SiteListRow& out);
// Every item of the package folder (or of its subfolder), page after page.
StatusCode sitegetListFolder(SitePackage* package, std::string_view subfolder, std::vector<SiteListRow>& out);
// The items of the folder that holds the package's folder (what publishes left beside it).
StatusCode sitegetListBeside(SitePackage* package, std::vector<SiteListRow>& out);
// Downloads an item's content into the sink (decoded from the reply's Stream); text content
// has its CR LF line ends made LF.
StatusCode sitegetGetItem(SitePackage* package, std::string_view itemUrl, BodySink* sink, const StatusCode* sinkKept,
                          bool text = false);
// Deletes the package's folder item (and with it what it holds).
StatusCode sitegetDeleteItem(SitePackage* package, std::string_view id);
