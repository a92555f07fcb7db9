// The entry writers the archive and WebDAV publishers share: the writer instance and context,
// one writer per entry kind, and the routines the writers use.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "archive/archive_access.h"
#include "common/hold_guard.h"
#include "common/contract/publish_records.h"
#include "common/status.h"

struct ZipputCsvContext;
using ZipputCsvBeginFn = StatusCode (*)(void* context);
using ZipputCsvWriteFn = StatusCode (*)(const char* text, int32_t length, void* context);
using ZipputCsvEndFn = StatusCode (*)(void* context);

struct ZipputInstance {
    ArchiveShared* shared;
    HostAllocator* allocator;      // the instance, every ArchiveState and the reference state
    HostModule* engineModule;      // ARCENG64
    ArchiveEngine* engine;
    int32_t referenceCounter;      // numbers reference members across publishes; never reset
    int32_t reserved;
    ZipputCsvBeginFn csvBegin;     // null until the first data set sent as CSV
    ZipputCsvWriteFn csvWrite;
    ZipputCsvEndFn csvEnd;
};

// What every entry writer gets.
struct ZipputWriteContext {
    ZipputInstance* instance;
    PublishRequest* request;
    ArchiveState* state;           // the request's archive state (collection counter, UUID)
    ArchiveEngine* engine;
    HostSession* session;
};

// Session of the host's root task.
HostSession* pkgRootSession();

StatusCode pkgWriteFile(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry,
                           const char* propertyText, int32_t propertyLength, int32_t textFlag);
StatusCode pkgWriteReference(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry);
StatusCode pkgWriteViewer(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry);
StatusCode pkgWriteHtmlSet(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry);
StatusCode pkgWriteLibraryMember(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry);
StatusCode pkgWriteCatalog(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry);
StatusCode pkgWriteDataSet(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry);


// Adds an entry's member: the given name, the property text as its comment and the entry's own
// name/value text as its extra text; `desc` brings the member kind and record settings.
StatusCode pkgAddEntryMember(ArchiveEngine* engine, ArchiveHandle* archive, ArchiveMemberDesc desc,
                                std::string_view name, std::string_view property, const PublishEntry* entry,
                                ArchiveMember** member);

// Lower-cases a session-encoded name through the host.
void pkgLowerCase(std::string& text);

// The host's buffer allocator, or the fallback when the host has none.
HostAllocator* pkgBufferAllocator(HostAllocator* fallback);
