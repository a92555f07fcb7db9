// The broker backend: queues of a STOMP 1.2 broker (Apache ActiveMQ). A queue path MANAGER/QUEUE
// is the broker queue "/queue/MANAGER.QUEUE", each name percent-encoded where the broker would
// read a wildcard, a composite list, a path separator or options (broker_connection.h). A put is a
// SEND with persistent:true, the message type in the header QEL_MSGTYPE, the put handle in
// QEL_WRITER, the correlation id in hex as correlation-id and the body by content-length. A browse
// is a browser subscription with a selector; a removal takes its message from the queue's head
// (removal_stream.h), or else finds it by browsing and takes it with a client-individual
// subscription on its JMSMessageID; a package's end message is claimed (broker_claims.h). Queue
// attributes come from the embedded store's definitions when the queue is defined there.
//
// A package's entries are read through two browsers over its writer's messages
// (broker_reading.h); other gets of an entry's messages by sequence are read as a run: the get of
// sequence 1 opens one subscription on the entry's messages, and each next sequence comes from it.
//
// Before a put handle is closed, a browse must find the last message it put (ActiveMQ shows a
// browse only what its memory limit lets it hold): a package a retrieval could not find is taken
// off again and the close fails; one a reader may have taken already is an outcome unknown.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include "common/hex_text.h"
#include "common/services/queue_types.h"
#include "host/core/config_number.h"
#include "host/core/host.h"
#include "host/queue/broker_claims.h"
#include "host/queue/broker_connection.h"
#include "host/queue/broker_reading.h"
#include "host/queue/queue_backend.h"
#include "host/queue/removal_stream.h"
#include "host/queue/stomp_client.h"

namespace qelqueue {
namespace {

using namespace broker;
using Headers = std::vector<std::pair<std::string, std::string>>;
constexpr int kBrowseTimeoutMs = 10000;
constexpr int kTakeTimeoutMs = 3000;
constexpr int kGuessMs = 300;   // a removal's first try, before it browses to tell "none"
constexpr size_t kEntryIdBytes = 16;   // a correlation id: the entry id, then a 4-byte sequence
constexpr int kRunWindow = 8;
constexpr int kStreamWindow = 8;
constexpr int kReadTries = 3;   // a read met by dropped connections, before it fails
constexpr int64_t kClockSlackMs = 2000;   // this machine's clock against the broker's
// ActiveMQ shows a browse only the messages it holds in memory, and it fills no more than about
// 90% of its memory limit with them, counting each message as its body and at least 1 KiB. A
// package's header comes after its entries, so a package the broker cannot hold whole is never
// found. Without QEL_QUEUE_BROKER_MEMORY the limit is ActiveMQ's own default: 70% of the heap of
// the Debian package's broker (512 MiB).
constexpr int64_t kDefaultBrokerMemory = int64_t{512} * 1024 * 1024 * 7 / 10;
constexpr int64_t kBrokerMessageCost = 1280;

std::string writerSelector(uint64_t writer) { return "QEL_WRITER = " + literal(std::to_string(writer)); }

class BrokerBackend : public Backend {
public:
    StatusCode open(const std::string& url, const std::string& user, const std::string& password) {
        memoryLimit_ = qelhost::positiveConfigNumber(kBrokerMemoryConfig, kDefaultBrokerMemory);
        link_.onLost([this] { forgetSubscriptions(); });
        return link_.open(url, user, password);
    }

    // Read afresh at each open from the store's definitions (read only: the broker's queues need
    // no store); a put uses what its queue's open read.
    StatusCode attributes(const QueueName& q, Access, QueueAttributes& out) override {
        std::unique_ptr<Backend> store = makeStoreBackend(storeFolder());
        StatusCode st = store->attributes(q, Access::Read, out);
        if (st == VX_E_QUEUE_UNKNOWN || st == VX_E_QUEUE_NAME) {
            out = QueueAttributes{};
            st = 0;
        }
        std::lock_guard lock(mutex_);
        if (st == 0) known_[destination(q)] = out;
        return st;
    }

    StatusCode put(const QueueName& q, Message& m, uint64_t txn) override {
        QueueAttributes a;
        if (!known(q, a))
            if (StatusCode st = attributes(q, Access::Write, a)) return st;
        std::lock_guard lock(mutex_);
        if (static_cast<int64_t>(m.body.size()) > a.maxLength)
            return qelhost::fileFailure(VX_E_QUEUE_TOO_LONG,
                                        "a body of " + std::to_string(m.body.size()) + " bytes, the queue's maximum " +
                                            std::to_string(a.maxLength),
                                        0);
        if (StatusCode st = ready(txn)) return st;
        Headers h{{"destination", destination(q)}, {"persistent", "true"}, {"QEL_MSGTYPE", typeText(m.type)},
                  {"QEL_REPR", std::to_string(packRepresentation(m.representation))},
                  {"QEL_WRITER", std::to_string(m.writer)}};
        std::string c = trimCorrelation(m.correlation);
        if (!c.empty()) h.emplace_back("correlation-id", pubHexText(c));
        // Each SEND waits for its receipt: unconfirmed SENDs in a transaction ran into the
        // broker's flow control (it stops reading) and were no faster on the test broker.
        if (txn) h.emplace_back("transaction", "qel-" + std::to_string(txn));
        // Unconfirmed, a package's end message is looked for on a fresh connection: found, the
        // package is whole on the queue; not found within the wait, whether it is is unknown. Any
        // other message leaves the package incomplete, and inside a transaction the lost
        // connection took the transaction with it: a failure.
        const bool last = m.type == kPackageEndType && txn == 0;
        StatusCode st = report(client_.call("SEND", std::move(h), m.body, true), last);
        if (st == VX_E_QUEUE_OUTCOME_UNKNOWN) {
            KeepFailureText keep(VX_E_QUEUE_OUTCOME_UNKNOWN);
            bool found = false;
            if (confirmWritten(destination(q), writerSelector(m.writer) + " AND " + selectorOf(selectionOf(m)), found) == 0 &&
                found)
                st = 0;
        }
        if (st == 0) noteWritten(q, m, txn);
        return st;
    }

