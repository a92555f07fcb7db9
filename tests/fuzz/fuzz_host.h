// One host session for a whole fuzz run, and an allocator that counts what is still held so
// that a target can fail on a leak or a wrong free size at once.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <map>
#include "common/module_frame.h"
#include "host/core/host.h"

extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);

inline qelhost::HostRuntime& fuzzHost() {
    static qelhost::HostRuntime* runtime = [] {
        auto* rt = new qelhost::HostRuntime();   // lives for the process
        hmx_main(rt->control(), nullptr);
        return rt;
    }();
    return *runtime;
}

// Forwards to the host allocator; aborts on a free of an unknown block or with a wrong size.
struct FuzzAllocator : HostAllocator {
    std::map<void*, int64_t> blocks;
    FuzzAllocator() : HostAllocator{&allocate, &release} {}
    static void* allocate(HostAllocator* self, int64_t size, uint32_t flags) {
        HostAllocator* inner = fuzzHost().control()->hostAllocator;
        void* b = inner->alloc(inner, size, flags);
        if (b) static_cast<FuzzAllocator*>(self)->blocks[b] = size;
        return b;
    }
    static void release(HostAllocator* self, void* block, int64_t size, uint32_t flags) {
        auto& blocks = static_cast<FuzzAllocator*>(self)->blocks;
        auto it = blocks.find(block);
        if (it == blocks.end() || (it->second != size && !(size == 0 && (flags & kAllocSizeless)))) {
            std::fprintf(stderr, "fuzz: bad free of %p (size %lld)\n", block, static_cast<long long>(size));
            std::abort();
        }
        blocks.erase(it);
        HostAllocator* inner = fuzzHost().control()->hostAllocator;
        inner->free(inner, block, size, flags);
    }
    void expectEmpty() const {
        if (!blocks.empty()) {
            std::fprintf(stderr, "fuzz: %zu blocks left\n", blocks.size());
            std::abort();
        }
    }
};
