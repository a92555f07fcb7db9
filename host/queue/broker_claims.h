// What settles a request whose answer was lost on a broker: a reader's claim of a package, the
// take of one of its messages, and a publish's COMMIT. Each waits until the broker has closed the
// connection the request went out on (broker_connection.h), so that nothing of it can still be
// carried out, and then decides by what lasts: the message itself and the marks beside the queue
// (broker_marks.h), never by a message merely gone.
//
// The claim: whoever takes a package's end message owns its removal. The end message is
// acknowledged in one transaction with a claim mark, after an intent mark that keeps the package
// from `clean` while the transaction may still be open. After a lost answer: the end message shown
// again (the transaction rolled back), it is claimed again; gone, our claim mark says this reader
// took it, another reader's claim mark that another did; neither within the broker wait leaves the
// outcome unknown and the package as it is.
#pragma once
#include <string>
#include <vector>
#include "common/status.h"
#include "host/queue/broker_connection.h"
#include "host/queue/broker_marks.h"
#include "host/queue/queue_backend.h"

namespace qelqueue::broker {

class Claims {
public:
    explicit Claims(Connection& link) : link_(link) {}

    // Claims the end message a browse found (taken by its id). taken false: it did not come
    // within a short wait, or another reader's claim took it; the caller looks again.
    StatusCode claim(const QueueName& q, const Message& end, bool& taken);
    // Claims the end message a consumer holds, ack its acknowledgement id.
    StatusCode claimHeld(const QueueName& q, const Message& end, const std::string& ack, bool& taken);
    // The message a take acknowledged on the connection that presented client id sentAs, whose
    // answer was lost (why): gone (taken by this take: only a package's owner takes its other
    // messages) or still there, once that connection is closed.
    StatusCode lookAfterLostTake(const QueueName& q, const std::string& messageId, const std::string& sentAs,
                                 const std::string& why, bool& gone);
    // The removal handle closed: the marks of the claims it settled go.
    void removalEnded();

    // What a transaction wrote: a publish mark goes to each destination with it.
    struct Written {
        std::string destination;
        uint64_t writer = 0;
    };
    // Commits the transaction txn with its publish marks. A COMMIT whose answer was lost is
    // committed when the broker shows a mark once it has closed the connection, and a failure
    // (nothing was put) when it does not; VX_E_QUEUE_OUTCOME_UNKNOWN when that cannot be had.
    StatusCode commit(const std::string& txn, const std::vector<Written>& written);

private:
    // A claim under way: its token, the connection it went out on and the marks it sent.
    struct Pending {
        std::string destination, token, sentAs;
        Message end;
        int intents = 0;        // intent marks sent
        bool claimed = false;   // its claim mark committed
    };
    enum class Verdict { Mine, Another, Open };

    bool start(const QueueName& q, const Message& end, Pending& p);
    StatusCode claimOnce(Pending& p, bool& taken, std::string& why);
    StatusCode commitClaim(Pending& p, const std::string& ack, std::string& why);
    StatusCode lookAfterLostClaim(Pending& p, const std::string& why, bool& taken);
    // One look on a connection that is not the claim's: the end message, else the claim marks.
    StatusCode look(Pending& p, Verdict& v, std::string& lost);
    StatusCode unsettled(const Pending& p, const std::string& why, const std::string& what);
    StatusCode lookAfterLostCommit(const std::vector<Written>& written, const std::string& token,
                                   const std::string& sentAs, const std::string& why);
    void removeMarksOf(const std::vector<Written>& written, const std::string& token);

    Connection& link_;
    std::vector<Pending> done_;   // claims settled in this removal, mine or not: their marks go
};

}  // namespace qelqueue::broker
