// The embedded queue store: one SQLite database file per queue manager in the store folder, in
// WAL mode so that several processes put and get at once. Puts of an open transaction carry its
// number and stay invisible until commit; back-out deletes them. A removal deletes the row it
// read inside one write transaction, so a message goes to one reader only.
//
// Messages are persistent. A plain queue's messages are durable once the package's end message
// is: its put is synced, and the journal's order makes that sync cover every message put before
// it. A transaction's puts are gathered and written in batches, unsynced (they are invisible),
// with their bodies apart from their rows; the commit writes the last batch and flips the
// transaction's small rows in one synced write. The owner of an open transaction is kept in the
// database, and a transaction whose owner has ended is backed out at the next open of a queue of
// its manager. A plain put records its put handle (writer) while the handle is open, so what a
// publisher that was killed left can be removed.
//
// Every message carries a checksum of what a get hands out (id, correlation id, type,
// representation, body), checked whenever a body is read: a store file damaged under a message is
// a status naming the file, the queue, the message and its package, never other bytes. Rows of
// stores written before checksums were kept have none and are read as before. Every row this
// version writes also carries a seal over its writer and queue (the columns that say whose it is,
// and so what `clean` may remove); a row whose seal fails is damaged as one whose checksum does.
//
// Only `define` creates the store folder and a manager's file; every other use finds them or
// says which is missing. A queue opened to read works on a store this user may only read: the
// file is opened read-only (and as immutable when SQLite cannot keep its WAL index beside it).
// A read never changes the file's layout: a store of an older version gets this one's tables and
// columns with its first write.
// A failure names the store file and SQLite's reason.
#include <sys/random.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>
#include "common/hex_text.h"
#include "common/services/queue_types.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/queue/process_owner.h"
#include "host/queue/queue_backend.h"
#include "host/queue/store_clean.h"
#include "host/queue/store_database.h"
#include "host/queue/store_rows.h"

