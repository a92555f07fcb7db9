// A small STOMP 1.2 client on a TCP socket: connect, send frames with receipts, and receive
// MESSAGE frames of a subscription. One client serves one thread at a time.
//
// Heart-beats: the client asks the broker for one every kBeatMs and promises none itself (it has
// no thread to send them while the host is not calling it). While it waits for the broker, a
// silence of three beat intervals means the connection is lost: the call fails, the socket is
// dropped, and alive() answers false, so the caller connects again for its next operation.
// Beats are dropped as they are read. Every wait has one limit counted from its start, however
// many bytes arrive meanwhile: a connect, and a request from when it was sent, each waitMs
// (30 s unless the caller sets another).
#pragma once
#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <vector>
#include "common/status.h"
#include "host/queue/stomp_frame.h"

struct addrinfo;

namespace qelqueue::stomp {

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects and exchanges CONNECT/CONNECTED; credentials go only into the CONNECT frame.
    StatusCode open(const std::string& host, int port, const std::string& user, const std::string& password);
    // The client id the next connections present: the broker lets one connection at a time hold
    // an id, so a connection refused for it (idInUse) proves the one holding it still open, and
    // one accepted proves it closed. Empty: the broker names the connection itself.
    void setClientId(std::string id) { clientId_ = std::move(id); }
    const std::string& clientId() const { return clientId_; }
    // Whether the last open was refused because another connection holds the client id.
    bool idInUse() const { return idInUse_; }
    void close();
    // False when the connection is gone or the broker closed it while the client was idle (what
    // it sent meanwhile, heart-beats or an ERROR frame, is read).
    bool alive();
    // Counts the connections made: a transaction lives on the connection it was begun on.
    unsigned long generation() const { return generation_; }

    // Sends a frame with a receipt and waits for it; an ERROR frame fails it. A connection lost
    // after the whole frame went out and before its receipt came is VX_E_QUEUE_OUTCOME_UNKNOWN.
    StatusCode call(const std::string& command, std::vector<std::pair<std::string, std::string>> headers,
                    std::string_view body = {}, bool withContentLength = false);
    // Sends a frame without waiting.
    StatusCode post(const std::string& command, const std::vector<std::pair<std::string, std::string>>& headers);
    // The next MESSAGE frame of the subscription; timedOut when none came within timeoutMs.
    StatusCode nextMessage(const std::string& subscription, int timeoutMs, Frame& out, bool& timedOut);

    // Subscriptions whose messages are kept while waiting for a receipt or for another
    // subscription's message; those of others are dropped.
    void watch(const std::string& subscription) { active_.insert(subscription); }
    void unwatch(const std::string& subscription);

    const std::string& lastError() const { return error_; }

    static constexpr int kBeatMs = 2000;
    static constexpr int kDefaultWaitMs = 30000;
    // How long a connect and a request may take.
    void setWait(int ms) { waitMs_ = ms > 0 ? ms : kDefaultWaitMs; }
    int waitMs() const { return waitMs_; }

private:
    StatusCode connectSocket(const std::string& host, int port);
    // One address within the connect limit; the socket, or -1.
    int connectOne(const addrinfo* a, std::chrono::steady_clock::time_point deadline);
    // Appends what was read, heart-beats between frames dropped; false (the connection dropped)
    // when more arrives than one frame may hold.
    bool append(const char* data, size_t n);
    // The body limit of the frames now awaited: a message body only while a subscription is watched.
    size_t bodyLimit() const;
    StatusCode handshake(const std::string& host, const std::string& user, const std::string& password);
    // Drops the socket after a failure, with why as the error; returns VX_E_QUEUE_BROKER.
    StatusCode lost(std::string why);
    // How long the broker may stay silent while the client waits for it.
    int silenceMs() const;
    StatusCode writeAll(const std::string& bytes);
    StatusCode awaitWritable(std::chrono::steady_clock::time_point deadline);
    // Reads the next frame from the socket; timedOut when none completed within timeoutMs.
    StatusCode readFrame(int timeoutMs, Frame& out, bool& timedOut);

    int fd_ = -1;
    std::string in_;
    std::deque<Frame> messages_;   // MESSAGE frames read while waiting for something else
    std::set<std::string> active_;
    std::string error_;
    unsigned long receipts_ = 0;
    unsigned long generation_ = 0;
    int beatMs_ = 0;   // the broker's negotiated heart-beat interval; 0: none
    int waitMs_ = kDefaultWaitMs;
    std::string clientId_;
    bool idInUse_ = false;
};

}  // namespace qelqueue::stomp
