// Marks beside a broker queue: sent, read and taken off.
#include "host/queue/broker_marks.h"
#include <cstdlib>
#include "host/queue/broker_reading.h"

namespace qelqueue::broker {
namespace {

// The limit applies to the wait for each frame, not to the whole browse, so a long list of marks
// may take longer in total.
constexpr int kBrowseTimeoutMs = 10000;
constexpr int kTakeTimeoutMs = 1000;   // a mark of ours is there: it comes at once
constexpr int kReadWindow = 64;

const char* kindWord(MarkKind k) { return k == MarkKind::Intent ? "intent" : k == MarkKind::Claim ? "claim" : "publish"; }

// Headers that are absent become empty strings, and an absent or non-numeric writer becomes 0. A
// kind that is neither "intent" nor "publish" is read as a claim.
Mark markOf(stomp::Frame& f) {
    Mark m;
    auto value = [&](const char* name) {
        const std::string* v = f.header(name);
        return v ? *v : std::string();
    };
    const std::string kind = value("qelMark");
    m.kind = kind == "intent" ? MarkKind::Intent : kind == "publish" ? MarkKind::Publish : MarkKind::Claim;
    m.token = value("qelClaim");
    m.owner = value("qelOwner");
    m.endId = value("qelEnd");
    m.writer = std::strtoull(value("qelWriter").c_str(), nullptr, 10);
    return m;
}

}  // namespace

// "." cannot appear unencoded in a queue's own name, so no queue is another's claims destination.
std::string claimsDestinationOf(const std::string& destination) { return destination + ".claims"; }

std::string tokenSelector(const std::string& token) { return "qelClaim = " + literal(token); }

StatusCode postMark(stomp::Client& c, const std::string& destination, const Mark& m, const std::string& txn) {
    std::vector<std::pair<std::string, std::string>> h{
        {"destination", claimsDestinationOf(destination)}, {"persistent", "true"}, {"qelMark", kindWord(m.kind)},
        {"qelClaim", m.token}, {"qelOwner", m.owner}, {"qelWriter", std::to_string(m.writer)}};
    // Left out when empty; markOf gives an empty endId back for the absent header.
    if (!m.endId.empty()) h.emplace_back("qelEnd", m.endId);
    if (!txn.empty()) h.emplace_back("transaction", txn);
    return c.post("SEND", h);
}

// Browses the marks without consuming them. A failure part way leaves the marks read so far in
// out, so the status has to be checked before out is used.
StatusCode readMarks(Connection& link, const std::string& destination, const std::string& selector,
                     std::vector<Mark>& out) {
    out.clear();
    stomp::Client& c = link.client();
    const std::string id = link.subscription('k');
    std::vector<std::pair<std::string, std::string>> h{{"id", id}, {"destination", claimsDestinationOf(destination)},
                                                       {"ack", "client-individual"}, {"browser", "true"},
                                                       {"activemq.prefetchSize", std::to_string(kReadWindow)}};
    if (!selector.empty()) h.emplace_back("selector", selector);
    c.watch(id);
    StatusCode st = c.post("SUBSCRIBE", h);
    while (st == 0 && out.size() < kMarksRead) {
        stomp::Frame f;
        bool timedOut = false;
        st = c.nextMessage(id, kBrowseTimeoutMs, f, timedOut);
        if (st == 0 && timedOut) {
            c.close();   // the browse may still be under way: the next request connects afresh
            return link.fail("the broker did not end a browse of the marks within " +
                             std::to_string(kBrowseTimeoutMs / 1000) + " s");
        }
        const std::string* end = f.header("browser");
        if (st || (end && *end == "end")) break;
        const std::string* ack = f.header("ack");
        // Acknowledging a browsed message does not remove it; it makes room in the window, so that
        // a browse of more than kReadWindow marks keeps moving.
        st = c.post("ACK", {{"id", ack ? *ack : std::string()}});
        out.push_back(markOf(f));
    }
    // Done on failure too, and before UNSUBSCRIBE, since the loop can stop at kMarksRead with
    // further marks still arriving for this id.
    c.unwatch(id);
    if (st == 0) st = c.post("UNSUBSCRIBE", {{"id", id}});
    return link.report(st);
}

// Subscribes without the browser header, so here each acknowledgement consumes its mark. The
// prefetch equals count, which keeps the broker from handing over more marks than may be taken.
StatusCode removeMarks(Connection& link, const std::string& destination, const std::string& token, int count) {
    stomp::Client& c = link.client();
    const std::string id = link.subscription('m');
    c.watch(id);
    StatusCode st = c.post("SUBSCRIBE", {{"id", id}, {"destination", claimsDestinationOf(destination)},
                                         {"ack", "client-individual"}, {"activemq.prefetchSize", std::to_string(count)},
                                         {"selector", tokenSelector(token)}});
    for (int taken = 0; st == 0 && taken < count; ++taken) {
        stomp::Frame f;
        bool timedOut = false;
        st = c.nextMessage(id, kTakeTimeoutMs, f, timedOut);
        // Finding fewer marks than count is no failure: with count 2 and one mark left, the first
        // pass takes it, the second waits kTakeTimeoutMs, and the status stays 0.
        if (st || timedOut) break;
        const std::string* ack = f.header("ack");
        st = c.post("ACK", {{"id", ack ? *ack : std::string()}});
    }
    c.unwatch(id);
    // The receipt comes after the broker has read the acknowledgements.
    if (st == 0) st = c.call("UNSUBSCRIBE", {{"id", id}});
    return link.report(st);
}

// Sorts the marks by whether their owner's connection is still open. On failure out may be partly
// filled and is not to be acted on.
StatusCode planMarks(Connection& link, const std::string& destination, MarkPlan& out) {
    out = {};
    std::vector<Mark> marks;
    if (StatusCode st = readMarks(link, destination, "", marks)) return st;
    // Asking about an id other than our own opens a probe connection, so the answer is kept: 500
    // marks of one owner cost one probe.
    std::map<std::string, bool> held;   // by owner: whether its connection is open
    for (const Mark& m : marks) {
        auto it = held.find(m.owner);
        if (it == held.end()) {
            bool h = true;
            // An owner whose state cannot be told ends the plan, so its marks are never counted as
            // stale on a guess.
            if (StatusCode st = link.idHeld(m.owner, h)) return st;
            it = held.emplace(m.owner, h).first;
        }
        if (it->second) {
            if (m.kind != MarkKind::Publish) out.underWay.insert(m.writer);
            continue;
        }
        // The count has the form removeMarks takes: an intent and a claim with one token and a
        // closed owner give stale[token] = 2.
        ++out.stale[m.token];
        // A claim mark can be browsed only once its transaction has committed, so it proves the
        // end message was taken; an intent alone does not. A writer can be in both sets when its
        // marks have different owners.
        if (m.kind == MarkKind::Claim) out.abandoned.insert(m.writer);
    }
    return 0;
}

}  // namespace qelqueue::broker