namespace qelqueue {
namespace {

using namespace store;

// A transaction's puts are written once this much has gathered (and at its commit).
constexpr size_t kBatchBytes = 1u << 20;
constexpr size_t kBatchMessages = 256;

StatusCode randomBytes(void* out, size_t n) {
    return ::getrandom(out, n, 0) == static_cast<ssize_t>(n) ? 0 : VX_E_QUEUE_STORE;
}

bool writable(sqlite3* db) { return sqlite3_db_readonly(db, "main") == 0; }


// Backs out a transaction's rows (and their bodies) and drops its owner, at once.
StatusCode backOutRows(sqlite3* db, uint64_t txn, const char* doing) {
    WriteTxn wt(db);
    if (!wt.ok()) return storeFailure(db, doing);
    Stmt rows(db, "DELETE FROM messages WHERE txn = ?1 AND txn != 0"), owner(db, "DELETE FROM owners WHERE txn = ?1");
    rows.num(1, static_cast<int64_t>(txn));
    owner.num(1, static_cast<int64_t>(txn));
    return rows.step() == SQLITE_DONE && owner.step() == SQLITE_DONE && wt.commit() ? 0 : storeFailure(db, doing);
}

// Backs out every transaction whose owner has ended (a zombie has); a live one is not touched.
// A store this user may only read is left as it is, and so is one older than owners on record.
StatusCode endDeadTransactions(sqlite3* db, const Layout& layout) {
    if (!writable(db) || !layout.owners) return 0;
    std::vector<uint64_t> dead;
    {
        Stmt s(db, "SELECT txn, pid, identity FROM owners");
        if (!s.ok()) return storeFailure(db, "reading the owners of open transactions");
        while (s.step() == SQLITE_ROW)
            if (!processAlive(static_cast<pid_t>(s.int64(1)), s.blob(2))) dead.push_back(static_cast<uint64_t>(s.int64(0)));
    }
    for (uint64_t txn : dead)
        if (StatusCode st = backOutRows(db, txn, "backing out the transaction of an ended process")) return st;
    return 0;
}

QueueAttributes attributesOf(int64_t bits, int64_t maxLength) {
    QueueAttributes a;
    a.transactional = (bits & kQueueAttrTransactional) != 0;
    a.conversion = (bits & kQueueAttrConversion) != 0;
    a.maxLength = maxLength;
    return a;
}

// The put handles of a queue on record: those whose process runs (publishes under way), and of
// those whose process has ended, the ones whose last message is not a package's end (a publish
// cut short) and those whose last message is (a publish that ended after its package was whole:
// the package is judged as any other, only the record goes).
StatusCode writersOnRecord(sqlite3* db, const QueueName& q, std::set<int64_t>& live, std::vector<int64_t>& cut,
                           std::vector<int64_t>& finished) {
    Stmt s(db, "SELECT w.id, w.pid, w.identity, (SELECT m.msgtype FROM messages m WHERE m.queue = w.queue AND"
               " m.writer = w.id AND m.txn = 0 ORDER BY m.seq DESC LIMIT 1) FROM writers w WHERE w.queue = ?1");
    if (!s.ok()) return storeFailure(db, "cleaning the queue");
    s.text(1, q.queue);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
        if (processAlive(static_cast<pid_t>(s.int64(1)), s.blob(2)))
            live.insert(s.int64(0));
        else
            (!s.null(3) && s.dbl(3) == kPackageEndType ? finished : cut).push_back(s.int64(0));
    return rc == SQLITE_DONE ? 0 : storeFailure(db, "cleaning the queue");
}

// What clean removes, read in one snapshot of the file: a publish that starts meanwhile records
// its put handle before its first message, so none of its messages is judged here.
StatusCode readCleanPlan(sqlite3* db, const Layout& layout, const QueueName& q, std::vector<int64_t>& writers,
                         std::vector<int64_t>& finished, std::vector<int64_t>& rows) {
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return storeFailure(db, "cleaning the queue");
    std::set<int64_t> open;
    std::vector<int64_t> cut;
    CleanPlan plan;
    StatusCode st = layout.owners ? writersOnRecord(db, q, open, cut, finished) : 0;
    open.insert(cut.begin(), cut.end());   // removed whole below
    if (st == 0) st = planClean(db, layout, q, open, plan);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    writers = std::move(cut);
    writers.insert(writers.end(), plan.writers.begin(), plan.writers.end());
    rows = std::move(plan.rows);
    return st;
}

// Deletes the rows of writers (and the writers' records) and single rows by seq, in one write
// transaction; for a clean also those of transactions without an owner on record (stores before owners were kept; a
// transaction of ours records its owner before its first row).
StatusCode removeLeftRows(sqlite3* db, const QueueName& q, const std::vector<int64_t>& writers, bool ownerless,
                          const char* doing, int64_t& removed, const std::vector<int64_t>& finished = {},
                          const std::vector<int64_t>& rows = {}) {
    WriteTxn wt(db);
    if (!wt.ok()) return storeFailure(db, doing);
    for (int64_t seq : rows) {
        Stmt row(db, "DELETE FROM messages WHERE seq = ?1 AND queue = ?2 AND txn = 0");
        row.num(1, seq).text(2, q.queue);
        if (row.step() != SQLITE_DONE) return storeFailure(db, doing);
        removed += sqlite3_changes(db);
    }
    for (int64_t writer : finished) {
        Stmt gone(db, "DELETE FROM writers WHERE id = ?1");
        gone.num(1, writer);
        if (gone.step() != SQLITE_DONE) return storeFailure(db, doing);
    }
    if (ownerless) {
        Stmt rows(db, "DELETE FROM messages WHERE queue = ?1 AND txn != 0 AND txn NOT IN (SELECT txn FROM owners)");
        rows.text(1, q.queue);
        if (rows.step() != SQLITE_DONE) return storeFailure(db, doing);
        removed += sqlite3_changes(db);
    }
    for (int64_t writer : writers) {
        Stmt rows(db, "DELETE FROM messages WHERE queue = ?1 AND writer = ?2 AND txn = 0");
        rows.text(1, q.queue).num(2, writer);
        if (rows.step() != SQLITE_DONE) return storeFailure(db, doing);
        removed += sqlite3_changes(db);
        Stmt gone(db, "DELETE FROM writers WHERE id = ?1");
        gone.num(1, writer);
        if (gone.step() != SQLITE_DONE) return storeFailure(db, doing);
    }
    return wt.commit() ? 0 : storeFailure(db, doing);
}

// The open databases of the process, shared by every store backend object (each connection of the
// queue service is one), so that a process publishing package after package keeps its store files
// open instead of opening and closing them (a close checkpoints the journal, with its syncs) for
// each. One operation at a time uses them. A child process made by fork() must not use its
// parent's connections: it leaves them be and opens its own.
struct SharedDatabases {
    std::mutex mutex;
    pid_t owner = 0;
    Databases* dbs = nullptr;
    Databases& get() {
        if (!dbs || owner != ::getpid()) {
            dbs = new Databases;   // the parent's, if any, are not closed here: they are not ours
            owner = ::getpid();
        }
        return *dbs;
    }
    ~SharedDatabases() {
        if (owner == ::getpid()) delete dbs;
    }
};
SharedDatabases& shared() {
    static SharedDatabases s;
    return s;
}

class StoreBackend : public Backend {
public:
    explicit StoreBackend(std::string folder) : mutex_(shared().mutex), folder_(std::move(folder)) {}

