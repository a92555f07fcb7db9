// Forwarders over a HostAllocator: the caller passes the size back on free.
#pragma once
#include <cstdint>
#include "common/host_objects.h"

void* pubAlloc(HostAllocator* allocator, int64_t size, uint32_t flags);
// Stores the block (or null) through out; VX_E_NOMEM when null.
StatusCode pubAllocInto(HostAllocator* allocator, void** out, int64_t size, uint32_t flags);
template <class T>
StatusCode pubAllocInto(HostAllocator* allocator, T** out, int64_t size, uint32_t flags) {
    void* block = nullptr;
    StatusCode st = pubAllocInto(allocator, &block, size, flags);
    *out = static_cast<T*>(block);
    return st;
}
StatusCode pubFree(HostAllocator* allocator, void* block, int64_t size, uint32_t flags);
StatusCode pubFreeBlock(HostAllocator* allocator, void* block, int64_t size);
