// HTML sets: pieces that come as loose members of a package collection (joined by their set
// number) or as the members of a sub-collection, gathered into the set's entry. Shared with
// the SharePoint retrieval transport.
#pragma once
#include "davget/davget_records.h"

class DavGetHttp;

// Adds the piece that `piece` carries (its pieceKind, URL, encoding, MIME type) to the set
// entry `owner` (which may be the piece itself); the piece's URL and encoding move.
StatusCode davgetAddLoosePiece(DavgetInstance* instance, DavEntry* owner, DavEntry* piece);
// Reads the sub-collection at the entry's URL and fills its pieces.
StatusCode davgetReadHtmlSet(DavgetInstance* instance, DavPackage* package, DavGetHttp& http, DavEntry* entry,
                             XmlDocument* propfindBody);
// Frees the pieces of a set entry.
void davgetFreeHtmlPieces(HostAllocator* allocator, HtmlSetArea& set);