    // Called at every open: transactions whose owner has ended are backed out first.
    StatusCode attributes(const QueueName& q, Access access, QueueAttributes& out) override {
        std::lock_guard lock(mutex_);
        sqlite3* db = nullptr;
        if (StatusCode st = dbs().open(folder_, q.manager, access == Access::Read ? Use::Read : Use::Write, db)) return st;
        if (StatusCode st = endDeadTransactions(db, dbs().layout(db))) return st;
        return attributesLocked(db, q, out);
    }

    StatusCode put(const QueueName& q, Message& m, uint64_t txn) override {
        std::lock_guard lock(mutex_);
        sqlite3* db = nullptr;
        if (StatusCode st = dbs().open(folder_, q.manager, Use::Write, db)) return st;
        QueueAttributes a;
        if (StatusCode st = attributesLocked(db, q, a)) return st;
        if (static_cast<int64_t>(m.body.size()) > a.maxLength)
            return qelhost::fileFailure(VX_E_QUEUE_TOO_LONG,
                                        "a body of " + std::to_string(m.body.size()) + " bytes, the queue's maximum " +
                                            std::to_string(a.maxLength),
                                        0);
        m.id.assign(16, '\0');
        if (StatusCode st = randomBytes(m.id.data(), 16)) return st;
        if (txn) return gather(db, q, m, txn);
        // The package's end message makes it whole: its sync makes every message before it durable
        // (the journal is written in order, and a sync covers all that came before).
        SyncLevel sync(dbs(), db, m.type == kPackageEndType ? "FULL" : "NORMAL");
        if (m.writer && !writers_.count({q.manager, m.writer})) {
            if (StatusCode st = recordWriter(db, q, m.writer)) return st;
            writers_.insert({q.manager, m.writer});
        }
        return insert(db, q, m, 0);
    }

    // Unsynced: should the record come back after a crash, clean finds that the handle's last
    // message ends a package and keeps the package. A record that cannot go now (a full disk)
    // stays for clean in the same way: what the handle put stands, and the close of a publish
    // that put it all is no failure of that publish.
    StatusCode closeWriter(const QueueName& q, uint64_t writer, bool check) override {
        std::lock_guard lock(mutex_);
        if (!writers_.erase({q.manager, writer})) return 0;
        sqlite3* db = nullptr;
        if (StatusCode st = dbs().open(folder_, q.manager, Use::Write, db)) return st;
        SyncLevel sync(dbs(), db, "NORMAL");
        Stmt s(db, "DELETE FROM writers WHERE id = ?1");
        s.num(1, static_cast<int64_t>(writer));
        return s.step() == SQLITE_DONE || check ? 0 : storeFailure(db, "closing a put handle");
    }

