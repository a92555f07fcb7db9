// HTML set assembly: pieces added to a set entry, from loose members or a set's own folder.
#include "webio/html_set.h"
#include <cstring>
#include <string>
#include <vector>
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "webio/dav_hrefs.h"
#include "webio/multistatus.h"
#include "webio/dav_property_set.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"

namespace {

void freeItem(HostAllocator* a, HtmlBodyItem& p) {
    webFreeText(a, p.name, p.nameLength);
    webFreeText(a, p.url, p.urlLength);
    webFreeText(a, p.encoding, p.encodingLength);
}

// Fills a piece: its name (copied), URL and encoding (moved in).
StatusCode fillItem(HostAllocator* a, HtmlBodyItem& p, std::string_view name, char*& url, int32_t& urlLength,
                    char*& encoding, int32_t& encodingLength, int32_t encodingOffset) {
    // Whatever the piece held is released first, so a second contents, frame or pages piece of a
    // set replaces the first.
    freeItem(a, p);
    p.name = webCopyText(a, name.data(), static_cast<int64_t>(name.size()));
    // Up to this point nothing has moved: on failure the URL and encoding still belong to the
    // caller.
    if (!p.name) return VX_E_NOMEM;
    p.nameLength = static_cast<int32_t>(name.size());
    p.nameKind = 0;
    p.url = url;
    p.urlLength = urlLength;
    // The caller's pointer is cleared as the piece takes the text over, so the two never free the
    // same block.
    url = nullptr;
    urlLength = 0;
    p.encoding = encoding;
    p.encodingLength = encodingLength;
    encoding = nullptr;
    encodingLength = 0;
    p.encodingOffset = encodingOffset;
    return 0;
}

// Grows the array by exactly one pointer a call: with 2 items the block goes from 16 to 24 bytes.
// On failure `array` and `count` are left as they were and the item stays the caller's to free.
template <class T>
StatusCode append(HostAllocator* a, T**& array, int32_t& count, T* item) {
    auto* grown = static_cast<T**>(array ? vxPoolBlockResize(a, array, int64_t{count} * 8, int64_t{count} * 8 + 8, 0)
                                         : pubAlloc(a, 8, 0));
    if (!grown) return VX_E_NOMEM;
    array = grown;
    array[count++] = item;
    return 0;
}

}  // namespace

// Bodies and framesets are lists that grow, while contents, frame and pages have one slot each.
// URL and encoding change owner as soon as the name is copied, so after a later failure they are
// already freed and the caller's pointers are null.
StatusCode webAddHtmlPiece(HostAllocator* a, HtmlSetArea& set, int32_t kind, std::string_view name, char*& url,
                              int32_t& urlLength, char*& encoding, int32_t& encodingLength, int32_t encodingOffset,
                              std::string_view mimeType) {
    switch (kind) {
        case kPieceBody: {
            // fillItem releases the old fields before it sets new ones, so the record has to start
            // out with empty fields.
            auto* p = static_cast<HtmlBodyItem*>(pubAlloc(a, sizeof(HtmlBodyItem), kDavRecordFlags));
            if (!p) return VX_E_NOMEM;
            StatusCode st = fillItem(a, *p, name, url, urlLength, encoding, encodingLength, encodingOffset);
            if (!st) st = append(a, set.bodies, set.bodyCount, p);
            // The item is in no array yet, so it is freed here, along with any URL and encoding it
            // has taken.
            if (st) {
                freeItem(a, *p);
                pubFree(a, p, sizeof(HtmlBodyItem), 0);
            }
            return st;
        }
        case kPieceFrameset: {
            auto* p = static_cast<FramesetItem*>(pubAlloc(a, sizeof(FramesetItem), kDavRecordFlags));
            if (!p) return VX_E_NOMEM;
            StatusCode st = fillItem(a, p->piece, name, url, urlLength, encoding, encodingLength, encodingOffset);
            // An empty MIME type is not copied and leaves the field unset.
            if (!st && !mimeType.empty()) {
                p->mimeType = webCopyText(a, mimeType.data(), static_cast<int64_t>(mimeType.size()));
                p->mimeTypeLength = static_cast<int32_t>(mimeType.size());
                if (!p->mimeType) st = VX_E_NOMEM;
            }
            if (!st) st = append(a, set.framesets, set.framesetCount, p);
            if (st) {
                freeItem(a, p->piece);
                webFreeText(a, p->mimeType, p->mimeTypeLength);
                pubFree(a, p, sizeof(FramesetItem), 0);
            }
            return st;
        }
        case kPieceContents: return fillItem(a, set.contents, name, url, urlLength, encoding, encodingLength, encodingOffset);
        case kPieceFrame: return fillItem(a, set.frame, name, url, urlLength, encoding, encodingLength, encodingOffset);
        case kPiecePages: return fillItem(a, set.pages, name, url, urlLength, encoding, encodingLength, encodingOffset);
        // Success without a move: the URL and encoding remain with the caller.
        default: return 0;
    }
}

