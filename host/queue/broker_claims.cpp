// The claim protocol and the settling of lost answers on a broker.
#include "host/queue/broker_claims.h"
#include <algorithm>
#include <thread>
#include "common/hex_text.h"
#include "common/services/queue_types.h"
#include "host/queue/broker_reading.h"

namespace qelqueue::broker {
namespace {

constexpr int kGuessMs = 300;   // how long a claim waits for the end message to come
constexpr int kShownTries = 3;  // a look for a committed mark, a little apart

std::string seconds(int ms) { return std::to_string(ms / 1000) + " s (" + kBrokerWaitConfig + ")"; }

}  // namespace

bool Claims::start(const QueueName& q, const Message& end, Pending& p) {
    p = {};
    p.destination = destinationOf(q);
    p.token = randomToken();
    p.end = end;
    p.end.body.clear();
    return !p.token.empty();
}

StatusCode Claims::claim(const QueueName& q, const Message& end, bool& taken) {
    taken = false;
    Pending p;
    if (!start(q, end, p)) return link_.fail("no random claim token could be had");
    std::string why;
    StatusCode st = claimOnce(p, taken, why);
    if (st == VX_E_QUEUE_OUTCOME_UNKNOWN) return lookAfterLostClaim(p, why, taken);
    if (st == 0 && taken) done_.push_back(p);
    return st;
}

StatusCode Claims::claimHeld(const QueueName& q, const Message& end, const std::string& ack, bool& taken) {
    taken = false;
    Pending p;
    if (!start(q, end, p)) return link_.fail("no random claim token could be had");
    std::string why;
    if (StatusCode st = commitClaim(p, ack, why); st != VX_E_QUEUE_OUTCOME_UNKNOWN) {
        taken = st == 0;
        if (taken) done_.push_back(p);
        return st;
    }
    return lookAfterLostClaim(p, why, taken);
}

// One try by the end message's id: taken false when it did not come (another reader has it, or
// took it); VX_E_QUEUE_OUTCOME_UNKNOWN, with why, when the claim went out and its answer was lost.
StatusCode Claims::claimOnce(Pending& p, bool& taken, std::string& why) {
    taken = false;
    if (StatusCode st = link_.ready()) return st;
    stomp::Client& c = link_.client();
    const std::string id = link_.subscription('t');
    c.watch(id);
    StatusCode st = c.post("SUBSCRIBE", {{"id", id}, {"destination", p.destination}, {"ack", "client-individual"},
                                         {"activemq.prefetchSize", "1"},
                                         {"selector", "JMSMessageID = " + literal(p.end.id)}});
    stomp::Frame f;
    bool timedOut = true;
    if (st == 0) st = c.nextMessage(id, kGuessMs, f, timedOut);
    if (st || timedOut) {
        c.unwatch(id);
        if (st == 0) st = c.call("UNSUBSCRIBE", {{"id", id}});
        return link_.report(st);
    }
    const std::string* ack = f.header("ack");
    st = commitClaim(p, ack ? *ack : std::string(), why);
    c.unwatch(id);
    if (st) return st;
    // The claim is committed: a lost answer to the rest costs nothing but the connection.
    c.call("UNSUBSCRIBE", {{"id", id}});
    taken = true;
    return 0;
}

// The intent mark, then the end message acknowledged in one transaction with the claim mark;
// VX_E_QUEUE_OUTCOME_UNKNOWN, with why, when any of it went out and the answer was lost.
StatusCode Claims::commitClaim(Pending& p, const std::string& ack, std::string& why) {
    stomp::Client& c = link_.client();
    p.sentAs = c.clientId();
    const std::string txn = "qel-claim-" + std::to_string(link_.nextTransaction());
    Mark m{MarkKind::Intent, p.token, p.sentAs, p.end.id, p.end.writer};
    StatusCode st = postMark(c, p.destination, m);
    ++p.intents;
    if (st == 0) st = c.post("BEGIN", {{"transaction", txn}});
    if (st == 0) st = c.post("ACK", {{"id", ack}, {"transaction", txn}});
    m.kind = MarkKind::Claim;
    if (st == 0) st = postMark(c, p.destination, m, txn);
    if (st == 0) st = c.call("COMMIT", {{"transaction", txn}});
    p.claimed = st == 0;
    if (st == 0) return 0;
    why = link_.lostWhy(st);
    return VX_E_QUEUE_OUTCOME_UNKNOWN;
}

// After a claim whose answer was lost. Until the broker wait has passed: once the connection that
// sent it is closed, one look decides, or leaves it open (another reader's claim of the end
// message under way, a broker that cannot be reached) for the next look.
StatusCode Claims::lookAfterLostClaim(Pending& p, const std::string& why, bool& taken) {
    taken = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(link_.waitMs());
    std::string lost = why;
    for (int pauseMs = 50;; pauseMs = std::min(pauseMs * 2, 500)) {
        if (!link_.awaitClosed(p.sentAs, deadline, lost))
            return unsettled(p, why,
                             "the broker did not close the connection it went out on (" + lost +
                                 "), so it may still be carried out");
        Verdict v = Verdict::Open;
        if (StatusCode st = look(p, v, lost); st == 0 && v != Verdict::Open) {
            taken = p.claimed = v == Verdict::Mine;
            done_.push_back(p);
            return 0;
        }
        if (Clock::now() + std::chrono::milliseconds(pauseMs) > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    // Our claim can no longer be carried out: its intent goes, the package stays as it is.
    done_.push_back(p);
    return unsettled(p, why, "it could not be told whether this reader or another took it (" + lost + ")");
}

StatusCode Claims::look(Pending& p, Verdict& v, std::string& lost) {
    v = Verdict::Open;
    if (StatusCode st = link_.ready()) {
        lost = link_.whyOf(st);
        return st;
    }
    bool shown = false;
    StatusCode st = link_.findShown(p.destination, "JMSMessageID = " + literal(p.end.id), shown);
    if (st == 0 && shown) {
        // Given back when the connection went: claimed again with the same token.
        bool taken = false;
        std::string again;
        st = claimOnce(p, taken, again);
        if (st == VX_E_QUEUE_OUTCOME_UNKNOWN) lost = again;   // the next round waits for that one
        else if (st) lost = link_.whyOf(st);
        else if (!taken) lost = "another reader holds its end message";
        if (st == 0 && taken) v = Verdict::Mine;
        return st == VX_E_QUEUE_OUTCOME_UNKNOWN ? 0 : st;
    }
    std::vector<Mark> claims;
    if (st == 0)
        st = readMarks(link_, p.destination, "qelEnd = " + literal(p.end.id) + " AND qelMark = 'claim'", claims);
    if (st) {
        lost = link_.whyOf(st);
        return st;
    }
    for (const Mark& m : claims) v = m.token == p.token ? Verdict::Mine : Verdict::Another;
    if (v == Verdict::Open) lost = "its end message is gone and no claim mark names it";
    return 0;
}

StatusCode Claims::unsettled(const Pending& p, const std::string& why, const std::string& what) {
    return link_.fail("the claim of the package whose end message has correlation id " +
                          pubHexText(trimCorrelation(p.end.correlation)) + " (message " + pubShownBytes(p.end.id, 200) +
                          ") was sent and its answer lost (" + why + "); within " + seconds(link_.waitMs()) + " " +
                          what + ": whether the package was taken is unknown",
                      VX_E_QUEUE_OUTCOME_UNKNOWN);
}

StatusCode Claims::lookAfterLostTake(const QueueName& q, const std::string& messageId, const std::string& sentAs,
                                     const std::string& why, bool& gone) {
    gone = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(link_.waitMs());
    std::string lost = why;
    for (int pauseMs = 50;; pauseMs = std::min(pauseMs * 2, 1000)) {
        if (!link_.awaitClosed(sentAs, deadline, lost)) break;
        StatusCode st = link_.ready();
        bool shown = false;
        if (st == 0) st = link_.findShown(destinationOf(q), "JMSMessageID = " + literal(messageId), shown);
        if (st == 0) {
            gone = !shown;
            return 0;
        }
        lost = link_.whyOf(st);
        if (Clock::now() + std::chrono::milliseconds(pauseMs) > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return link_.fail("the message " + pubShownBytes(messageId, 200) +
                          " was taken and its acknowledgement sent, but its answer was lost (" + why +
                          ") and whether it is still on the queue could not be looked at (" + lost +
                          "): the broker may have taken it off",
                      VX_E_QUEUE_OUTCOME_UNKNOWN);
}

void Claims::removalEnded() {
    for (const Pending& p : done_)
        if (p.intents + p.claimed > 0 && link_.ready() == 0)
            removeMarks(link_, p.destination, p.token, p.intents + (p.claimed ? 1 : 0));
    done_.clear();
}

StatusCode Claims::commit(const std::string& txn, const std::vector<Written>& written) {
    stomp::Client& c = link_.client();
    const std::string token = randomToken();
    if (token.empty()) return link_.fail("no random publish token could be had");
    const std::string sentAs = c.clientId();
    StatusCode st = 0;
    for (const Written& w : written)
        if (st == 0) st = postMark(c, w.destination, Mark{MarkKind::Publish, token, sentAs, {}, w.writer}, txn);
    // A mark that did not go out whole takes the COMMIT with it: the transaction ends with the connection.
    if (st) return link_.report(st);
    st = c.call("COMMIT", {{"transaction", txn}});
    if (st == 0) {
        removeMarksOf(written, token);
        return 0;
    }
    if (st != VX_E_QUEUE_OUTCOME_UNKNOWN || written.empty())
        return st == VX_E_QUEUE_OUTCOME_UNKNOWN ? 0 : link_.report(st);   // nothing put: nothing to settle
    return lookAfterLostCommit(written, token, sentAs, link_.lostWhy(st));
}

StatusCode Claims::lookAfterLostCommit(const std::vector<Written>& written, const std::string& token,
                                       const std::string& sentAs, const std::string& why) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(link_.waitMs());
    std::string lost = why;
    for (int tries = 0, pauseMs = 50; link_.awaitClosed(sentAs, deadline, lost);
         pauseMs = std::min(pauseMs * 2, 1000)) {
        std::vector<Mark> marks;
        StatusCode st = link_.ready();
        if (st == 0) st = readMarks(link_, written.front().destination, tokenSelector(token), marks);
        if (st == 0 && !marks.empty()) {
            removeMarksOf(written, token);
            return 0;
        }
        if (st == 0 && ++tries == kShownTries)
            return link_.fail("the COMMIT was sent and its answer lost (" + why +
                              "); the broker has closed the connection it went out on and shows no mark of it: the "
                              "transaction was not committed, and nothing of it was put");
        if (st) lost = link_.whyOf(st);
        if (Clock::now() + std::chrono::milliseconds(pauseMs) > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(st ? pauseMs : 300));
    }
    return link_.fail("the COMMIT was sent and its answer lost (" + why + "); within " + seconds(link_.waitMs()) +
                          " it could not be told whether the broker carried it out (" + lost +
                          "): the package may be on the queue",
                      VX_E_QUEUE_OUTCOME_UNKNOWN);
}

void Claims::removeMarksOf(const std::vector<Written>& written, const std::string& token) {
    for (const Written& w : written)
        if (link_.ready() == 0) removeMarks(link_, w.destination, token, 1);
}

}  // namespace qelqueue::broker
