/*
 * Packs directory entries end to end into growing heap blocks and indexes them by the name inside
 * each, so the name table holds pointers into the blocks rather than copies.
 */
#include "host/arceng/central_spool.h"
#include <algorithm>
#include <cstring>
#include <new>
#include "host/arceng/zip_records.h"

namespace arceng {
namespace {

// A small archive takes a small block; blocks double up to this size.
constexpr size_t kFirstBlock = 16 << 10;
constexpr size_t kBlock = 4 << 20;

}  // namespace

std::string_view CentralSpool::EntryName::operator()(const char* entry) const {
    auto h = recordAt<CentralHeader>(entry);
    return {entry + sizeof h, h.nameLength};
}

bool CentralSpool::contains(std::string_view name) const { return names_.find(name, nullptr) != nullptr; }

bool CentralSpool::add(std::string_view entry) {
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < entry.size()) {
        Block b;
        // With 4-byte entries the blocks run 16 KiB, 32 KiB and so on to 4 MiB; an entry larger
        // than the next step gets a block of exactly its size.
        size_t next = blocks_.empty() ? kFirstBlock : std::min(kBlock, blocks_.back().capacity * 2);
        b.capacity = std::max(next, entry.size());
        b.bytes.reset(new (std::nothrow) char[b.capacity]);
        if (!b.bytes) return false;
        try {
            blocks_.push_back(std::move(b));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    Block& b = blocks_.back();
    char* at = b.bytes.get() + b.used;
    std::memcpy(at, entry.data(), entry.size());
    if (!names_.add(at)) return false;
    // Advanced after the name is in the table: if that fails, the copied bytes stay uncounted and
    // the next entry overwrites them.
    b.used += entry.size();
    ++count_;
    return true;
}

}  // namespace arceng
