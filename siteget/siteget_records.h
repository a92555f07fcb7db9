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

// Texts on the instance allocator.
void sitegetFreeOptions(SiteGetOptions* options);
void sitegetFreePackage(SiteGetInstance* instance, SitePackage* package);
HostSession* sitegetSession();
