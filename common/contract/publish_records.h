// The publishing interface every publishing transport implements, and the host-built records of
// a publish request: PublishOps, PublishRequest, PublishPackage, PublishEntry, DestinationHead.
// The host lays these records out by offset; every offset below is checked.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"
#include "common/services/publish_types.h"

struct PublishRequest;
struct PublishPackage;
struct PublishEntry;
struct NameValuePair;        // a parsed name/value record (shared library)

// ---------------------------------------------------------------------------------------------
// Word tables and kinds

enum PublishMode : uint32_t {
    PUBLISH_COLLECTION = 0,   // entries stored one by one
    PUBLISH_ARCHIVE = 1,      // the package travels as one package archive
};

// EntryKind values (int32 in the records).
enum EntryKind : int32_t {
    ENTRY_PACKAGE = 1,
    ENTRY_HTML = 2,
    ENTRY_DATASET = 3,
    ENTRY_TEXT_FILE = 4,
    ENTRY_BINARY_FILE = 5,
    ENTRY_MDDB = 6,
    ENTRY_DMDB = 7,
    ENTRY_FDB = 8,
    ENTRY_VIEW = 9,
    ENTRY_REFERENCE = 10,
    ENTRY_CATALOG = 11,
    ENTRY_VIEWER = 12,
};
constexpr int32_t kEntryKindCount = 12;
// A record's kind for a switch. A switch on it names every kind and has no default, so the
// compiler names each switch a new kind must reach; a value that is no kind matches no case
// and is answered after the switch.
constexpr EntryKind entryKindOf(int32_t kind) { return static_cast<EntryKind>(kind); }

enum ReferenceKind : int32_t {
    REFERENCE_HTML = 1,
    REFERENCE_DATASET = 2,
    REFERENCE_TEXT = 3,
    REFERENCE_BINARY = 4,
    REFERENCE_MDDB = 5,
    REFERENCE_DMDB = 6,
    REFERENCE_FDB = 7,
    REFERENCE_SQLVIEW = 8,
    REFERENCE_URL = 9,
};

enum ViewerKind : int32_t {
    VIEWER_HTML = 1,
    VIEWER_TEXT = 2,   // any value other than 1 is a text viewer
};

// Pieces of an HTML set as the transports number them.
enum HtmlPieceKind : int32_t {
    HTML_PIECE_BODY = 1,
    HTML_PIECE_FRAME = 2,
    HTML_PIECE_CONTENTS = 3,
    HTML_PIECE_PAGES = 4,
    HTML_PIECE_FRAMESET = 5,
};

// Source kinds of a file location (FileSource.sourceKind, HtmlPiece.sourceKind).
constexpr int32_t kSourcePhysicalPath = 1;   // the text is a physical path
constexpr int32_t kSourceFilerefName = 2;    // the text is a fileref name
constexpr int32_t kSourceCsvFile = 4;        // a CSV text file named by the path (fileref assigned)

// Data set entry option bit: accept a data set whose header flags carry 0x1000.
constexpr int32_t kDataSetAllowRestricted = 0x1;

// CSV flags of a data set entry (the CSV writer's flags).
constexpr int32_t kEntryCsvNoNames = 0x01;
constexpr int32_t kEntryCsvNoLabels = 0x02;
constexpr int32_t kEntryCsvFullPrecision = 0x08;
constexpr int32_t kEntryCsvUtf8 = 0x10;

// ---------------------------------------------------------------------------------------------
// PublishOps: the seven-slot table a publishing transport fills at instantiate.

using PublishOpenLocationFn = StatusCode (*)(void* instance, void** destinationOut, const char* location,
                                             int32_t length, void* parsedLocation);
using PublishSetOptionFn = StatusCode (*)(void* instance, void** optionRecord, const char* name,
                                          int32_t nameLength, const char* value, int32_t valueLength);
