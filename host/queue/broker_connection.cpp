// The broker backend's connection, its client id and its failures.
#include "host/queue/broker_connection.h"
#include <sys/random.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include "common/hex_text.h"
#include "common/percent_encode.h"
#include "common/services/queue_types.h"
#include "host/core/config_number.h"
#include "host/core/host.h"
#include "host/queue/broker_reading.h"

namespace qelqueue::broker {
namespace {

constexpr int kCheckTimeoutMs = 1000;   // a check's browse that has not ended by then is tried again
// How long a reconnect asks for its id again while the broker has not closed the old connection
// (it does so at once when the client closed it).
constexpr int kSameIdMs = 2000;

// One name as a segment of a broker destination: '.', ',', '*', '>' and '?' mean path, list,
// wildcards and options to ActiveMQ, so they are written %XX like '%' itself, control bytes,
// blanks and bytes above 0x7e (which the broker would decode as UTF-8, merging invalid ones).
// Names of letters, digits and the usual punctuation keep the form they always had. Managers and
// queues alike.
std::string brokerName(const std::string& name) {
    return pubPercentEncoded(name, [](unsigned char c) { return c > 0x20 && c < 0x7f && !std::strchr(".,*>?%", c); });
}

}  // namespace

std::string destinationOf(const QueueName& q) { return "/queue/" + brokerName(q.manager) + "." + brokerName(q.queue); }

std::string randomToken() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) return {};
    return pubHexText(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

StatusCode Connection::open(const std::string& url, const std::string& user, const std::string& password) {
    url_ = url;
    const std::string rest = url.substr(8);   // after "stomp://"
    const size_t colon = rest.rfind(':');
    char* end = nullptr;
    const long port = colon == std::string::npos ? 0 : std::strtol(rest.c_str() + colon + 1, &end, 10);
    if (colon == 0 || port <= 0 || port > 65535 || (end && *end))
        return fail(std::string("the setting ") + kBrokerConfig + " is not of the form stomp://HOST:PORT");
    host_ = rest.substr(0, colon);
    port_ = static_cast<int>(port);
    user_ = user;
    password_ = password;
    client_.setWait(static_cast<int>(std::min<int64_t>(qelhost::positiveConfigNumber(kBrokerWaitConfig, 30), 3600) * 1000));
    const std::string id = randomToken();
    if (id.empty()) return fail("no random client id could be had");
    client_.setClientId("qel-" + id);
    return report(client_.open(host_, port_, user_, password_));
}

StatusCode Connection::connectAs(const std::string& id, bool& inUse) {
    client_.setClientId(id);
    StatusCode st = client_.open(host_, port_, user_, password_);
    inUse = st != 0 && client_.idInUse();
    return st;
}

StatusCode Connection::ready(std::string* why) {
    if (client_.alive()) return 0;
    if (why) *why = client_.lastError();
    if (onLost_) onLost_();
    const std::string id = client_.clientId();
    const auto until = Clock::now() + std::chrono::milliseconds(std::min(kSameIdMs, waitMs()));
    for (int pauseMs = 10;; pauseMs = std::min(pauseMs * 2, 200)) {
        bool inUse = false;
        StatusCode st = connectAs(id, inUse);
        if (!inUse) return report(st);
        if (Clock::now() + std::chrono::milliseconds(pauseMs) > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    const std::string fresh = randomToken();
    if (fresh.empty()) return fail("no random client id could be had");
    bool inUse = false;
    return report(connectAs("qel-" + fresh, inUse));
}

StatusCode Connection::idHeld(const std::string& id, bool& held) {
    held = false;
    if (id == client_.clientId()) {
        held = client_.alive();
        if (held) return 0;
    }
    stomp::Client probe;
    probe.setWait(waitMs());
    probe.setClientId(id);
    if (probe.open(host_, port_, user_, password_) == 0) return 0;   // closed again as it goes
    held = probe.idInUse();
    return held ? 0 : fail(probe.lastError());
}

bool Connection::awaitClosed(const std::string& id, Clock::time_point deadline, std::string& why) {
    for (int pauseMs = 20;; pauseMs = std::min(pauseMs * 2, 500)) {
        if (client_.clientId() == id) {
            // Ours again on a live connection: the old one is closed.
            std::string lost;
            StatusCode st = ready(&lost);
            if (st == 0 && client_.clientId() == id) return true;
            if (st) why = lostWhy(st);
        } else {
            bool held = true;
            StatusCode st = idHeld(id, held);
            if (st == 0 && !held) return true;
            why = st ? lostWhy(st) : "the broker still holds the connection that sent it";
        }
        if (Clock::now() + std::chrono::milliseconds(pauseMs) > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

StatusCode Connection::fail(const std::string& why, StatusCode code) {
    return qelhost::fileFailure(code, "broker " + url_ + ": " + why, 0);
}

StatusCode Connection::report(StatusCode st, bool outcomeMatters) {
    if (st == VX_E_QUEUE_OUTCOME_UNKNOWN && !outcomeMatters) st = VX_E_QUEUE_BROKER;
    if (st == VX_E_QUEUE_BROKER) return fail(client_.lastError());
    if (st == VX_E_QUEUE_OUTCOME_UNKNOWN)
        return fail(client_.lastError() + "; the broker may or may not have carried the request out", st);
    return st;
}

std::string Connection::lostWhy(StatusCode st) {
    return st == VX_E_QUEUE_BROKER || st == VX_E_QUEUE_OUTCOME_UNKNOWN ? client_.lastError() : whyOf(st);
}

std::string Connection::whyOf(StatusCode st) {
    std::string d = qelhost::fileFailureDetail(st);
    return d.empty() ? qelhost::statusText(st) : d;
}

StatusCode Connection::findShown(const std::string& dest, const std::string& selector, bool& found, char kind) {
    found = false;
    Browser b;
    StatusCode st = b.open(client_, subscription(kind), dest, selector, 1);
    Message m;
    bool ended = true;
    if (st == 0) st = b.next(client_, kCheckTimeoutMs, false, m, ended);
    found = st == 0 && !ended;
    if (st == 0) st = b.close(client_);
    return report(st);
}

}  // namespace qelqueue::broker
