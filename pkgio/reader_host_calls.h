// Small wrappers over the host's file, fileref and text services as the retrieval transports use
// them, and the allocation and byte helpers they share.
#pragma once
#include <cstdint>
#include <string>
#include "common/contract/archive_engine.h"
#include "common/hold_guard.h"
#include "common/host_services.h"

struct HostFile;   // an open host file (the fileref layer's)

// Allocation helpers on a host allocator.
inline void* pkgAlloc(HostAllocator* a, int64_t size, uint32_t flags) { return a->alloc(a, size, flags); }
inline void pkgFree(HostAllocator* a, void* block, int64_t size) {
    if (block) a->free(a, block, size, 0);
}
// NUL-terminated copy (length + 1 bytes, flags 0x2000); null on failure.
char* pkgCopyText(HostAllocator* a, const char* text, int32_t length);
inline void pkgFreeText(HostAllocator* a, char* text, int32_t length) { pkgFree(a, text, int64_t{length} + 1); }

constexpr uint32_t kZgRecordFlags = 0x2002;
constexpr uint32_t kZgTextFlags = 0x2000;

// Physical path of an assigned fileref.
StatusCode pkgFilerefPath(const char* fileref8, HostSession* session, std::string& out);
// Clears a fileref; a blank or empty name does nothing. Results are not checked.
void pkgClearFileref(const char* fileref8, HostSession* session);
// Opens the file behind a fileref with the open request's four words.
StatusCode pkgFileOpen(const char* fileref8, HostSession* session, int32_t mode, int32_t dataForm,
                      int32_t recordLength, int32_t recordForm, HostFile** out);
StatusCode pkgFileRead(HostFile* file, void* buffer, int32_t capacity, int32_t* outLength);
StatusCode pkgFileWrite(HostFile* file, const void* data, int32_t length);
StatusCode pkgFileClose(HostFile* file);
// Record length the host reports for an open file (item 4).
StatusCode pkgFileRecordLength(HostFile* file, const char* fileref8, HostSession* session, int32_t* out);

// The host's portable 8-byte double.
double pkgDoubleOfPortable(const uint8_t* bytes);
inline uint32_t pkgBe32(const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
inline uint16_t pkgBe16(const uint8_t* b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }
uint64_t pkgReadBe64(const uint8_t* bytes);

// The text of a reference member: its first line, read with a capacity that doubles until the
// line fits, the line counted against the archive's bound on texts (ArchiveEngine.holdText,
// ARC_E_TEXT_MEMORY past it); an empty member is an empty text. *text is NUL-terminated,
// length + 1 bytes from the allocator.
StatusCode pkgReadReferenceText(ArchiveEngine* engine, ArchiveHandle* archive, const char* name, int32_t nameLength,
                               HostAllocator* allocator, char** text, int64_t* length);

// Converts into a new NUL-terminated block (length + 1 bytes from the allocator).
StatusCode pkgTranscodeCopy(HostAllocator* allocator, int32_t from, int32_t to, const char* text, int32_t length,
                           char** out, int32_t* outLength);
// Converts into a fixed field; the converted length comes back (cut at capacity).
StatusCode pkgTranscodeInto(int32_t from, const void* text, int64_t length, char* field, int64_t capacity,
                           int64_t* outLength);