using PublishPublishFn = StatusCode (*)(void* instance, PublishRequest* request);
using PublishReturnLocationFn = StatusCode (*)(void* instance, PublishRequest* request, char** textOut,
                                               int32_t* lengthOut);
using PublishFreeDestinationFn = void (*)(void* instance, void* destination, void* optionRecord);
using PublishTerminateFn = StatusCode (*)(void* instance);

struct PublishOps {
    void* instance;                                  // slot 0
    PublishOpenLocationFn openLocation;              // slot 1 (may be null)
    PublishSetOptionFn setOption;                    // slot 2
    PublishPublishFn publish;                        // slot 3
    PublishReturnLocationFn publishReturnLocation;   // slot 4
    PublishFreeDestinationFn freeDestination;        // slot 5
    PublishTerminateFn terminate;                    // slot 6
};
static_assert(sizeof(PublishOps) == 56);
static_assert(offsetof(PublishOps, openLocation) == 8 && offsetof(PublishOps, setOption) == 16 &&
              offsetof(PublishOps, publish) == 24 && offsetof(PublishOps, publishReturnLocation) == 32 &&
              offsetof(PublishOps, freeDestination) == 40 && offsetof(PublishOps, terminate) == 48);

// ---------------------------------------------------------------------------------------------
// The host's publisher record that the request's credential source points to.

struct PublisherRecord {
    char* channelId;              // 0x00 metadata channel object id (absent when empty)
    int32_t channelIdLength;      // 0x08
    int32_t reserved0c;
    char* personId;               // 0x10 metadata person object id
    int32_t personIdLength;       // 0x18
    int32_t reserved1c;
    char* identityName;           // 0x20 identity name of the publisher
    int32_t identityNameLength;   // 0x28
    int32_t reserved2c;
    uint8_t reserved30[0x18];
    char* publisherUri;           // 0x48
    int32_t publisherUriLength;   // 0x50
    int32_t reserved54;
    char* publisherAlias;         // 0x58
    int32_t publisherAliasLength; // 0x60
    int32_t reserved64;
    void* reserved68;
    CredentialProvider* credentials;   // 0x70
};
static_assert(sizeof(PublisherRecord) == 0x78);
static_assert(offsetof(PublisherRecord, personId) == 0x10 && offsetof(PublisherRecord, identityName) == 0x20 &&
              offsetof(PublisherRecord, publisherUri) == 0x48 && offsetof(PublisherRecord, publisherUriLength) == 0x50 &&
              offsetof(PublisherRecord, publisherAlias) == 0x58 &&
              offsetof(PublisherRecord, publisherAliasLength) == 0x60 &&
              offsetof(PublisherRecord, credentials) == 0x70);

// ---------------------------------------------------------------------------------------------
// PublishRequest: built and owned by the host; the transport fills the result fields, each from
// the request's allocator (texts flags 0x2000, the two pointer arrays flags 0x2002).

