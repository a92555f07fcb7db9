// Records shared by every retrieval transport and the retrieval call routines: the 19-slot
// operation table, the package and entry records (common fields at fixed places, a
// transport's own fields after them) and the two-slot entry reader table.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"
#include "common/status.h"
#include "common/contract/publish_records.h"   // EntryKind, ReferenceKind, ViewerKind

struct PackageHandle;
struct PackageEntry;
struct EntryReaderOps;

// ---- piece records of an HTML set -------------------------------------------------------

// Name kind of a stored piece or file name: 2 means the name is an 8-character fileref.
constexpr int32_t kNameKindFileref = 2;

struct HtmlBodyItem {
    int32_t nameLength;       // 0x00: 0 when the piece has no file
    int32_t reserved04;
    char* name;               // 0x08: the piece's fileref (zipget) or file name
    int32_t nameKind;         // 0x10: kNameKindFileref, else a file name
    int32_t reserved14;
    char* url;                // 0x18
    int32_t urlLength;        // 0x20
    int32_t encodingOffset;   // 0x24: byte position of the encoding name inside the piece
    char* encoding;           // 0x28
    int32_t encodingLength;   // 0x30
    int32_t reserved34;
};
static_assert(sizeof(HtmlBodyItem) == 56);
static_assert(offsetof(HtmlBodyItem, name) == 0x08 && offsetof(HtmlBodyItem, nameKind) == 0x10 &&
              offsetof(HtmlBodyItem, url) == 0x18 && offsetof(HtmlBodyItem, urlLength) == 0x20 &&
              offsetof(HtmlBodyItem, encodingOffset) == 0x24 && offsetof(HtmlBodyItem, encoding) == 0x28 &&
              offsetof(HtmlBodyItem, encodingLength) == 0x30);

struct FramesetItem {
    HtmlBodyItem piece;       // 0x00
    char* mimeType;           // 0x38
    int32_t mimeTypeLength;   // 0x40
    int32_t reserved44;
};
static_assert(sizeof(FramesetItem) == 72);
static_assert(offsetof(FramesetItem, mimeType) == 0x38 && offsetof(FramesetItem, mimeTypeLength) == 0x40);

// HtmlPieceKind (the HTML-set read routine's selector) and ViewerKind come from the publish
// records. CSV flags of a retrieved entry:
constexpr int32_t kRetrieveCsvNoVariables = 0x1;
constexpr int32_t kRetrieveCsvNoLabels = 0x2;
constexpr int32_t kRetrieveCsvNoTruncation = 0x4;
constexpr int32_t kRetrieveCsvUtf8 = 0x10;

// ---- kind-specific area of an entry (from offset 0x90 of the entry) -----------------------

struct NestedPackageArea {          // EntryKind 1
    PackageHandle* package;         // +0x00: set by openNestedPackage, null until then
    char* name;                     // +0x08: NUL-terminated, stored name without ".qpk"
    int32_t nameLength;             // +0x10
    int32_t reserved14;
};
static_assert(offsetof(NestedPackageArea, name) == 0x08 && offsetof(NestedPackageArea, nameLength) == 0x10);

struct HtmlSetArea {                // EntryKind 2
    int32_t bodyCount;              // +0x00
    int32_t reserved04;
    HtmlBodyItem** bodies;          // +0x08: bodyCount pointers
    int32_t framesetCount;          // +0x10
    int32_t reserved14;
    FramesetItem** framesets;       // +0x18: framesetCount pointers
    HtmlBodyItem frame;             // +0x20
    HtmlBodyItem contents;          // +0x58
    HtmlBodyItem pages;             // +0x90
};
static_assert(offsetof(HtmlSetArea, bodies) == 0x08 && offsetof(HtmlSetArea, framesetCount) == 0x10 &&
              offsetof(HtmlSetArea, framesets) == 0x18 && offsetof(HtmlSetArea, frame) == 0x20 &&
              offsetof(HtmlSetArea, contents) == 0x58 && offsetof(HtmlSetArea, pages) == 0x90 &&
              sizeof(HtmlSetArea) == 0xc8);

struct DataSetArea {                // EntryKind 3
    char libref[8];                 // +0x00: library of the package's data sets
    int16_t nameLength;             // +0x08
    char name[32];                  // +0x0a: data set name, not NUL-terminated
    uint8_t reserved2a[6];
    char* options;                  // +0x30: DATASET_OPTIONS text, written by the call routines
    int32_t optionsLength;          // +0x38
    int32_t reserved3c;
};
static_assert(offsetof(DataSetArea, nameLength) == 0x08 && offsetof(DataSetArea, name) == 0x0a &&
              offsetof(DataSetArea, options) == 0x30 && offsetof(DataSetArea, optionsLength) == 0x38);

