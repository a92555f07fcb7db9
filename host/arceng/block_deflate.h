// Deflate of one large member on a pool of threads. The input is cut into fixed blocks; each
// block is compressed on its own, primed with the 32 KiB of input before it as dictionary and
// ended with a sync flush (the last one with a finish), so the blocks joined in order are one
// ordinary raw deflate stream. The CRC-32 of every block is joined with crc32_combine.
// Memory stays bounded: a fixed ring of blocks is in flight, and the writing thread waits for
// the oldest before it reuses its slot. Nothing here throws; the threads end with the object.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include "common/host_service_types.h"

namespace arceng {

class BlockDeflater {
public:
    static constexpr size_t kBlock = 256 * 1024;
    static constexpr size_t kWindow = 32 * 1024;

    // Takes the compressed bytes in stream order; false stops the member with VX_E_IO.
    using Sink = bool (*)(void* context, const unsigned char* data, size_t length);

    // Null when not even one thread could be started or the ring not allocated.
    static std::unique_ptr<BlockDeflater> start(int level, unsigned threads, Sink sink, void* context);
    ~BlockDeflater();
    BlockDeflater(const BlockDeflater&) = delete;
    BlockDeflater& operator=(const BlockDeflater&) = delete;

    StatusCode write(const unsigned char* data, size_t length);
    // Compresses what is left as the last block and hands every block to the sink.
    StatusCode finish();
    uint32_t crc() const { return crc_; }

private:
    enum class State { Free, Queued, Done, Failed };
    // Bytes left as allocated: a slot is always written before it is read, and zeroing the
    // whole ring up front cost a member its first milliseconds.
    template <class T>
    struct Uninitialized {
        using value_type = T;
        Uninitialized() = default;
        template <class U> Uninitialized(const Uninitialized<U>&) noexcept {}
        T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
        void deallocate(T* p, size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
        template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
        template <class U, class V> void construct(U* p, V&& v) { ::new (static_cast<void*>(p)) U(std::forward<V>(v)); }
        template <class U> bool operator==(const Uninitialized<U>&) const noexcept { return true; }
    };
    using Bytes = std::vector<unsigned char, Uninitialized<unsigned char>>;
    struct Slot {
        Bytes in, dict, out;
        size_t inLength = 0, dictLength = 0, outLength = 0;
        uint32_t crc = 0;
        bool last = false;
        State state = State::Free;
        StatusCode failure = 0;
    };

    BlockDeflater(int level, Sink sink, void* context);
    void work();
    StatusCode compress(void* stream, Slot& slot);
    StatusCode submit(bool last);
    StatusCode drain(size_t inFlight);
    StatusCode fail(StatusCode st);
    void stop();

    const int level_;
    const Sink sink_;
    void* const context_;
    std::vector<Slot> ring_;
    size_t filling_ = 0;       // blocks handed out so far; ring_[filling_ % size] is being filled
    size_t written_ = 0;       // blocks handed to the sink so far
    uint32_t crc_ = 0;
    StatusCode failed_ = 0;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<size_t> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Threads for a large member: the cores, capped by the configuration value
// QEL_DEFLATE_THREADS when that is a positive number (1: every member on the calling thread).
unsigned deflateThreads();

}  // namespace arceng