    // A read that met a dropped connection is asked again on a fresh one, a few times; a removal
    // is not (what it took is a question its own look answers).
    StatusCode get(const QueueName& q, const Selection& sel, std::string& cursor, bool remove, bool withBody,
                   int32_t waitSeconds, Message& out, bool& found) override {
        for (int attempt = 1;; ++attempt) {
            std::string from = cursor;
            StatusCode st = getOnce(q, sel, from, remove, withBody, waitSeconds, out, found);
            bool dropped = false;
            {
                std::lock_guard lock(mutex_);
                dropped = st == VX_E_QUEUE_BROKER && !client_.alive();
            }
            if (remove || !dropped || attempt == kReadTries) {
                cursor = from;
                if (dropped && !remove)
                    return fail("a read met a dropped connection " + std::to_string(attempt) + " times (" +
                                whyOf(st) + ")");
                return st;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
        }
    }

    StatusCode getOnce(const QueueName& q, const Selection& sel, std::string& cursor, bool remove, bool withBody,
                       int32_t waitSeconds, Message& out, bool& found) {
        std::lock_guard lock(mutex_);
        found = false;
        if (StatusCode st = ready(0)) return st;
        if (!remove) return readOnce(q, sel, cursor, withBody, waitSeconds, out, found);
        StatusCode st = removeOnce(q, sel, withBody, waitSeconds, out, found);
        // What the package browsers kept of it is no longer handed out; the browsers read on.
        if (st == 0 && found) streams_.forget(out);
        return st;
    }

    StatusCode readOnce(const QueueName& q, const Selection& sel, std::string& cursor, bool withBody,
                        int32_t waitSeconds, Message& out, bool& found) {
        if (PackageStreams::serves(sel, false, cursor)) {
            if (StatusCode st = report(streams_.get(client_, subscriptions_, destination(q), sel, withBody, out, found)))
                return st;
            if (found) return 0;
        }
        if (runnable(sel)) {
            if (StatusCode st = fromRun(q, sel, false, withBody, out, found)) return st;
            if (found) return 0;
        }
        if (!sel.id) {
            bool served = false;
            if (StatusCode st = fromStream(q, sel, cursor, waitSeconds, out, found, served)) return st;
            if (served) {
                if (!withBody) out.body.clear();
                return 0;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
        for (;;) {
            std::string from = cursor;
            if (StatusCode st = browse(q, sel, from, true, out, found)) return st;
            if (found) {
                cursor = out.id;
                streams_.learn(destination(q), out);
            }
            if (found || std::chrono::steady_clock::now() >= deadline) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    StatusCode removeOnce(const QueueName& q, const Selection& sel, bool withBody, int32_t waitSeconds, Message& out,
                          bool& found) {
        if (waitSeconds <= 0) {
            if (StatusCode st = fromHead(q, sel, withBody, out, found)) return st;
            if (found) return 0;
        }
        if (runnable(sel)) {
            if (StatusCode st = fromRun(q, sel, true, withBody, out, found)) return st;
            if (found) return 0;
        }
        if (!(sel.type && *sel.type == kPackageEndType)) {
            // Most removals name a message that is there: taken at once, without a browse first.
            // A package's end message is looked for first: a reader whose list is old learns at once
            // that another reader took the package.
            if (StatusCode st = take(q, selectorOf(sel), kGuessMs, withBody, out, found)) return st;
            if (found) return 0;
        }
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::seconds(waitSeconds);
        // A message another reader holds stays in a browse until that reader acknowledges it (or
        // gives it back): a removal looks again between short tries, for a bounded time.
        const auto takeDeadline = std::max(deadline, start + std::chrono::milliseconds(kTakeTimeoutMs));
        for (;;) {
            if (StatusCode st = browse(q, sel, std::string(), withBody, out, found)) return st;
            if (!found) {
                if (std::chrono::steady_clock::now() >= deadline) return 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            bool taken = false;
            // A package's end message is its claim: whoever takes it owns the package.
            StatusCode st = out.type == kPackageEndType
                                ? claims_.claim(q, out, taken)
                                : take(q, "JMSMessageID = " + literal(out.id), kGuessMs, withBody, out, taken);
            if (st || taken) return st;
            found = false;   // another reader took it first, or holds it: look again
            if (std::chrono::steady_clock::now() >= takeDeadline) return 0;
        }
    }

    // One browser subscription over the whole queue; each message is handed on as it arrives.
    StatusCode browseAll(const QueueName& q, const std::function<bool(Message&)>& each) override {
        std::lock_guard lock(mutex_);
        if (StatusCode st = ready(0)) return st;
        return browseEach(q, each);
    }

    StatusCode fits(const QueueName&, int64_t messages, int64_t bodyBytes) override {
        const int64_t limit = memoryLimit_;
        const int64_t window = limit / 8 * 7;
        if (bodyBytes + messages * kBrokerMessageCost <= window) return 0;
        return qelhost::fileFailure(VX_E_QUEUE_BROKER_MEMORY,
                                    "broker " + link_.url() + ": the package reached " + std::to_string(bodyBytes) + " bytes in " +
                                        std::to_string(messages) + " messages, beyond the about " + std::to_string(window) +
                                        " bytes, counting " + std::to_string(kBrokerMessageCost) + " bytes a message, that a browse finds under the memory limit " +
                                        std::to_string(limit) + " of " + kBrokerMemoryConfig,
                                    0);
    }

    StatusCode discardWriter(const QueueName& q, uint64_t writer, int64_t messages) override {
        std::lock_guard lock(mutex_);
        KeepFailureText keep(VX_E_QUEUE_BROKER);
        written_.erase(writer);
        int64_t taken = 0;
        StatusCode st = takeWriter(q, writer, messages, taken);
        if (st == 0) return 0;
        return qelhost::fileFailure(VX_E_QUEUE_LEFT,
                                    "broker " + link_.url() + ": of the " + std::to_string(messages) + " messages put on " +
                                        destination(q) + " " + std::to_string(taken) + " could be taken off (" +
                                        whyOf(st) + "); \"qelhost queue clean " + q.manager + "/" + q.queue +
                                        "\" removes the rest (selector " + writerSelector(writer) + ") once the last is " +
                                        std::to_string(qelhost::positiveConfigNumber(kBrokerRemnantAgeConfig, 120)) +
                                        " s old (" + kBrokerRemnantAgeConfig + ")",
                                    0);
    }

    // The last message the handle put must be found by a browse, as a retrieval will look for the
    // package: a broker whose memory cannot show it would keep the package where no one finds it.
    // While other publishers send to the queue, a browse may not show at once what was just put
    // (nor end at once): the check looks again, by the handle's own selector, until the broker
    // wait limit. Not found by then, what the take-off finds decides (unshown).
    StatusCode closeWriter(const QueueName& q, uint64_t writer, bool check) override {
        std::lock_guard lock(mutex_);
        auto it = written_.find(writer);
        if (it == written_.end()) return 0;
        Written w = std::move(it->second);
        written_.erase(it);
        if (!check || !w.visible) return 0;
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::milliseconds(client_.waitMs());
        bool found = false;
        std::string lost;   // why the last look could not be had
        for (int pauseMs = 50;; pauseMs = std::min(pauseMs * 2, 1000)) {
            // The broker confirmed the package's end message: a look that fails is asked again
            // on a fresh connection, never taken for a failed publish.
            StatusCode st = ready(0);
            if (st == 0) st = findWritten(q, writer, selectionOf(w.last), found);
            if (st == 0 && found) return 0;
            lost = st ? whyOf(st) : std::string();
            if (std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs) > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        if (!lost.empty())
            return fail("the package's end message was confirmed, but the check that a browse finds it could not "
                        "look within " + std::to_string(client_.waitMs() / 1000) + " s (" + kBrokerWaitConfig +
                            "): " + lost + "; the package may be whole on the queue",
                        VX_E_QUEUE_OUTCOME_UNKNOWN);
        return unshown(q, writer, w, std::chrono::steady_clock::now() - start);
    }

    // What no publish or removal will finish: the messages of a put handle without its package's
    // end message, when a claim mark beside the queue says a removal took the end message and its
    // owner's connection is closed (a removal that did not finish), or, with no mark of an owner
    // whose connection is open, once its last message is older than a publish takes between two
    // puts (a publisher that ended while writing). The broker cannot tell whether a publisher's
    // process still runs: the age stands for it. Marks whose owner is gone go too.
    StatusCode clean(const QueueName& q, CleanResult& result) override {
        std::lock_guard lock(mutex_);
        result = {};
        if (StatusCode st = ready(0)) return st;
        std::map<uint64_t, Seen> writers;
        MarkPlan marks;
        // Writers first: a claim whose end message this browse does not show has its marks there
        // by the time they are read, or has ended and taken the whole package.
        if (StatusCode st = writersOn(q, writers)) return st;
        if (StatusCode st = planMarks(link_, destination(q), marks)) return st;
        const int64_t ageMs = qelhost::positiveConfigNumber(kBrokerRemnantAgeConfig, 120) * 1000;
        const int64_t now = nowMs();
        int64_t young = 0, underWay = 0;
        for (const auto& [writer, s] : writers) {
            if (s.end) continue;
            const bool abandoned = marks.abandoned.count(writer) > 0;
            if (marks.underWay.count(writer) || (!abandoned && now - s.lastMs < ageMs)) {
                (marks.underWay.count(writer) ? underWay : young) += s.messages;
                continue;
            }
            int64_t taken = 0;
            StatusCode st = takeWriter(q, writer, s.messages, taken);
            result.removed += taken;
            if (st) return st;
        }
        for (const auto& [token, count] : marks.stale)
            if (StatusCode st = removeMarks(link_, destination(q), token, count)) return st;
        result.kept = young + underWay;
        result.keptWhy = keptWhy(young, underWay, ageMs);
        return 0;
    }

    StatusCode begin(uint64_t& txn) override {
        std::lock_guard lock(mutex_);
        if (StatusCode st = ready(0)) return st;
        txn = link_.nextTransaction();
        open_[txn] = client_.generation();
        return report(client_.call("BEGIN", {{"transaction", "qel-" + std::to_string(txn)}}));
    }
    StatusCode commit(uint64_t txn) override { return end(txn, TxnEnd::Commit); }
    StatusCode backOut(uint64_t txn) override { return end(txn, TxnEnd::Abort); }

private:
    // A writer's messages on the queue, as clean sees them.
    struct Seen {
        int64_t messages = 0, lastMs = 0;
        bool end = false;
    };
    StatusCode writersOn(const QueueName& q, std::map<uint64_t, Seen>& writers) {
        return browseEach(q, [&](Message& m) {
            if (!m.writer) return true;
            Seen& s = writers[m.writer];
            ++s.messages;
            s.lastMs = std::max(s.lastMs, m.timeMs);
            if (m.type == kPackageEndType) s.end = true;
            return true;
        });
    }
    static std::string keptWhy(int64_t young, int64_t underWay, int64_t ageMs) {
        const std::string youngWhy = "their last message is younger than " + std::to_string(ageMs / 1000) + " s (" +
                                     kBrokerRemnantAgeConfig + "): a publish or removal may still be under way";
        const std::string takenWhy = "a reader whose connection is open is taking their package (its claim marks say so)";
        if (young && underWay)
            return std::to_string(young) + " of them as " + youngWhy + "; " + std::to_string(underWay) + " as " + takenWhy;
        return young ? youngWhy : underWay ? takenWhy : std::string();
    }

    // What a put handle wrote: where, how many, its last message, and whether a browse can see
    // them (put outside a transaction, or committed).
    struct Written {
        std::string destination;
        Message first, last;
        int64_t messages = 0;
        int64_t sinceMs = 0;   // when the first was sent, by this machine's clock
        uint64_t txn = 0;
        bool visible = false;
    };
    // The handle's messages, not shown to a browse, are taken off, and what was taken tells what
    // became of the package. Its last message among them: it was there and no reader had it (a
    // reader takes a package's end message first), so nothing was delivered and the publish
    // fails; the broker's memory is blamed only when no other publisher's message sent meanwhile
    // shows either. Without it, a reader took the package (whole, before it took the end message)
    // or the broker hands none of it out: the package may have been delivered, and the outcome
    // is unknown.
    StatusCode unshown(const QueueName& q, uint64_t writer, const Written& w, std::chrono::steady_clock::duration waited) {
        bool firstFound = false, others = false;
        StatusCode looked = 0;
        if (w.messages > 1) looked = findWritten(q, writer, selectionOf(w.first), firstFound);
        if (looked == 0) looked = othersWriting(q, writer, w.sinceMs, others);
        if (looked)
            return fail("the check did not find the package's last message within " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + " s (" +
                            kBrokerWaitConfig + "), and then lost the broker (" + whyOf(looked) +
                            "): the package may be whole on the queue or with a reader",
                        VX_E_QUEUE_OUTCOME_UNKNOWN);
        int64_t taken = 0;
        bool lastTaken = false;
        StatusCode st = takeWriter(q, writer, w.messages, taken, &w.last, &lastTaken);
        const std::string last = "the last (type " + typeText(w.last.type) + ", correlation id " +
                                 pubHexText(trimCorrelation(w.last.correlation)) + ")";
        const std::string seen = w.messages < 2 ? last + " is not found"
                                 : firstFound  ? "the first of them is found, " + last + " is not"
                                               : "neither the first of them nor " + last + " is found";
        std::string what = "a browse of " + destination(q) + " does not show the " +
                           std::to_string(w.messages) + " messages just put whole within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + " s (" +
                           kBrokerWaitConfig + "): " + seen + "; " + takenText(q, writer, w.messages, taken, st);
        if (st || !lastTaken)
            return fail(what + (st ? "; whether the package is still on the queue or with a reader is unknown"
                                   : ", and " + last + " was not among them: a reader has taken the package (it may "
                                                    "have been delivered), or the broker hands none of it out"),
                        VX_E_QUEUE_OUTCOME_UNKNOWN);
        what += ", " + last + " among them, so no reader had the package and no retrieval would find it";
        if (others)
            return fail(what + "; messages of other publishers sent meanwhile are shown, so the broker may still be "
                               "taking them in: publish again");
        return fail(what + "; no message of another publisher sent meanwhile is shown either", VX_E_QUEUE_BROKER_MEMORY);
    }

    // What a take-off of the handle's messages did, as counted: what came before a take-off that
    // failed is not known to be gone (the broker gives back what it was not told to drop).
    std::string takenText(const QueueName& q, uint64_t writer, int64_t messages, int64_t taken, StatusCode st) {
        if (st)
            return "the take-off failed (" + whyOf(st) + ") after " + std::to_string(taken) +
                   " of them came, which may still be there; \"qelhost queue clean " + q.manager + "/" + q.queue +
                   "\" removes what is left (selector " + writerSelector(writer) + ")";
        if (taken == 0) return "none of them was left to take off";
        if (taken == messages) return "all of them were taken off again";
        return std::to_string(taken) + " of them were taken off again, the other " + std::to_string(messages - taken) +
               " were not there to take";
    }

    void noteWritten(const QueueName& q, const Message& m, uint64_t txn) {
        if (!m.writer) return;
        Written& w = written_[m.writer];
        w.destination = destination(q);
        if (w.messages == 0) {
            w.first.type = m.type;
            w.first.correlation = m.correlation;
            w.sinceMs = nowMs();
        }
        w.last.type = m.type;
        w.last.correlation = m.correlation;
        ++w.messages;
        w.txn = txn;
        w.visible = txn == 0;
    }

    StatusCode fail(const std::string& why, StatusCode code = VX_E_QUEUE_BROKER) { return link_.fail(why, code); }
    StatusCode report(StatusCode st, bool outcomeMatters = false) { return link_.report(st, outcomeMatters); }
    std::string lostWhy(StatusCode st) { return link_.lostWhy(st); }
    static std::string whyOf(StatusCode st) { return Connection::whyOf(st); }

    // Connects again when the connection was lost. A transaction lives on the connection it was
    // begun on: once that is gone, the broker has dropped what the transaction held.
    StatusCode ready(uint64_t txn) {
        std::string why;
        if (StatusCode st = link_.ready(&why)) return st;
        if (txn && open_.count(txn) && open_[txn] != client_.generation())
            return fail("the connection was lost inside the transaction" + (why.empty() ? "" : " (" + why + ")") +
                        "; the broker dropped its messages");
        return 0;
    }
    enum class TxnEnd { Commit, Abort };
    // Commits or aborts; a transaction whose connection was lost cannot commit, and is backed out
    // already. A COMMIT goes with a publish mark on each queue it wrote, which settles it when its
    // answer is lost (Claims::commit).
    StatusCode end(uint64_t txn, TxnEnd how) {
        std::lock_guard lock(mutex_);
        const bool commit = how == TxnEnd::Commit;
        StatusCode st = ready(txn);
        const bool gone = st != 0 && open_.count(txn) && open_[txn] != client_.generation();
        open_.erase(txn);
        const std::string name = "qel-" + std::to_string(txn);
        if (!gone && st == 0)
            st = commit ? claims_.commit(name, writtenIn(txn)) : report(client_.call("ABORT", {{"transaction", name}}));
        for (auto& [writer, w] : written_) {
            if (w.txn != txn) continue;
            w.visible = commit && st == 0;
            if (!commit || (st && st != VX_E_QUEUE_OUTCOME_UNKNOWN)) w.messages = 0;
        }
        if (gone) return commit ? st : 0;
        return st;
    }

    // What the transaction wrote, a publish mark's worth each.
    std::vector<Claims::Written> writtenIn(uint64_t txn) const {
        std::vector<Claims::Written> out;
        for (const auto& [writer, w] : written_)
            if (w.txn == txn && w.messages > 0) out.push_back({w.destination, writer});
        return out;
    }

    bool known(const QueueName& q, QueueAttributes& out) {
        std::lock_guard lock(mutex_);
        auto it = known_.find(destination(q));
        if (it == known_.end()) return false;
        out = it->second;
        return true;
    }

    // A run serves gets by correlation id whose sequence (its last 4 bytes) is set.
    static bool runnable(const Selection& sel) {
        return !sel.id && sel.correlation && trimCorrelation(*sel.correlation).size() > kEntryIdBytes;
    }
    static bool startsRun(const Selection& sel) {
        const std::string& c = *sel.correlation;
        return c.size() == kEntryIdBytes + 4 && c.compare(kEntryIdBytes, 4, std::string("\0\0\0\1", 4)) == 0;
    }

    // The message sel selects when it is the next of the open run (found false otherwise: the
    // run is closed and the caller browses). Sequence 1 opens a run; a removal's run consumes, and
    // what it was sent beyond the entry goes back to the queue when the run ends.
    StatusCode fromRun(const QueueName& q, const Selection& sel, bool remove, bool withBody, Message& out, bool& found) {
        found = false;
        const std::string prefix = pubHexText(sel.correlation->substr(0, kEntryIdBytes));
        const bool same = !run_.id.empty() && run_.destination == destination(q) && run_.prefix == prefix &&
                          run_.type == sel.type && run_.remove == remove;
        if (!same) {
            if (StatusCode st = endRun()) return st;
            if (!startsRun(sel)) return 0;
            if (StatusCode st = startRun(q, sel, prefix, remove)) return st;
        }
        stomp::Frame f;
        bool timedOut = false;
        const int waitMs = remove ? kTakeTimeoutMs : kBrowseTimeoutMs;
        if (StatusCode st = client_.nextMessage(run_.id, waitMs, f, timedOut)) return report(st);
        const std::string* end = f.header("browser");
        Message m = messageOf(f, withBody);
        if (timedOut || (end && *end == "end") || !selects(sel, m)) return endRun();
        const std::string* ack = f.header("ack");
        if (StatusCode st = report(client_.call("ACK", {{"id", ack ? *ack : std::string()}}))) return st;
        out = std::move(m);
        found = true;
        return 0;
    }
    // A browser (a consumer for a removal) on the entry's messages; few unacknowledged at a time,
    // so that what arrives while the client waits for other answers stays small.
    StatusCode startRun(const QueueName& q, const Selection& sel, const std::string& prefix, bool remove) {
        std::string selector = "JMSCorrelationID LIKE " + literal(prefix + "%");
        if (sel.type) selector = "QEL_MSGTYPE = " + literal(typeText(*sel.type)) + " AND " + selector;
        run_ = {"r" + std::to_string(++subscriptions_), destination(q), prefix, sel.type, remove};
        client_.watch(run_.id);
        Headers h{{"id", run_.id}, {"destination", run_.destination}, {"ack", "client-individual"},
                  {"activemq.prefetchSize", std::to_string(kRunWindow)}, {"selector", selector}};
        if (!remove) h.emplace_back("browser", "true");
        return report(client_.call("SUBSCRIBE", std::move(h)));
    }
    StatusCode endRun() {
        if (run_.id.empty()) return 0;
        std::string id = std::move(run_.id);
        run_ = {};
        client_.unwatch(id);
        return report(client_.call("UNSUBSCRIBE", {{"id", id}}));
    }

    static std::string destination(const QueueName& q) { return destinationOf(q); }

    // Every message of the queue handed to each as it arrives, through one browser.
    StatusCode browseEach(const QueueName& q, const std::function<bool(Message&)>& each) {
        std::string id = "b" + std::to_string(++subscriptions_);
        client_.watch(id);
        StatusCode st = client_.call("SUBSCRIBE", {{"id", id}, {"destination", destination(q)}, {"ack", "auto"},
                                                   {"browser", "true"}});
        while (st == 0) {
            stomp::Frame f;
            bool timedOut = false;
            st = client_.nextMessage(id, kBrowseTimeoutMs, f, timedOut);
            if (st == 0 && timedOut) {
                client_.close();
                forgetSubscriptions();
                return fail("the broker did not end a browse within " + std::to_string(kBrowseTimeoutMs / 1000) + " s");
            }
            const std::string* end = f.header("browser");
            if (st || (end && *end == "end")) break;
            Message m = messageOf(f, true);
            if (!each(m)) break;
        }
        client_.unwatch(id);
        if (st) return report(st);
        return report(client_.call("UNSUBSCRIBE", {{"id", id}}));
    }

    static Selection selectionOf(const Message& m) {
        Selection sel;
        sel.type = m.type;
        sel.correlation = m.correlation;
        return sel;
    }
    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Whether another put handle's messages came to the queue since sinceMs (a little before, for
    // the broker's clock, which stamps them).
    StatusCode othersWriting(const QueueName& q, uint64_t writer, int64_t sinceMs, bool& others) {
        // (ActiveMQ takes "NOT A = B" for no selector it can answer: <> it is.)
        const std::string selector = "QEL_WRITER IS NOT NULL AND QEL_WRITER <> " + literal(std::to_string(writer)) +
                                     " AND JMSTimestamp >= " + std::to_string(sinceMs - kClockSlackMs);
        return link_.findShown(destination(q), selector, others, 'o');
    }

    // A browse that goes on from the message it returned last (msgget's walk over the headers)
    // reads on through one browser, instead of browsing from the queue's start for each message.
    // A walk whose browser is gone (a dropped connection, another browse in between) is taken up
    // by a new one read on to the cursor's message, once. served false: the caller browses as
    // before (the cursor's message gone; a stream at its end while the get waits for more).
    StatusCode fromStream(const QueueName& q, const Selection& sel, std::string& cursor, int32_t waitSeconds,
                          Message& out, bool& found, bool& served) {
        found = served = false;
        const std::string dest = destination(q), selector = selectorOf(sel);
        const bool goesOn = stream_.browser.isOpen() && stream_.destination == dest && stream_.selector == selector &&
                            stream_.last == cursor;
        if (cursor.empty() || !goesOn) {
            bool there = false;
            if (StatusCode st = restartStream(dest, selector, cursor, there)) return st;
            if (!there) return 0;
        }
        Message m;
        bool ended = false, late = false;
        if (StatusCode st = report(stream_.browser.next(client_, kBrowseTimeoutMs, true, m, ended, &late))) return st;
        if (ended) {
            StatusCode st = report(stream_.browser.close(client_));
            stream_ = {};
            served = !late && waitSeconds <= 0;
            return st;
        }
        stream_.last = cursor = m.id;
        // A walk over every package header of the queue: every package will be read.
        streams_.learn(dest, m, !sel.correlation && sel.type && *sel.type == kPackageHeaderType);
        out = std::move(m);
        found = served = true;
        return 0;
    }

    // A new stream from the queue's start over what the selector takes, read on to the cursor's
    // message when there is one (let through the selector to find the place); there false when
    // the browse ended before it.
    StatusCode restartStream(const std::string& dest, const std::string& selector, const std::string& cursor,
                             bool& there) {
        there = false;
        if (StatusCode st = report(stream_.browser.close(client_))) return st;
        stream_ = {};
        stream_.destination = dest;
        stream_.selector = selector;
        const std::string opened =
            cursor.empty() || selector.empty() ? selector : "(" + selector + ") OR JMSMessageID = " + literal(cursor);
        if (StatusCode st = report(
                stream_.browser.open(client_, "h" + std::to_string(++subscriptions_), dest, opened, kStreamWindow)))
            return st;
        while (!cursor.empty()) {
            Message m;
            bool ended = false;
            if (StatusCode st = report(stream_.browser.next(client_, kBrowseTimeoutMs, false, m, ended))) return st;
            if (ended) {
                StatusCode st = report(stream_.browser.close(client_));
                stream_ = {};
                return st;
            }
            if (m.id == cursor) break;
        }
        stream_.last = cursor;
        there = true;
        return 0;
    }

    // After a lost answer to a put: whether a browse on a fresh connection finds what the
    // selector takes, asked again until the broker wait has passed (a late request of ours may
    // still land). A status only when no look could be had at all.
    StatusCode confirmWritten(const std::string& dest, const std::string& selector, bool& found) {
        found = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(client_.waitMs());
        StatusCode looked = VX_E_QUEUE_BROKER;
        for (int pauseMs = 50;; pauseMs = std::min(pauseMs * 2, 1000)) {
            StatusCode st = ready(0);
            if (st == 0) st = findShown(dest, selector, found);
            if (st == 0) looked = 0;
            if (found) return 0;
            if (std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs) > deadline) return looked;
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    }

    // Whether a browse finds the writer's message that last selects.
    StatusCode findWritten(const QueueName& q, uint64_t writer, const Selection& last, bool& found) {
        return findShown(destination(q), writerSelector(writer) + " AND " + selectorOf(last), found);
    }
    StatusCode findShown(const std::string& dest, const std::string& selector, bool& found) {
        return link_.findShown(dest, selector, found);
    }

    // Takes the writer's messages off the queue, messages of them at most, through one consumer:
    // the acknowledgements go unconfirmed, and the UNSUBSCRIBE's receipt comes after the broker has
    // read them. taken counts them; watchTaken says whether the one of watch's type and
    // correlation id was among them.
    StatusCode takeWriter(const QueueName& q, uint64_t writer, int64_t messages, int64_t& taken,
                          const Message* watch = nullptr, bool* watchTaken = nullptr) {
        taken = 0;
        if (watchTaken) *watchTaken = false;
        if (StatusCode st = ready(0)) return st;
        streams_.reset(&client_);
        if (StatusCode st = report(removal_.close(client_))) return st;
        std::string id = "d" + std::to_string(++subscriptions_);
        client_.watch(id);
        StatusCode st = client_.call("SUBSCRIBE", {{"id", id}, {"destination", destination(q)}, {"ack", "client-individual"},
                                                   {"activemq.prefetchSize", "64"}, {"selector", writerSelector(writer)}});
        while (st == 0 && taken < messages) {
            stomp::Frame f;
            bool timedOut = false;
            st = client_.nextMessage(id, kTakeTimeoutMs, f, timedOut);
            if (st || timedOut) break;
            const std::string* ack = f.header("ack");
            st = client_.post("ACK", {{"id", ack ? *ack : std::string()}});
            if (st) break;
            ++taken;
            if (watch && watchTaken) {
                const Message m = messageOf(f, false);
                *watchTaken = *watchTaken || (m.type == watch->type &&
                                              trimCorrelation(m.correlation) == trimCorrelation(watch->correlation));
            }
        }
        client_.unwatch(id);
        if (st) return report(st);
        return report(client_.call("UNSUBSCRIBE", {{"id", id}}));
    }

    // The first message after the cursor message (from the start when the cursor is empty) that
    // the selection takes; the cursor message itself is let through the selector to find the place.
    StatusCode browse(const QueueName& q, const Selection& sel, const std::string& cursor, bool withBody, Message& out,
                      bool& found) {
        found = false;
        std::string selector = selectorOf(sel);
        if (!cursor.empty() && !selector.empty())
            selector = "(" + selector + ") OR JMSMessageID = " + literal(cursor);
        std::string id = "b" + std::to_string(++subscriptions_);
        Headers h{{"id", id}, {"destination", destination(q)}, {"ack", "auto"}, {"browser", "true"}};
        if (!selector.empty()) h.emplace_back("selector", selector);
        client_.watch(id);
        StatusCode st = client_.call("SUBSCRIBE", std::move(h));
        bool past = cursor.empty();
        while (st == 0) {
            stomp::Frame f;
            bool timedOut = false;
            st = client_.nextMessage(id, kBrowseTimeoutMs, f, timedOut);
            if (st) break;
            if (timedOut) {
                client_.close();   // the browse may still be under way: start the next one afresh
                forgetSubscriptions();
                return fail("the broker did not end a browse within " + std::to_string(kBrowseTimeoutMs / 1000) + " s");
            }
            const std::string* end = f.header("browser");
            if (end && *end == "end") break;
            Message m = messageOf(f, withBody);
            if (!past) {
                past = m.id == cursor;
                continue;
            }
            if (selects(sel, m)) {
                out = std::move(m);
                found = true;
                break;
            }
        }
        client_.unwatch(id);
        if (st) return report(st);
        return report(client_.call("UNSUBSCRIBE", {{"id", id}}));
    }

    // Takes the first message the selector takes off the queue, one at most in flight; taken false
    // when none came within waitMs.
    StatusCode take(const QueueName& q, const std::string& selector, int waitMs, bool withBody, Message& out,
                    bool& taken) {
        taken = false;
        std::string id = link_.subscription('t');
        client_.watch(id);
        Headers h{{"id", id}, {"destination", destination(q)}, {"ack", "client-individual"},
                  {"activemq.prefetchSize", "1"}};
        if (!selector.empty()) h.emplace_back("selector", selector);
        // One receipt, the UNSUBSCRIBE's: the broker answers frames in order, so it confirms the
        // SUBSCRIBE and the ACK before it (a refusal of either comes as an ERROR frame first).
        StatusCode st = client_.post("SUBSCRIBE", h);
        stomp::Frame f;
        bool timedOut = true, acked = false;
        if (st == 0) st = client_.nextMessage(id, waitMs, f, timedOut);
        if (st == 0 && !timedOut) {
            const std::string* ack = f.header("ack");
            acked = true;
            st = client_.post("ACK", {{"id", ack ? *ack : std::string()}});
        }
        client_.unwatch(id);
        if (st == 0) st = client_.call("UNSUBSCRIBE", {{"id", id}});
        if (st && acked) {
            // The acknowledgement went out and its answer was lost: the message may be gone.
            const std::string why = lostWhy(st), sentAs = client_.clientId();
            Message m = messageOf(f, withBody);
            if (StatusCode looked = claims_.lookAfterLostTake(q, m.id, sentAs, why, taken)) return looked;
            if (taken) out = std::move(m);
            return taken ? 0 : fail(why);
        }
        if (st) return report(st);
        if (!timedOut) {
            out = messageOf(f, withBody);
            taken = true;
        }
        return 0;
    }

    // A removal's message from the consumer on the queue's head (removal_stream.h): a package's
    // end message claimed, any other taken. found false: not among what it holds (or another
    // reader's claim took it), and the selector ways look for it. A lost answer is looked up as the
    // selector ways do; the connection, and what the consumer held, is gone with it.
    StatusCode fromHead(const QueueName& q, const Selection& sel, bool withBody, Message& out, bool& found) {
        found = false;
        RemovalStream::Held h;
        bool here = false;
        if (StatusCode st = report(removal_.find(client_, link_.subscription('t'), destination(q), sel, h, here)))
            return st;
        if (!here) return 0;
        if (h.message.type == kPackageEndType) {
            if (StatusCode st = claims_.claimHeld(q, h.message, h.ack, found)) return st;
        } else if (StatusCode st = client_.call("ACK", {{"id", h.ack}})) {
            const std::string why = lostWhy(st), sentAs = client_.clientId();
            if (StatusCode looked = claims_.lookAfterLostTake(q, h.message.id, sentAs, why, found)) return looked;
            if (!found) return fail(why);
        } else {
            found = true;
        }
        if (!found) return 0;
        removal_.taken(h.ack);
        out = std::move(h.message);
        if (!withBody) out.body.clear();
        return 0;
    }

    // A removal handle closed: what the head consumer holds goes back to the queue (a connection
    // already gone gave it back), and the marks of the claims it settled go.
    void endRemoval() override {
        std::lock_guard lock(mutex_);
        if (client_.alive()) removal_.close(client_);
        removal_.forget();
        removal_.removalEnded();
        claims_.removalEnded();
    }

    // The subscriptions of a connection that is gone or given up.
    void forgetSubscriptions() {
        run_ = {};
        streams_.reconnected();
        stream_ = {};
        removal_.forget();
    }

    std::mutex mutex_;
    Connection link_;
    stomp::Client& client_ = link_.client();
    uint64_t& subscriptions_ = link_.subscriptions();
    Claims claims_{link_};
    int64_t memoryLimit_ = kDefaultBrokerMemory;   // read once per connection, not per put
    std::map<uint64_t, unsigned long> open_;   // open transactions and the connection they are on
    std::map<std::string, QueueAttributes> known_;   // by destination, as the last open read them
    std::map<uint64_t, Written> written_;            // by put handle
    struct Run {
        std::string id, destination, prefix;
        std::optional<double> type;
        bool remove = false;
    } run_;   // the open run of an entry's messages
    PackageStreams streams_;
    RemovalStream removal_;   // a removal's consumer on the queue's head
    struct Stream {
        Browser browser;
        std::string destination, selector, last;   // last: the id of the message it returned last
    } stream_;   // the browse walking on through the queue
};

}  // namespace

StatusCode makeBrokerBackend(const std::string& url, const std::string& user, const std::string& password,
                             std::unique_ptr<Backend>& out) {
    if (url.rfind("stomp://", 0) != 0)
        return qelhost::fileFailure(VX_E_QUEUE_BROKER,
                                    std::string("the setting ") + kBrokerConfig + "=" + url +
                                        " is not of the form stomp://HOST:PORT",
                                    0);
    auto b = std::make_unique<BrokerBackend>();
    if (StatusCode st = b->open(url, user, password)) return st;
    out = std::move(b);
    return 0;
}

}  // namespace qelqueue