struct PublishRequest {
    HostAllocator* allocator;          // 0x00
    PublishPackage* package;           // 0x08
    void* destinations;                // 0x10 destination chain made by openLocation
    void* optionRecord;                // 0x18 record made by setOption (zipput: ArchiveState)
    uint32_t mode;                     // 0x20 PublishMode; zipput treats every non-zero value as archive
    int32_t returnLocation;            // 0x24 WebDAV: the caller wants the location back
    char archiveFileref[8];            // 0x28 result: fileref of the written archive
    char* archivePath;                 // 0x30 result: physical path of the written archive (no NUL)
    int32_t archivePathLength;         // 0x38 non-zero also marks the request as published
    char referenceFileref[8];          // 0x3c result: fileref of the reference archive
    int32_t reserved44;
    char* referencePath;               // 0x48 result: physical path of the reference archive
    int32_t referencePathLength;       // 0x50
    int32_t reserved54;
    PublisherRecord* publisher;        // 0x58 credential source (publisher record)
    char* publishedLocation;           // 0x60 result: registered object URL, else the location URL
    int32_t publishedLocationLength;   // 0x68 (no NUL)
    int32_t temporary;                 // 0x6c result: 1 when written to a temporary package file
    char viewerFileref[8];             // 0x70 WebDAV result: fileref of the rendered viewer
    char* davLocation;                 // 0x78 WebDAV result: location text
    int32_t davLocationLength;         // 0x80
    int32_t reserved84;
    char* transportWord;               // 0x88 result: "ARCHIVE" (7 bytes, no NUL)
    int32_t transportWordLength;       // 0x90
    int32_t reserved94;
    char* locationUrl;                 // 0x98 result: NUL-terminated location URL (not a local file)
    int32_t locationUrlLength;         // 0xa0 without the NUL
    int32_t referenceOptionCount;      // 0xa4
    char** referenceOptionNames;       // 0xa8 NUL-terminated texts
    char** referenceOptionValues;      // 0xb0 parallel to the names
    void* reservedB8;
    char* siteText;                    // 0xc0 a text the SharePoint transport reads
    int32_t siteTextLength;            // 0xc8
    int32_t reservedCc;
};
static_assert(sizeof(PublishRequest) == 0xd0);
static_assert(offsetof(PublishRequest, package) == 0x08 && offsetof(PublishRequest, destinations) == 0x10 &&
              offsetof(PublishRequest, optionRecord) == 0x18 && offsetof(PublishRequest, mode) == 0x20 &&
              offsetof(PublishRequest, returnLocation) == 0x24 && offsetof(PublishRequest, archiveFileref) == 0x28 &&
              offsetof(PublishRequest, archivePath) == 0x30 && offsetof(PublishRequest, archivePathLength) == 0x38 &&
              offsetof(PublishRequest, referenceFileref) == 0x3c && offsetof(PublishRequest, referencePath) == 0x48 &&
              offsetof(PublishRequest, referencePathLength) == 0x50 && offsetof(PublishRequest, publisher) == 0x58 &&
              offsetof(PublishRequest, publishedLocation) == 0x60 &&
              offsetof(PublishRequest, publishedLocationLength) == 0x68 &&
              offsetof(PublishRequest, temporary) == 0x6c && offsetof(PublishRequest, viewerFileref) == 0x70 &&
              offsetof(PublishRequest, davLocation) == 0x78 && offsetof(PublishRequest, davLocationLength) == 0x80 &&
              offsetof(PublishRequest, transportWord) == 0x88 && offsetof(PublishRequest, transportWordLength) == 0x90 &&
              offsetof(PublishRequest, locationUrl) == 0x98 && offsetof(PublishRequest, locationUrlLength) == 0xa0 &&
              offsetof(PublishRequest, referenceOptionCount) == 0xa4 &&
              offsetof(PublishRequest, referenceOptionNames) == 0xa8 &&
              offsetof(PublishRequest, referenceOptionValues) == 0xb0 && offsetof(PublishRequest, siteText) == 0xc0 &&
              offsetof(PublishRequest, siteTextLength) == 0xc8);

// ---------------------------------------------------------------------------------------------
// PublishPackage: the package (also the inner package of a nested package entry).

