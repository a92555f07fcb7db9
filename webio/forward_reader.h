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
// Wraps zipget's reader (closing it when that fails) and hands out the transport's own read
// routines (which pass wrapped readers on): the viewer's or the piece's, and close.
StatusCode webWrapZipReader(void* zipInstance, void* zipReader, const EntryReaderOps& zipOps,
                               HtmlPieceReadFn readPiece, ViewerReadFn readViewer, ReaderCloseFn close, bool viewer,
                               EntryReaderOps* ops, void** outReader);
