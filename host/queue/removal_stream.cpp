// The removal's consumer on the queue's head.
#include "host/queue/removal_stream.h"
#include <algorithm>
#include "host/queue/broker_reading.h"

namespace qelqueue::broker {

StatusCode RemovalStream::find(stomp::Client& c, std::string id, const std::string& destination, const Selection& sel,
                               Held& out, bool& here) {
    here = false;
    if (refused_ || paused_ > 0) return 0;
    if (isOpen() && destination != destination_)
        if (StatusCode st = close(c)) return st;
    if (!isOpen()) {
        id_ = std::move(id);
        destination_ = destination;
        if (StatusCode st = subscribe(c)) return st;
    }
    size_t match = 0;
    while (match < held_.size() && !selects(sel, held_[match].message)) ++match;
    while (match == held_.size()) {
        // A full window shows the queue's head: what is not in it is further on, or held by another.
        if (heldBytes_ >= kWindowBytes || held_.size() >= static_cast<size_t>(kMaxWindow)) return giveUp(c, here);
        if (held_.size() >= static_cast<size_t>(window_)) {
            if (StatusCode st = grow(c)) return st;
            match = 0;
            continue;
        }
        stomp::Frame f;
        bool timedOut = false;
        // The broker hands a new consumer its first messages a little later than it answers.
        const int waitMs = held_.empty() && !tookAny_ ? kFirstMs : kSettleMs;
        if (StatusCode st = c.nextMessage(id_, waitMs, f, timedOut)) return st;
        if (timedOut) return giveUp(c, here);
        const std::string* ack = f.header("ack");
        Held h{messageOf(f, true), ack ? *ack : std::string()};
        heldBytes_ += h.message.body.size();
        const bool selected = selects(sel, h.message);
        held_.push_back(std::move(h));
        if (!selected) ++match;
    }
    out = held_[match];
    needed_ = std::max(needed_, static_cast<int>(match) + 1);
    here = true;
    return 0;
}

StatusCode RemovalStream::subscribe(stomp::Client& c) {
    c.watch(id_);
    // No receipt: a refusal comes as an ERROR frame before any message.
    return c.post("SUBSCRIBE", {{"id", id_},
                                {"destination", destination_},
                                {"ack", "client-individual"},
                                {"activemq.prefetchSize", std::to_string(window_)}});
}

StatusCode RemovalStream::grow(stomp::Client& c) {
    std::string id = id_;
    if (StatusCode st = close(c)) return st;
    window_ = std::min(window_ * 2, kMaxWindow);
    // The same id again: one subscription at a time, and what the old one held is back first.
    id_ = id + "w" + std::to_string(window_);
    return subscribe(c);
}

void RemovalStream::taken(const std::string& ack) {
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.ack == ack; });
    if (it == held_.end()) return;
    heldBytes_ -= it->message.body.size();
    held_.erase(it);
    tookAny_ = true;
}

StatusCode RemovalStream::giveUp(stomp::Client& c, bool& here) {
    here = false;
    StatusCode st = close(c);
    refused_ = true;
    // Not even the first message of a removal at the head: a reader whose packages are elsewhere
    // (an old list, packages out of order) looks the selector way for the next few removals,
    // instead of waiting for the head each time.
    if (!tookAny_) paused_ = kPausedRemovals;
    return st;
}

void RemovalStream::removalEnded() {
    refused_ = false;
    tookAny_ = false;
    if (paused_ > 0) --paused_;
    // The next removal starts with the window this one needed: packages alike need alike.
    int w = kWindow;
    while (w < needed_ && w < kMaxWindow) w *= 2;
    if (needed_ > 0) window_ = w;
    needed_ = 0;
}

StatusCode RemovalStream::close(stomp::Client& c) {
    held_.clear();
    heldBytes_ = 0;
    if (id_.empty()) return 0;
    std::string id = std::move(id_);
    id_.clear();
    c.unwatch(id);
    // Confirmed: what it held is back on the queue before this removal looks for it another way.
    return c.call("UNSUBSCRIBE", {{"id", id}});
}

void RemovalStream::forget() {
    id_.clear();
    held_.clear();
    heldBytes_ = 0;
}

}  // namespace qelqueue::broker