struct FileArea {                   // EntryKind 4 and 5
    char* fileref;                  // +0x00: fileref name on the entry's data
    int32_t filerefLength;          // +0x08
    int32_t nameKind;               // +0x0c: kNameKindFileref
    uint8_t csvSeparator;           // +0x10: written by the call routines for a CSV load
    uint8_t reserved11[3];
    int32_t csvFlags;               // +0x14: written by the call routines for a CSV load
    char* options;                  // +0x18: DATASET_OPTIONS text for a CSV load
    int32_t optionsLength;          // +0x20
    int32_t reserved24;
    char* storedName;               // +0x28: copy of the stored name
    int32_t storedNameLength;       // +0x30
    int32_t reserved34;
};
static_assert(offsetof(FileArea, filerefLength) == 0x08 && offsetof(FileArea, nameKind) == 0x0c &&
              offsetof(FileArea, csvSeparator) == 0x10 && offsetof(FileArea, csvFlags) == 0x14 &&
              offsetof(FileArea, options) == 0x18 && offsetof(FileArea, optionsLength) == 0x20 &&
              offsetof(FileArea, storedName) == 0x28 && offsetof(FileArea, storedNameLength) == 0x30);

struct ReferenceArea {              // EntryKind 10
    uint32_t referenceKind;         // +0x00: ReferenceKind
    int32_t reserved04;
    char* text;                     // +0x08: NUL-terminated, or null
    int32_t textLength;             // +0x10
    int32_t reserved14;
};
static_assert(offsetof(ReferenceArea, text) == 0x08 && offsetof(ReferenceArea, textLength) == 0x10);

struct ViewerArea {                 // EntryKind 12; begins like FileArea
    char* fileref;                  // +0x00
    int32_t filerefLength;          // +0x08
    int32_t nameKind;               // +0x0c
    int32_t viewerKind;             // +0x10: ViewerKind
    int32_t reserved14;
    char* encoding;                 // +0x18
    int32_t encodingLength;         // +0x20
    int32_t encodingOffset;         // +0x24
};
static_assert(offsetof(ViewerArea, filerefLength) == 0x08 && offsetof(ViewerArea, nameKind) == 0x0c &&
              offsetof(ViewerArea, viewerKind) == 0x10 && offsetof(ViewerArea, encoding) == 0x18 &&
              offsetof(ViewerArea, encodingLength) == 0x20 && offsetof(ViewerArea, encodingOffset) == 0x24);

union EntryKindArea {
    NestedPackageArea nested;
    HtmlSetArea html;
    DataSetArea dataSet;
    FileArea file;
    ReferenceArea reference;
    ViewerArea viewer;
    uint8_t raw[0xc8];
};
static_assert(sizeof(EntryKindArea) == 0xc8);

// ---- package and entry records ------------------------------------------------------------

struct PackageHandle {
    PackageHandle* next;            // 0x00: next package of one openPackage
    PackageEntry* entries;          // 0x08
    int32_t id;                     // 0x10: written by the call routines
    int32_t descriptionLength;      // 0x14
    char* description;              // 0x18
    int32_t nameValueLength;        // 0x20
    int32_t reserved24;
    char* nameValueText;            // 0x28: the package's name/value pairs as stored
    double expiration;              // 0x30: host date-time, 0 when none
    int32_t abstractLength;         // 0x38
    int32_t reserved3c;
    char* abstract;                 // 0x40
    void* transportWords[6];        // 0x48: a transport's own use (zero in zipget)
    PackageEntry* entryList;        // 0x78: current entry; the call routines move it
    PackageHandle* nestedPackages;  // 0x80: written by the call routines
    void* reserved88;
    int32_t formatVersion;          // 0x90
    int32_t reserved94;
    double creation;                // 0x98: host date-time
    int32_t entryCount;             // 0xa0
    int32_t reservedA4;
    PackageHandle* sessionNext;     // 0xa8: written by the call routines
    void* reservedB0;
    PackageHandle* forward;         // 0xb8: forwarding link a reading transport sets in a zipget record
};
static_assert(offsetof(PackageHandle, entries) == 0x08 && offsetof(PackageHandle, id) == 0x10 &&
              offsetof(PackageHandle, descriptionLength) == 0x14 && offsetof(PackageHandle, description) == 0x18 &&
              offsetof(PackageHandle, nameValueLength) == 0x20 && offsetof(PackageHandle, nameValueText) == 0x28 &&
              offsetof(PackageHandle, expiration) == 0x30 && offsetof(PackageHandle, abstractLength) == 0x38 &&
              offsetof(PackageHandle, abstract) == 0x40 && offsetof(PackageHandle, entryList) == 0x78 &&
              offsetof(PackageHandle, nestedPackages) == 0x80 && offsetof(PackageHandle, formatVersion) == 0x90 &&
              offsetof(PackageHandle, creation) == 0x98 && offsetof(PackageHandle, entryCount) == 0xa0 &&
              offsetof(PackageHandle, sessionNext) == 0xa8 && offsetof(PackageHandle, forward) == 0xb8);