void webFreeHtmlPieces(HostAllocator* a, HtmlSetArea& set) {
    for (int32_t i = 0; i < set.bodyCount; ++i)
        if (HtmlBodyItem* p = set.bodies[i]) {
            freeItem(a, *p);
            pubFree(a, p, sizeof(HtmlBodyItem), 0);
        }
    // append keeps no spare room, so the count alone gives the size of the block to free.
    if (set.bodies) pubFree(a, set.bodies, int64_t{set.bodyCount} * 8, 0);
    for (int32_t i = 0; i < set.framesetCount; ++i)
        if (FramesetItem* p = set.framesets[i]) {
            freeItem(a, p->piece);
            webFreeText(a, p->mimeType, p->mimeTypeLength);
            pubFree(a, p, sizeof(FramesetItem), 0);
        }
    if (set.framesets) pubFree(a, set.framesets, int64_t{set.framesetCount} * 8, 0);
    freeItem(a, set.frame);
    freeItem(a, set.contents);
    freeItem(a, set.pages);
    // Leaves null arrays and zero counts, so the area can be filled again or freed twice without
    // harm.
    std::memset(&set, 0, sizeof set);
}

// Derives the piece's name from the last segment of its URL, then moves URL and encoding into the
// owner's set. The founding member needs its own path because the set is built inside the same
// record.
StatusCode webAddLoosePiece(DavgetInstance* inst, DavEntry* owner, DavEntry* piece) {
    HostAllocator* a = inst->allocator;
    // A copy of its own, taken before the URL leaves the entry.
    std::string name = webLastSegment(std::string_view(piece->url, static_cast<size_t>(piece->urlLength)));
    std::string_view mime(piece->common.mimeType ? piece->common.mimeType : "",
                          piece->common.mimeType ? static_cast<size_t>(piece->common.mimeTypeLength) : 0);
    std::string mimeCopy(mime);
    if (owner == piece) {
        // The founding member's own fields give way to the set's pieces.
        char* url = piece->url;
        int32_t urlLength = piece->urlLength;
        char* encoding = piece->encoding;
        int32_t encodingLength = piece->encodingLength;
        piece->url = nullptr;
        piece->urlLength = 0;
        piece->encoding = nullptr;
        piece->encodingLength = 0;
        // append resizes any array pointer that is not null, so the set has to begin with null
        // arrays and zero counts.
        std::memset(&piece->common.area, 0, sizeof piece->common.area);
        StatusCode st = webAddHtmlPiece(a, owner->common.area.html, piece->pieceKind, name, url, urlLength,
                                           encoding, encodingLength, piece->encodingOffset, mimeCopy);
        // After a successful move both are null. They still hold text when the piece kind adds
        // nothing or the name could not be copied.
        webFreeText(a, url, urlLength);
        webFreeText(a, encoding, encodingLength);
        return st;
    }
    // Here the URL and encoding move straight out of the member's record; if they do not move,
    // they stay there for the record's owner to free.
    return webAddHtmlPiece(a, owner->common.area.html, piece->pieceKind, name, piece->url, piece->urlLength,
                              piece->encoding, piece->encodingLength, piece->encodingOffset, mimeCopy);
}
