// The queue service's one backend interface and its two backends: the embedded SQLite store (the
// default) and a STOMP 1.2 broker (chosen by the configuration value QEL_QUEUE_BROKER).
//
// A queue path names the queue manager and the queue: "MANAGER/QUEUE", "MANAGER:QUEUE" or
// "MANAGER\QUEUE" (the first separator splits), or a plain "QUEUE" of the default manager.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "common/status.h"
#include "host/core/host.h"

namespace qelqueue {

constexpr const char* kStoreConfig = "QEL_QUEUE_STORE";          // folder of the store's database files
constexpr const char* kBrokerConfig = "QEL_QUEUE_BROKER";        // stomp://host:port
constexpr const char* kBrokerUserConfig = "QEL_QUEUE_BROKER_USER";
constexpr const char* kBrokerPasswordConfig = "QEL_QUEUE_BROKER_PASSWORD";
constexpr const char* kBrokerMemoryConfig = "QEL_QUEUE_BROKER_MEMORY";   // the broker's memory limit, bytes
constexpr const char* kBrokerWaitConfig = "QEL_QUEUE_BROKER_WAIT";   // seconds a connect or a request may take
// Seconds after which clean takes a package header without its end message on a broker for the
// remnant of a removal (no publish takes that long between the two).
constexpr const char* kBrokerRemnantAgeConfig = "QEL_QUEUE_BROKER_REMNANT_AGE";
constexpr int64_t kDefaultMaxLength = 4 * 1024 * 1024;

struct QueueName {
    std::string manager;   // "default" when the path names none
    std::string queue;
};
// Splits a path; false when the queue name is empty or ends in a separator ("QM/A/" would
// otherwise name a queue "A/" beside "A"). Names are kept as given: each backend maps them
// one-to-one (the store to a file name, the broker to a destination).
bool splitQueuePath(const std::string& path, QueueName& out);

// A manager's store file name: letters, digits, '_' and '-' stand for themselves, every other
// byte is written %XX, so each manager has a file of its own inside the store folder and the
// plain names of earlier stores keep their files. Empty when the name would be too long for a
// file name (more than kMaxStoreFileName bytes so written).
constexpr size_t kMaxStoreFileName = 240;   // room for ".qdb" and SQLite's "-wal" within 255
std::string storeFileOf(const std::string& manager);
// The manager whose store file this is; false for any other file name.
bool managerOfStoreFile(const std::string& fileName, std::string& manager);

// The message types that open and close a package on a queue (the transports' format): a
// package header without its end message, whose writer is gone, is what an interrupted removal
// left, and `clean` removes it.
constexpr double kPackageHeaderType = 100100;
constexpr double kPackageEndType = 100200;

struct QueueAttributes {
    bool transactional = false;
    bool conversion = false;
    int64_t maxLength = kDefaultMaxLength;
};

// The data representation a body was written in: the three words the data converter takes
// (byte order 1 little-endian, 2 big-endian, 0 the reading host's; the host encoding id of
// characters, 0 UTF-8; a reserved word).
struct Representation {
    int32_t byteOrder = 1;
    int32_t encoding = 0;
    int32_t reserved = 0;
    bool operator==(const Representation&) const = default;
};
// Stored as one integer (the store's column, the broker's QEL_REPR header): byte order in bits
// 0-7, encoding in bits 8-39, the reserved word's low 24 bits in bits 40-63. The single value 1
// that earlier stores wrote reads as little-endian UTF-8.
int64_t packRepresentation(const Representation& r);
Representation unpackRepresentation(int64_t v);
// The form of this process's session: this host's byte order and the session encoding.
Representation sessionRepresentation();
// Whether a body of form r must be converted for a session of form session.
bool needsConversion(const Representation& r, const Representation& session);

struct Message {
    std::string id;            // assigned by the backend at put
    std::string correlation;   // bytes; trailing NULs carry no meaning
    double type = 0;           // MSGTYPE
    Representation representation;
    std::string body;
    uint64_t writer = 0;       // the put handle that wrote it
    int64_t timeMs = 0;        // when the broker took it (broker only; 0 unknown)
};

// What a get selects; an absent field selects every message.
struct Selection {
    std::optional<double> type;
    std::optional<std::string> correlation;
    std::optional<std::string> id;
};
bool selects(const Selection& sel, const Message& m);
// Correlation ids compare as fixed fields padded with NULs.
std::string trimCorrelation(std::string c);
// The checksum the embedded store keeps with a message: CRC-32 over what a get hands out (id,
// correlation id without trailing NULs, type, representation, body), each field counted.
int64_t messageChecksum(const Message& m);
// The seal the embedded store keeps with a row: CRC-32 over its message id, queue and writer (the
// put handle that owns it), each field counted. The checksum covers the message a get hands out;
// the seal ties the columns that say whose a row is to that message, so a changed writer or queue
// reads as damage instead of moving a message to another package. Rows of older stores have none.
int64_t rowSeal(const std::string& id, const std::string& queue, int64_t writer);

// What a clean did: messages removed, and messages kept that may still be a publish or a
// removal under way (and why).
struct CleanResult {
    int64_t removed = 0;
    int64_t kept = 0;
    std::string keptWhy;
};

// What an open of a queue will do: a queue opened to read never creates, nor needs to change, its
// store.
enum class Access { Read, Write };

class Backend {
public:
    virtual ~Backend() = default;
    // The queue's attributes; VX_E_QUEUE_UNKNOWN when it does not exist.
    virtual StatusCode attributes(const QueueName& q, Access access, QueueAttributes& out) = 0;
    // Puts a message (id assigned); txn 0 outside a transaction.
    virtual StatusCode put(const QueueName& q, Message& m, uint64_t txn) = 0;
    // The first message that the selection takes after cursor (empty: from the queue's start);
    // found false when none. remove takes it off the queue (never given to another reader);
    // waitSeconds bounds how long a get (a browse as well) waits for one to arrive.
    virtual StatusCode get(const QueueName& q, const Selection& sel, std::string& cursor, bool remove, bool withBody,
                           int32_t waitSeconds, Message& out, bool& found) = 0;
    // Every message of the queue in order, each handed to each once (false from each stops); a
    // backend that can browse in one pass overrides the default, which gets one after the other.
    virtual StatusCode browseAll(const QueueName& q, const std::function<bool(Message&)>& each);
    virtual StatusCode begin(uint64_t& txn) = 0;
    virtual StatusCode commit(uint64_t txn) = 0;
    virtual StatusCode backOut(uint64_t txn) = 0;
    // The put handle writer is closed: what it put is no longer a publish in progress. With check,
    // a broker first makes sure a browse finds the last message the handle put
    // (VX_E_QUEUE_BROKER_MEMORY when its memory cannot show it; the messages are then taken off).
    virtual StatusCode closeWriter(const QueueName&, uint64_t, bool /*check*/) { return 0; }
    // Whether what one put handle has written, messages holding bodyBytes in all, can still be
    // found by a browse; VX_E_QUEUE_BROKER_MEMORY, with its reason, before a put that would not be.
    virtual StatusCode fits(const QueueName&, int64_t, int64_t) { return 0; }
    // Takes off the queue the messages (count of them, at most one more when the outcome of the
    // last put is unknown) that the put handle writer put: a failed publish leaves no part of its
    // package behind. On failure what stays is named in the status's message with the way to
    // remove it; the store keeps the handle on record so that `clean` can.
    virtual StatusCode discardWriter(const QueueName&, uint64_t, int64_t) { return 0; }
    // A handle that removes messages is closed: what a backend holds for its removals goes back.
    virtual void endRemoval() {}
    // Removes what no publish will finish: the messages of put handles whose process ended while
    // they were open, and the remnants of removals that did not finish (a package header without
    // its end message, whose writer is closed or gone). In the store, every closed put handle's
    // messages that a retrieval cannot read as a whole package (header, end message, each entry's
    // closing message and the messages its count names, each matching its checksum and seal), and
    // damaged rows of no open put handle; never a package a retrieval reads whole. On a broker,
    // which cannot tell whether a publisher still runs, a put handle's messages without an end
    // message once the last of them is QEL_QUEUE_BROKER_REMNANT_AGE seconds old.
    virtual StatusCode clean(const QueueName& q, CleanResult& result) = 0;
};

// Keeps what the message of a status says across a clean-up that may fail with the same status
// (a failed publish taking off what it put): the failure that caused it stays the one named.
class KeepFailureText {
public:
    explicit KeepFailureText(StatusCode code) : code_(code), text_(qelhost::fileFailureDetail(code)) {}
    ~KeepFailureText() {
        if (!text_.empty()) qelhost::fileFailure(code_, text_, 0);
    }
    KeepFailureText(const KeepFailureText&) = delete;
    KeepFailureText& operator=(const KeepFailureText&) = delete;

private:
    StatusCode code_;
    std::string text_;
};

std::unique_ptr<Backend> makeStoreBackend(const std::string& folder);
// stomp://host:port; the status tells why a connection could not be made.
StatusCode makeBrokerBackend(const std::string& url, const std::string& user, const std::string& password,
                             std::unique_ptr<Backend>& out);

// The store folder: QEL_QUEUE_STORE, else $XDG_DATA_HOME/qel/queues, else ~/.local/share/qel/queues.
std::string storeFolder();

// Queue definitions in the embedded store (also consulted for a broker's queue attributes).
StatusCode defineQueue(const std::string& path, const QueueAttributes& attrs);
// The queues of a manager by name; of every manager of the store (empty manager) by path.
StatusCode listQueues(const std::string& manager, std::vector<std::pair<std::string, QueueAttributes>>& out);
// Every message of a queue in order, for a person to look at (through the configured backend):
// handed to each one at a time, or gathered.
StatusCode browseQueue(const std::string& path, const std::function<bool(Message&)>& each);
StatusCode browseQueue(const std::string& path, std::vector<Message>& out);
// Removes what no publish will finish from a queue of the configured backend (Backend::clean).
StatusCode cleanQueue(const std::string& path, CleanResult& result);
StatusCode cleanQueue(const std::string& path, int64_t& removed);

}  // namespace qelqueue
