// The blocks one allocator handed out. Each block carries a small header in front of it (its
// ledger and size, and links of the ledger's list), so a free is checked without a table
// lookup and what is left can still be named and freed at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qelhost {

class BlockLedger {
public:
    BlockLedger();
    ~BlockLedger();   // frees what is left
    BlockLedger(const BlockLedger&) = delete;
    BlockLedger& operator=(const BlockLedger&) = delete;

    void* allocate(int64_t size, bool zero);
    // The size the block was allocated with, or -1 when this ledger did not hand it out.
    int64_t sizeOf(const void* block) const;
    // Frees a block sizeOf() accepted.
    void release(void* block);
    // Moves a block sizeOf() accepted to a new size; null (block untouched) on failure.
    void* resize(void* block, int64_t size, bool zero);

    int64_t blocks() const;
    int64_t bytes() const;
    void freeAll();

private:
    struct Header {
        const BlockLedger* owner;
        uint64_t check;      // owner's address mixed with a constant: a stray pointer rarely matches
        int64_t size;
        Header* prev;
        Header* next;
        uint64_t pad;        // keeps blocks 16-byte aligned
    };
    static_assert(sizeof(Header) == 48 && sizeof(Header) % 16 == 0);

    static Header* headerOf(const void* block);
    void link(Header* h);
    void unlink(Header* h);

    mutable std::mutex mutex_;   // this ledger only: allocators never share one
    Header head_{};
    int64_t blocks_ = 0;
    int64_t bytes_ = 0;
};

}  // namespace qelhost
