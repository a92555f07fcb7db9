// Counted texts of the archive state and small text helpers.
#include "common/text_helpers.h"
#include "archive/arc_internal.h"

using namespace arcimpl;

bool arcEqualNoCase(const char* a, int32_t aLength, const char* b, int32_t bLength) {
    if (aLength != bLength) return false;
    // The lengths are equal here, so two empty texts match before either pointer is used, even
    // when both are null.
    if (aLength <= 0) return true;
    return pubAsciiEqualNoCase({a, static_cast<size_t>(aLength)}, {b, static_cast<size_t>(bLength)});
}

StatusCode arcJournalFailure(Journal* journal) {
    if (!journal || journal->stamp != kJournalStamp) return VX_E_BAD_OBJECT;
    StatusCode last = 0;
    if (journal->lastStatus(journal, &last) != 0) return VX_E_BAD_OBJECT;
    return last ? last : VX_E_NOMEM;
}

void arcFreeText(HostAllocator* allocator, ArcText* text, bool password) {
    if (!text || !text->data) {
        if (text) *text = ArcText{};
        return;
    }
    if (password) {
        // The whole block is wiped, not just the current length.
        pubWipe(text->data, static_cast<size_t>(std::max(text->capacity, 0)));
    }
    // The capacity goes back to the allocator as the block size, so an ArcText filled elsewhere
    // must carry the size it was allocated with.
    allocator->free(allocator, text->data, text->capacity, 0);
    *text = ArcText{};
}

StatusCode arcSetText(HostAllocator* allocator, ArcText* text, const char* value, int32_t length, bool password) {
    // The old block goes first, so value must not point into the text being replaced. When the
    // allocation below fails, the field stays unset.
    arcFreeText(allocator, text, password);
    if (length <= 0 || !value) return 0;
    auto* block = static_cast<char*>(
        allocator->alloc(allocator, int64_t{length} + 1, password ? kArcPasswordAllocFlags : kArcTextAllocFlags));
    if (!block) return VX_E_NOMEM;
    std::memcpy(block, value, static_cast<size_t>(length));
    block[length] = '\0';
    *text = ArcText{block, length, length + 1};
    return 0;
}
