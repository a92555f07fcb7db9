// The SharePoint retrieval transport's records: instance, options, location and the package
// record. Entries are the WebDAV retrieval records (built and freed by webio's code); a package
// read as one archive is zipget's record, reached through the forwarding link.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "webio/dav_records.h"
#include "webio/site_text.h"
#include "common/contract/retrieval_session.h"
#include "common/contract/retrieve_records.h"


struct SiteGetOptions {
    HostAllocator* allocator;
    int32_t debug;
    int32_t reserved;
    SiteText password;
    SiteText userOption;
    SiteText user;                  // view into userOption, not owned
    SiteText domain;                // view into userOption, not owned
    SiteText listName;
    SiteText collectionFolder;
};

struct SiteLocation {
    SiteText url;                   // site URL without a trailing '/'
};

struct SiteGetInstance {
    HostKernel* kernel;
    HostAllocator* allocator;
    MemPool* pool;
    Journal* journal;
    HostSession* session;
    UriExtension* uri;
    XmlExtension* xml;
    HttpWaitHolder* waitHolder;
    DavgetInstance dav;             // the view webio's record helpers take (allocator, journal)
    int32_t transportsFilled;
    int32_t reserved;
    TransportRecord transports[kTransportRows];
};

struct SitePackage {
    PackageHandle common;           // forward stays null in siteget's own records
    SitePackage* parent;
    SiteGetInstance* instance;
    SiteText siteUrl;               // owned by a top-level package, borrowed by nested ones
    SiteText url;                   // the package folder's URL
    SiteText itemId;                // ows_ID of the package's folder item (for the delete)
    Uri* uri;
    SiteGetOptions* options;        // owned by a top-level package
    int32_t topLevel;
    char tempFileref[8];            // temporary archive file; first byte 0: none
    int32_t reserved;
    PackageHandle* archivePackage;  // zipget's record of a package stored as one archive
    struct SiteStamps* stamps;      // each listed item as the listing saw it (site_requests.h)
    SitePackage* superseded;        // an earlier open of the same nested entry, released with this one
};

inline SitePackage* sitePackage(PackageHandle* p) { return reinterpret_cast<SitePackage*>(p); }

constexpr uint32_t kSiteRecordFlags = 0x2002;
constexpr uint32_t kSiteTextFlags = 0x2000;
constexpr int32_t kSiteArchiveVersion = 20;   // a package column version from here on: one archive

// Statuses of the SharePoint retrieval transport (message set 659).
constexpr StatusCode PUB_E_SITE_NO_ROW = 0x8014998au;
constexpr StatusCode PUB_E_SITE_PACKAGE_ITEM = 0x80149811u;   // two rows, or another path
constexpr StatusCode PUB_E_SITE_NO_FIELDS = 0x80149982u;
constexpr StatusCode PUB_E_SITE_BAD_SCHEME = 0x80149986u;
constexpr StatusCode PUB_E_SITE_DELETE_REFUSED = 0x80149996u;
constexpr StatusCode PUB_E_SITE_DECODE = 0x80149999u;
constexpr StatusCode PUB_E_SITE_SHORT = 0x8014999au;
constexpr StatusCode PUB_E_SITE_NO_LOCATION = 0x8014999bu;
constexpr StatusCode PUB_E_SITE_NO_LIST = 0x8014999du;
constexpr StatusCode PUB_E_SITE_NO_FOLDER = 0x8014999fu;
constexpr StatusCode PUB_E_SITE_STREAM = 0x801499a2u;
constexpr StatusCode PUB_E_SITE_BASE64 = 0x801499a5u;
constexpr StatusCode PUB_E_SITE_OPTION_EMPTY = 0x801499adu;
constexpr StatusCode PUB_E_SITE_URL_PARSE = 0x801499b4u;
constexpr StatusCode PUB_E_SITE_SOAP_ERROR = 0x801499b5u;
constexpr StatusCode PUB_E_SITE_BAD_NAME = 0x801499b6u;
constexpr StatusCode PUB_E_SITE_INCOMPLETE = 0x80149a5eu;   // our own: no completion mark, or not matched
constexpr StatusCode PUB_E_SITE_TORN = 0x80149a5fu;         // our own: a document changed since its listing
constexpr StatusCode PUB_W_SITE_ENTRY_NO_TYPE = 0x00149820u;
constexpr StatusCode PUB_CB_SITE_ABORT = 0x807fc605u;
constexpr StatusCode PUB_CB_SITE_TOO_LARGE = 0x807fc606u;
constexpr StatusCode PUB_CB_SITE_NOMEM = 0x803fc002u;
constexpr StatusCode PUB_CB_SITE_BAD_DATA = 0x803fc003u;

// Texts on the instance allocator.
void sitegetFreeOptions(SiteGetOptions* options);
void sitegetFreePackage(SiteGetInstance* instance, SitePackage* package);
HostSession* sitegetSession();
