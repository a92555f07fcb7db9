// A removal's messages taken from the queue's head through one consumer without a selector.
//
// ActiveMQ hands a consumer with a selector its messages by walking every message it has not yet
// handed out, again each time that consumer has room for one more: a removal that takes each
// message through a selector of its own costs a walk over the whole queue for every message. A
// consumer without a selector is full after the first few messages of the queue's head and costs
// the broker nothing more. A reader removing packages in queue order finds them there: the
// package's end message, entries and header among the first messages the consumer holds. Those
// it was handed and does not take go back to the queue unchanged when the consumer ends (the
// broker counts them redelivered); it holds a few at most, and only while one removal lasts.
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

    static constexpr int kWindow = 32;                 // messages held at most
    static constexpr size_t kWindowBytes = 4u << 20;   // ... and their bodies' bytes
    static constexpr int kFirstMs = 100;               // the first message of a removal
    static constexpr int kSettleMs = 30;               // the next message of a window not yet full
    static constexpr int kPausedRemovals = 8;

private:
    StatusCode giveUp(stomp::Client& c, bool& here);

    std::string id_;
    std::string destination_;
    std::deque<Held> held_;
    size_t heldBytes_ = 0;
    bool refused_ = false;   // it gave up for this removal
    bool tookAny_ = false;   // this removal took a message from it
    int paused_ = 0;         // removals left that do not look at the head
};

}  // namespace qelqueue::broker