    // One write transaction: the writer's rows and its record go together, or both stay for clean.
    StatusCode discardWriter(const QueueName& q, uint64_t writer, int64_t) override {
        std::lock_guard lock(mutex_);
        KeepFailureText keep(VX_E_QUEUE_STORE);
        sqlite3* db = nullptr;
        StatusCode st = dbs().open(folder_, q.manager, Use::Write, db);
        int64_t removed = 0;
        if (st == 0)
            st = removeLeftRows(db, q, {static_cast<int64_t>(writer)}, false, "taking off what a failed publish put", removed);
        if (st)
            return qelhost::fileFailure(VX_E_QUEUE_LEFT,
                                        qelhost::fileFailureDetail(st) + "; \"qelhost queue clean " + q.manager + "/" +
                                            q.queue + "\" removes them once this process has ended" +
                                            (noRoom(db) ? " and there is room on the store's disk again" : ""),
                                        0);
        writers_.erase({q.manager, writer});
        return 0;
    }

    StatusCode clean(const QueueName& q, CleanResult& result) override {
        std::lock_guard lock(mutex_);
        result = {};
        sqlite3* db = nullptr;
        if (StatusCode st = dbs().open(folder_, q.manager, Use::Write, db)) return st;
        if (StatusCode st = endDeadTransactions(db, dbs().layout(db))) return st;
        QueueAttributes a;
        if (StatusCode st = attributesLocked(db, q, a)) return st;
        std::vector<int64_t> writers, finished, rows;
        if (StatusCode st = readCleanPlan(db, dbs().layout(db), q, writers, finished, rows)) return st;
        if (StatusCode st = removeLeftRows(db, q, writers, true, "cleaning the queue", result.removed, finished, rows))
            return st;
        // The writers still on record are publishes under way.
        Stmt live(db, "SELECT count(*) FROM messages WHERE queue = ?1 AND txn = 0 AND writer IN"
                      " (SELECT id FROM writers WHERE queue = ?1)");
        live.text(1, q.queue);
        if (live.step() == SQLITE_ROW) result.kept = live.int64(0);
        if (result.kept) result.keptWhy = "they belong to publishes under way (put handles of running processes)";
        return 0;
    }

    StatusCode get(const QueueName& q, const Selection& sel, std::string& cursor, bool remove, bool withBody,
                   int32_t waitSeconds, Message& out, bool& found) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(waitSeconds, 0));
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                sqlite3* db = nullptr;
                if (StatusCode st = dbs().open(folder_, q.manager, remove ? Use::Write : Use::Read, db)) return st;
                QueueAttributes a;
                if (StatusCode st = attributesLocked(db, q, a)) return st;
                if (StatusCode st = getOnce(db, q, sel, cursor, remove, withBody, out, found)) return st;
            }
            if (found || std::chrono::steady_clock::now() >= deadline) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    StatusCode begin(uint64_t& txn) override {
        std::lock_guard lock(mutex_);
        do {
            if (StatusCode st = randomBytes(&txn, sizeof txn)) return st;
            txn &= 0x7fffffffffffffffull;
        } while (txn == 0);
        txns_[txn];
        return 0;
    }
    // The last batch and the flip of the transaction's rows, synced, in one write per manager. A
    // commit that fails (SQLite has rolled it back) backs out at once what came before it, its
    // batches and owner record, rather than leave them until the next open finds this process ended.
    StatusCode commit(uint64_t txn) override {
        return finish(txn, [&](sqlite3* db, const std::string& manager) {
            StatusCode st = flip(db, txn, txns_[txn].pending[manager]);
            if (st) {
                KeepFailureText keep(VX_E_QUEUE_STORE);   // the commit's failure is the one told
                backOutRows(db, txn, "backing out a transaction whose commit failed");
            }
            return st;
        });
    }
    StatusCode backOut(uint64_t txn) override {
        return finish(txn, [&](sqlite3* db, const std::string&) { return backOutRows(db, txn, "backing out a transaction"); });
    }

private:
    // A put of a transaction waiting to be written, with the queue it goes to.
    struct Pending {
        std::string queue;
        Message message;
    };
    struct Transaction {
        std::map<std::string, std::vector<Pending>> pending;   // by manager
        size_t pendingBytes = 0, pendingMessages = 0;
    };

