// Marks beside a broker queue, on its claims destination ("/queue/MANAGER.QUEUE.claims"):
// persistent messages that settle, after a lost answer, what a request of ours did, and keep from
// `clean` what a removal under way still needs. A broker restart that keeps the queue keeps them.
// Each carries a random token, its kind, its owner (the client id of the connection that sent it,
// broker_connection.h) and the writer (QEL_WRITER) of the package it is about:
//  - intent: sent, outside any transaction, before a claim's transaction: a claim of the package
//    may be under way (its end message hidden inside that transaction);
//  - claim: sent in the claim's transaction with the acknowledgement of the end message: the two
//    are committed together, so the mark proves whose take removed the end message;
//  - publish: sent in a publish's transaction: committed with its messages or not at all.
// The owner removes its marks once what they settle is done; `clean` removes those whose owner's
// connection is closed.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "common/status.h"
#include "host/queue/broker_connection.h"

namespace qelqueue::broker {

enum class MarkKind { Intent, Claim, Publish };

struct Mark {
    MarkKind kind = MarkKind::Claim;
    std::string token, owner;
    std::string endId;     // the end message claimed (intent and claim)
    uint64_t writer = 0;   // the package's writer
};

std::string claimsDestinationOf(const std::string& destination);
std::string tokenSelector(const std::string& token);

// Posts a mark, persistent, in the transaction txn unless it is empty. No receipt of its own: the
// broker answers frames in order, so a later request's receipt confirms it.
StatusCode postMark(stomp::Client& c, const std::string& destination, const Mark& m, const std::string& txn = {});
// The marks beside destination that the selector takes (empty: every one), in order, at most
// kMarksRead of them.
StatusCode readMarks(Connection& link, const std::string& destination, const std::string& selector,
                     std::vector<Mark>& out);
constexpr size_t kMarksRead = 100000;
// Takes off the token's marks beside destination, count at most.
StatusCode removeMarks(Connection& link, const std::string& destination, const std::string& token, int count);

// What clean makes of the marks beside a queue, given its writers (true: with an end message).
struct MarkPlan {
    std::set<uint64_t> underWay;      // writers a live owner's mark keeps (a claim or removal under way)
    std::set<uint64_t> abandoned;     // writers whose claim committed and whose owner is gone
    std::map<std::string, int> stale; // tokens of marks whose owner is gone, and how many marks each
};
StatusCode planMarks(Connection& link, const std::string& destination, MarkPlan& out);

}  // namespace qelqueue::broker
