// Byte-text and number helpers every deliverable carries. Counted texts: pointer and length,
// no NUL needed, bytes compared unsigned. Not found is -1; positions are 0-based.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include "common/journal_message.h"   // pubJournalMessage: the helpers' journal forwarder
#include "common/plain_text.h"          // pubWipe, pubAsciiEqualNoCase
#include "common/pub_alloc.h"         // pubAlloc, pubAllocInto, pubFree, pubFreeBlock
#include "common/status.h"
#include "common/wide_text.h"         // the UTF-16 counterparts

// A counted text as a view; null or a length of 0 or less is the empty view.
inline std::string_view pubTextView(const char* text, int64_t length) {
    return text && length > 0 ? std::string_view(text, static_cast<size_t>(length)) : std::string_view();
}
// Length of a NUL-terminated text; 0 for null.
int64_t pubTextLength(const char* text);
// 1 when equal ignoring case (session case-fold table, or the host's comparison in a
// multi-byte session), else 0; different lengths give 0 at once.
int32_t pubEqualNoCase(const char* a, int32_t aLength, const char* b, int32_t bLength);
int32_t pubFindChar(const char* text, int32_t length, int ch);
// First position whose byte differs from ch.
int32_t pubSkipChar(const char* text, int32_t length, int ch);
// First byte of the text that is not in the set; -1 when every byte is in it; 0 when the set is
// empty. (Named as the archive services name it; the queue URL parser is its one caller.)
int32_t arcFindNotInSet(const char* text, int32_t length, const char* set, int32_t setLength);
// Length without trailing blanks (0x20).
int64_t pubTrimmedLength(const char* text, int64_t length);
// Copies min(width, sourceLength) bytes and blank-fills the rest of the field; overlap allowed.
void pubCopyPadded(const char* source, int32_t sourceLength, char* field, int32_t width);
// how: 'L'/'l' left, 'R'/'r' right, 'C'/'c' centre, anything else only measures.
void pubJustify(char* text, int32_t width, int how, int32_t* contentLength, int32_t* contentStart);

// One piece of pubJoinTexts.
struct PubTextPiece {
    const char* text;
    int32_t length;
    constexpr PubTextPiece(const char* t, int32_t n) : text(t), length(n) {}
    constexpr PubTextPiece(std::string_view s) : text(s.data()), length(static_cast<int32_t>(s.size())) {}
};
// capacity >= 0: at most capacity bytes, the unused rest blank-filled; capacity < 0: at most
// -capacity - 1 bytes and a NUL after them. separator >= 0: that byte between pieces; < 0: none.
// Returns the bytes written (pieces and separators).
int32_t pubJoinTexts(char* buffer, int32_t capacity, int32_t separator, std::span<const PubTextPiece> pieces);
inline int32_t pubJoinTexts(char* buffer, int32_t capacity, int32_t separator,
                            std::initializer_list<PubTextPiece> pieces) {
    return pubJoinTexts(buffer, capacity, separator, std::span<const PubTextPiece>(pieces.begin(), pieces.size()));
}

// Decimal value right-aligned in a blank-filled field; all '*' and VX_E_FIELD_OVERFLOW when it
// does not fit (width <= 0: overflow, nothing written).
StatusCode pubFormatIntField(int32_t value, char* field, int32_t width);
