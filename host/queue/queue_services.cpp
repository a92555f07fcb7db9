// The host queue service (group 446): connections, open queues with a browse cursor each,
// transactions and messages, over the backend the configuration chooses.
#include <sys/random.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <map>
#include <memory>
#include <mutex>
#include "common/services/queue_types.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/queue/queue_backend.h"

namespace qelqueue {
namespace {

// What a connection handle stands for. Queues and transactions opened through it copy the shared
// pointer, so the backend lives on until the last of them is gone, even after the connection is
// disconnected.
struct Connection {
    std::shared_ptr<Backend> backend;
};
// State of one open queue handle. Name, attributes, mode and wait are fixed at open; the cursor,
// the put totals and the broken state change with later calls, under the registry lock.
struct OpenQueue {
    std::shared_ptr<Backend> backend;
    QueueName name;
    QueueAttributes attrs;
    int32_t mode = 0;
    int32_t waitSeconds = 0;
    std::string cursor;
    uint64_t writer = 0;   // a put handle's own id: the store keeps it with what it puts
    // Only puts that returned 0 are counted. The totals feed the check for room before the next
    // put and tell a discard how many messages to take off.
    int64_t putMessages = 0, putBytes = 0;   // what the put handle has written
    bool lastPutUnknown = false;             // its last put broke off unconfirmed
    // The first lost broker connection ends the handle's work: every later call answers it at
    // once instead of connecting and waiting again (a close still takes off what a put handle put).
    StatusCode broken = 0;
    // Kept as text when the failure happens, so that later calls can repeat the same reason.
    std::string brokenWhy;
};

// A status that ends a handle's work: the broker connection was lost or the broker refused.
bool breaksHandle(StatusCode st) { return st == VX_E_QUEUE_BROKER || st == VX_E_QUEUE_OUTCOME_UNKNOWN; }
// The first breaking failure wins; later ones do not replace its status or reason. Other failures,
// such as a damaged message, leave the handle usable.
void noteBroken(OpenQueue& q, StatusCode st) {
    if (!breaksHandle(st) || q.broken) return;
    q.broken = st;
    q.brokenWhy = qelhost::fileFailureDetail(st);
}
// Raises the kept failure again for the current call. Call it only when q.broken is set, since
// that status is what it returns.
StatusCode brokenStatus(const OpenQueue& q) {
    return qelhost::fileFailure(q.broken, q.brokenWhy.empty() ? "the broker connection was lost" : q.brokenWhy, 0);
}
// An ended transaction stays in the registry until vxQueueEndTxn, so ended is what stops a second
// commit or a put into it.
struct Transaction {
    std::shared_ptr<Backend> backend;
    uint64_t id = 0;
    bool ended = false;
};
// Header and body bytes in one allocation: head.body points into body and head.owner points back
// to this object, so that freeing the message releases both. It must not be copied or moved once
// those pointers are set.
struct ReturnedMessage {
    QueueMessage head{};
    std::string body;
};

// Holds all state shared between threads, guarded by mutex. The three maps draw their handles from
// one counter, so a transaction handle passed as a queue is not found instead of hitting another
// object. Counting from 1 keeps 0 free for the default connection and for "no transaction".
struct QueueRegistry {
    std::mutex mutex;
    int32_t next = 1;
    std::map<int32_t, Connection> connections;
    std::map<int32_t, OpenQueue> queues;
    std::map<int32_t, Transaction> transactions;
    std::shared_ptr<Backend> defaultBackend;
    std::string defaultKey;   // the broker setting the default connection was made for
};
// A function-local static is built on the first call, and C++ makes that safe when several threads
// arrive at once.
QueueRegistry& queueRegistry() {
    static QueueRegistry r;
    return r;
}

// An unset setting, a failed read and an empty value all come back as an empty string, so callers
// cannot tell them apart.
std::string configValue(const char* name) {
    char buf[1024];
    int64_t n = 0;
    if (hostsvc::vxConfigValueGet(name, static_cast<int32_t>(std::strlen(name)), buf, sizeof buf, &n) != 0 || n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

// A configured broker address selects the broker backend; without one the store folder is used. If
// the broker backend cannot be made, out is left as it was.
StatusCode newBackend(std::shared_ptr<Backend>& out) {
    std::string broker = configValue(kBrokerConfig);
    if (broker.empty()) {
        out = makeStoreBackend(storeFolder());
        return 0;
    }
    std::unique_ptr<Backend> b;
    StatusCode st = makeBrokerBackend(broker, configValue(kBrokerUserConfig), configValue(kBrokerPasswordConfig), b);
    if (st == 0) out = std::move(b);
    return st;
}

// Connection 0 is the process's default connection, made on first use. Caller holds the lock.
StatusCode backendOf(int32_t connection, std::shared_ptr<Backend>& out) {
    QueueRegistry& r = queueRegistry();
    if (connection == 0) {
        // The line break keeps the two parts apart, so "a" with "bc" and "ab" with "c" give
        // different keys. A changed broker setting or store folder thus leads to a new default
        // connection.
        std::string key = configValue(kBrokerConfig) + "\n" + storeFolder();
        if (!r.defaultBackend || r.defaultKey != key) {
            // Dropped first, so that a failed newBackend leaves no default and the next call tries
            // again. Queues already open keep the old backend through their own pointer.
            r.defaultBackend.reset();
            if (StatusCode st = newBackend(r.defaultBackend)) return st;
            r.defaultKey = key;
        }
        out = r.defaultBackend;
        return 0;
    }
    auto it = r.connections.find(connection);
    if (it == r.connections.end()) return VX_E_QUEUE_HANDLE;
    out = it->second.backend;
    return 0;
}

// Caller holds the lock. The pointer is good only while the lock is held, as another thread may
// close the queue; after unlocking, look the handle up again. Adding other queues does not move
// the entry.
OpenQueue* queueOf(int32_t queue) {
    auto it = queueRegistry().queues.find(queue);
    return it == queueRegistry().queues.end() ? nullptr : &it->second;
}

// Compares the length first and then the bytes, so the property name needs no terminating NUL.
// Case matters.
bool named(const MessageProperty* p, const char* name) {
    size_t n = std::strlen(name);
    return p->name && p->nameLength == static_cast<int32_t>(n) && std::memcmp(p->name, name, n) == 0;
}
// True for a property with at least one byte of value. Check it before valueOf, which uses the
// pointer and length unchecked.
bool hasValue(const MessageProperty* p) { return p->kind != kQueuePropNumber && p->value && p->valueLength > 0; }
std::string valueOf(const MessageProperty* p) {
    return std::string(reinterpret_cast<const char*>(p->value), static_cast<size_t>(p->valueLength));
}

struct GetOptions {
    bool first = false, noBody = false, conversion = false;
};

// Reads the selector chain: what it selects and the get options.
StatusCode readSelectors(MessageProperty* chain, Selection& sel, GetOptions& opt) {
    // Properties with other names are passed over, and when a name occurs twice the later usable
    // value wins.
    for (MessageProperty* p = chain; p; p = p->next) {
        if (named(p, "MSGTYPE")) {
            // A type of 0 sets no condition, so a caller can name MSGTYPE just to have the type
            // returned.
            if (p->kind == kQueuePropNumber && p->number != 0) sel.type = p->number;
        } else if (named(p, "CORRELATIONID")) {
            if (hasValue(p)) sel.correlation = valueOf(p);
        } else if (named(p, "MSGID")) {
            if (hasValue(p)) sel.id = valueOf(p);
        } else if (named(p, "OPTIONS")) {
            if (!hasValue(p)) continue;
            std::string v = valueOf(p);
            v.resize(std::strlen(v.c_str()));   // a value buffer may be NUL-padded
            size_t start = 0;
            // The <= lets a trailing comma through: for "NOBODY," the second round starts at 7,
            // the size of the string, where substr gives an empty word that is skipped. For
            // "POSITIONFIRST,NOBODY" the comma is at 13 and the second word starts at 14.
            while (start <= v.size()) {
                size_t comma = v.find(',', start);
                std::string word = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (word == "POSITIONFIRST") opt.first = true;
                else if (word == "NOBODY") opt.noBody = true;
                else if (word == "CONVERSION_REQ") opt.conversion = true;
                else if (!word.empty()) return VX_E_QUEUE_PROPERTY;
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    }
    return 0;
}

// Writes what the message holds into the returned part of each named property.
void returnProperties(MessageProperty* chain, const Message& m) {
    for (MessageProperty* p = chain; p; p = p->next) {
        auto bytes = [&](const std::string& v) {
            // A value longer than the returned field is cut to fit, and returnedLength gives the
            // copied length, not the full one. The field is cleared first so no bytes of an
            // earlier, longer value remain.
            size_t n = std::min(v.size(), sizeof p->returned);
            std::memset(p->returned, 0, sizeof p->returned);
            std::memcpy(p->returned, v.data(), n);
            p->returnedLength = static_cast<int32_t>(n);
        };
        if (named(p, "MSGTYPE")) {
            p->returnedNumber = m.type;
        } else if (named(p, "CORRELATIONID")) {
            bytes(m.correlation);
        } else if (named(p, "MSGID")) {
            bytes(m.id);
        } else if (named(p, "OPTIONS") && hasValue(p) && valueOf(p).find("CONVERSION_REQ") != std::string::npos) {
            // The sender's form was stored with the message at put time; it is compared with this
            // session's form to tell the caller whether the body needs converting.
            const Representation& r = m.representation;
            p->conversionNeeded = needsConversion(r, sessionRepresentation()) ? 1 : 0;
            std::memset(p->returned, 0, 24);
            // Three 32-bit words take 12 bytes; the other 12 of the 24 just cleared stay zero.
            const int32_t words[3] = {r.byteOrder, r.encoding, r.reserved};
            std::memcpy(p->returned, words, sizeof words);
            p->senderRepresentation = static_cast<uint64_t>(packRepresentation(r));
        }
    }
}

}  // namespace
}  // namespace qelqueue

namespace hostsvc {
using namespace qelqueue;

// The configuration decides which backend is made, not the system argument, which is only checked
// for a usable pointer and length. The handle is stored and returned only once the backend exists.
StatusCode vxQueueConnect(int32_t* outConnection, const char* system, int32_t length, int32_t) {
    if (!outConnection || length < 0 || (length > 0 && !system)) return VX_E_BAD_ARGUMENT;
    *outConnection = 0;
    QueueRegistry& r = queueRegistry();
    std::lock_guard lock(r.mutex);
    Connection c;
    if (StatusCode st = newBackend(c.backend)) return st;
    int32_t h = r.next++;
    r.connections[h] = std::move(c);
    *outConnection = h;
    return 0;
}

// Removes just the handle; queues and transactions opened through it go on working. Handle 0 is
// not in the map, so the default connection cannot be disconnected this way.
StatusCode vxQueueDisconnect(int32_t connection) {
    QueueRegistry& r = queueRegistry();
    std::lock_guard lock(r.mutex);
    return r.connections.erase(connection) ? 0 : VX_E_QUEUE_HANDLE;
}

// Checks mode and path before taking the lock, and registers the handle last, so a failed open
// leaves nothing behind and *outQueue at 0.
StatusCode vxQueueOpen(int32_t* outQueue, int32_t connection, const char* path, int32_t length, int32_t mode,
                       const QueueOpenOptions* options) {
    if (!outQueue) return VX_E_BAD_ARGUMENT;
    *outQueue = 0;
    if (mode != kQueueOpenPut && mode != kQueueOpenBrowse && mode != kQueueOpenRemove) return VX_E_QUEUE_MODE;
    if (!path || length <= 0) return VX_E_QUEUE_EMPTY_PATH;
    OpenQueue q;
    if (!splitQueuePath(std::string(path, static_cast<size_t>(length)), q.name)) return VX_E_QUEUE_EMPTY_PATH;
    QueueRegistry& r = queueRegistry();
    std::lock_guard lock(r.mutex);
    if (StatusCode st = backendOf(connection, q.backend)) return st;
    // Removing takes messages off the queue, so it asks for write access just as putting does.
    const Access access = mode == kQueueOpenBrowse ? Access::Read : Access::Write;
    if (StatusCode st = q.backend->attributes(q.name, access, q.attrs)) return st;
    q.mode = mode;
    // A negative wait does not wait, as 0: no get waits for ever.
    q.waitSeconds = options && options->waitSeconds > 0 ? options->waitSeconds : 0;
    // Only a put handle draws a random writer id; for the other modes it stays 0, which
    // vxQueueClose reads as nothing written.
    if (mode == kQueueOpenPut && ::getrandom(&q.writer, sizeof q.writer, 0) != sizeof q.writer) return VX_E_QUEUE_STORE;
    // Clears the top bit, so the id also fits a signed 64-bit integer.
    q.writer &= 0x7fffffffffffffffull;
    int32_t h = r.next++;
    r.queues[h] = std::move(q);
    *outQueue = h;
    return 0;
}

StatusCode vxQueueClose(int32_t queue, int32_t options) {
    QueueRegistry& r = queueRegistry();
    std::unique_lock lock(r.mutex);
    OpenQueue* q = queueOf(queue);
    if (!q) return VX_E_QUEUE_HANDLE;
    // Moved out and erased under the lock, so a second close gets VX_E_QUEUE_HANDLE. The backend
    // calls below may be slow and run on this private copy without holding up other threads.
    OpenQueue closed = std::move(*q);
    r.queues.erase(queue);
    lock.unlock();
    if (closed.mode == kQueueOpenRemove) closed.backend->endRemoval();
    if (!closed.writer) return 0;
    // A put that broke off may still have arrived: with 3 confirmed puts and an unknown fourth,
    // the discard is told 4.
    const int64_t put = closed.putMessages + (closed.lastPutUnknown ? 1 : 0);
    if (options == kQueueCloseDiscard) {
        // What stays on record when this fails is found by clean once this process has ended.
        if (put > 0)
            if (StatusCode st = closed.backend->discardWriter(closed.name, closed.writer, put)) return st;
        return closed.backend->closeWriter(closed.name, closed.writer, false);
    }
    if (closed.broken) {
        // The result is dropped on purpose: the caller gets the failure that broke the handle, not
        // a follow-up one.
        closed.backend->closeWriter(closed.name, closed.writer, false);
        return brokenStatus(closed);
    }
    return closed.backend->closeWriter(closed.name, closed.writer, true);
}

StatusCode vxQueueInquire(int32_t queue, int32_t* a1, int32_t* attributes, int32_t* a3, int32_t* a4, int32_t* a5,
                          int32_t* a6, int32_t* a7, int32_t* a8, int32_t* a9, int32_t* a10, int32_t* a11) {
    // Every output is optional and is set to zero first, so the caller has defined values even
    // when the handle is not known.
    for (int32_t* p : {a1, attributes, a3, a4, a5, a6, a7, a8, a9, a10, a11})
        if (p) *p = 0;
    std::lock_guard lock(queueRegistry().mutex);
    OpenQueue* q = queueOf(queue);
    if (!q) return VX_E_QUEUE_HANDLE;
    if (attributes)
        *attributes = (q->attrs.transactional ? kQueueAttrTransactional : 0) | (q->attrs.conversion ? kQueueAttrConversion : 0);
    // Limits the 64-bit maximum to what the output can hold: 4294967296 is reported as 2147483647.
    if (a3) *a3 = static_cast<int32_t>(std::min<int64_t>(q->attrs.maxLength, INT32_MAX));
    return 0;
}

// A transaction belongs to a backend, not to a queue, so it can cover puts to several queues
// opened on the same backend.
StatusCode vxQueueBeginTxn(int32_t* outTransaction, int32_t connection) {
    if (!outTransaction) return VX_E_BAD_ARGUMENT;
    *outTransaction = 0;
    QueueRegistry& r = queueRegistry();
    std::lock_guard lock(r.mutex);
    Transaction t;
    if (StatusCode st = backendOf(connection, t.backend)) return st;
    if (StatusCode st = t.backend->begin(t.id)) return st;
    int32_t h = r.next++;
    r.transactions[h] = std::move(t);
    *outTransaction = h;
    return 0;
}

namespace {
StatusCode endTransaction(int32_t transaction, bool commit) {
    QueueRegistry& r = queueRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.transactions.find(transaction);
    if (it == r.transactions.end() || it->second.ended) return VX_E_QUEUE_HANDLE;
    // Set before the backend is asked, so a commit that fails cannot be repeated, and
    // vxQueueEndTxn will not back it out afterwards.
    it->second.ended = true;
    return commit ? it->second.backend->commit(it->second.id) : it->second.backend->backOut(it->second.id);
}
}  // namespace

StatusCode vxQueueCommit(int32_t transaction) { return endTransaction(transaction, true); }
StatusCode vxQueueBackOut(int32_t transaction) { return endTransaction(transaction, false); }

// Ends the handle; a transaction neither committed nor backed out is backed out.
StatusCode vxQueueEndTxn(int32_t transaction) {
    QueueRegistry& r = queueRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.transactions.find(transaction);
    if (it == r.transactions.end()) return VX_E_QUEUE_HANDLE;
    StatusCode st = it->second.ended ? 0 : it->second.backend->backOut(it->second.id);
    // The handle goes even when backing out failed; the caller gets the status but cannot try
    // again with it.
    r.transactions.erase(it);
    return st;
}

// The queue handle is only checked to exist. The 16 random bytes are not recorded anywhere here;
// the caller decides how to use them.
StatusCode vxQueueNewId(int32_t queue, uint8_t* out16, int32_t* outLength) {
    if (!out16) return VX_E_BAD_ARGUMENT;
    {
        std::lock_guard lock(queueRegistry().mutex);
        if (!queueOf(queue)) return VX_E_QUEUE_HANDLE;
    }
    if (::getrandom(out16, 16, 0) != 16) return VX_E_QUEUE_STORE;
    if (outLength) *outLength = 16;
    return 0;
}

// Works in three steps: builds the message and copies the handle's state under the lock, talks to
// the backend without it, then locks again to record the outcome.
StatusCode vxQueuePut(int32_t queue, const PutDescriptor* descriptor, MessageProperty* properties) {
    if (!descriptor || descriptor->bodyLength < 0 || (descriptor->bodyLength > 0 && !descriptor->body))
        return VX_E_BAD_ARGUMENT;
    Message m;
    m.representation = sessionRepresentation();   // a put stores the sender's own form
    m.body.assign(reinterpret_cast<const char*>(descriptor->body), static_cast<size_t>(descriptor->bodyLength));
    int32_t txnHandle = 0;
    for (MessageProperty* p = properties; p; p = p->next) {
        if (named(p, "MSGTYPE") && p->kind == kQueuePropNumber) m.type = p->number;
        else if (named(p, "CORRELATIONID") && hasValue(p)) m.correlation = valueOf(p);
        else if (named(p, "TRANSACTION") && p->kind == kQueuePropNumber) txnHandle = static_cast<int32_t>(p->number);
    }
    // Counted in bytes: 256 is accepted, 257 is refused before the queue is touched.
    if (m.correlation.size() > 256) return VX_E_QUEUE_PROPERTY;
    QueueRegistry& r = queueRegistry();
    std::unique_lock lock(r.mutex);
    OpenQueue* q = queueOf(queue);
    if (!q) return VX_E_QUEUE_HANDLE;
    if (q->mode != kQueueOpenPut) return VX_E_QUEUE_MODE;
    uint64_t txn = 0;
    if (txnHandle) {
        auto it = r.transactions.find(txnHandle);
        // The transaction must be open and on the very same backend object as the queue. If the
        // default backend was replaced between opening the queue and beginning the transaction,
        // the two differ and the put is refused.
        if (it == r.transactions.end() || it->second.ended || it->second.backend != q->backend) return VX_E_QUEUE_HANDLE;
        txn = it->second.id;
    }
    if (q->broken) return brokenStatus(*q);
    std::shared_ptr<Backend> backend = q->backend;
    QueueName name = q->name;
    m.writer = q->writer;
    // Totals as they would be after this put: with 4 messages and 1000 bytes written, a body of
    // 200 bytes is checked as 5 and 1200.
    const int64_t messages = q->putMessages + 1, bytes = q->putBytes + descriptor->bodyLength;
    lock.unlock();
    // A refusal here returns before anything is sent, so totals and broken state stay as they
    // were.
    if (StatusCode st = backend->fits(name, messages, bytes)) return st;
    StatusCode st = backend->put(name, m, txn);
    lock.lock();
    // Looked up again because another thread may have closed the handle during the put; then there
    // is nothing to record and the caller just gets the status.
    if (OpenQueue* again = queueOf(queue)) {
        noteBroken(*again, st);
        // A put that broke off may have reached the queue: a discard takes one more.
        again->lastPutUnknown = st == VX_E_QUEUE_OUTCOME_UNKNOWN || st == VX_E_QUEUE_BROKER;
        if (st == 0) {
            again->putMessages = messages;
            again->putBytes = bytes;
        }
    }
    return st;
}

// Browses or removes one message, depending on the mode of the handle. A return of 0 does not mean
// a message was found: the caller must look at *outResult.
StatusCode vxQueueGet(int32_t queue, int32_t* outResult, int32_t*, MessageProperty* selectors, QueueMessage** outMessage) {
    if (!outResult || !outMessage) return VX_E_BAD_ARGUMENT;
    *outResult = kQueueGetNone;
    *outMessage = nullptr;
    Selection sel;
    GetOptions opt;
    if (StatusCode st = readSelectors(selectors, sel, opt)) return st;
    QueueRegistry& r = queueRegistry();
    std::unique_lock lock(r.mutex);
    OpenQueue* q = queueOf(queue);
    if (!q) return VX_E_QUEUE_HANDLE;
    if (q->mode == kQueueOpenPut) return VX_E_QUEUE_MODE;
    if (q->broken) return brokenStatus(*q);
    const bool remove = q->mode == kQueueOpenRemove;
    std::shared_ptr<Backend> backend = q->backend;
    QueueName name = q->name;
    // The backend advances this copy; the handle's own cursor changes only when the result is
    // recorded below. POSITIONFIRST starts without a position.
    std::string cursor = opt.first ? std::string() : q->cursor;
    int32_t wait = q->waitSeconds;
    lock.unlock();
    Message m;
    bool found = false;
    // The get may wait up to the handle's wait time, so it runs unlocked and other queues stay
    // usable meanwhile.
    if (StatusCode st = backend->get(name, sel, cursor, remove, !opt.noBody, wait, m, found)) {
        lock.lock();
        if (OpenQueue* again = queueOf(queue)) {
            noteBroken(*again, st);
            // A browse goes on after a damaged message.
            if (st == VX_E_QUEUE_DAMAGED && !remove) again->cursor = cursor;
        }
        return st;
    }
    // The handle's cursor is left alone, so the next browse looks again from the same place and
    // can see messages that arrived since.
    if (!found) return 0;
    lock.lock();
    if (OpenQueue* again = queueOf(queue); again && !remove) again->cursor = cursor;
    lock.unlock();
    // Running out of memory for this object becomes a status instead of an exception leaving the
    // service call.
    auto* rm = new (std::nothrow) ReturnedMessage;
    if (!rm) return VX_E_NOMEM;
    rm->body = std::move(m.body);
    rm->head.owner = rm;
    rm->head.bodyLength = opt.noBody ? 0 : static_cast<int32_t>(rm->body.size());
    // Taken after the move, since moving a short string copies its bytes to a new place and an
    // earlier pointer would not point into rm.
    rm->head.body = opt.noBody ? nullptr : reinterpret_cast<uint8_t*>(rm->body.data());
    returnProperties(selectors, m);
    *outMessage = &rm->head;
    *outResult = kQueueGetMessage;
    return 0;
}

// Deletes the object that holds both header and body, so the caller must not free the body itself
// or use it afterwards. Null is ignored.
void vxQueueFreeMessage(QueueMessage* message) {
    if (message) delete static_cast<ReturnedMessage*>(message->owner);
}

}  // namespace hostsvc

namespace qelqueue {

// Uses the default connection and hands messages to the callback. The lock is held only to fetch
// the backend, so the callback may itself call the queue service.
StatusCode browseQueue(const std::string& path, const std::function<bool(Message&)>& each) {
    QueueName name;
    if (!splitQueuePath(path, name)) return VX_E_QUEUE_EMPTY_PATH;
    std::shared_ptr<Backend> backend;
    {
        std::lock_guard lock(queueRegistry().mutex);
        if (StatusCode st = backendOf(0, backend)) return st;
    }
    QueueAttributes a;
    // Only the status matters: a queue whose attributes cannot be had ends the call before the
    // callback sees a message.
    if (StatusCode st = backend->attributes(name, Access::Read, a)) return st;
    return backend->browseAll(name, each);
}

StatusCode cleanQueue(const std::string& path, CleanResult& result) {
    // Cleared before the first check, so a failed call does not show the counts of an earlier one.
    result = {};
    QueueName name;
    if (!splitQueuePath(path, name)) return VX_E_QUEUE_EMPTY_PATH;
    std::shared_ptr<Backend> backend;
    {
        std::lock_guard lock(queueRegistry().mutex);
        if (StatusCode st = backendOf(0, backend)) return st;
    }
    return backend->clean(name, result);
}

StatusCode cleanQueue(const std::string& path, int64_t& removed) {
    CleanResult r;
    StatusCode st = cleanQueue(path, r);
    // Set on failure too, so the caller sees what the result holds at that point.
    removed = r.removed;
    return st;
}

// Adds to out without clearing it. When the browse fails part way, the messages collected until
// then remain in it.
StatusCode browseQueue(const std::string& path, std::vector<Message>& out) {
    return browseQueue(path, [&](Message& m) {
        out.push_back(std::move(m));
        return true;
    });
}

}  // namespace qelqueue
