// HTML sets: pieces that come as loose members of a package collection (joined by their set
// number) or as the members of a sub-collection, gathered into the set's entry. Shared with
// the SharePoint retrieval transport.
#pragma once
#include <string_view>
#include "webio/dav_records.h"

// Adds the piece that `piece` carries (its pieceKind, URL, encoding, MIME type) to the set
// entry `owner` (which may be the piece itself); the piece's URL and encoding move.
StatusCode webAddLoosePiece(DavgetInstance* instance, DavEntry* owner, DavEntry* piece);
// The piece kinds of an HTML set as the retrieval records number them (DavEntry::pieceKind).
enum DavPieceKind {
    kPieceNone = 0, kPieceBody = 1, kPieceContents = 2, kPieceFrame = 3, kPiecePages = 4, kPieceFrameset = 5
};
// Adds a piece of the kind (another kind adds nothing): its name copied, its URL and encoding
// moved in; a frameset piece keeps its MIME type.
StatusCode webAddHtmlPiece(HostAllocator* allocator, HtmlSetArea& set, int32_t kind, std::string_view name,
                              char*& url, int32_t& urlLength, char*& encoding, int32_t& encodingLength,
                              int32_t encodingOffset, std::string_view mimeType);
// Frees the pieces of a set entry.
void webFreeHtmlPieces(HostAllocator* allocator, HtmlSetArea& set);
