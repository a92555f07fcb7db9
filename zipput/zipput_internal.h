// The zipput instance and the routines the publish driver and the entry writers share.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "archive/archive_access.h"
#include "common/hold_guard.h"
#include "common/contract/publish_records.h"
#include "common/status.h"
#include "pkgio/entry_writers.h"

// The option record zipput makes: the archive state and what zipput keeps beside it.
struct ZipputOptions {
    ArchiveState state;            // first: the record is handed around as an ArchiveState
    ArcText givenHttpPassword;     // HTTP_PASSWORD as given (encoded), handed on by reference
};

// Writes one entry into the archive by its EntryKind.
StatusCode zipputWriteEntry(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry);

StatusCode zipputWriteMetaData(ArchiveEngine* engine, ArchiveHandle* archive, bool byReference,
                               ArchiveState* state, PublishRequest* request, PublishPackage* package);
StatusCode zipputWriteNestedPackage(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry);
