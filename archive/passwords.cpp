// Encoded passwords, decoded through the host's password decoder (REPOCLI, group 507).
#include "common/text_helpers.h"
#include "archive/arc_internal.h"

using namespace arcimpl;

namespace {

// Runs the decoder on the value; `take` receives a successful non-empty result. Every copy of
// the decoded text is wiped before it is freed.
template <class Take>
StatusCode decode(const char* text, int32_t length, Take take) {
    HostKernel* kernel = qelKernel();
    PoolAttributes attrs{0, 0, nullptr, "PWUNWRP"};
    MemPool* pool = nullptr;
    // Status 0 therefore does not prove that anything was decoded; the caller's text is simply
    // unchanged.
    if (kernel->createPool(kernel, &attrs, &pool) != 0 || !pool) return 0;   // used as given
    vxServiceGroupLoad(kRepocliServiceId, kRepocliModule, 2);
    char* decoded = nullptr;
    int32_t decodedLength = 0;
    StatusCode st = vxPasswordDecode(pool, text, length, &decoded, &decodedLength);
    // An empty result also skips take and leaves the caller's text as it was.
    if (st == 0 && decoded && decodedLength > 0) st = take(decoded, decodedLength);
    if (decoded) {
        // The length is clamped because a negative one would turn into a huge size_t.
        pubWipe(decoded, static_cast<size_t>(std::max(decodedLength, 0)));
        pool->free(pool, decoded);
    }
    pool->destroy(pool);
    // A status from take, such as VX_E_NOMEM, passes through unchanged.
    return st == VX_E_PASSWORD_TEXT ? VX_E_PASSWORD_DECODE : st;
}

}  // namespace

// Decodes in place, with the stored length as the buffer's limit and no NUL added. With 20 bytes
// stored and 8 decoded, all 20 are wiped, 8 are copied and the length becomes 8.
StatusCode arcDecodePassword(char* text, int32_t* length) {
    if (!text || !length || *length < 0) return VX_E_BAD_ARGUMENT;
    int32_t stored = *length;
    return decode(text, stored, [&](const char* plain, int32_t plainLength) -> StatusCode {
        if (plainLength > stored) return VX_E_PASSWORD_DECODE;   // the buffer cannot hold it
        pubWipe(text, static_cast<size_t>(stored));
        std::memcpy(text, plain, static_cast<size_t>(plainLength));
        *length = plainLength;
        return 0;
    });
}

StatusCode arcDecodePasswordText(HostAllocator* allocator, ArcText* text) {
    if (!allocator || !text) return VX_E_BAD_ARGUMENT;
    if (!text->data || text->length <= 0) return 0;
    return decode(text->data, text->length, [&](const char* plain, int32_t plainLength) -> StatusCode {
        // Room for the NUL is needed too: 9 decoded characters in a capacity of 9 need a new block
        // of 10.
        if (plainLength + 1 > text->capacity) {
            auto* bigger = static_cast<char*>(allocator->alloc(allocator, int64_t{plainLength} + 1, kArcPasswordAllocFlags));
            if (!bigger) return VX_E_NOMEM;
            // The old text goes only after the new block exists, so a failed allocation leaves it
            // intact.
            arcFreeText(allocator, text, true);
            text->data = bigger;
            text->capacity = plainLength + 1;
        } else {
            pubWipe(text->data, static_cast<size_t>(std::max(text->capacity, 0)));
        }
        std::memcpy(text->data, plain, static_cast<size_t>(plainLength));
        text->data[plainLength] = '\0';
        text->length = plainLength;
        return 0;
    });
}
