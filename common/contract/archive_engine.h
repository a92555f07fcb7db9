// The zip archive engine (sibling module ARCENG64) as the archive transports see it: one table
// of functions, the member descriptor handed to it and the member information it hands back.
//
// Binding: vxModuleLoad("ARCENG64", 0x4000, ...), vxModuleEntryGet, then the entry
// (ArchiveEngineEntry) fills the interface pointer; teardown: release, then vxModuleRelease.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/host_objects.h"
#include "common/services/core_types.h"

struct ArchiveHandle;   // one open archive (opaque)
struct ArchiveMember;   // one open or prepared member (opaque)

// Open options: zero but for the mode and, for a nested package being written, the nested flag.
constexpr int32_t kArchiveOpenRead = 1;
constexpr int32_t kArchiveOpenCreate = 2;
struct ArchiveOpenOptions {
    int32_t mode;       // kArchiveOpenRead or kArchiveOpenCreate
    int32_t nested;     // 1: a nested package's archive (create without a path: a temporary file)
    int64_t reserved[2];
};
static_assert(sizeof(ArchiveOpenOptions) == 24 && offsetof(ArchiveOpenOptions, nested) == 4);

// Room for the host's file-information record (vxExtFileInfoGet items 5 and 20) that a
// writer copying a file fills; the engine reads nothing from it that it needs.
constexpr int32_t kArchiveFileInfoHeadSize = 512;

// Member descriptor, zeroed before use. The three settings per member kind:
//   kind        0 package data and images, 1 members copied from a file or stream
//   textRecords 1: written with writeText (one record per call) and read back by readText
//   compression -1 default (deflate), 0 stored, 1..9 deflate level
struct ArchiveMemberDesc {
    alignas(8) uint8_t fileInfo[kArchiveFileInfoHeadSize];
    int32_t kind;
    int32_t textRecords;
    int32_t compression;
    int32_t reserved;
    const char* name;       // member path, '/' separated; UTF-8 once encoding 20 is set
    int32_t nameLength;
    int32_t commentLength;
    const char* comment;    // property text, stored as the member comment (at most 65535 bytes)
    const char* extra;      // extra text (the entry's name/value text), or null
    int32_t extraLength;    // at most kArchiveExtraTextMax bytes
    int32_t reserved2;
};
static_assert(offsetof(ArchiveMemberDesc, kind) == kArchiveFileInfoHeadSize);
static_assert(offsetof(ArchiveMemberDesc, name) == kArchiveFileInfoHeadSize + 16);
static_assert(sizeof(ArchiveMemberDesc) == kArchiveFileInfoHeadSize + 56);

// The extra text travels in a zip extra field of its own, which a 16-bit length bounds.
constexpr int32_t kArchiveExtraTextMax = 60000;

// What getMemberInfo hands back. The texts belong to the engine and stay valid until the
// archive they came from is closed; none is NUL-terminated unless said.
struct ArchiveMemberInfo {
    const char* name;            // as stored (raw bytes; UTF-8 in archives written with encoding 20)
    int32_t nameLength;
    int32_t extensionLength;     // bytes after the last '.' of the last path segment, the dot included; 0 when none
    const char* description;     // not used by this format: null, 0
    int32_t descriptionLength;
    int32_t commentLength;
    const char* comment;         // property text
    const char* extra;           // extra text, or null
    int32_t extraLength;
    int32_t textRecords;         // 1 when the member was written as text records
    int64_t size;                // uncompressed bytes
    int64_t compressedSize;
};
static_assert(sizeof(ArchiveMemberInfo) == 72);

// Each open nested archive is a temporary copy of its member, so the levels open at once cost
// their sizes added up: the depth is bounded to keep that within a small multiple of the
// outermost archive.
constexpr int32_t kArchiveMaxNestedDepth = 16;
// What every nested level of one archive holds, all levels together: each nested archive is a
// copy in TMPDIR, and each of its entries is held until the retrieval ends, so a few kilobytes
// nesting deflated packages sixteen wide and four deep would otherwise cost minutes and memory
// per leaf.
constexpr int64_t kArchiveMaxNestedEntries = 65536;
constexpr int64_t kArchiveMaxNestedBytes = int64_t{4} << 30;
// What one archive brings into memory as texts, its nested levels together: the directories
// (member names, property texts with their descriptions, extra texts), held by the engine and
// copied by the reader into its entries, and the texts a reader takes whole out of members (a
// package's abstract, a reference's line). A few kilobytes of deflated packages, abstracts or
// references would otherwise take gigabytes. A nested archive is counted before its directory
// is read, a text before it is read.
constexpr int64_t kArchiveMaxTextMemory = int64_t{256} << 20;
// A text read whole is held three times over at most: as read, as the package keeps it, and as
// a caller copies it to show it.
constexpr int64_t kArchiveHeldTextCopies = 3;

