// The per-session archive block and the state of one archive operation, shared by the
// archive transports (zipput, zipget) and the archive access library.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/contract/archive_engine.h"
#include "common/status.h"
#include "common/host_objects.h"
#include "common/services/core_types.h"

// Host extension objects and records that the network side of the library defines
// (vxeuri, vxitcp, vxhttp, vxexml, the metadata location).
struct Uri;
struct UriExtension;
struct TcpExtension;
struct HttpExtension;
struct HttpClient;
struct XmlExtension;
struct MetadataLocation;

// A counted text owned by the state: NUL-terminated, allocated with `capacity` bytes
// (length + 1 unless a decoded password made it shorter) from the state's allocator.
struct ArcText {
    char* data;
    int32_t length;
    int32_t capacity;
};
static_assert(sizeof(ArcText) == 16);

// One block per host session, published under "__PUB_ARCHIV"; its objects are released by
// the session resource tracker under the owner "P_ARCHIV" at session end.
struct ArchiveShared {
    HostSession* session;
    HostKernel* kernel;
    Journal* journal;                 // "ARCHIVE journal"
    MemPool* pool;                    // "zipput pool"
    TcpExtension* tcp;                // vxitcp, on demand
    HttpExtension* http;              // vxhttp, on demand
    HttpClient* httpClient;           // made by vxhttp, kept for the session
    UriExtension* uri;                // vxeuri, at creation (null when the host has none)
    XmlExtension* xml;                // vxexml, on demand
    int32_t journalHandle;            // tracker handles, 0 = not tracked
    int32_t poolHandle;
    int32_t tcpHandle;
    int32_t httpHandle;
    int32_t httpClientHandle;
    int32_t uriHandle;
    int32_t xmlHandle;
    int32_t reserved;
};
static_assert(offsetof(ArchiveShared, journalHandle) == 72 && sizeof(ArchiveShared) == 104);

constexpr char kArchiveSharedName[] = "__PUB_ARCHIV";      // 12 characters
constexpr char kArchiveOwner[8] = {'P', '_', 'A', 'R', 'C', 'H', 'I', 'V'};

// Modes of an archive operation.
constexpr int32_t kArcModeWrite = 1;    // publish
constexpr int32_t kArcModeRead = 2;     // retrieve
constexpr int32_t kArcModeDelete = 3;   // delete, and the clean-up of a failed publish

// Location kinds.
constexpr int32_t kArcLocationLocal = 1;
constexpr int32_t kArcLocationFtp = 2;
constexpr int32_t kArcLocationHttp = 3;
constexpr int32_t kArcLocationHttps = 4;
constexpr int32_t kArcLocationOther = 6;

// URI kinds as the URI extension reports them.
constexpr int32_t kUriKindFile = 1;
constexpr int32_t kUriKindFtp = 2;
constexpr int32_t kUriKindHttp = 3;
constexpr int32_t kUriKindHttps = 4;
constexpr int32_t kUriKindUnsupported = 6;
constexpr int32_t kUriKindMetadata = 11;

// One package archive at one location for one operation. Allocated zero-filled (0x2002) from
// the transport's allocator; the creator fills block, allocator, session, engine and mode.
// Free it with arcFreeState, which releases every field it owns.
struct ArchiveState {
    ArchiveShared* block;
    HostAllocator* allocator;
    HostSession* session;
    ArchiveEngine* engine;
    int32_t mode;                   // kArcMode...
    int32_t modeBeforeCleanup;      // set when a failed publish switches to delete mode
    int32_t collectionCounter;      // numbers viewers and HTML sets of one publish
    int32_t reserved0;
    Uri* locationUri;               // the location parsed by the URI extension, or null
    uint8_t fullPath;               // option ARCHIVE_FULLPATH
    uint8_t temporary;              // the location is a temporary package file
    uint8_t metadata;               // the location is a metadata-server location
    uint8_t debug;                  // option DEBUG
    uint8_t reserved1[4];
    void* publishRequest;           // second argument of arcOpen
    ArcText location;               // PATH / ARCHIVE_PATH, or the retriever's location
    ArcText name;                   // NAME / ARCHIVE_NAME without ".qpk"
    ArcText httpUser;
    ArcText httpPassword;           // decoded
    ArcText httpProxyUrl;
    ArcText ftpUser;
    ArcText ftpPassword;            // as given
    char uuid[36];                  // option UUID, upper case; all zero when not given
    int32_t reserved2;
    ArcText workPath;               // physical path of a temporary archive file
    ArcText fileName;               // the archive file's name (NAME moved here, or generated)
    ArcText physicalPath;           // the archive file the engine opens
    char fileref[8];                // blank-padded, all NUL when none
    ArchiveHandle* archive;         // from ArchiveEngine.openArchive
    Uri* metadataUri;               // the metadata-server location
    Uri* targetUri;                 // the FTP or HTTP(S) URL copied to or from
    int32_t locationKind;           // kArcLocation...
    int32_t reserved3;
    ArcText locationUrl;            // the archive's address handed back by the publisher
    Uri* registeredUri;             // the ArchiveFile object of a registration
    ArcText registeredUrl;
    ArcText metaUser;
    ArcText metaPass;               // as given
    MetadataLocation* metadataLocation;
    int32_t loginCount;
    int32_t reserved4;
    char** loginUsers;              // loginCount NUL-terminated texts each, parallel
    char** loginPasswords;
    // Our own fields (not read by peers):
    uint8_t wroteLocal;             // this state completed the archive now at its physical path
    uint8_t filerefAssigned;        // the library assigned the state's fileref
    uint8_t reserved5[6];
};
static_assert(offsetof(ArchiveState, mode) == 32 && offsetof(ArchiveState, locationUri) == 48);
static_assert(offsetof(ArchiveState, location) == 72 && offsetof(ArchiveState, uuid) == 184);
static_assert(offsetof(ArchiveState, fileref) == 272 && offsetof(ArchiveState, loginUsers) == 400);
static_assert(sizeof(ArchiveState) == 424);

// Allocation flags of the state and its texts.
constexpr uint32_t kArcStateAllocFlags = 0x2002;
constexpr uint32_t kArcTextAllocFlags = 0x2000;
constexpr uint32_t kArcPasswordAllocFlags = 0x2004;
constexpr uint32_t kArcArrayAllocFlags = 0x2006;

// Publish flag of arcSetOption.
constexpr uint8_t kArcOptionsPublish = 1;
constexpr uint8_t kArcOptionsRetrieve = 0;
