#include "host/arceng/central_spool.h"
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include "host/arceng/zip_records.h"

namespace arceng {
namespace {

// A small archive takes a small block; blocks double up to this size.
constexpr size_t kFirstBlock = 16 << 10;
constexpr size_t kBlock = 4 << 20;
constexpr size_t kFirstSlots = 64;

size_t hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

std::string_view CentralSpool::nameOf(const char* entry) {
    auto h = recordAt<CentralHeader>(entry);
    return {entry + sizeof h, h.nameLength};
}

void CentralSpool::place(const char* entry) {
    size_t mask = slots_.size() - 1;
    size_t at = hashOf(nameOf(entry)) & mask;
    while (slots_[at]) at = (at + 1) & mask;
    slots_[at] = entry;
}

// The table stays at most half full.
bool CentralSpool::grow() {
    if ((count_ + 1) * 2 <= slots_.size()) return true;
    std::vector<const char*> old;
    try {
        old.assign(slots_.empty() ? kFirstSlots : slots_.size() * 2, nullptr);
    } catch (const std::bad_alloc&) {
        return false;
    }
    old.swap(slots_);
    for (const char* entry : old)
        if (entry) place(entry);
    return true;
}

bool CentralSpool::contains(std::string_view name) const {
    if (slots_.empty()) return false;
    size_t mask = slots_.size() - 1;
    for (size_t at = hashOf(name) & mask; slots_[at]; at = (at + 1) & mask)
        if (nameOf(slots_[at]) == name) return true;
    return false;
}

bool CentralSpool::add(std::string_view entry) {
    if (!grow()) return false;
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < entry.size()) {
        Block b;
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
    b.used += entry.size();
    place(at);
    ++count_;
    return true;
}

}  // namespace arceng
