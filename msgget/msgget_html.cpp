// HTML sets from a queue: the layout (sequence 0) read once into the entry, and a reader that
// hands out any piece message by message.
#include <cstring>
#include <new>
#include <optional>
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "msgformat/piece_bodies.h"
#include "msgget/msgget_pieces.h"
#include "common/status.h"
#include "pkgio/entry_versions.h"

namespace {

// In the order of the kinds from HTML_PIECE_FRAME to HTML_PIECE_PAGES, because pieceRange indexes
// it with kind - HTML_PIECE_FRAME; another order would ask the queue for the wrong message type.
constexpr int32_t kSingleTypes[3] = {qmsg::kHtmlFrame, qmsg::kHtmlContents, qmsg::kHtmlPages};

// Gives null for a count of 0 as well as for a failed allocation, so a caller must look at the
// count before it takes null for an error.
template <typename T>
T* allocArray(HostAllocator* a, int32_t n) {
    return n > 0 ? static_cast<T*>(pubAlloc(a, static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(T)), kAllocZero))
                 : nullptr;
}
// The size is worked out again from n, so n must still be the count the array was allocated with.
template <typename T>
void freeArray(HostAllocator* a, T*& p, int32_t n) {
    if (p) pubFree(a, p, static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(T)), 0);
    p = nullptr;
}

void freeItem(HostAllocator* a, HtmlBodyItem& p) {
    mgFreeText(a, p.name, p.nameLength);
    mgFreeText(a, p.url, p.urlLength);
    mgFreeText(a, p.encoding, p.encodingLength);
}

// On failure the texts already copied stay in p and the others are null, since the item starts out
// zeroed; freeLayout then releases whatever is there.
StatusCode fillItem(HostAllocator* a, const qmsg::PieceRecord& r, HtmlBodyItem& p) {
    p.nameKind = 0;   // a file name
    p.encodingOffset = r.encodingOffset;
    if (mgCopyText(a, r.name, &p.name, &p.nameLength) || mgCopyText(a, r.url, &p.url, &p.urlLength) ||
        mgCopyText(a, r.encoding, &p.encoding, &p.encodingLength))
        return VX_E_NOMEM;
    return 0;
}

// Works on a layout at any stage of keepLayout, as its memory starts out zeroed and each pointer
// is tested. Texts go before the arrays that hold them, and l goes last because its counts give
// the sizes of the other arrays.
void freeLayout(HostAllocator* a, PackageEntry* entry) {
    QueueEntry* e = asQueueEntry(entry);
    MgHtmlLayout* l = e->html;
    if (!l) return;
    HtmlSetArea& h = entry->area.html;
    for (int32_t i = 0; l->bodies && i < l->bodyCount; ++i) freeItem(a, l->bodies[i]);
    for (int32_t i = 0; l->framesets && i < l->framesetCount; ++i) {
        freeItem(a, l->framesets[i].piece);
        mgFreeText(a, l->framesets[i].mimeType, l->framesets[i].mimeTypeLength);
    }
    for (HtmlBodyItem* p : {&h.frame, &h.contents, &h.pages}) freeItem(a, *p);
    freeArray(a, h.bodies, h.bodyCount);
    freeArray(a, h.framesets, h.framesetCount);
    freeArray(a, l->bodies, l->bodyCount);
    freeArray(a, l->framesets, l->framesetCount);
    // Must be the same sum as in keepLayout, since it sets the size given back for both range
    // arrays.
    const int32_t pieces = l->bodyCount + 3 + l->framesetCount;
    freeArray(a, l->first, pieces);
    freeArray(a, l->last, pieces);
    std::memset(&h, 0, sizeof h);
    pubFree(a, l, sizeof(MgHtmlLayout), 0);
    e->html = nullptr;
}