    StatusCode attributesLocked(sqlite3* db, const QueueName& q, QueueAttributes& out) {
        Stmt s(dbs().prepared(db, "SELECT attributes, max_length FROM queues WHERE name = ?1"));
        if (!s.ok()) return storeFailure(db, "reading the queue definitions");
        s.text(1, q.queue);
        int rc = s.step();
        if (rc == SQLITE_DONE)
            return qelhost::fileFailure(VX_E_QUEUE_UNKNOWN,
                                        std::string("the queue store ") + sqlite3_db_filename(db, "main") +
                                            " defines no queue " + q.queue,
                                        0);
        if (rc != SQLITE_ROW) return storeFailure(db, "reading the queue definitions");
        out = attributesOf(s.int64(0), s.int64(1));
        return 0;
    }

    // One row; a transaction's body goes into table bodies, so that its commit flips a small row.
    StatusCode insert(sqlite3* db, const std::string& queue, const Message& m, uint64_t txn) {
        const int64_t checksum = messageChecksum(m);
        if (!txn) {
            Stmt s(dbs().prepared(db, "INSERT INTO messages(queue, msgid, correl, msgtype, representation, txn, writer,"
                                     " checksum, body, seal) VALUES(?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9)"));
            s.text(1, queue).bind(2, m.id).bind(3, trimCorrelation(m.correlation)).real(4, m.type);
            s.num(5, packRepresentation(m.representation)).num(6, static_cast<int64_t>(m.writer)).num(7, checksum);
            s.bindStatic(8, m.body).num(9, rowSeal(m.id, queue, static_cast<int64_t>(m.writer)));
            return s.step() == SQLITE_DONE ? 0 : storeFailure(db, "putting a message");
        }
        Stmt body(dbs().prepared(db, "INSERT INTO bodies(body) VALUES(?1)"));
        body.bindStatic(1, m.body);
        if (body.step() != SQLITE_DONE) return storeFailure(db, "putting a message");
        Stmt s(dbs().prepared(db, "INSERT INTO messages(queue, msgid, correl, msgtype, representation, txn, writer,"
                                 " checksum, body, body_id, seal) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, x'', ?9, ?10)"));
        s.text(1, queue).bind(2, m.id).bind(3, trimCorrelation(m.correlation)).real(4, m.type);
        s.num(5, packRepresentation(m.representation)).num(6, static_cast<int64_t>(txn));
        s.num(7, static_cast<int64_t>(m.writer)).num(8, checksum).num(9, sqlite3_last_insert_rowid(db));
        s.num(10, rowSeal(m.id, queue, static_cast<int64_t>(m.writer)));
        return s.step() == SQLITE_DONE ? 0 : storeFailure(db, "putting a message");
    }
    // A commit's own write: its last batch, and its rows made visible with its owner dropped.
    StatusCode flip(sqlite3* db, uint64_t txn, std::vector<Pending>& last) {
        WriteTxn wt(db);
        if (!wt.ok()) return storeFailure(db, "committing a transaction");
        if (StatusCode st = writeBatch(db, last, txn)) return st;
        Stmt rows(db, "UPDATE messages SET txn = 0 WHERE txn = ?1 AND txn != 0"), owner(db, "DELETE FROM owners WHERE txn = ?1");
        rows.num(1, static_cast<int64_t>(txn));
        owner.num(1, static_cast<int64_t>(txn));
        return rows.step() == SQLITE_DONE && owner.step() == SQLITE_DONE && wt.commit() ? 0
                                                                                         : storeFailure(db, "committing a transaction");
    }
    StatusCode writeBatch(sqlite3* db, std::vector<Pending>& batch, uint64_t txn) {
        for (const Pending& p : batch)
            if (StatusCode st = insert(db, p.queue, p.message, txn)) return st;
        return 0;
    }
    StatusCode insert(sqlite3* db, const QueueName& q, const Message& m, uint64_t txn) { return insert(db, q.queue, m, txn); }

