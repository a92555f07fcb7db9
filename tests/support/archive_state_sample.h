// A fresh archive state as a transport allocates one, for the archive access tests.
#pragma once
#include "archive/archive_state.h"
#include "host/core/host.h"

namespace qeltest {

inline ArchiveState* newArchiveState(qelhost::HostRuntime& host, ArchiveShared* block, int32_t mode,
                                     ArchiveEngine* engine) {
    HostAllocator* a = host.control()->hostAllocator;
    auto* s = static_cast<ArchiveState*>(a->alloc(a, sizeof(ArchiveState), kArcStateAllocFlags));
    s->allocator = a;
    s->block = block;
    s->session = host.session();
    s->engine = engine;
    s->mode = mode;
    return s;
}

}  // namespace qeltest
