// zipget's own records: the instance, the location, its package and entry records (the
// shared records first), the entry readers, the CSV source and the saved data set loads.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/contract/archive_engine.h"
#include "archive/archive_state.h"
#include "common/hold_guard.h"
#include "common/host_services.h"
#include "common/contract/retrieve_records.h"
#include "pkgio/reader_host_calls.h"

struct DeferredDataSetLoad;
struct ZipGetCsvSource;
struct EntrySlab;

using CsvOpenFn = StatusCode (*)(ZipGetCsvSource* source);
using CsvReadFn = StatusCode (*)(const void** outData, int32_t* outLength, ZipGetCsvSource* source);
using CsvCloseFn = StatusCode (*)(ZipGetCsvSource* source);

struct ZipGetInstance {
    ArchiveShared* shared;
    HostAllocator* allocator;
    HostSession* session;
    HostModule* engineModule;
    ArchiveEngine* engine;
    HtmlPieceReadFn readHtmlPiece;
    ViewerReadFn readViewer;
    ReaderCloseFn closeReader;
    CsvOpenFn csvOpen;
    CsvReadFn csvRead;
    CsvCloseFn csvClose;
    DeferredDataSetLoad* deferred;   // saved loads, last saved first
};

struct ArchiveLocation {
    char* text;          // NUL-terminated, allocated with length + 1
    int32_t length;
    char fileref[8];     // blank-padded when given as "fileref:NAME", else zero bytes
};

struct ArchivePackage {
    PackageHandle common;
    ArchivePackage* parent;          // null for a top-level package
    ZipGetInstance* instance;
    char* archivePath;               // owned by a top-level package, shared by nested ones
    int32_t archivePathLength;
    int32_t namePrefixLength;
    char* namePrefix;                // nested: member path inside the top archive, parts joined by ':'
    ArchiveHandle* archive;
    char libref[8];                  // first byte 0 until assigned
    ArchiveState* state;             // top-level packages only
    int32_t textEncoding;            // 29, or 20 for a UTF-8 package
    int32_t librefAssigned;          // 1 once the host accepted the libref
    int32_t descriptionOwned;        // description allocated by us (length + 1)
    int32_t reserved;
    ArchivePackage* superseded;      // an earlier open of the same nested entry, kept until release
    EntrySlab* slabs;                // the blocks its entries are taken from, newest first
};
static_assert(offsetof(ArchivePackage, parent) == sizeof(PackageHandle));

// Kept compact: a package of a million members holds a million of these. The entry's name is
// the engine's (valid until the archive closes, NUL-terminated as stored); its description and
// name/value text are NUL-terminated copies of its own (length + 1).
struct ArchiveEntry {
    PackageEntry common;
    int32_t collection;              // __coll__, 0 when none
    int32_t maxLineLength;           // __maxl__, 0 when none
    uint8_t csvSeparator;            // __csvsep__, 0 when none
    uint8_t hasCsvSeparator;
    uint8_t fromSlab;                // 1: taken from the package's entry blocks
    uint8_t plainMember;             // 1: a member without property text (another zip writer's):
                                     // it is copied byte for byte, whatever its kind
    int32_t csvFlags;                // 1 __csvnov__, 2 __csvnol__, 0x10 __csvu8__
    int64_t observationCount;        // __nobs__
    int32_t extensionLength;         // of the member name, as the engine reported it
    uint8_t descriptionOwned;        // the description is a copy of our own
    uint8_t mimeOwned;
    // A file or viewer entry's fileref name lives here (NUL-terminated) rather than in a block
    // of its own; the file area points at it.
    char filerefName[10];
};
static_assert(offsetof(ArchiveEntry, collection) == sizeof(PackageEntry));
static_assert(sizeof(ArchiveEntry) <= sizeof(PackageEntry) + 40, "entry records stay compact");

struct ZipGetReader {
    ZipGetInstance* instance;
    HostAllocator* allocator;
    int32_t pieceKind;
    int32_t pieceIndex;
    HostFile* file;
    ArchiveMember* member;           // read through the engine when the entry has no fileref
    char block[8092];                // the block handed out, valid until the next read
};

struct ZipGetCsvSource {
    ZipGetInstance* instance;
    ArchiveEngine* engine;
    ArchiveEntry* entry;
    ArchiveHandle* archive;
    HostFile* file;
    HostAllocator* allocator;
    uint8_t separator;
    ArchiveMember* member;           // read through the engine when the entry has no fileref
    char block[8092];
};

