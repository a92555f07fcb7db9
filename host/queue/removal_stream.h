// A removal's messages taken from the queue's head through one consumer without a selector.
//
// ActiveMQ hands a consumer with a selector its messages by walking every message it has not yet
// handed out, again each time that consumer has room for one more: a removal that takes each
// message through a selector of its own costs a walk over the whole queue for every message. A
// consumer without a selector is full after the first few messages of the queue's head and costs
// the broker nothing more. A reader removing packages in queue order finds them there: the
// package's end message, entries and header among the first messages the consumer holds. Those
// it was handed and does not take go back to the queue unchanged when the consumer ends (the
// broker counts them redelivered); it holds them only while one removal lasts.
//
// A package's end message comes after all its messages, so a window that shows it holds the whole
// package (and what other publishers put among its messages). The window starts at what the last
// removal needed (kWindow at least) and, while the message asked for is not in it, doubles, up to
// kMaxWindow messages or kWindowBytes of bodies: a package of many small entries, or one that
// other publishes interleave, is still removed from the head.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include "host/queue/queue_backend.h"
#include "host/queue/stomp_client.h"

namespace qelqueue::broker {

class RemovalStream {
public:
    // A message the consumer holds, and the id its acknowledgement names.
    struct Held {
        Message message;
        std::string ack;
    };

    bool isOpen() const { return !id_.empty(); }
    // The held message the selection takes, reading more from the head while the window has room
    // and messages keep coming. here false: not among them (the consumer is closed and refuses
    // the rest of this removal, so that nothing this reader holds hides the message from its
    // other ways of looking).
    StatusCode find(stomp::Client& c, std::string id, const std::string& destination, const Selection& sel,
                    Held& out, bool& here);
    // The held message was taken (acknowledged): it no longer counts against the window.
    void taken(const std::string& ack);
    // Closes the consumer, giving back what it holds.
    StatusCode close(stomp::Client& c);
    // The removal ended (its handle closed): the next one may use the head again.
    void removalEnded();
    // The connection is gone, and the consumer with it.
    void forget();

    static constexpr int kWindow = 32;                 // messages held at first
    static constexpr int kMaxWindow = 4096;            // ... and at most
    static constexpr size_t kWindowBytes = 4u << 20;   // ... and their bodies' bytes
    static constexpr int kFirstMs = 100;               // the first message of a removal
    static constexpr int kSettleMs = 30;               // the next message of a window not yet full
    static constexpr int kPausedRemovals = 8;

private:
    StatusCode subscribe(stomp::Client& c);
    // The window is full without the message asked for: a larger one from the head again.
    StatusCode grow(stomp::Client& c);
    StatusCode giveUp(stomp::Client& c, bool& here);

    std::string id_;
    std::string destination_;
    std::deque<Held> held_;
    size_t heldBytes_ = 0;
    bool refused_ = false;   // it gave up for this removal
    bool tookAny_ = false;   // this removal took a message from it
    int paused_ = 0;         // removals left that do not look at the head
    int window_ = kWindow;   // the consumer's window
    int needed_ = 0;         // the most messages this removal held to find one
};

}  // namespace qelqueue::broker
