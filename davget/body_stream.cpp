// GET bodies handed to their consumer as they arrive.
#include "davget/body_stream.h"
#include <algorithm>
#include <cstring>
#include "common/host_services.h"
#include "common/module_globals.h"

namespace {

// Both names must be eight characters long: startTask() copies or passes exactly 8 bytes of each.
constexpr char kFetchMethod[] = "WEBFETCH";
constexpr char kFetchAccess[] = "READHTTP";
const AccessMethodRegistration kFetchRegistration{0, 1, 0, 4096, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0, nullptr,
                                                  1, 9683, 0x2042bf19u, 15};

}  // namespace

StatusCode DavBodyStream::start(std::string_view url) {
    // Joins an earlier fetch first, so no other task uses the fields reset below.
    stop();
    {
        std::lock_guard lock(m_);
        piece_ = nullptr;
        left_ = 0;
        offered_ = ended_ = stopping_ = false;
        sendStatus_ = 0;
        httpStatus_ = 0;
        gathered_.clear();
    }
    // The request must exist before the task starts, because fetch() sends through it at once.
    if (StatusCode st = http_.request(url, request_)) return st;
    url_.assign(url);
    StatusCode st = startTask();
    if (st) request_.reset();
    return st;
}

StatusCode DavBodyStream::startTask() {
    if (StatusCode st = vxAccessMethodRegister(kFetchMethod, reinterpret_cast<void*>(&DavBodyStream::fetch),
                                               &kFetchRegistration, qelModuleHandle()))
        return st;
    HostControlBlock* control = qelControl();
    TaskStartBlock block{};
    block.parent = control->currentTaskSlot && *control->currentTaskSlot ? *control->currentTaskSlot : control->rootTask;
    std::memcpy(block.methodName, kFetchMethod, 8);
    block.accessName = kFetchAccess;
    block.accessNameLength = 8;
    block.session = vxTaskSession(control->rootTask);
    block.mode = 3;
    // Comes back as the stream argument of fetch(), so this object must stay in place until the
    // task is joined.
    block.parameters = this;
    return vxTaskStart(&task_, &block);
}

StatusCode DavBodyStream::fetch(void*, void* stream) {
    auto* self = static_cast<DavBodyStream*>(stream);
    int32_t httpStatus = 0;
    HttpRequest* r = self->request_.r;
    // Sent without holding m_, because handOver() locks it from inside this call.
    StatusCode st = r->sendGet(r, 0, 0, 0, &httpStatus, &self->sink_.head);
    std::lock_guard lock(self->m_);
    // The send status travels through the object; the task itself returns 0, and finish() reports
    // the outcome.
    self->sendStatus_ = st;
    self->httpStatus_ = httpStatus;
    self->ended_ = true;
    self->cv_.notify_all();
    return 0;
}

StatusCode DavBodyStream::consume(BodySink* sink, const void* data, int64_t length, uint8_t final) {
    return reinterpret_cast<Sink*>(sink)->self->offer(data, length, final != 0);
}

// On the fetch task: pieces gather up to kGather bytes, then wait until the consumer took them.
StatusCode DavBodyStream::offer(const void* data, int64_t length, bool final) {
    auto* p = static_cast<const char*>(data);
    // A large piece goes over without a copy, but only when nothing is gathered, or it would
    // overtake earlier bytes.
    if (gathered_.empty() && length >= kGather) return handOver(p, length);
    if (length > 0) gathered_.append(p, static_cast<size_t>(length));
    if (!final && static_cast<int64_t>(gathered_.size()) < kGather) return 0;
    StatusCode st = handOver(gathered_.data(), static_cast<int64_t>(gathered_.size()));
    gathered_.clear();
    return st;
}

// Lends the consumer a pointer, not a copy, so it must block until read() has used up the piece or
// stop() is called.
StatusCode DavBodyStream::handOver(const char* data, int64_t length) {
    std::unique_lock lock(m_);
    if (length > 0 && !stopping_) {
        piece_ = data;
        left_ = length;
        offered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !offered_ || stopping_; });
    }
    return stopping_ ? PUB_CB_FETCH_EMPTY : 0;
}

// The bytes returned stay valid until the next read() or stop(). With a piece of 100 and most at
// 60, two calls give 60 and 40, and the third lets the fetch task go on.
StatusCode DavBodyStream::read(int64_t most, const void** data, int64_t* length) {
    *data = nullptr;
    *length = 0;
    // Also the answer to each read after finish(), even when that one reported a failure.
    if (!task_) return VX_S_END_OF_DATA;
    std::unique_lock lock(m_);
    for (;;) {
        if (offered_ && left_ > 0) {
            int64_t n = std::min(most, left_);
            *data = piece_;
            *length = n;
            piece_ += n;
            left_ -= n;
            return 0;
        }
        if (offered_) {   // all of it was taken: the sink may go on
            offered_ = false;
            cv_.notify_all();
        }
        cv_.wait(lock, [&] { return offered_ || ended_; });
        if (!offered_) break;
    }
    lock.unlock();
    return finish();
}

// The GET ended: its outcome, reported here on the consumer's thread.
StatusCode DavBodyStream::finish() {
    // Joined before the request is reset, as the task works on it until it ends.
    vxTaskJoin(task_);
    task_ = nullptr;
    StatusCode st = http_.fetchOutcome(url_, request_.r, sendStatus_, httpStatus_, 0);
    request_.reset();
    return st ? st : VX_S_END_OF_DATA;
}

void DavBodyStream::stop() {
    if (!task_) return;
    {
        std::lock_guard lock(m_);
        // Wakes a handOver() that is waiting and makes later ones refuse their data; without it
        // the join could wait forever. The lock is released before the join, since fetch() needs
        // it to end.
        stopping_ = true;
        cv_.notify_all();
    }
    vxTaskJoin(task_);
    task_ = nullptr;
    request_.reset();
}
