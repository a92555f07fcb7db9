// STOMP client over a plain TCP socket, every wait bounded by poll.
#include "host/queue/stomp_client.h"
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include "common/services/queue_types.h"

namespace qelqueue::stomp {
namespace {
// Bytes from the socket pass through append into in_, and parseFrame cuts frames off its front:
// readFrame does this for call and nextMessage, alive does it without waiting, and awaitWritable
// only collects bytes while a send is blocked. A MESSAGE that comes while something else is
// awaited goes to messages_ if its subscription is in active_, and nextMessage looks there before
// it reads the socket. open must succeed before a frame can be sent. A failure on an open
// connection ends in lost, which closes the socket, empties the buffers and the watched set, and
// leaves the reason in error_.
constexpr size_t kReadChunk = 64 * 1024;
using Clock = std::chrono::steady_clock;

// ": message" and the first line of the body, which ActiveMQ fills with the cause.
std::string errorText(const Frame& f) {
    std::string out;
    if (const std::string* m = f.header("message")) out = ": " + *m;
    // Without a line feed find gives npos, so min also caps the text at 400 bytes. A first line
    // the message header already contains is not repeated: message "denied" with body "denied"
    // gives ": denied", with body "no rights" it gives ": denied (no rights)".
    std::string body = f.body.substr(0, std::min(f.body.find('\n'), size_t{400}));
    if (!body.empty() && out.find(body) == std::string::npos) out += (out.empty() ? ": " : " (") + body + (out.empty() ? "" : ")");
    return out;
}

int remainingMs(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll takes a negative timeout as waiting without end.
    return ms < 0 ? 0 : static_cast<int>(ms);
}
}  // namespace

Client::~Client() { close(); }

void Client::close() {
    if (fd_ >= 0) {
        // DISCONNECT asks for no receipt, so no answer is awaited, though a full socket can hold
        // the send for up to waitMs_. If the write fails, lost has already closed the descriptor,
        // hence the second test of fd_.
        writeAll(buildFrame("DISCONNECT", {}, {}, false));
        if (fd_ >= 0) ::close(fd_);
    }
    fd_ = -1;
    in_.clear();
    messages_.clear();
    active_.clear();
}

// Returns the status so that callers can write return lost(...). The watched set goes too: after
// the next open, subscriptions must be watched again. generation_ stays as it is, since only a
// successful open counts it up.
StatusCode Client::lost(std::string why) {
    error_ = std::move(why);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    messages_.clear();
    active_.clear();
    return VX_E_QUEUE_BROKER;
}

// With a negotiated beat of 2000 ms the broker may be silent for 6000 ms. Without beats silence
// proves nothing, so the ordinary request limit applies.
int Client::silenceMs() const { return beatMs_ > 0 ? 3 * beatMs_ : waitMs_; }

int Client::connectOne(const addrinfo* a, Clock::time_point deadline) {
    // The socket is non-blocking only while it connects, so that poll and the shared deadline
    // bound the attempt. It is blocking again afterwards, and later calls that must not wait pass
    // MSG_DONTWAIT.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) return -1;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        for (;;) {
            pollfd pfd{fd, POLLOUT, 0};
            const int r = ::poll(&pfd, 1, remainingMs(deadline));
            if (r < 0 && errno == EINTR) continue;
            int err = 0;
            socklen_t len = sizeof err;
            // A failed connect makes the socket writable as well, so only SO_ERROR tells success
            // from refusal. A poll that timed out (r is 0) counts as failure.
            rc = r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
            break;
        }
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Frames are small and each waits for its answer: never hold one back for an ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return fd;
}

// Every address the name gives, all within one connect limit (a broker whose listen queue is
// full never answers).
StatusCode Client::connectSocket(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
        error_ = "unknown broker host " + host;
        return VX_E_QUEUE_BROKER;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs_);
    // The addresses share one deadline: one that does not answer uses up the time of those after
    // it, while a refused one leaves nearly all of it. The loop needs fd_ to be -1 at the start,
    // which close in open ensures.
    for (addrinfo* a = res; a && fd_ < 0 && remainingMs(deadline) > 0; a = a->ai_next) fd_ = connectOne(a, deadline);
    ::freeaddrinfo(res);
    if (fd_ < 0) {
        error_ = "no connection to the broker at " + host + ":" + std::to_string(port) +
                 (remainingMs(deadline) == 0 ? " within " + std::to_string(waitMs_ / 1000) + " s" : "");
        return VX_E_QUEUE_BROKER;
    }
    return 0;
}