struct PublishPackage {
    void* reserved00;
    PublishEntry* firstEntry;          // 0x08 entries chained through their first field
    int32_t number;                    // 0x10 package number (viewer engine)
    int32_t descriptionLength;         // 0x14
    char* description;                 // 0x18
    int32_t nameValueLength;           // 0x20
    int32_t reserved24;
    char* nameValue;                   // 0x28 name/value text of the package
    double expiration;                 // 0x30 host seconds; 0 when none
    int32_t abstractLength;            // 0x38
    int32_t reserved3c;
    char* abstract;                    // 0x40
    uint8_t reserved48[0x18];
    NameValuePair* parsedPairs;        // 0x60 parsed name/value text (viewer engine, filters)
    char* name;                        // 0x68 archive file name / published name (no NUL)
    int32_t nameLength;                // 0x70
    int32_t reserved74;
    uint8_t reserved78[0x20];
    double creation;                   // 0x98 creation date-time (host seconds)
    uint8_t reservedA0[0x20];
    char* locationPrefix;              // 0xc0 location prefix / folder prefix of the entries
    int32_t locationPrefixLength;      // 0xc8
    int32_t generatedNames;            // 0xcc counter of generated entry names (viewer engine)
    char uuid[36];                     // 0xd0 UUID text; empty when the first byte is 0
    int32_t reservedF4;
};
static_assert(sizeof(PublishPackage) == 0xf8);
static_assert(offsetof(PublishPackage, firstEntry) == 0x08 && offsetof(PublishPackage, number) == 0x10 &&
              offsetof(PublishPackage, descriptionLength) == 0x14 && offsetof(PublishPackage, description) == 0x18 &&
              offsetof(PublishPackage, nameValueLength) == 0x20 && offsetof(PublishPackage, nameValue) == 0x28 &&
              offsetof(PublishPackage, expiration) == 0x30 && offsetof(PublishPackage, abstractLength) == 0x38 &&
              offsetof(PublishPackage, abstract) == 0x40 && offsetof(PublishPackage, parsedPairs) == 0x60 &&
              offsetof(PublishPackage, name) == 0x68 && offsetof(PublishPackage, nameLength) == 0x70 &&
              offsetof(PublishPackage, creation) == 0x98 && offsetof(PublishPackage, locationPrefix) == 0xc0 &&
              offsetof(PublishPackage, locationPrefixLength) == 0xc8 &&
              offsetof(PublishPackage, generatedNames) == 0xcc && offsetof(PublishPackage, uuid) == 0xd0);

// ---------------------------------------------------------------------------------------------
// Kind fields of a PublishEntry, from entry offset 0x90. Offsets in comments are entry offsets.

constexpr size_t kEntryKindFieldsOffset = 0x90;

// Text and binary files; also the file node the viewer and HTML writers build.
struct EntryFileFields {
    char* path;                        // 0x90 physical path or fileref name
    int32_t pathLength;                // 0x98
    int32_t sourceKind;                // 0x9c 1 path, 2 fileref name, 4 CSV file, other: fileref below
    char fileref[8];                   // 0xa0
    uint8_t csvSeparator;              // 0xa8 source kind 4; 0 means ','
    uint8_t reservedA9[7];
    int32_t csvFlags;                  // 0xb0 source kind 4: 0x01 no names row, 0x02 no labels row
    uint8_t reservedB4[0x24];
    char* folder;                      // 0xd8 folder of the member within the package
    int32_t folderLength;              // 0xe0
    int32_t reservedE4;
    char* destinationName;             // 0xe8 DESTINATION_FILENAME
    int32_t destinationNameLength;     // 0xf0
    int32_t reservedF4;
};
static_assert(offsetof(EntryFileFields, pathLength) == 0x98 - 0x90 && offsetof(EntryFileFields, sourceKind) == 0x9c - 0x90 &&
              offsetof(EntryFileFields, fileref) == 0xa0 - 0x90 && offsetof(EntryFileFields, csvSeparator) == 0xa8 - 0x90 &&
              offsetof(EntryFileFields, csvFlags) == 0xb0 - 0x90 && offsetof(EntryFileFields, folder) == 0xd8 - 0x90 &&
              offsetof(EntryFileFields, folderLength) == 0xe0 - 0x90 &&
              offsetof(EntryFileFields, destinationName) == 0xe8 - 0x90 &&
              offsetof(EntryFileFields, destinationNameLength) == 0xf0 - 0x90);