static_assert(sizeof(PackageHandle) == 0xc0);

struct PackageEntry {
    PackageEntry* next;             // 0x00
    int32_t descriptionLength;      // 0x08
    int32_t reserved0c;
    char* description;              // 0x10
    int32_t nameValueLength;        // 0x18
    int32_t reserved1c;
    char* nameValueText;            // 0x20
    char* mimeType;                 // 0x28
    int32_t mimeTypeLength;         // 0x30
    int32_t kind;                   // 0x34: EntryKind 1-12 (0 when the stored type is unknown)
    int32_t version;                // 0x38: entry version
    int32_t reserved3c;
    void* reserved40;
    char* name;                     // 0x48: stored name (archive member name in zipget)
    int32_t nameLength;             // 0x50
    int32_t reserved54;
    void* nameValues;               // 0x58: parsed name/value chain, released with the entry
    PackageHandle* package;         // 0x60: owning package
    int32_t id;                     // 0x68: written by the call routines
    uint8_t reserved6c[0x24];
    EntryKindArea area;             // 0x90
};
static_assert(offsetof(PackageEntry, descriptionLength) == 0x08 && offsetof(PackageEntry, description) == 0x10 &&
              offsetof(PackageEntry, nameValueLength) == 0x18 && offsetof(PackageEntry, nameValueText) == 0x20 &&
              offsetof(PackageEntry, mimeType) == 0x28 && offsetof(PackageEntry, mimeTypeLength) == 0x30 &&
              offsetof(PackageEntry, kind) == 0x34 && offsetof(PackageEntry, version) == 0x38 &&
              offsetof(PackageEntry, name) == 0x48 && offsetof(PackageEntry, nameLength) == 0x50 &&
              offsetof(PackageEntry, nameValues) == 0x58 && offsetof(PackageEntry, package) == 0x60 &&
              offsetof(PackageEntry, id) == 0x68 && offsetof(PackageEntry, area) == 0x90);
static_assert(sizeof(PackageEntry) == 0x158);

// True when an entry is written to a file as text lines: a text file, or a text viewer (a
// viewer of any kind but HTML). An HTML viewer keeps its bytes, as RETRIEVE_VIEWER writes it,
// whichever transport fetches it; every other kind is written as bytes.
constexpr bool entryWrittenAsText(const PackageEntry& e) {
    return e.kind == ENTRY_TEXT_FILE || (e.kind == ENTRY_VIEWER && e.area.viewer.viewerKind != VIEWER_HTML);
}

// ---- entry readers --------------------------------------------------------------------------

// Read routines hand out the next block (valid until the next call); a status equal to
// 0x801 modulo 0x400000 ends the piece.
using HtmlPieceReadFn = StatusCode (*)(void* instance, PackageEntry* entry, int32_t pieceKind, int32_t index,
                                       void* reader, int32_t* outLength, const void** outData);
using ViewerReadFn = StatusCode (*)(void* instance, PackageEntry* entry, void* reader, int32_t* outLength,
                                    const void** outData);
using ReaderCloseFn = StatusCode (*)(void* reader);

struct EntryReaderOps {
    union {
        HtmlPieceReadFn readPiece;   // filled by openEntryReader
        ViewerReadFn readViewer;     // filled by retrieveViewer
    };
    ReaderCloseFn close;
};
static_assert(sizeof(EntryReaderOps) == 16 && offsetof(EntryReaderOps, close) == 8);