bool Client::append(const char* data, size_t n) {
    size_t i = 0;
    // In front of a frame only beats can come: drop them now, so that a peer sending nothing else
    // fills no buffer (a CR waits for its LF).
    while (i < n && (in_.empty() || in_ == "\r")) {
        if (data[i] == '\n') {
            in_.clear();
        } else if (data[i] == '\r' && in_.empty()) {
            // A beat may be split between two reads: the CR stays in in_ and the LF of the next
            // read clears it. If something else follows, both are kept and parseFrame reports the
            // stray carriage return.
            in_ = "\r";
        } else {
            break;
        }
        ++i;
    }
    in_.append(data + i, n - i);
    // Measured over the whole buffer after appending. With nothing watched that is 65536 + 1048576
    // + 2 = 1114114 bytes. On false the connection is already dropped and error_ set, so callers
    // just return the failure.
    if (in_.size() <= kMaxHeaderBytes + bodyLimit() + 2) return true;
    lost("the broker sent more than a frame may hold");
    return false;
}

// Large bodies are accepted only while something is watched, so watch belongs before the SUBSCRIBE
// frame: a message may arrive before the receipt, and call would drop one whose subscription is
// not in active_.
size_t Client::bodyLimit() const { return active_.empty() ? kMaxReplyBody : kMaxBody; }

StatusCode Client::open(const std::string& host, int port, const std::string& user, const std::string& password) {
    close();
    // Reset before connecting: the handshake must not be judged by the previous connection's beat,
    // and a failure to reach the host must not leave idInUse_ true from an earlier refusal.
    beatMs_ = 0;
    idInUse_ = false;
    if (StatusCode st = connectSocket(host, port)) return st;
    if (StatusCode st = handshake(host, user, password)) return st;
    ++generation_;
    return 0;
}

// The broker's beat: the larger of what it offers and what the client asked for.
static int negotiatedBeat(const std::string* offer, int wanted) {
    if (!offer) return 0;
    size_t comma = offer->find(',');
    // strtol stops at the comma, so sx is the first number, the interval the broker offers to send
    // at. "10000,0" against a wanted 2000 gives 10000, "500,0" gives 2000, and "0,0" gives 0, no
    // beats. The cap of 60000 keeps three intervals at 180 s or less.
    long sx = std::strtol(offer->c_str(), nullptr, 10);
    if (comma == std::string::npos || sx <= 0 || wanted <= 0) return 0;
    return static_cast<int>(std::min<long>(std::max<long>(sx, wanted), 60000));
}

StatusCode Client::handshake(const std::string& host, const std::string& user, const std::string& password) {
    std::vector<std::pair<std::string, std::string>> h{
        {"accept-version", "1.2"}, {"host", host}, {"heart-beat", "0," + std::to_string(kBeatMs)}};
    if (!user.empty()) h.emplace_back("login", user);
    if (!password.empty()) h.emplace_back("passcode", password);
    if (!clientId_.empty()) h.emplace_back("client-id", clientId_);
    if (StatusCode st = writeAll(buildFrame("CONNECT", h, {}, false))) return st;
    Frame f;
    bool timedOut = false;
    if (StatusCode st = readFrame(waitMs_, f, timedOut)) return st;
    if (timedOut || f.command != "CONNECTED") {
        // After a timeout f may hold the head of an unfinished frame, so neither the id test nor
        // the error text uses it then. idInUse_ is set before lost, which leaves it alone.
        const std::string* m = f.header("message");
        // ActiveMQ's refusal of an id another connection holds.
        idInUse_ = !timedOut && !clientId_.empty() &&
                   ((m && m->find("already connected") != std::string::npos) ||
                    f.body.find("InvalidClientIDException") != std::string::npos);
        return lost(timedOut ? "the broker did not answer the connection request"
                             : "the broker refused the connection" + (m ? ": " + *m : std::string()));
    }
    beatMs_ = negotiatedBeat(f.header("heart-beat"), kBeatMs);
    return 0;
}