struct EntryViewerFields {
    char* path;                        // 0x90 viewer file
    int32_t pathLength;                // 0x98
    int32_t sourceKind;                // 0x9c 1 path, 2 fileref name
    int32_t viewerKind;                // 0xa0 ViewerKind
    int32_t reservedA4;
    char* encoding;                    // 0xa8 encoding name
    int32_t encodingLength;            // 0xb0
    int32_t encodingOffset;            // 0xb4 first encoding offset
    uint8_t reservedB8[0x1c];
    int32_t encodingOffset2;           // 0xd4 second encoding offset (added to the first)
};
static_assert(offsetof(EntryViewerFields, sourceKind) == 0x9c - 0x90 && offsetof(EntryViewerFields, viewerKind) == 0xa0 - 0x90 &&
              offsetof(EntryViewerFields, encoding) == 0xa8 - 0x90 &&
              offsetof(EntryViewerFields, encodingLength) == 0xb0 - 0x90 &&
              offsetof(EntryViewerFields, encodingOffset) == 0xb4 - 0x90 &&
              offsetof(EntryViewerFields, encodingOffset2) == 0xd4 - 0x90);

// Library reference and member name block, shared by data sets, library members and catalogs.
struct EntryMemberName {
    char libref[8];                    // 0x90 blank-padded
    int16_t nameLength;                // 0x98
    char name[32];                     // 0x9a blank-padded
};
static_assert(sizeof(EntryMemberName) == 42 && offsetof(EntryMemberName, nameLength) == 8 &&
              offsetof(EntryMemberName, name) == 10);

struct EntryDataSetFields {
    EntryMemberName member;            // 0x90
    uint8_t reservedBa[6];
    char* options;                     // 0xc0 data set options text, NUL-terminated
    int32_t optionsLength;             // 0xc8 0: no options
    int32_t asCsv;                     // 0xcc 1: publish as CSV
    int32_t csvFlags;                  // 0xd0 kEntryCsv* flags
    uint8_t csvSeparator;              // 0xd4 0 means ','
    uint8_t reservedD5[3];
    int32_t optionFlags;               // 0xd8 kDataSetAllowRestricted
};
static_assert(offsetof(EntryDataSetFields, options) == 0xc0 - 0x90 && offsetof(EntryDataSetFields, optionsLength) == 0xc8 - 0x90 &&
              offsetof(EntryDataSetFields, asCsv) == 0xcc - 0x90 && offsetof(EntryDataSetFields, csvFlags) == 0xd0 - 0x90 &&
              offsetof(EntryDataSetFields, csvSeparator) == 0xd4 - 0x90 &&
              offsetof(EntryDataSetFields, optionFlags) == 0xd8 - 0x90);

struct EntryLibraryMemberFields {
    EntryMemberName member;            // 0x90
};

struct EntryCatalogFields {
    EntryMemberName member;            // 0x90 (the 42 bytes go to the export as they are)
    uint8_t reservedBa[2];
    int32_t optionWord;                // 0xbc
};
static_assert(offsetof(EntryCatalogFields, optionWord) == 0xbc - 0x90);

struct EntryReferenceFields {
    int32_t referenceKind;             // 0x90 ReferenceKind
    int32_t reserved94;
    char* text;                        // 0x98 URL or path
    int32_t textLength;                // 0xa0
};
static_assert(offsetof(EntryReferenceFields, text) == 0x98 - 0x90 && offsetof(EntryReferenceFields, textLength) == 0xa0 - 0x90);

struct EntryNestedFields {
    PublishPackage* package;           // 0x90 the inner package
    char* name;                        // 0x98 name (null: generated for the call and cleared again)
    int32_t nameLength;                // 0xa0
};
static_assert(offsetof(EntryNestedFields, name) == 0x98 - 0x90 && offsetof(EntryNestedFields, nameLength) == 0xa0 - 0x90);