inline ArchivePackage* asArchivePackage(PackageHandle* p) { return reinterpret_cast<ArchivePackage*>(p); }
inline ArchiveEntry* asArchiveEntry(PackageEntry* e) { return reinterpret_cast<ArchiveEntry*>(e); }
inline ArchivePackage* packageOf(PackageEntry* e) { return e ? asArchivePackage(e->package) : nullptr; }


// Routines shared between the files of the transport.
StatusCode zipgetInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);
StatusCode zipgetOpenLocation(void* instance, void** outLocation, const char* text, int32_t length);
StatusCode zipgetSetOption(void* instance, void** inOutState, const char* name, int32_t nameLength,
                           const char* value, int32_t valueLength);
StatusCode zipgetOpenPackage(void* instance, void* location, void* state, PackageHandle** out);
StatusCode zipgetReadPackage(ZipGetInstance* instance, ArchivePackage* package, const char* prefix,
                             int32_t prefixLength, HostAllocator* allocator, HostSession* session);
StatusCode zipgetOpenNestedPackage(void* instance, PackageEntry* entry, PackageHandle** out);
StatusCode zipgetRetrieveDataSet(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name);
StatusCode zipgetOpenEntryReader(void* instance, PackageEntry* entry, EntryReaderOps* ops, void** outReader);
StatusCode zipgetRetrieveFile(void* instance, PackageEntry* entry, int32_t targetLength, const char* target,
                              int32_t targetKind);
// The name a retrieved library member or catalog gets: the caller's, else the entry's member
// name without its extension; 1 to 32 characters.
StatusCode zipgetTargetName(PackageEntry* entry, const char* name, int32_t nameLength, const char** out,
                            int32_t* outLength);
StatusCode zipgetRetrieveMember(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                const char* name);
StatusCode zipgetRetrieveReference(void* instance, PackageEntry* entry, uint32_t* outKind, char** outText);
StatusCode zipgetRetrieveCatalog(void* instance, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                 const char* name);
StatusCode zipgetRetrieveViewer(void* instance, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                                const char* target, int32_t targetKind, void** outReader);
StatusCode zipgetAssignEntryFileref(void* instance, HostSession* session, PackageEntry* entry, char* outFileref8);
StatusCode zipgetAssignPackageLibref(void* instance, HostSession* session, PackageEntry* entry, char* outLibref8);
StatusCode zipgetDeletePackage(void* instance, PackageHandle* package, void* arg1, void* arg2);
StatusCode zipgetClosePackage(void* instance, PackageHandle* package, void* arg1, void* arg2);
StatusCode zipgetDeleteAtLocation(void* instance, const char* text, int32_t length, void* state);
StatusCode zipgetTerminate(void* instance);

StatusCode zipgetReadHtmlPiece(void* instance, PackageEntry* entry, int32_t pieceKind, int32_t index, void* reader,
                               int32_t* outLength, const void** outData);
StatusCode zipgetReadViewer(void* instance, PackageEntry* entry, void* reader, int32_t* outLength,
                            const void** outData);
StatusCode zipgetCloseReader(void* reader);
StatusCode zipgetCsvOpen(ZipGetCsvSource* source);
StatusCode zipgetCsvRead(const void** outData, int32_t* outLength, ZipGetCsvSource* source);
StatusCode zipgetCsvClose(ZipGetCsvSource* source);

// Entry records: a zero-filled one from the package's blocks (null when none can be had); one
// dropped goes back to its block when it is the newest; the blocks go with the package.
ArchiveEntry* zipgetNewEntry(ArchivePackage* package, HostAllocator* allocator);
void zipgetDropEntry(ArchivePackage* package, ArchiveEntry* entry, HostAllocator* allocator);
void zipgetFreeEntrySlabs(ArchivePackage* package, HostAllocator* allocator);

// Package and entry release (hold flag raised inside).
void zipgetReleasePackage(ZipGetInstance* instance, ArchivePackage* package);
void zipgetReleaseEntry(ZipGetInstance* instance, ArchivePackage* package, ArchiveEntry* entry,
                        HostAllocator* allocator);
void zipgetFreeLocation(ZipGetInstance* instance, ArchiveLocation* location);
StatusCode zipgetRunDeferredLoads(ZipGetInstance* instance);
// Finishes nothing: closes and frees the saved loads of one package (null: all of them).
void zipgetDiscardDeferredLoads(ZipGetInstance* instance, ArchivePackage* package);

// Member reads that fail loudly on a short read.
StatusCode zipgetReadExact(ArchiveEngine* engine, ArchiveMember* member, void* buffer, int64_t length);