// The layout into the entry: the pieces' records in the HtmlSetArea, the ranges in the layout.
StatusCode keepLayout(HostAllocator* a, PackageEntry* entry, const qmsg::HtmlLayout& in) {
    auto* l = static_cast<MgHtmlLayout*>(pubAlloc(a, sizeof(MgHtmlLayout), kAllocZero));
    if (!l) return VX_E_NOMEM;
    // Attached before any later step can fail, so that freeLayout finds the half-built layout
    // through the entry.
    asQueueEntry(entry)->html = l;
    HtmlSetArea& h = entry->area.html;
    std::memset(&h, 0, sizeof h);
    l->pieceMessages = in.pieceMessages;
    l->bodyCount = h.bodyCount = static_cast<int32_t>(in.bodies.size());
    l->framesetCount = h.framesetCount = static_cast<int32_t>(in.framesets.size());
    const int32_t pieces = l->bodyCount + 3 + l->framesetCount;
    l->bodies = allocArray<HtmlBodyItem>(a, l->bodyCount);
    l->framesets = allocArray<FramesetItem>(a, l->framesetCount);
    h.bodies = allocArray<HtmlBodyItem*>(a, l->bodyCount);
    h.framesets = allocArray<FramesetItem*>(a, l->framesetCount);
    l->first = allocArray<int32_t>(a, pieces);
    l->last = allocArray<int32_t>(a, pieces);
    // The body and frameset arrays may be null when their count is 0. The range arrays have at
    // least three slots, for the single pieces, so null there is always a failed allocation.
    if ((l->bodyCount && (!l->bodies || !h.bodies)) || (l->framesetCount && (!l->framesets || !h.framesets)) ||
        !l->first || !l->last)
        return VX_E_NOMEM;
    // Message 0 is the layout itself, so the pieces start at 1. With bodies of 2 and 1 messages, a
    // frame of 0 and contents of 1, the ranges are 1-2, 3-3, 4-3 and 4-4; a piece without messages
    // gets a first above its last, which the reader takes as the end.
    int32_t next = 1, piece = 0;
    auto range = [&](const qmsg::PieceRecord& r) {
        l->first[piece] = next;
        next += r.messages;
        l->last[piece++] = next - 1;
    };
    for (int32_t i = 0; i < l->bodyCount; ++i) {
        h.bodies[i] = &l->bodies[i];
        range(in.bodies[static_cast<size_t>(i)]);
        if (StatusCode st = fillItem(a, in.bodies[static_cast<size_t>(i)], l->bodies[i])) return st;
    }
    HtmlBodyItem* singles[3] = {&h.frame, &h.contents, &h.pages};
    for (int i = 0; i < 3; ++i) {
        range(in.singles[i]);
        if (StatusCode st = fillItem(a, in.singles[i], *singles[i])) return st;
    }
    for (int32_t i = 0; i < l->framesetCount; ++i) {
        const qmsg::PieceRecord& r = in.framesets[static_cast<size_t>(i)];
        h.framesets[i] = &l->framesets[i];
        range(r);
        if (StatusCode st = fillItem(a, r, l->framesets[i].piece)) return st;
        if (mgCopyText(a, r.third, &l->framesets[i].mimeType, &l->framesets[i].mimeTypeLength)) return VX_E_NOMEM;
    }
    return 0;
}

// A piece's file name is written by the call routines into the target folder.
bool namesArePlain(const qmsg::HtmlLayout& l) {
    auto plain = [](const qmsg::PieceRecord& r) { return r.name.empty() || qmsg::plainStoredName(r.name); };
    for (const auto& r : l.bodies)
        if (!plain(r)) return false;
    for (const auto& r : l.singles)
        if (!plain(r)) return false;
    for (const auto& r : l.framesets)
        if (!plain(r)) return false;
    return true;
}

// Fetches message 0, converts it and parses it. keepLayout copies the texts into allocator memory,
// so the entry does not depend on msgs or buf, which end with this call.
StatusCode readLayout(MsgGetInstance* inst, PackageEntry* entry) {
    EntryMessages msgs(inst, asQueueEntry(entry), qmsg::kHtmlMeta);
    std::span<const uint8_t> body;
    if (StatusCode st = msgs.get(0, body)) return st;
    ConvBuffer buf(inst->allocator);
    const bool v32 = entry->version >= qmsg::kLayoutTextsFrom;
    if (StatusCode st = mgConvertBody(mgConverterOf(entry), v32 ? mgconv::kLayout32 : mgconv::kLayout, body, buf)) return st;
    qmsg::HtmlLayout layout;
    if (StatusCode st = qmsg::readHtmlLayout(body, entry->version, layout)) return st;
    // Checked before anything is stored, so a refused set leaves the entry without a layout.
    if (!namesArePlain(layout)) return PUB_E_QUEUE_UNSAFE_NAME;
    StatusCode st = keepLayout(inst->allocator, entry, layout);
    // A half-built layout must not stay: the next open would find e->html set, skip the reading
    // and use it.
    if (st) freeLayout(inst->allocator, entry);
    return st;
}

// The cursor of one open reader. It stands on a single piece at a time, given by kind and index,
// and msgs stays empty until the first piece that exists is asked for.
struct HtmlPieceReader {
    explicit HtmlPieceReader(MsgGetInstance* i) : inst(i), buffer(i->allocator) {}
    MsgGetInstance* inst;
    int32_t kind = 0, index = 0;
    int32_t next = 0, last = 0;
    int32_t read = 0;               // messages read of the current piece
    std::optional<EntryMessages> msgs;
    ConvBuffer buffer;
};

// The message range and type of a piece; false when the set has no such piece.
bool pieceRange(const MgHtmlLayout& l, int32_t kind, int32_t index, int32_t& first, int32_t& last, int32_t& type) {
    // Slots run bodies, three singles, framesets, as keepLayout filled them. With 2 bodies and 1
    // frameset, the bodies are 0 and 1, the singles 2 to 4 and the frameset 5. The index plays no
    // part for the singles.
    int32_t piece = -1;
    if (kind == HTML_PIECE_BODY && index >= 0 && index < l.bodyCount) {
        piece = index;
        type = qmsg::kHtmlBody;
    } else if (kind >= HTML_PIECE_FRAME && kind <= HTML_PIECE_PAGES) {
        piece = l.bodyCount + kind - HTML_PIECE_FRAME;
        type = kSingleTypes[kind - HTML_PIECE_FRAME];
    } else if (kind == HTML_PIECE_FRAMESET && index >= 0 && index < l.framesetCount) {
        piece = l.bodyCount + 3 + index;
        type = qmsg::kHtmlFrameset;
    }
    if (piece < 0) return false;
    first = l.first[piece];
    last = l.last[piece];
    return true;
}