bool Client::alive() {
    if (fd_ < 0) return false;
    // Only what had come by now is read: a broker that keeps sending holds no one here.
    int queued = 0;
    // With nothing queued the loop still calls recv once: that is how a connection closed by the
    // broker shows itself (recv returns 0), while an idle one gives EAGAIN.
    if (::ioctl(fd_, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    for (size_t taken = 0;;) {
        char buf[kReadChunk];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            if (!append(buf, static_cast<size_t>(n))) return false;
            taken += static_cast<size_t>(n);
            if (taken >= static_cast<size_t>(queued)) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        lost("the broker closed the connection");
        return false;
    }
    // Drop what came while idle: heart-beats, or an ERROR frame that ended the connection.
    for (;;) {
        Frame f;
        size_t used = 0;
        std::string why;
        Parse p = parseFrame(in_, f, used, why, bodyLimit());
        // An unfinished frame stays in in_ for the next read and the connection counts as alive.
        // For a malformed one lost returns a non-zero status, which the negation turns into false.
        if (p != Parse::Complete) return p == Parse::NeedMore || !lost("malformed frame from the broker: " + why);
        in_.erase(0, used);
        if (f.command == "ERROR") {
            lost("the broker ended the connection" + errorText(f));
            return false;
        }
        if (f.command == "MESSAGE") {
            const std::string* s = f.header("subscription");
            if (s && active_.count(*s)) messages_.push_back(std::move(f));
        }
    }
}

StatusCode Client::writeAll(const std::string& bytes) {
    size_t done = 0;
    // One deadline for the whole frame: partial sends do not extend it.
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs_);
    while (done < bytes.size()) {
        if (fd_ < 0) return lost("not connected to the broker");
        // MSG_NOSIGNAL makes a connection closed by the peer an error return instead of a SIGPIPE
        // that could end the process. MSG_DONTWAIT hands a full send buffer to awaitWritable,
        // where the wait is bounded.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (StatusCode st = awaitWritable(deadline)) return st;
            continue;
        }
        return lost("the broker connection broke off");
    }
    return 0;
}

// A broker that stops reading holds the sender: its heart-beats (read meanwhile) tell a
// flow-controlled broker from a dead one, and neither is waited for beyond the reply time.
StatusCode Client::awaitWritable(Clock::time_point deadline) {
    for (;;) {
        const int left = remainingMs(deadline);
        if (left == 0)
            return lost("the broker took no data for " + std::to_string(waitMs_ / 1000) +
                        " s although the connection stayed up: its producer flow control holds senders while the "
                        "queue's memory or store limit is reached");
        pollfd pfd{fd_, POLLIN | POLLOUT, 0};
        // Arriving bytes start the silence count afresh but not the deadline. With a 30 s limit
        // and a 2 s beat, a mute broker is given up after 6 s, one that beats but takes no data
        // after 30 s.
        int r = ::poll(&pfd, 1, std::min(left, silenceMs()));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && left > silenceMs())
            return lost("the broker sent nothing and took no data for " + std::to_string(silenceMs() / 1000) +
                        " s, not even a heart-beat: the connection is taken as lost");
        if (r > 0 && (pfd.revents & POLLOUT)) return 0;
        if (r > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[kReadChunk];
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return lost("the broker closed the connection");
            // The bytes are only stored here, not parsed: an ERROR frame among them is found by
            // the next readFrame or alive.
            if (n > 0 && !append(buf, static_cast<size_t>(n))) return VX_E_QUEUE_BROKER;
        }
    }
}

StatusCode Client::readFrame(int timeoutMs, Frame& out, bool& timedOut) {
    timedOut = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t used = 0;
        std::string why;
        // Parsing comes before the time check, so a frame already buffered is returned even with a
        // timeout of 0. parseFrame starts again from the front of in_ each time, as it keeps
        // nothing between calls.
        Parse p = parseFrame(in_, out, used, why, bodyLimit());
        if (p == Parse::Complete) {
            in_.erase(0, used);
            return 0;
        }
        if (p == Parse::Bad) return lost("malformed frame from the broker: " + why);
        if (fd_ < 0) return lost("not connected to the broker");
        // The limit holds however many bytes keep coming.
        const int left = remainingMs(deadline);
        if (left == 0) {
            timedOut = true;
            return 0;
        }
        const int wait = std::min(left, silenceMs());
        pollfd pfd{fd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        // Here the caller's time ran out, which leaves the connection open. With a 6000 ms silence
        // limit, a 100 ms timeout ends here, whereas a 30000 ms one polls for 6000 ms first and,
        // if nothing comes, drops the connection below.
        if (r == 0 && wait == left) {
            timedOut = true;
            return 0;
        }
        if (r == 0)
            return lost("the broker sent nothing for " + std::to_string(silenceMs() / 1000) +
                        " s, not even a heart-beat: the connection is taken as lost");
        char buf[kReadChunk];
        ssize_t n = r > 0 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return lost("the broker closed the connection");
        if (!append(buf, static_cast<size_t>(n))) return VX_E_QUEUE_BROKER;
    }
}