struct ArchiveEngine {
    void (*release)(ArchiveEngine* engine);                                                     // 0
    // A written archive is complete and under its name when 0. An archive being written that
    // still has a member open, or whose writing failed, is discarded: the file at the path is
    // left as it was before the archive was opened.
    StatusCode (*closeArchive)(ArchiveHandle* archive);                                        // 1
    StatusCode (*openMember)(ArchiveHandle* archive, const char* name, int32_t length,
                             ArchiveMember** out);                                              // 2
    // Each member once, in stored order; VX_S_END_OF_DATA and a null member after the last.
    StatusCode (*nextMember)(ArchiveHandle* archive, ArchiveMember** out);                      // 3
    StatusCode (*addMember)(ArchiveHandle* archive, ArchiveMember** member);                    // 4
    // path: the archive file (length bytes, no NUL needed); fileref: 8 bytes, used when there is
    // no path; for a nested create without a path the engine makes a temporary file and fills
    // the fileref with one assigned to it (cleared by the caller with vxFilerefClear).
    StatusCode (*openArchive)(ArchiveEngine* engine, const char* path, int32_t length, char* fileref,
                              HostSession* session, const ArchiveOpenOptions* options,
                              ArchiveHandle** out);                                             // 5
    StatusCode (*setTextEncoding)(ArchiveHandle* archive, int32_t encoding);                    // 6
    // The member reads as an archive of its own (copied to a temporary file that goes when the
    // nested archive is closed).
    StatusCode (*openNestedArchive)(ArchiveMember* member, HostSession* session, ArchiveHandle** out); // 7
    StatusCode (*closeMember)(ArchiveMember* member);                                          // 8
    StatusCode (*prepareMember)(ArchiveEngine* engine, const ArchiveMemberDesc* desc, ArchiveMember** out); // 9
    StatusCode (*getMemberInfo)(ArchiveMember* member, ArchiveMemberInfo* out);                // 10
    // length: capacity in, bytes read out.
    StatusCode (*readBytes)(ArchiveMember* member, void* buffer, int64_t* length);             // 11
    // One text record per call without its line end; flags 1: a block of exactly *length bytes.
    StatusCode (*readText)(ArchiveMember* member, char* buffer, int64_t* length, int32_t flags); // 12
    // Only the comment of the descriptor is used: the member's property text is replaced.
    StatusCode (*updateMember)(ArchiveMember* member, const ArchiveMemberDesc* desc);          // 13
    StatusCode (*writeBytes)(ArchiveMember* member, const void* data, int64_t length);         // 14
    StatusCode (*writeText)(ArchiveMember* member, const char* text, int64_t length, int32_t flags); // 15
    // Our addition: abandon an archive being written (a failed publish); the file at the path
    // stays as it was. For an archive opened for reading it is closeArchive.
    StatusCode (*discardArchive)(ArchiveHandle* archive);                                     // 16
    // Our addition: `bytes` the caller is about to hold, read from members of this archive (a
    // text and its copies), counted against kArchiveMaxTextMemory with everything else the
    // archive and the archives nested with it brought; ARC_E_TEXT_MEMORY, and nothing counted,
    // when they would pass it.
    StatusCode (*holdText)(ArchiveHandle* archive, int64_t bytes);                            // 17
};
static_assert(sizeof(ArchiveEngine) == 18 * sizeof(void*));

// The module entry of ARCENG64.
using ArchiveEngineEntry = StatusCode (*)(ArchiveEngine** out, HostSession* session);
constexpr char kArchiveEngineModule[9] = "ARCENG64";
constexpr uint32_t kArchiveEngineLoadFlags = 0x4000;
