// The WebDAV retrieval transport's records: instance, location, options, and the package and
// entry records it hands to the call routines (the shared fields at their shared places, the
// transport's own after them). The SharePoint retrieval transport builds the same entry records.
#pragma once
#include <cstdint>
#include <string_view>
#include "common/name_value.h"
#include "webio/dav_session.h"
#include "common/contract/retrieval_session.h"
#include "common/contract/retrieve_records.h"

struct DavOptions {
    HostAllocator* allocator;
    char* proxyUrl;
    int32_t proxyUrlLength;
    int32_t reserved0;
    char* password;
    int32_t passwordLength;
    int32_t reserved1;
    char* user;
    int32_t userLength;
    int32_t reserved2;
    char* namespaces;
    int32_t namespacesLength;
    int32_t debug;
};

struct DavLocation {
    char* url;                      // NUL-terminated
    int32_t urlLength;
    int32_t reserved;
    Uri* uri;
};

struct DavgetInstance {
    WebDavSession* session;
    HostAllocator* allocator;
    Journal* journal;
    int32_t lastHttpStatus;
    int32_t transportsFilled;       // 1 once the transport table was filled
    TransportRecord transports[kTransportRows];
};

struct DavPackage {
    PackageHandle common;           // shared fields; forward stays null in davget's own records
    DavPackage* parent;
    DavgetInstance* instance;
    char* url;                      // NUL-terminated package URL
    int32_t urlLength;
    int32_t topLevel;
    Uri* uri;
    DavOptions* options;            // owned by a top-level package, shared by nested ones
    char* namespacesText;           // shared by nested packages
    int32_t namespacesLength;
    char tempFileref[8];            // temporary package file of an archive resource; first byte 0: none
    int32_t reserved;
    NameValuePair* namespaces;      // parsed NAMESPACES, shared by nested packages
    PackageHandle* archivePackage;  // zipget's package for an archive resource
    DavPackage* superseded;         // an earlier open of the same nested entry, released with this one
    struct DavSnapshot* snapshot;   // what its listing said (davget/package_snapshot.h), or null
};

struct DavEntry {
    PackageEntry common;
    int32_t position;
    int32_t maximumLength;
    uint8_t csvSeparator;
    uint8_t reserved[3];
    int32_t csvFlags;
    int64_t observations;
    char* url;                      // NUL-terminated
    int32_t urlLength;
    int32_t encodingOffset;
    char* encoding;
    int32_t encodingLength;
    int32_t pieceKind;              // HTML piece kind while loading (1 body 2 contents 3 frame 4 pages 5 frameset)
    int32_t looseSet;
    int32_t viewerKind;
};

inline DavPackage* webPackage(PackageHandle* p) { return reinterpret_cast<DavPackage*>(p); }
inline DavEntry* webEntry(PackageEntry* e) { return reinterpret_cast<DavEntry*>(e); }

constexpr uint32_t kDavRecordFlags = 0x2002;
constexpr uint32_t kDavTextFlags = 0x2000;

// Text helpers on the instance allocator.
char* webCopyText(HostAllocator* a, const char* text, int64_t length);   // length + 1, NUL-terminated
void webFreeText(HostAllocator* a, char*& text, int32_t& length);        // frees length + 1 bytes
void webWipeFreeText(HostAllocator* a, char*& text, int32_t& length);    // wipes first (passwords)
// A record's text replaced by a copy of `v`; the old one goes only once the copy exists.
StatusCode webReplaceText(HostAllocator* a, std::string_view v, char** text, int32_t* length);