    // A put of a transaction: its owner is on record before the first row it owns; the puts are
    // gathered and written a batch at a time, unsynced (the commit's sync covers them).
    StatusCode gather(sqlite3* db, const QueueName& q, const Message& m, uint64_t txn) {
        auto it = txns_.find(txn);
        if (it == txns_.end()) return VX_E_QUEUE_HANDLE;
        Transaction& t = it->second;
        if (!t.pending.count(q.manager)) {
            // Unsynced, like the rows after it: the journal's order keeps it before them.
            SyncLevel sync(dbs(), db, "NORMAL");
            if (StatusCode st = recordOwner(db, txn)) return st;
            t.pending[q.manager];
        }
        t.pending[q.manager].push_back({q.queue, m});
        t.pendingBytes += m.body.size();
        if (++t.pendingMessages < kBatchMessages && t.pendingBytes < kBatchBytes) return 0;
        return flush(t, txn);
    }
    StatusCode flush(Transaction& t, uint64_t txn) {
        StatusCode result = 0;
        for (auto& [manager, batch] : t.pending) {
            if (batch.empty()) continue;
            sqlite3* db = nullptr;
            StatusCode st = dbs().open(folder_, manager, Use::Write, db);
            if (st == 0) {
                SyncLevel sync(dbs(), db, "NORMAL");
                WriteTxn wt(db);
                st = !wt.ok() ? storeFailure(db, "putting a message") : writeBatch(db, batch, txn);
                if (st == 0 && !wt.commit()) st = storeFailure(db, "putting a message");
            }
            batch.clear();
            if (st && !result) result = st;
        }
        t.pendingBytes = t.pendingMessages = 0;
        return result;
    }

    // The first row the selection takes after from (there false: none), read under the layout the
    // file has: another process may bring the file up to date meanwhile, and the row is then read again.
    StatusCode selectRow(sqlite3* db, const QueueName& q, const Selection& sel, const std::string& from, bool withBody,
                         Row& out, bool& there) {
        there = false;
        for (int tries = 0;; ++tries) {
            Stmt s(dbs().prepared(db, getSql(dbs().layout(db), sel, withBody)));
            if (!s.ok()) return storeFailure(db, "reading a message");
            s.text(1, q.queue).num(2, from.empty() ? 0 : std::strtoll(from.c_str(), nullptr, 10));
            if (sel.type) s.real(3, *sel.type);
            if (sel.correlation) s.bind(4, trimCorrelation(*sel.correlation));
            if (sel.id) s.bind(5, *sel.id);
            const int rc = s.step();
            if (rc == SQLITE_DONE) return 0;
            if (rc != SQLITE_ROW) return storeFailure(db, "reading a message");
            if (dbs().layoutHolds(db)) {
                out = rowOf(s, withBody);
                there = true;
                return 0;
            }
            if (tries == 3) return storeFailure(db, "reading a message while the file's layout keeps changing");
        }
    }

