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

// Conversion programs of the bodies of these entries (words as in msgget_convert.h).
namespace mgconv {
// A library member's first message: word, name, view flag word and flag, three pairs (a word
// and four bytes as they are), the engine name, the double, fourteen header words, then chunks;
// later messages are chunks only.
inline constexpr uint32_t kMemberFirst[] = {kStart, kInt32 | 1, MGCONV_TXT, kInt32 | 1, kInt16 | 1, kInt32 | 1, kBytes | 4,
                                            kInt32 | 1, kBytes | 4, kInt32 | 1, kBytes | 4, kChars | 8, kDouble | 1,
                                            kInt32 | 14, kRepeat, MGCONV_BYTES, 0};
inline constexpr uint32_t kMemberLater[] = {kStart, kRepeat, MGCONV_BYTES, 0};
// An HTML set's layout: five counts, then piece records (from version 32 with a fourth text).
#define MGCONV_LAYOUT kStart, kInt32 | 1, kInt32 | 1, kInt32 | 1, kInt32 | 1, kInt32 | 1, kRepeat, kInt32 | 1, \
                      MGCONV_TXT, MGCONV_TXT, MGCONV_TXT, kInt32 | 1
inline constexpr uint32_t kLayout[] = {MGCONV_LAYOUT, 0};
inline constexpr uint32_t kLayout32[] = {MGCONV_LAYOUT, MGCONV_TXT, 0};
#undef MGCONV_LAYOUT
// A piece's first message opens with a word that is not data; the rest are bytes.
inline constexpr uint32_t kPieceFirst[] = {kStart, kInt32 | 1, kRepeat, kBytes, 0};
inline constexpr uint32_t kPieceLater[] = {kStart, kRepeat, kBytes, 0};
// A viewer's first message: its two first words tell the kind, which chooses the head program.
// A text viewer's later messages are lines (kTextLater); an HTML viewer's are bytes.
inline constexpr uint32_t kViewerKind[] = {kStart, kInt32 | 2, 0};
inline constexpr uint32_t kHtmlViewerFirst[] = {kStart, kInt32 | 2, MGCONV_TXT, MGCONV_TXT, kInt32 | 1, kRepeat, kBytes, 0};
inline constexpr uint32_t kTextViewerFirst[] = {kStart, kInt32 | 2, MGCONV_TXT, kInt32 | 1, kRepeat, MGCONV_TXT, 0};
}  // namespace mgconv

constexpr StatusCode kReaderEnd = 0x801u;   // 2049: the piece or viewer has no more data
constexpr StatusCode PUB_N_MEMBER_STORED_NAME = 0x00149800u | 87;   // 659/87: library, member name

StatusCode msggetRetrieveOwnMember(MsgGetInstance* inst, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                   const char* name);
StatusCode msggetOpenHtmlReader(MsgGetInstance* inst, PackageEntry* entry, EntryReaderOps* ops, void** outReader);
StatusCode msggetRetrieveOwnViewer(MsgGetInstance* inst, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                                   const char* target, int32_t targetKind, void** outReader);
// Frees what the operations above attached to the entry (layout, viewer texts, member name).
void msggetFreePieces(HostAllocator* a, PackageEntry* entry);