StatusCode Client::post(const std::string& command, const std::vector<std::pair<std::string, std::string>>& headers) {
    // Success means only that the socket took the bytes. A refusal by the broker shows up as an
    // ERROR frame in a later read.
    if (fd_ < 0) return VX_E_QUEUE_BROKER;
    return writeAll(buildFrame(command, headers, {}, false));
}

StatusCode Client::call(const std::string& command, std::vector<std::pair<std::string, std::string>> headers,
                        std::string_view body, bool withContentLength) {
    if (fd_ < 0) return VX_E_QUEUE_BROKER;
    // The counter is not reset by open, so a receipt id is not used again on a later connection of
    // this client.
    std::string receipt = "r" + std::to_string(++receipts_);
    headers.emplace_back("receipt", receipt);
    if (StatusCode st = writeAll(buildFrame(command, headers, body, withContentLength))) return st;
    // Sent whole: from now on a lost connection leaves it open whether the broker carried it out.
    auto unknown = [](StatusCode st) { return st == VX_E_QUEUE_BROKER ? VX_E_QUEUE_OUTCOME_UNKNOWN : st; };
    // Counted from the end of the write, which had its own limit: a call can last up to about
    // twice waitMs_.
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs_);
    for (;;) {
        Frame f;
        bool timedOut = false;
        if (StatusCode st = readFrame(remainingMs(deadline), f, timedOut)) return unknown(st);
        // The connection is dropped: a receipt that came later must not find the frame done.
        if (timedOut && command == "SEND")
            return unknown(lost("the broker did not confirm the message within " + std::to_string(waitMs_ / 1000) +
                                " s: its producer flow control holds senders while the queue's memory or store limit "
                                "is reached"));
        if (timedOut)
            return unknown(lost("no receipt from the broker for " + command + " within " +
                                std::to_string(waitMs_ / 1000) + " s"));
        if (f.command == "RECEIPT") {
            const std::string* id = f.header("receipt-id");
            // A receipt with another id is skipped and the wait goes on under the same deadline.
            if (id && *id == receipt) return 0;
        } else if (f.command == "MESSAGE") {
            const std::string* s = f.header("subscription");
            if (s && active_.count(*s)) messages_.push_back(std::move(f));
        } else if (f.command == "ERROR") {
            // The broker did answer, so this is a plain failure and does not go through unknown.
            return lost("the broker answered " + command + " with an error" + errorText(f));
        }
    }
}

void Client::unwatch(const std::string& subscription) {
    // Leaving active_ stops later messages from being kept, and the loop drops those already kept.
    // erase invalidates deque iterators, so the loop goes on from the one it returns.
    active_.erase(subscription);
    for (auto it = messages_.begin(); it != messages_.end();) {
        const std::string* s = it->header("subscription");
        it = (s && *s == subscription) ? messages_.erase(it) : it + 1;
    }
}

StatusCode Client::nextMessage(const std::string& subscription, int timeoutMs, Frame& out, bool& timedOut) {
    timedOut = false;
    // Kept messages arrived before anything still in the socket, so taking the oldest match first
    // preserves the subscription's order.
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        const std::string* s = it->header("subscription");
        if (s && *s == subscription) {
            out = std::move(*it);
            messages_.erase(it);
            return 0;
        }
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Frame f;
        // Frames for others do not extend the time. Once it is used up, readFrame still hands over
        // frames that are complete in the buffer before it reports a timeout.
        if (StatusCode st = readFrame(remainingMs(deadline), f, timedOut)) return st;
        if (timedOut) return 0;
        if (f.command == "ERROR") {
            return lost("the broker sent an error" + errorText(f));
        }
        if (f.command != "MESSAGE") continue;
        const std::string* s = f.header("subscription");
        if (s && *s == subscription) {
            out = std::move(f);
            return 0;
        }
        // Another subscription's, kept for it while it is watched (its window bounds how many
        // come); a message of an ended subscription is dropped.
        if (s && active_.count(*s)) messages_.push_back(std::move(f));
    }
}

}  // namespace qelqueue::stomp
