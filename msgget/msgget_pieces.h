// Library members, HTML sets and viewers read from a queue (entries sent in sections; entries of
// packages sent as one archive are answered by zipget, msgget_forward.cpp).
#pragma once
#include <cstdint>
#include <span>
#include "msgget/msgget_records.h"

// An HTML set's layout, read from its sequence-0 message once and kept with the entry. The
// pieces the call routines read (names, URLs, encodings) are the entry's HtmlSetArea; the
// message ranges are msgget's own. Pieces are numbered bodies, frame, contents, pages,
// framesets; first[i]..last[i] are piece i's message sequences (last < first: no messages).
struct MgHtmlLayout {
    int32_t pieceMessages;
    int32_t bodyCount;
    int32_t framesetCount;
    HtmlBodyItem* bodies;
    FramesetItem* framesets;
    int32_t* first;
    int32_t* last;
};

StatusCode msggetRetrieveOwnMember(MsgGetInstance* inst, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                   const char* name);
StatusCode msggetOpenHtmlReader(MsgGetInstance* inst, PackageEntry* entry, EntryReaderOps* ops, void** outReader);
StatusCode msggetRetrieveOwnViewer(MsgGetInstance* inst, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                                   const char* target, int32_t targetKind, void** outReader);
// Frees what the operations above attached to the entry (layout, viewer texts, member name).
void msggetFreePieces(HostAllocator* a, PackageEntry* entry);