// Each call hands out the next message of the piece asked for; another kind or index starts that
// piece from its first message. The data is good only until the next call or the close, because
// the next call begins by releasing the message.
StatusCode readHtmlPiece(void*, PackageEntry* entry, int32_t kind, int32_t index, void* reader, int32_t* outLength,
                         const void** outData) {
    auto* r = static_cast<HtmlPieceReader*>(reader);
    if (!r || !entry || !outLength || !outData) return VX_E_BAD_ARGUMENT;
    *outLength = 0;
    *outData = nullptr;
    if (r->msgs) r->msgs->release();
    const MgHtmlLayout* l = asQueueEntry(entry)->html;
    if (!l) return VX_E_BAD_ARGUMENT;
    // Kind 0 never counts as the current piece. A new reader has kind, index, next and last all 0,
    // so it would pass the range test below and use msgs while it is still empty.
    if (kind == 0 || kind != r->kind || index != r->index) {
        int32_t first = 0, last = 0, type = 0;
        r->kind = kind;
        r->index = index;
        r->read = 0;
        if (!pieceRange(*l, kind, index, first, last, type)) {
            // An empty range, because kind and index are already recorded: a repeated call for the
            // same absent piece skips the lookup and must still end at the test below.
            r->next = 1;
            r->last = 0;
            return VX_S_END_OF_DATA;
        }
        r->next = first;
        r->last = last;
        // EntryMessages accepts one message type only, so each change of piece needs a new one.
        r->msgs.emplace(r->inst, asQueueEntry(entry), type);
    }
    if (r->next > r->last) return VX_S_END_OF_DATA;
    std::span<const uint8_t> body;
    if (StatusCode st = r->msgs->get(r->next++, body)) return st;
    const bool first = r->read++ == 0;
    if (StatusCode st = mgConvertBody(mgConverterOf(entry), first ? mgconv::kPieceFirst : mgconv::kPieceLater, body, r->buffer))
        return st;
    // The first message of a piece carries four bytes ahead of its data, dropped after conversion:
    // 104 bytes give 100. Exactly four give a length of 0 with status 0, so callers must go by
    // VX_S_END_OF_DATA and not by the length.
    if (first) {
        if (body.size() < 4) return PUB_E_QUEUE_MSG_BAD;
        body = body.subspan(4);
    }
    *outLength = static_cast<int32_t>(body.size());
    *outData = body.data();
    return 0;
}

// The reader was built in pubAlloc memory, so it is destroyed by hand and then freed. The
// allocator is fetched first, as r cannot be read afterwards.
StatusCode closeHtmlReader(void* reader) {
    auto* r = static_cast<HtmlPieceReader*>(reader);
    if (!r) return 0;
    HostAllocator* a = r->inst->allocator;
    r->~HtmlPieceReader();
    pubFree(a, r, sizeof(HtmlPieceReader), 0);
    return 0;
}

}  // namespace

// The first open reads the layout and later ones reuse it. It belongs to the entry, not to the
// reader, so closing a reader leaves it in place until msggetFreePieces; each reader has its own
// cursor.
StatusCode msggetOpenHtmlReader(MsgGetInstance* inst, PackageEntry* entry, EntryReaderOps* ops, void** outReader) {
    if (!ops || !outReader) return VX_E_BAD_ARGUMENT;
    *outReader = nullptr;
    if (entry->kind != ENTRY_HTML) return VX_E_BAD_ARGUMENT;
    if (!entryVersionRead(EntryForm::HtmlSet, entry->version)) return PUB_E_ENTRY_VERSION;
    if (!asQueueEntry(entry)->html)
        if (StatusCode st = readLayout(inst, entry)) return st;
    void* room = pubAlloc(inst->allocator, sizeof(HtmlPieceReader), kAllocZero);
    if (!room) return VX_E_NOMEM;
    // Set only once the reader's memory is there, so a failed open leaves the caller's table as it
    // was.
    ops->readPiece = readHtmlPiece;
    ops->close = closeHtmlReader;
    *outReader = new (room) HtmlPieceReader(inst);
    return 0;
}

// The entry's kind decides which part of its area is read; other kinds have nothing released here.
void msggetFreePieces(HostAllocator* a, PackageEntry* entry) {
    if (entry->kind == ENTRY_HTML) freeLayout(a, entry);
    if (entry->kind == ENTRY_VIEWER) {
        ViewerArea& v = entry->area.viewer;
        mgFreeText(a, v.fileref, v.filerefLength);
        mgFreeText(a, v.encoding, v.encodingLength);
    }
}