    // The row a get hands out, judged (store_rows.h): the first the selection takes after the
    // cursor. A row whose checksum fails while its seal holds is its writer's: when a row of another
    // writer that the selection takes comes after it (its correlation id copied from that one's),
    // the get goes on to that row. A row whose seal fails, any other whose checksum fails, and one
    // whose message id another row holds too: VX_E_QUEUE_DAMAGED, with r the row.
    StatusCode pickRow(sqlite3* db, const QueueName& q, const Selection& sel, const std::string& cursor, bool withBody,
                       Row& r, bool& there) {
        std::string from = cursor;
        for (;;) {
            if (StatusCode st = selectRow(db, q, sel, from, withBody, r, there)) return st;
            if (!there) return 0;
            if (!sealHolds(r, q.queue)) return damaged(db, q, r, Damage::Seal);
            bool twice = false, rival = false;
            if (StatusCode st = othersOf(db, dbs(), q, sel, r, twice, rival)) return st;
            if (rival && !withBody)
                if (StatusCode st = readBody(db, dbs(), r)) return st;
            if (!checksumHolds(r)) {
                if (!rival) return damaged(db, q, r, Damage::Checksum);
                from = std::to_string(r.seq);
                continue;
            }
            if (twice) return damaged(db, q, r, Damage::Twice);
            if (!withBody) r.message.body.clear();
            return 0;
        }
    }

    StatusCode getOnce(sqlite3* db, const QueueName& q, const Selection& sel, std::string& cursor, bool remove,
                       bool withBody, Message& out, bool& found) {
        found = false;
        // A removal reads and deletes inside one write transaction; a browse only reads. A removal
        // that may take a package's end message (whoever takes it owns the package) is synced; the
        // owner's removal of the rest is not (a crash before a later sync leaves a package without
        // its end message, which `clean` removes).
        std::optional<SyncLevel> sync;
        std::optional<WriteTxn> wt;
        if (remove) {
            sync.emplace(dbs(), db, !sel.type || *sel.type == kPackageEndType ? "FULL" : "NORMAL");
            wt.emplace(db);
            if (!wt->ok()) return storeFailure(db, "removing a message");
        }
        Row r;
        bool there = false;
        if (StatusCode st = pickRow(db, q, sel, cursor, withBody, r, there)) {
            // A browse goes on after a damaged row; a removal takes nothing.
            if (!remove && st == VX_E_QUEUE_DAMAGED) cursor = std::to_string(r.seq);
            return st;
        }
        if (!there) return 0;
        if (remove) {
            Stmt d(dbs().prepared(db, "DELETE FROM messages WHERE seq = ?1"));
            d.num(1, r.seq);
            if (d.step() != SQLITE_DONE || sqlite3_changes(db) != 1 || !wt->commit())
                return storeFailure(db, "removing a message");
        } else {
            cursor = std::to_string(r.seq);
        }
        r.message.writer = 0;   // a get hands out no writer
        out = std::move(r.message);
        found = true;
        return 0;
    }

    StatusCode finish(uint64_t txn, const std::function<StatusCode(sqlite3*, const std::string&)>& each) {
        std::lock_guard lock(mutex_);
        auto it = txns_.find(txn);
        if (it == txns_.end()) return VX_E_QUEUE_HANDLE;
        StatusCode result = 0;
        for (auto& [manager, batch] : it->second.pending) {
            sqlite3* db = nullptr;
            StatusCode st = dbs().open(folder_, manager, Use::Write, db);
            if (st == 0) st = each(db, manager);
            if (st) result = st;
        }
        txns_.erase(it);
        return result;
    }