// One piece of an HTML set (56 bytes; a frameset piece adds its MIME type).
struct HtmlPiece {
    int32_t pathLength;                // 0x00 0: the piece is absent
    int32_t reserved04;
    char* path;                        // 0x08 path or fileref name
    int32_t sourceKind;                // 0x10
    int32_t reserved14;
    char* url;                         // 0x18 URL (piece name) of the piece
    int32_t urlLength;                 // 0x20
    int32_t encodingOffset;            // 0x24 first encoding offset
    char* encoding;                    // 0x28 encoding name
    int32_t encodingLength;            // 0x30
    int32_t encodingOffset2;           // 0x34 second encoding offset
};
static_assert(sizeof(HtmlPiece) == 56 && offsetof(HtmlPiece, path) == 0x08 && offsetof(HtmlPiece, sourceKind) == 0x10 &&
              offsetof(HtmlPiece, url) == 0x18 && offsetof(HtmlPiece, urlLength) == 0x20 &&
              offsetof(HtmlPiece, encodingOffset) == 0x24 && offsetof(HtmlPiece, encoding) == 0x28 &&
              offsetof(HtmlPiece, encodingLength) == 0x30 && offsetof(HtmlPiece, encodingOffset2) == 0x34);

struct HtmlFramesetPiece {
    HtmlPiece piece;                   // 0x00
    char* mimeType;                    // 0x38
    int32_t mimeTypeLength;            // 0x40
    int32_t reserved44;
};
static_assert(sizeof(HtmlFramesetPiece) == 72 && offsetof(HtmlFramesetPiece, mimeType) == 0x38 &&
              offsetof(HtmlFramesetPiece, mimeTypeLength) == 0x40);

struct EntryHtmlSetFields {
    int32_t bodyCount;                 // 0x90
    int32_t reserved94;
    HtmlPiece** bodies;                // 0x98
    int32_t framesetCount;             // 0xa0
    int32_t reservedA4;
    HtmlFramesetPiece** framesets;     // 0xa8
    HtmlPiece frame;                   // 0xb0
    HtmlPiece contents;                // 0xe8
    HtmlPiece pages;                   // 0x120
    uint8_t reserved158[0x30];
    char* setName;                     // 0x188 name of the set's folder (collection transports)
    int32_t setNameLength;             // 0x190
    int32_t setFolderFlag;             // 0x194 give the set a generated folder name when it has none
};
static_assert(offsetof(EntryHtmlSetFields, bodies) == 0x98 - 0x90 && offsetof(EntryHtmlSetFields, framesetCount) == 0xa0 - 0x90 &&
              offsetof(EntryHtmlSetFields, framesets) == 0xa8 - 0x90 && offsetof(EntryHtmlSetFields, frame) == 0xb0 - 0x90 &&
              offsetof(EntryHtmlSetFields, contents) == 0xe8 - 0x90 && offsetof(EntryHtmlSetFields, pages) == 0x120 - 0x90 &&
              offsetof(EntryHtmlSetFields, setName) == 0x188 - 0x90 &&
              offsetof(EntryHtmlSetFields, setNameLength) == 0x190 - 0x90 &&
              offsetof(EntryHtmlSetFields, setFolderFlag) == 0x194 - 0x90);

// ---------------------------------------------------------------------------------------------
// PublishEntry: common head (0x90 bytes) and the kind fields.

