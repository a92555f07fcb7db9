// Reading a broker queue: selectors, messages from MESSAGE frames, a browser subscription read
// one message at a time, and the two browsers that read a package's entries in order.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include "host/queue/queue_backend.h"
#include "host/queue/stomp_client.h"

namespace qelqueue::broker {

// A selector literal: quotes doubled, so no value can change the selector's shape.
std::string literal(const std::string& v);
std::string typeText(double t);
// The selector of a selection: type, correlation id (hex), message id.
std::string selectorOf(const Selection& sel);
Message messageOf(stomp::Frame& f, bool withBody);

// One browser subscription whose messages are taken one at a time: each is acknowledged as it
// is taken (a browsed message stays on the queue), so at most window are in flight.
class Browser {
public:
    bool isOpen() const { return !id_.empty(); }
    StatusCode open(stomp::Client& c, std::string id, const std::string& destination, const std::string& selector,
                    int window);
    // The next message; ended (and no message) when the browse is through or none came in waitMs
    // (then timedOut, when given, is set).
    StatusCode next(stomp::Client& c, int waitMs, bool withBody, Message& out, bool& ended, bool* timedOut = nullptr);
    StatusCode close(stomp::Client& c);
    // The connection is gone, and the subscription with it.
    void forget() { id_.clear(); }

private:
    std::string id_;
};

// msgget reads a package entry by entry in the order it was put: an entry's closing message
// (sequence 0), then its data messages. Instead of a subscription for every entry, two browsers
// over the messages of the package's writer (QEL_WRITER) answer those gets: one over the closing
// messages (correlation ids of at most 16 bytes; headers and nested headers among them), one over
// the data messages. Closing messages read past are kept (they are small) for the gets that come
// for them later; a data get the data browser cannot answer in order is left to the caller.
class PackageStreams {
public:
    // Whether a get is one these browsers may answer: a browse from the queue's start by one
    // correlation id.
    static bool serves(const Selection& sel, bool remove, const std::string& cursor);
    // found false: not answered here, the caller browses as before.
    StatusCode get(stomp::Client& c, uint64_t& subscriptions, const std::string& destination, const Selection& sel,
                   bool withBody, Message& out, bool& found);
    // A message the caller's own browse returned: its writer's closing messages are read after
    // those of the writers learnt before it (a retrieval reads every header first, then each
    // package in the order of their headers). wide: it came from a walk over every package header
    // of the queue, so every package will be read: the browsers then read the whole queue's
    // closing and data messages, in queue order, instead of a pair for each package.
    void learn(const std::string& destination, const Message& m, bool wide = false);
    // A message this reader took off the queue: what the browsers kept of it is no longer handed
    // out. They stay open and read on: a reader that reads each package and then removes it goes
    // through the queue once, in order.
    void forget(const Message& m);
    // Closes the browsers (c null: the connection is gone) and forgets what was read.
    void reset(stomp::Client* c);
    // The connection is gone, and the browsers with it: on the next one they read again from the
    // queue's start, for the same reader (the queue, the writers, or the whole queue, are kept),
    // instead of leaving every later get to a browse of its own.
    void reconnected();

private:
    struct Closing {
        std::string prefix;   // the entry id: the first 16 bytes of the correlation id
        uint64_t writer = 0;
    };
    void keep(const Message& m);
    void dropKept();
    // The first closing message kept that sel selects; null when none is.
    const Message* kept(const Selection& sel) const;
    // Whether a data message left before the entry asked for belongs to an entry no one asks for
    // now: one that closes before it, or (the whole queue's closing messages read) none.
    bool passedOver(const std::string& asked, const std::string& pending) const;
    void answer(const Message& m, bool withBody, Message& out);
    // Whether the entry `later` closes after the entry `earlier` among the closing messages kept.
    bool closesAfter(const std::string& later, const std::string& earlier) const;
    StatusCode fromClosing(stomp::Client& c, uint64_t& subscriptions, const Selection& sel, bool withBody, Message& out,
                           bool& found);
    StatusCode fromData(stomp::Client& c, uint64_t& subscriptions, const Selection& sel, bool withBody, Message& out,
                        bool& found);

    // The next writer whose closing messages are to be read; false when none is left.
    bool nextWriter();

    std::string destination_;
    uint64_t writer_ = 0;          // whose closing messages are read next
    std::deque<uint64_t> writers_;     // learnt after it, in order
    std::set<uint64_t> read_;          // whose closing messages were read to the end
    Browser closing_, data_;
    uint64_t closingWriter_ = 0;   // whose closing messages the closing browser reads
    bool closingEnded_ = false;    // ... and has read to the end
    uint64_t dataWriter_ = 0;      // whose data messages the data browser reads
    bool dataEnded_ = false;
    std::optional<Message> pending_;   // the data browser's next message, taken but not asked for
    std::deque<Message> seen_;         // closing messages read, in queue order
    std::map<std::string, uint64_t> order_;   // the entry ids among them, by when first read
    // Their numbers (kept_ when read) by entry id: a get finds its message without a walk over all.
    std::map<std::string, std::deque<uint64_t>> byEntry_;
    std::set<std::string> taken_;      // ids of kept closing messages this reader took off the queue
    uint64_t kept_ = 0;                // closing messages read so far
    size_t seenBytes_ = 0;
    bool evicted_ = false;             // some were let go again (the bound)
    bool wide_ = false;                // the browsers read the whole queue
    Closing last_;                 // the closing message answered last: its entry's data come next
};

}  // namespace qelqueue::broker
