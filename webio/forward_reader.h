// Readers of zipget's on archive resources, wrapped so that the transport's own reader routines
// can tell them apart and pass each read on with zipget's instance. The SharePoint retrieval
// transport wraps its archive documents' readers through this too.
#pragma once
#include "webio/dav_records.h"

// True when `reader` is a wrapped zipget reader.
bool webIsForwardReader(void* reader);
StatusCode webForwardReadPiece(PackageEntry* entry, int32_t selector, int32_t index, void* reader,
                                  int32_t* outLength, const void** outData);
StatusCode webForwardReadViewer(PackageEntry* entry, void* reader, int32_t* outLength, const void** outData);
// Closes zipget's reader and frees the wrapper.
StatusCode webForwardClose(void* reader);
// The transport's own read and close routines, which pass wrapped readers on.
struct WebOwnReadFns {
    HtmlPieceReadFn readPiece;
    ViewerReadFn readViewer;
    ReaderCloseFn close;
};
// zipget's HTML set reader of the entry, opened and wrapped; the transport's piece and close
// routines handed out.
StatusCode webForwardEntryReader(RetrieveOps& zip, PackageEntry* entry, const WebOwnReadFns& own,
                                 EntryReaderOps* ops, void** outReader);
// zipget's viewer of the entry: written to the target, or its reader opened and wrapped with the
// transport's viewer and close routines handed out.
StatusCode webForwardViewer(RetrieveOps& zip, PackageEntry* entry, int32_t targetLength, const char* target,
                            int32_t targetKind, const WebOwnReadFns& own, EntryReaderOps* ops, void** outReader);
