// Small helpers the entry selections and the viewer engine share: a growing array of record
// pointers on a host allocator.
#pragma once
#include <cstdint>
#include "common/host_services.h"

struct PointerList {
    void** items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};

// Appends one pointer; the array starts with 20 slots and doubles when full.
inline StatusCode pointerListAppend(PointerList& list, HostAllocator* allocator, void* item) {
    if (list.count == list.capacity) {
        int32_t grown = list.capacity ? list.capacity * 2 : 20;
        void* fresh = vxPoolRealloc(allocator, list.items, int64_t{list.capacity} * 8, int64_t{grown} * 8, 0);
        if (!fresh) return VX_E_NOMEM;
        list.items = static_cast<void**>(fresh);
        list.capacity = grown;
    }
    list.items[list.count++] = item;
    return 0;
}

// Cuts the array to its count (an empty list holds no array).
inline StatusCode pointerListShrink(PointerList& list, HostAllocator* allocator) {
    if (list.count == list.capacity) return 0;
    if (list.count == 0) {
        allocator->free(allocator, list.items, int64_t{list.capacity} * 8, 0);
        list.items = nullptr;
        list.capacity = 0;
        return 0;
    }
    void* fresh = vxPoolRealloc(allocator, list.items, int64_t{list.capacity} * 8, int64_t{list.count} * 8, 0);
    if (!fresh) return VX_E_NOMEM;
    list.items = static_cast<void**>(fresh);
    list.capacity = list.count;
    return 0;
}

inline void pointerListFree(PointerList& list, HostAllocator* allocator) {
    if (list.items) allocator->free(allocator, list.items, int64_t{list.capacity} * 8, 0);
    list = PointerList{};
}
