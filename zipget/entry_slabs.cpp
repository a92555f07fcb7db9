// Entry records of a package, taken from blocks of many: a package of many members does not
// take one allocation (and its bookkeeping) per entry. The blocks go with the package.
#include <algorithm>
#include <cstring>
#include "zipget/zipget_records.h"

struct EntrySlab {
    EntrySlab* next;
    int32_t used;
    int32_t capacity;
    int64_t bytes;   // as allocated
    ArchiveEntry* entries() { return reinterpret_cast<ArchiveEntry*>(this + 1); }
};
static_assert(sizeof(EntrySlab) % alignof(ArchiveEntry) == 0);

namespace {

// A small package takes a small block; blocks double up to this many entries.
constexpr int32_t kFirstSlab = 8;
constexpr int32_t kLargestSlab = 256;

}  // namespace

ArchiveEntry* zipgetNewEntry(ArchivePackage* pkg, HostAllocator* a) {
    EntrySlab* s = pkg->slabs;
    if (!s || s->used == s->capacity) {
        int32_t capacity = s ? std::min(s->capacity * 2, kLargestSlab) : kFirstSlab;
        int64_t bytes = int64_t{sizeof(EntrySlab)} + int64_t{capacity} * int64_t{sizeof(ArchiveEntry)};
        auto* n = static_cast<EntrySlab*>(pkgAlloc(a, bytes, kZgRecordFlags));
        if (!n) return nullptr;
        n->next = s;
        n->capacity = capacity;
        n->bytes = bytes;
        pkg->slabs = s = n;
    }
    ArchiveEntry* e = s->entries() + s->used++;
    e->fromSlab = 1;
    return e;
}

void zipgetDropEntry(ArchivePackage* pkg, ArchiveEntry* e, HostAllocator* a) {
    if (!e->fromSlab) {
        pkgFree(a, e, sizeof(ArchiveEntry));
        return;
    }
    // The newest entry (one left out while reading) goes back to its block; any other waits
    // for the package.
    EntrySlab* s = pkg ? pkg->slabs : nullptr;
    if (s && s->used > 0 && e == s->entries() + (s->used - 1)) {
        std::memset(static_cast<void*>(e), 0, sizeof *e);
        --s->used;
    }
}

void zipgetFreeEntrySlabs(ArchivePackage* pkg, HostAllocator* a) {
    for (EntrySlab* s = pkg->slabs; s;) {
        EntrySlab* next = s->next;
        pkgFree(a, s, s->bytes);
        s = next;
    }
    pkg->slabs = nullptr;
}
