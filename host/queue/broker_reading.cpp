// Reading a broker queue message by message, and a package's entries through two browsers.
#include "host/queue/broker_reading.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include "common/hex_text.h"

namespace qelqueue::broker {
namespace {

constexpr size_t kEntryIdBytes = 16;   // a correlation id: the entry id, then a 4-byte sequence
constexpr int kStreamWaitMs = 10000;
constexpr int kClosingWindow = 64;     // closing messages are a few bytes each
constexpr int kDataWindow = 8;
constexpr size_t kSeenBytes = 8u << 20;   // closing messages kept, bodies and a little for each
constexpr size_t kWritersKept = 100000;            // writers learnt whose closing messages are still to be read
constexpr uint64_t kEveryWriter = ~uint64_t{0};   // the data browser reads the whole queue

// Data messages have correlation ids longer than 16 bytes (hex: 33 characters or more), closing
// messages (sequence 0: trailing NULs dropped) 16 bytes at most.
const std::string kDataCorrelation = "JMSCorrelationID LIKE '" + std::string(2 * kEntryIdBytes + 1, '_') + "%'";

std::string bytesOfHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

std::string prefixOf(const std::string& correlation) {
    std::string p = correlation.substr(0, kEntryIdBytes);
    p.resize(kEntryIdBytes, '\0');
    return p;
}

uint32_t sequenceOf(const std::string& correlation) {
    std::string c = correlation;
    c.resize(kEntryIdBytes + 4, '\0');
    uint32_t s = 0;
    for (size_t i = kEntryIdBytes; i < kEntryIdBytes + 4; ++i) s = (s << 8) | static_cast<unsigned char>(c[i]);
    return s;
}

}  // namespace

std::string literal(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string typeText(double t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", t);
    return buf;
}

std::string selectorOf(const Selection& sel) {
    std::string s;
    auto add = [&](const std::string& cond) { s += (s.empty() ? "" : " AND ") + cond; };
    if (sel.type) add("QEL_MSGTYPE = " + literal(typeText(*sel.type)));
    if (sel.correlation) {
        std::string c = trimCorrelation(*sel.correlation);
        add(c.empty() ? std::string("JMSCorrelationID IS NULL") : "JMSCorrelationID = " + literal(pubHexText(c)));
    }
    if (sel.id) add("JMSMessageID = " + literal(*sel.id));
    return s;
}

Message messageOf(stomp::Frame& f, bool withBody) {
    Message m;
    if (const std::string* v = f.header("message-id")) m.id = *v;
    if (const std::string* v = f.header("correlation-id")) m.correlation = bytesOfHex(*v);
    if (const std::string* v = f.header("QEL_MSGTYPE")) m.type = std::strtod(v->c_str(), nullptr);
    if (const std::string* v = f.header("QEL_REPR")) m.representation = unpackRepresentation(std::strtoll(v->c_str(), nullptr, 10));
    if (const std::string* v = f.header("QEL_WRITER")) m.writer = std::strtoull(v->c_str(), nullptr, 10);
    if (const std::string* v = f.header("timestamp")) m.timeMs = std::strtoll(v->c_str(), nullptr, 10);
    if (withBody) m.body = std::move(f.body);
    return m;
}

StatusCode Browser::open(stomp::Client& c, std::string id, const std::string& destination, const std::string& selector,
                         int window) {
    id_ = std::move(id);
    c.watch(id_);
    std::vector<std::pair<std::string, std::string>> h{{"id", id_},
                                                       {"destination", destination},
                                                       {"ack", "client-individual"},
                                                       {"browser", "true"},
                                                       {"activemq.prefetchSize", std::to_string(window)}};
    if (!selector.empty()) h.emplace_back("selector", selector);
    // No receipt: the broker answers frames in order, so a refusal comes as an ERROR frame before
    // any message, and the first message (or the browse's end) is the answer waited for.
    return c.post("SUBSCRIBE", h);
}

StatusCode Browser::next(stomp::Client& c, int waitMs, bool withBody, Message& out, bool& ended, bool* timedOut) {
    ended = false;
    stomp::Frame f;
    bool late = false;
    if (StatusCode st = c.nextMessage(id_, waitMs, f, late)) return st;
    if (timedOut) *timedOut = late;
    const std::string* end = f.header("browser");
    if (late || (end && *end == "end")) {
        ended = true;
        return 0;
    }
    const std::string* ack = f.header("ack");
    if (StatusCode st = c.post("ACK", {{"id", ack ? *ack : std::string()}})) return st;
    out = messageOf(f, withBody);
    return 0;
}

StatusCode Browser::close(stomp::Client& c) {
    if (id_.empty()) return 0;
    std::string id = std::move(id_);
    id_.clear();
    c.unwatch(id);
    // Unconfirmed: whatever still comes for it is dropped, and the next request's receipt comes
    // after the broker has read this frame.
    return c.post("UNSUBSCRIBE", {{"id", id}});
}

bool PackageStreams::serves(const Selection& sel, bool remove, const std::string& cursor) {
    return !remove && cursor.empty() && sel.correlation && !sel.id && !trimCorrelation(*sel.correlation).empty();
}

// What the browsers read and kept: gone with their subscriptions.
void PackageStreams::dropKept() {
    closingWriter_ = dataWriter_ = 0;
    pending_.reset();
    seen_.clear();
    order_.clear();
    byEntry_.clear();
    taken_.clear();
    seenBytes_ = 0;
    evicted_ = false;
    read_.clear();
}

void PackageStreams::reset(stomp::Client* c) {
    for (Browser* b : {&closing_, &data_}) {
        if (c) b->close(*c);
        b->forget();
    }
    dropKept();
    destination_.clear();
    writers_.clear();
    wide_ = false;
    writer_ = 0;
    closingEnded_ = dataEnded_ = false;
    last_ = {};
}

void PackageStreams::reconnected() {
    for (Browser* b : {&closing_, &data_}) b->forget();
    dropKept();
    closingEnded_ = dataEnded_ = false;
}

void PackageStreams::learn(const std::string& destination, const Message& m, bool wide) {
    if (destination != destination_) {
        // What the browsers read and kept is of the queue they read (they are opened again).
        dropKept();
        last_ = {};
        writer_ = 0;
        writers_.clear();
        wide_ = false;
        destination_ = destination;
    }
    if (!m.writer || trimCorrelation(m.correlation).size() > kEntryIdBytes) return;
    last_ = {prefixOf(m.correlation), m.writer};
    if (wide && !wide_) {
        wide_ = true;
        writer_ = m.writer;
        closingEnded_ = dataEnded_ = false;
    }
    if (wide_) return;
    if (m.writer == writer_ || read_.count(m.writer) ||
        std::find(writers_.begin(), writers_.end(), m.writer) != writers_.end())
        return;
    if (!writer_ || closingEnded_) {
        writer_ = m.writer;
        closingEnded_ = false;
        return;
    }
    writers_.push_back(m.writer);
    // Bounded: a writer left out is found again by the caller's own browse.
    if (writers_.size() > kWritersKept) writers_.pop_front();
}

bool PackageStreams::nextWriter() {
    if (writers_.empty()) return false;
    writer_ = writers_.front();
    writers_.pop_front();
    closingEnded_ = false;
    return true;
}

void PackageStreams::keep(const Message& m) {
    const std::string prefix = prefixOf(m.correlation);
    seen_.push_back(m);
    byEntry_[prefix].push_back(kept_);
    order_.emplace(prefix, kept_++);
    seenBytes_ += m.body.size() + 128;
    while (seenBytes_ > kSeenBytes && !seen_.empty()) {
        const std::string first = prefixOf(seen_.front().correlation);
        seenBytes_ -= seen_.front().body.size() + 128;
        order_.erase(first);
        auto it = byEntry_.find(first);
        if (it != byEntry_.end()) {
            it->second.pop_front();
            if (it->second.empty()) byEntry_.erase(it);
        }
        seen_.pop_front();
        evicted_ = true;
    }
}

const Message* PackageStreams::kept(const Selection& sel) const {
    auto it = byEntry_.find(prefixOf(*sel.correlation));
    if (it == byEntry_.end()) return nullptr;
    const uint64_t first = kept_ - seen_.size();   // the number of seen_.front()
    for (uint64_t n : it->second)
        if (const Message& m = seen_[static_cast<size_t>(n - first)]; selects(sel, m) && !taken_.count(m.id)) return &m;
    return nullptr;
}

void PackageStreams::forget(const Message& m) {
    if (pending_ && pending_->id == m.id) pending_.reset();
    if (trimCorrelation(m.correlation).size() > kEntryIdBytes || !byEntry_.count(prefixOf(m.correlation))) return;
    taken_.insert(m.id);
    // Bounded with what is kept: past it, what was read is read again.
    if (taken_.size() > kWritersKept) dropKept();
}

void PackageStreams::answer(const Message& m, bool withBody, Message& out) {
    out = m;
    if (!withBody) out.body.clear();
}

bool PackageStreams::closesAfter(const std::string& later, const std::string& earlier) const {
    auto l = order_.find(later), e = order_.find(earlier);
    return l != order_.end() && e != order_.end() && l->second > e->second;
}

bool PackageStreams::passedOver(const std::string& asked, const std::string& pending) const {
    if (closesAfter(asked, pending)) return true;
    // Read whole and not closing at all: what a publish that ended while writing left.
    return wide_ && closingEnded_ && !evicted_ && order_.count(asked) && !order_.count(pending);
}

StatusCode PackageStreams::get(stomp::Client& c, uint64_t& subscriptions, const std::string& destination,
                               const Selection& sel, bool withBody, Message& out, bool& found) {
    found = false;
    if (destination != destination_) return 0;
    return trimCorrelation(*sel.correlation).size() <= kEntryIdBytes
               ? fromClosing(c, subscriptions, sel, withBody, out, found)
               : fromData(c, subscriptions, sel, withBody, out, found);
}

StatusCode PackageStreams::fromClosing(stomp::Client& c, uint64_t& subscriptions, const Selection& sel, bool withBody,
                                       Message& out, bool& found) {
    if (const Message* m = kept(sel)) {
        answer(*m, withBody, out);
        last_ = {prefixOf(m->correlation), m->writer};
        found = true;
        return 0;
    }
    if (!writer_ || (closingEnded_ && (wide_ || !nextWriter()))) return 0;
    for (;;) {
        if (!closing_.isOpen() || closingWriter_ != writer_) {
            if (StatusCode st = closing_.close(c)) return st;
            closingWriter_ = writer_;
            // The whole queue's: every closing message but the package headers, which the walk
            // over them has read already.
            const std::string selector =
                wide_ ? "NOT (" + kDataCorrelation + ") AND QEL_MSGTYPE <> '100100'"
                      : "QEL_WRITER = " + literal(std::to_string(writer_)) + " AND NOT (" + kDataCorrelation + ")";
            if (StatusCode st = closing_.open(c, "s" + std::to_string(++subscriptions), destination_, selector, kClosingWindow))
                return st;
        }
        Message m;
        bool ended = false;
        if (StatusCode st = closing_.next(c, kStreamWaitMs, true, m, ended)) return st;
        if (ended) {
            closingEnded_ = true;
            read_.insert(writer_);
            if (read_.size() > kWritersKept) read_.clear();
            if (StatusCode st = closing_.close(c)) return st;
            // The package asked for may be one whose header came later.
            if (wide_ || !nextWriter()) return 0;
            continue;
        }
        keep(m);
        if (selects(sel, m)) {
            answer(m, withBody, out);
            last_ = {prefixOf(m.correlation), m.writer};
            found = true;
            return 0;
        }
    }
}

StatusCode PackageStreams::fromData(stomp::Client& c, uint64_t& subscriptions, const Selection& sel, bool withBody,
                                    Message& out, bool& found) {
    const std::string& correlation = *sel.correlation;
    const std::string prefix = prefixOf(correlation);
    // The data of the entry whose closing message was answered last, from its writer's messages
    // (or the whole queue's).
    if (prefix != last_.prefix || !last_.writer) return 0;
    const uint64_t writer = wide_ ? kEveryWriter : last_.writer;
    if (writer != dataWriter_) {
        if (StatusCode st = data_.close(c)) return st;
        pending_.reset();
        dataWriter_ = writer;
        dataEnded_ = false;
    }
    auto take = [&]() -> StatusCode {
        if (pending_ || dataEnded_) return 0;
        if (!data_.isOpen()) {
            const std::string selector =
                wide_ ? kDataCorrelation : "QEL_WRITER = " + literal(std::to_string(dataWriter_)) + " AND " + kDataCorrelation;
            if (StatusCode st = data_.open(c, "s" + std::to_string(++subscriptions), destination_, selector, kDataWindow))
                return st;
        }
        Message m;
        bool ended = false;
        if (StatusCode st = data_.next(c, kStreamWaitMs, true, m, ended)) return st;
        if (ended) {
            dataEnded_ = true;
            return data_.close(c);
        }
        pending_ = std::move(m);
        return 0;
    };
    if (StatusCode st = take()) return st;
    // An entry's first data get behind the browser (a reader that looked at every entry's
    // messages when it opened the package, and now reads them): the browser starts again.
    if (sequenceOf(correlation) == 1 && !(pending_ && selects(sel, *pending_)) &&
        (dataEnded_ || (pending_ && closesAfter(prefixOf(pending_->correlation), prefix)))) {
        if (StatusCode st = data_.close(c)) return st;
        pending_.reset();
        dataEnded_ = false;
        if (StatusCode st = take()) return st;
    }
    // An entry's first data get may skip the data of entries it comes after (not asked for); any
    // other get out of order is left to the caller, and the browser stays where it is.
    while (pending_ && !selects(sel, *pending_) && sequenceOf(correlation) == 1 &&
           passedOver(prefix, prefixOf(pending_->correlation))) {
        pending_.reset();
        if (StatusCode st = take()) return st;
    }
    if (!pending_ || !selects(sel, *pending_)) return 0;
    out = std::move(*pending_);
    pending_.reset();
    if (!withBody) out.body.clear();
    found = true;
    return 0;
}

}  // namespace qelqueue::broker
