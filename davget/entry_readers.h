// Entry readers: HTML-set pieces, HTML viewers and CSV text, each piece streamed by one GET when
// the consumer asks for it and handed out in blocks as it arrives; a failed fetch ends the piece
// with its status. Readers of archive resources wrap zipget's.
#pragma once
#include "webio/dav_records.h"
#include "pkgio/forward_reader.h"

StatusCode davgetOpenReader(DavgetInstance* instance, DavEntry* entry, EntryReaderOps* ops, void** outReader,
                            bool viewer);
