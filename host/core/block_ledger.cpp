/*
 * Hands out heap blocks with a hidden header in front and keeps the live ones in a circular doubly
 * linked list with running counts. A caller's pointer is turned back into its header by stepping
 * back one header size, so release and resize rely on sizeOf having accepted the pointer first.
 * The mutex guards the list and the counters, while the malloc, realloc and free of a single block
 * run outside it.
 */
#include "host/core/block_ledger.h"
#include <cstdlib>
#include <cstring>

namespace qelhost {
namespace {
constexpr uint64_t kLedgerMix = 0x51454c424c4f434bull;
}

BlockLedger::BlockLedger() { head_.prev = head_.next = &head_; }

BlockLedger::~BlockLedger() { freeAll(); }

BlockLedger::Header* BlockLedger::headerOf(const void* block) {
    return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(block)) - sizeof(Header));
}

void BlockLedger::link(Header* h) {
    std::lock_guard lock(mutex_);
    h->prev = &head_;
    h->next = head_.next;
    head_.next->prev = h;
    head_.next = h;
    ++blocks_;
    bytes_ += h->size;
}

void BlockLedger::unlink(Header* h) {
    std::lock_guard lock(mutex_);
    h->prev->next = h->next;
    h->next->prev = h->prev;
    --blocks_;
    bytes_ -= h->size;
}

void* BlockLedger::allocate(int64_t size, bool zero) {
    // The second test keeps header plus size from wrapping around; size 0 passes and yields a
    // header-only block.
    if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX - sizeof(Header)) return nullptr;
    size_t total = sizeof(Header) + static_cast<size_t>(size);
    auto* h = static_cast<Header*>(zero ? std::calloc(1, total) : std::malloc(total));
    if (!h) return nullptr;
    h->owner = this;
    h->check = reinterpret_cast<uint64_t>(this) ^ kLedgerMix;
    h->size = size;
    link(h);
    return h + 1;
}

int64_t BlockLedger::sizeOf(const void* block) const {
    if (!block) return -1;
    const Header* h = headerOf(block);
    if (h->owner != this || h->check != (reinterpret_cast<uint64_t>(this) ^ kLedgerMix)) return -1;
    return h->size;
}

void BlockLedger::release(void* block) {
    Header* h = headerOf(block);
    unlink(h);
    h->check = 0;
    std::free(h);
}

void* BlockLedger::resize(void* block, int64_t size, bool zero) {
    if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX - sizeof(Header)) return nullptr;
    Header* old = headerOf(block);
    int64_t oldSize = old->size;
    // realloc may free the old header while its neighbours still point at it, so it leaves the
    // list first. Its size is unchanged on failure, so relinking restores the byte count.
    unlink(old);
    auto* h = static_cast<Header*>(std::realloc(old, sizeof(Header) + static_cast<size_t>(size)));
    if (!h) {
        link(old);
        return nullptr;
    }
    h->size = size;
    link(h);
    // Growing from 100 to 160 clears the 60 bytes from offset 100.
    if (zero && size > oldSize) std::memset(reinterpret_cast<char*>(h + 1) + oldSize, 0, size - oldSize);
    return h + 1;
}

int64_t BlockLedger::blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}

int64_t BlockLedger::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void BlockLedger::freeAll() {
    std::lock_guard lock(mutex_);
    for (Header* h = head_.next; h != &head_;) {
        // The successor is read before free destroys the link.
        Header* next = h->next;
        h->check = 0;
        std::free(h);
        h = next;
    }
    head_.prev = head_.next = &head_;
    blocks_ = bytes_ = 0;
}

}  // namespace qelhost
