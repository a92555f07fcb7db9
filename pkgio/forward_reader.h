// Readers of zipget's on packages a retrieval transport handed to zipget (an archive resource,
// document or queue message), wrapped with zipget's instance: the call routines read a reader
// with the instance of the transport that handed it out, and the wrapper passes each read on
// with zipget's own.
#pragma once
#include "common/contract/retrieve_records.h"

// zipget's HTML set reader of the entry, opened and wrapped.
StatusCode pkgForwardEntryReader(RetrieveOps& zip, PackageEntry* entry, EntryReaderOps* ops, void** outReader);
// zipget's viewer of the entry: written to the target, or its reader opened and wrapped.
StatusCode pkgForwardViewer(RetrieveOps& zip, PackageEntry* entry, int32_t targetLength, const char* target,
                            int32_t targetKind, EntryReaderOps* ops, void** outReader);
