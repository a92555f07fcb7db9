// The broker backend's one connection: where the broker is, the client id it presents, connecting
// again after a loss, proof that an earlier connection is closed, and failures that name the broker.
//
// Every connection of a backend presents one client id, kept across reconnects. ActiveMQ lets one
// connection at a time hold an id: while it refuses the id, the connection that last held it is
// open on the broker, and a request sent on it may still be carried out; once it accepts the id,
// that connection is closed and what it had not committed is rolled back. The same id is what a
// mark names as its owner (broker_marks.h).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include "common/status.h"
#include "host/queue/queue_backend.h"
#include "host/queue/stomp_client.h"

namespace qelqueue::broker {

using Clock = std::chrono::steady_clock;

// The broker destination of a queue: "/queue/MANAGER.QUEUE", each name encoded (brokerName).
std::string destinationOf(const QueueName& q);

class Connection {
public:
    // stomp://HOST:PORT; connects with a new client id.
    StatusCode open(const std::string& url, const std::string& user, const std::string& password);
    stomp::Client& client() { return client_; }
    const std::string& url() const { return url_; }
    int waitMs() const { return client_.waitMs(); }
    // Called when the connection is found lost, before another is made: what lived on it is gone.
    void onLost(std::function<void()> f) { onLost_ = std::move(f); }

    // Connects again when the connection was lost (why: what ended it; empty when it lived). The
    // same client id is asked for while the broker has not yet closed the old connection, for a
    // little while; then the connection takes a fresh id, and the old one stays to be waited for.
    StatusCode ready(std::string* why = nullptr);
    // Waits until the broker has closed the connection that presented the client id, so that
    // nothing sent on it can still be carried out; false (why says what was met) when it has not
    // by deadline.
    bool awaitClosed(const std::string& id, Clock::time_point deadline, std::string& why);
    // Whether a connection holding the id is open on the broker; a status when that cannot be told.
    StatusCode idHeld(const std::string& id, bool& held);

    std::string subscription(char kind) { return kind + std::to_string(++subscriptions_); }
    uint64_t& subscriptions() { return subscriptions_; }
    uint64_t nextTransaction() { return ++transactions_; }

    // A failure of the broker, its cause named in the status's message.
    StatusCode fail(const std::string& why, StatusCode code = VX_E_QUEUE_BROKER);
    // The client's status with its cause; a request whose outcome is unknown stays so only where
    // the caller asks (SEND, COMMIT), else it is a failure like any lost connection.
    StatusCode report(StatusCode st, bool outcomeMatters = false);
    // Why a request whose answer was lost failed: the connection's own error, else the status's.
    std::string lostWhy(StatusCode st);
    static std::string whyOf(StatusCode st);

    // Whether a browse of dest finds a message the selector takes (one window, its end waited for
    // a second); kind begins the browser's subscription id.
    StatusCode findShown(const std::string& dest, const std::string& selector, bool& found, char kind = 'c');

private:
    // One connect with the id; inUse when the broker refused it for another connection's.
    StatusCode connectAs(const std::string& id, bool& inUse);

    stomp::Client client_;
    std::string url_, host_, user_, password_;
    int port_ = 0;
    std::function<void()> onLost_;
    uint64_t subscriptions_ = 0;
    uint64_t transactions_ = 0;
};

// A new random token (32 hex digits); empty when no random bytes could be had.
std::string randomToken();

}  // namespace qelqueue::broker