constexpr bool readerAtEnd(StatusCode s) { return (s % 0x400000u) == 0x801u; }

// ---- the operation table -------------------------------------------------------------------

using RetrieveOpenLocationFn = StatusCode (*)(void* instance, void** outLocation, const char* text, int32_t length);
using RetrieveSetOptionFn = StatusCode (*)(void* instance, void** inOutOptions, const char* name,
                                           int32_t nameLength, const char* value, int32_t valueLength);
using RetrieveOpenPackageFn = StatusCode (*)(void* instance, void* location, void* options, PackageHandle** out);
using RetrieveOpenNestedFn = StatusCode (*)(void* instance, PackageEntry* entry, PackageHandle** out);
using RetrieveDataSetFn = StatusCode (*)(void* instance, PackageEntry* entry, const char* libref8,
                                         int32_t nameLength, const char* name);
using RetrieveOpenReaderFn = StatusCode (*)(void* instance, PackageEntry* entry, EntryReaderOps* ops,
                                            void** outReader);
using RetrieveFileFn = StatusCode (*)(void* instance, PackageEntry* entry, int32_t targetLength,
                                      const char* target, int32_t targetKind);
using RetrieveMemberFn = StatusCode (*)(void* instance, PackageEntry* entry, const char* libref8,
                                        int32_t nameLength, const char* name);
using RetrieveReferenceFn = StatusCode (*)(void* instance, PackageEntry* entry, uint32_t* outKind, char** outText);
using RetrieveCatalogFn = StatusCode (*)(void* instance, PackageEntry* entry, const char* libref8,
                                         int32_t nameLength, const char* name);
using RetrieveViewerFn = StatusCode (*)(void* instance, PackageEntry* entry, EntryReaderOps* ops,
                                        int32_t targetLength, const char* target, int32_t targetKind,
                                        void** outReader);
using RetrieveAssignFilerefFn = StatusCode (*)(void* instance, HostSession* session, PackageEntry* entry,
                                               char* outFileref8);
using RetrieveAssignLibrefFn = StatusCode (*)(void* instance, HostSession* session, PackageEntry* entry,
                                              char* outLibref8);
// The two further words are passed on unchanged by forwarding transports; zipget ignores them.
using RetrieveDeletePackageFn = StatusCode (*)(void* instance, PackageHandle* package, void* arg1, void* arg2);
using RetrieveClosePackageFn = StatusCode (*)(void* instance, PackageHandle* package, void* arg1, void* arg2);
using RetrieveDeleteAtLocationFn = StatusCode (*)(void* instance, const char* text, int32_t length, void* options);
using RetrieveTerminateFn = StatusCode (*)(void* instance);

// Target kinds of retrieveFile and retrieveViewer.
constexpr int32_t kTargetPath = 1;
constexpr int32_t kTargetFileref = 2;

struct RetrieveOps {
    void* instance;                                // 0
    RetrieveOpenLocationFn openLocation;           // 1
    RetrieveSetOptionFn setOption;                 // 2
    RetrieveOpenPackageFn openPackage;             // 3
    RetrieveOpenNestedFn openNestedPackage;        // 4
    RetrieveDataSetFn retrieveDataSet;             // 5
    RetrieveOpenReaderFn openEntryReader;          // 6
    RetrieveOpenReaderFn openEntryReaderAlt;       // 7
    RetrieveFileFn retrieveFile;                   // 8
    RetrieveMemberFn retrieveMember;               // 9
    RetrieveReferenceFn retrieveReference;         // 10
    RetrieveCatalogFn retrieveCatalog;             // 11
    RetrieveViewerFn retrieveViewer;               // 12
    RetrieveAssignFilerefFn assignEntryFileref;    // 13
    RetrieveAssignLibrefFn assignPackageLibref;    // 14
    RetrieveDeletePackageFn deletePackage;         // 15
    RetrieveClosePackageFn closePackage;           // 16
    RetrieveDeleteAtLocationFn deleteAtLocation;   // 17
    RetrieveTerminateFn terminate;                 // 18
};
static_assert(sizeof(RetrieveOps) == 19 * 8);
static_assert(offsetof(RetrieveOps, openEntryReaderAlt) == 7 * 8 && offsetof(RetrieveOps, retrieveViewer) == 12 * 8 &&
              offsetof(RetrieveOps, deletePackage) == 15 * 8 && offsetof(RetrieveOps, terminate) == 18 * 8);

// A status masking to this means the file holds no package.