struct PublishEntry {
    PublishEntry* next;                // 0x00
    int32_t descriptionLength;         // 0x08
    int32_t reserved0c;
    char* description;                 // 0x10
    int32_t nameValueLength;           // 0x18
    int32_t reserved1c;
    char* nameValue;                   // 0x20 stored as the member's extra text when not empty
    char* mimeType;                    // 0x28
    int32_t mimeTypeLength;            // 0x30
    int32_t kind;                      // 0x34 EntryKind
    int32_t version;                   // 0x38 raised in place by the writers that need a newer form
    int32_t reserved3c;
    char* name;                        // 0x40 NUL-terminated entry name (viewer engine writes it)
    int32_t nameLength;                // 0x48
    int32_t reserved4c;
    void* reserved50;
    NameValuePair* parsedPairs;        // 0x58 parsed name/value text (viewer engine, filters)
    PublishPackage* package;           // 0x60 the package that holds the entry
    int32_t reserved68;
    char uuid[36];                     // 0x6c UUID text; empty when the first byte is 0
    union {                            // 0x90 by kind
        EntryFileFields file;          // 4 txtfile, 5 binfile
        EntryViewerFields viewer;      // 12 viewer
        EntryDataSetFields dataset;    // 3 dataset
        EntryLibraryMemberFields libraryMember;   // 6 mddb, 7 dmdb, 8 fdb, 9 view
        EntryCatalogFields catalog;    // 11 catalog
        EntryReferenceFields reference;// 10 referen
        EntryNestedFields nested;      // 1 package
        EntryHtmlSetFields html;       // 2 html
    };
};
static_assert(sizeof(PublishEntry) == 0x198);
static_assert(offsetof(PublishEntry, descriptionLength) == 0x08 && offsetof(PublishEntry, description) == 0x10 &&
              offsetof(PublishEntry, nameValueLength) == 0x18 && offsetof(PublishEntry, nameValue) == 0x20 &&
              offsetof(PublishEntry, mimeType) == 0x28 && offsetof(PublishEntry, mimeTypeLength) == 0x30 &&
              offsetof(PublishEntry, kind) == 0x34 && offsetof(PublishEntry, version) == 0x38 &&
              offsetof(PublishEntry, name) == 0x40 && offsetof(PublishEntry, parsedPairs) == 0x58 &&
              offsetof(PublishEntry, package) == 0x60 && offsetof(PublishEntry, uuid) == 0x6c &&
              offsetof(PublishEntry, file) == kEntryKindFieldsOffset);

// ---------------------------------------------------------------------------------------------
// DestinationHead: the first 136 bytes of every publish destination record. The transport
// allocates the record and writes the location text; the host fills the rest.

struct DestinationListItem {
    DestinationListItem* next;         // 0x00
    char* text;                        // 0x08
    int32_t length;                    // 0x10
    int32_t reserved14;
};
static_assert(sizeof(DestinationListItem) == 24);

constexpr int32_t kFilterEveryKind = 0;
constexpr int32_t kFilterOnlyFlagged = 1;
constexpr int32_t kFilterAllButFlagged = 2;

struct DestinationHead {
    void* next;                        // 0x00 next destination of the publish chain
    void* nextToFree;                  // 0x08 next destination of the free chain
    uint8_t reserved10[0x10];
    char* location;                    // 0x20 written by openLocation
    int32_t locationLength;            // 0x28
    int32_t kindFlags[kEntryKindCount];// 0x2c flag of EntryKind k at 0x28 + 4k
    int32_t filterMode;                // 0x5c kFilter*
    DestinationListItem* mimeTypes;    // 0x60 MIME-type list
    int32_t mimeTypeMode;              // 0x68 0 none, 1 only listed, 2 all but listed
    int32_t reserved6c;
    DestinationListItem* names;        // 0x70 name list
    DestinationListItem* fileNames;    // 0x78 file-name list (null where the host keeps none)
    void* reserved80;
};
static_assert(sizeof(DestinationHead) == 136);
static_assert(offsetof(DestinationHead, nextToFree) == 0x08 && offsetof(DestinationHead, location) == 0x20 &&
              offsetof(DestinationHead, locationLength) == 0x28 && offsetof(DestinationHead, kindFlags) == 0x2c &&
              offsetof(DestinationHead, filterMode) == 0x5c && offsetof(DestinationHead, mimeTypes) == 0x60 &&
              offsetof(DestinationHead, mimeTypeMode) == 0x68 && offsetof(DestinationHead, names) == 0x70 &&
              offsetof(DestinationHead, fileNames) == 0x78);

inline int32_t& destinationKindFlag(DestinationHead& head, int32_t kind) { return head.kindFlags[kind - 1]; }