    StatusCode recordOwner(sqlite3* db, uint64_t txn) {
        Stmt s(db, "INSERT OR REPLACE INTO owners(txn, pid, identity) VALUES(?1, ?2, ?3)");
        s.num(1, static_cast<int64_t>(txn)).num(2, ::getpid()).text(3, processIdentity(::getpid()));
        return s.step() == SQLITE_DONE ? 0 : storeFailure(db, "recording the owner of a transaction");
    }
    StatusCode recordWriter(sqlite3* db, const QueueName& q, uint64_t writer) {
        Stmt s(db, "INSERT OR REPLACE INTO writers(id, queue, pid, identity) VALUES(?1, ?4, ?2, ?3)");
        s.num(1, static_cast<int64_t>(writer)).num(2, ::getpid()).text(3, processIdentity(::getpid())).text(4, q.queue);
        return s.step() == SQLITE_DONE ? 0 : storeFailure(db, "recording a put handle");
    }

    Databases& dbs() { return shared().get(); }

    std::mutex& mutex_;
    std::string folder_;
    std::map<uint64_t, Transaction> txns_;                // open transactions and their gathered puts
    std::set<std::pair<std::string, uint64_t>> writers_;  // open put handles on record, by manager
};

}  // namespace

std::unique_ptr<Backend> makeStoreBackend(const std::string& folder) { return std::make_unique<StoreBackend>(folder); }

std::string storeFolder() {
    char buf[4096];
    int64_t n = 0;
    if (hostsvc::vxConfigValueGet(kStoreConfig, static_cast<int32_t>(std::strlen(kStoreConfig)), buf, sizeof buf, &n) == 0 &&
        n > 0)
        return std::string(buf, static_cast<size_t>(n));
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/qel/queues";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/qel/queues";
    return "/tmp/qel-queues";
}

StatusCode defineQueue(const std::string& path, const QueueAttributes& attrs) {
    QueueName q;
    if (!splitQueuePath(path, q)) return VX_E_QUEUE_EMPTY_PATH;
    if (attrs.maxLength < 1)
        return qelhost::fileFailure(VX_E_QUEUE_NAME, "the maximum message length must be 1 or more", 0);
    Databases dbs;
    sqlite3* db = nullptr;
    if (StatusCode st = dbs.open(storeFolder(), q.manager, Use::Create, db)) return st;
    Stmt s(db, "INSERT OR REPLACE INTO queues(name, attributes, max_length) VALUES(?1, ?2, ?3)");
    int64_t a = (attrs.transactional ? kQueueAttrTransactional : 0) | (attrs.conversion ? kQueueAttrConversion : 0);
    s.text(1, q.queue).num(2, a).num(3, attrs.maxLength);
    return s.step() == SQLITE_DONE ? 0 : storeFailure(db, "defining the queue");
}

namespace {

// The queues one manager file defines, each named by prefix + its name.
StatusCode listManager(const std::string& folder, const std::string& manager, const std::string& prefix,
                       std::vector<std::pair<std::string, QueueAttributes>>& out) {
    Databases dbs;
    sqlite3* db = nullptr;
    if (StatusCode st = dbs.open(folder, manager, Use::Read, db)) return st;
    Stmt s(db, "SELECT name, attributes, max_length FROM queues ORDER BY name");
    if (!s.ok()) return storeFailure(db, "reading the queue definitions");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out.emplace_back(prefix + s.blob(0), attributesOf(s.int64(1), s.int64(2)));
    return rc == SQLITE_DONE ? 0 : storeFailure(db, "reading the queue definitions");
}

}  // namespace

StatusCode listQueues(const std::string& manager, std::vector<std::pair<std::string, QueueAttributes>>& out) {
    const std::string folder = storeFolder();
    if (!manager.empty()) return listManager(folder, manager, "", out);
    std::error_code ec;
    std::vector<std::string> managers;
    for (const auto& f : std::filesystem::directory_iterator(folder, ec)) {
        std::string m;
        if (managerOfStoreFile(f.path().filename().string(), m)) managers.push_back(m);
    }
    if (ec) return missingStore(folder, folder);
    std::sort(managers.begin(), managers.end());
    for (const std::string& m : managers)
        if (StatusCode st = listManager(folder, m, m + "/", out)) return st;
    return 0;
}

}  // namespace qelqueue
