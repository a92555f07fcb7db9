// Blocks go round a ring: the writing thread fills the slot at `filling_`, queues it for the
// pool, and hands finished slots to the sink strictly in order from `written_`. A slot's input
// stays intact until the ring comes round to it again, so the next block's dictionary is
// copied from it without a lock.
#include "host/arceng/block_deflate.h"
#include <zlib.h>
#include <algorithm>
#include <cstring>
#include "host/arceng/engine_impl.h"
#include "host/core/config_number.h"

namespace arceng {

namespace {
constexpr unsigned kMaxThreads = 64;
constexpr char kThreadsConfig[] = "QEL_DEFLATE_THREADS";
}  // namespace

unsigned deflateThreads() {
    static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());   // read once, not per member
    int64_t wanted = qelhost::positiveConfigNumber(kThreadsConfig, cores);
    return static_cast<unsigned>(std::min<int64_t>(wanted, kMaxThreads));
}

BlockDeflater::BlockDeflater(int level, Sink sink, void* context) : level_(level), sink_(sink), context_(context) {}

std::unique_ptr<BlockDeflater> BlockDeflater::start(int level, unsigned threads, Sink sink, void* context) {
    try {
        std::unique_ptr<BlockDeflater> d(new BlockDeflater(level, sink, context));
        d->ring_.resize(std::max<size_t>(4, 2 * size_t{threads}));
        for (Slot& s : d->ring_) {
            s.in.resize(kBlock);
            s.dict.resize(kWindow);
            s.out.resize(deflateBound(nullptr, kBlock) + 64);
        }
        for (unsigned i = 0; i < threads; ++i) {
            try {
                d->threads_.emplace_back(&BlockDeflater::work, d.get());
            } catch (...) {
                break;   // fewer threads than asked: those started do the work
            }
        }
        return d->threads_.empty() ? nullptr : std::move(d);
    } catch (...) {
        return nullptr;
    }
}

BlockDeflater::~BlockDeflater() { stop(); }

void BlockDeflater::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

void BlockDeflater::work() {
    z_stream zs{};
    bool ready = deflateInit2(&zs, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    for (;;) {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        Slot& slot = ring_[queue_.front()];
        queue_.pop_front();
        lock.unlock();
        StatusCode st = ready ? compress(&zs, slot) : VX_E_NOMEM;
        lock.lock();
        slot.failure = st;
        slot.state = st ? State::Failed : State::Done;
        lock.unlock();
        done_.notify_all();
    }
    if (ready) deflateEnd(&zs);
}

StatusCode BlockDeflater::compress(void* stream, Slot& slot) {
    auto* zs = static_cast<z_stream*>(stream);
    if (deflateReset(zs) != Z_OK) return ARC_E_DATA;
    if (slot.dictLength && deflateSetDictionary(zs, slot.dict.data(), static_cast<uInt>(slot.dictLength)) != Z_OK)
        return ARC_E_DATA;
    zs->next_in = slot.in.data();
    zs->avail_in = static_cast<uInt>(slot.inLength);
    int flush = slot.last ? Z_FINISH : Z_SYNC_FLUSH;
    slot.outLength = 0;
    for (;;) {
        zs->next_out = slot.out.data() + slot.outLength;
        zs->avail_out = static_cast<uInt>(slot.out.size() - slot.outLength);
        int rc = deflate(zs, flush);
        slot.outLength = slot.out.size() - zs->avail_out;
        if (rc == Z_STREAM_ERROR) return ARC_E_DATA;
        if (slot.last ? rc == Z_STREAM_END : zs->avail_out != 0) break;
        try {
            slot.out.resize(slot.out.size() * 2);   // the bound is for a finished stream, not a flush
        } catch (...) {
            return VX_E_NOMEM;
        }
    }
    slot.crc = static_cast<uint32_t>(crc32(0, slot.in.data(), static_cast<uInt>(slot.inLength)));
    return 0;
}

StatusCode BlockDeflater::write(const unsigned char* data, size_t length) {
    while (length && !failed_) {
        Slot& s = ring_[filling_ % ring_.size()];
        size_t n = std::min(length, kBlock - s.inLength);
        std::memcpy(s.in.data() + s.inLength, data, n);
        s.inLength += n;
        data += n;
        length -= n;
        if (s.inLength == kBlock) submit(false);
    }
    return failed_;
}

StatusCode BlockDeflater::finish() {
    if (!failed_) submit(true);
    return failed_;
}

// Queues the slot being filled, then makes the next one free (or, after the last block,
// writes everything out).
StatusCode BlockDeflater::submit(bool last) {
    size_t ringSize = ring_.size();
    Slot& s = ring_[filling_ % ringSize];
    s.dictLength = 0;
    if (filling_ > 0) {
        const Slot& previous = ring_[(filling_ - 1) % ringSize];
        s.dictLength = std::min(kWindow, previous.inLength);
        std::memcpy(s.dict.data(), previous.in.data() + previous.inLength - s.dictLength, s.dictLength);
    }
    s.last = last;
    {
        std::lock_guard lock(mutex_);
        s.state = State::Queued;
        queue_.push_back(filling_ % ringSize);
    }
    work_.notify_one();
    ++filling_;
    if (StatusCode st = drain(last ? 0 : ringSize - 1)) return st;
    if (!last) ring_[filling_ % ringSize].inLength = 0;
    return 0;
}

// Hands finished blocks to the sink in order: waits until at most `inFlight` remain queued,
// then takes whatever else is already done.
StatusCode BlockDeflater::drain(size_t inFlight) {
    while (written_ < filling_) {
        Slot& s = ring_[written_ % ring_.size()];
        {
            std::unique_lock lock(mutex_);
            if (filling_ - written_ <= inFlight && s.state == State::Queued) return 0;
            done_.wait(lock, [&s] { return s.state != State::Queued; });
        }
        if (s.state == State::Failed) return fail(s.failure);
        crc_ = static_cast<uint32_t>(crc32_combine(crc_, s.crc, static_cast<z_off_t>(s.inLength)));
        if (!sink_(context_, s.out.data(), s.outLength)) return fail(VX_E_IO);
        {
            std::lock_guard lock(mutex_);
            s.state = State::Free;
        }
        ++written_;
    }
    return 0;
}

StatusCode BlockDeflater::fail(StatusCode st) {
    failed_ = st;
    return st;
}

}  // namespace arceng
