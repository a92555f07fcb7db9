// Forwarders over a HostAllocator.
#include "common/pub_alloc.h"

// Passes each request through the allocator's own function slots and keeps no record of blocks, so
// callers must remember size and allocator.
void* pubAlloc(HostAllocator* allocator, int64_t size, uint32_t flags) {
    return allocator->alloc(allocator, size, flags);
}

StatusCode pubAllocInto(HostAllocator* allocator, void** out, int64_t size, uint32_t flags) {
    void* block = allocator->alloc(allocator, size, flags);
    *out = block;
    return block ? 0 : VX_E_NOMEM;
}

StatusCode pubFree(HostAllocator* allocator, void* block, int64_t size, uint32_t flags) {
    allocator->free(allocator, block, size, flags);
    return 0;
}

// Same as pubFree with flags fixed at 0; the status is 0 whatever happens.
StatusCode pubFreeBlock(HostAllocator* allocator, void* block, int64_t size) {
    allocator->free(allocator, block, size, 0);
    return 0;
}
