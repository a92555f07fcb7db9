// The embedded queue store: one SQLite database file per queue manager in the store folder, in
// WAL mode so that several processes put and get at once. Puts of an open transaction carry its
// number and stay invisible until commit; back-out deletes them. A removal deletes the row it
// read inside one write transaction, so a message goes to one reader only.
//
// Messages are persistent: every commit that makes a message visible (a plain put, a transaction's
// commit) is synced; the puts of a transaction are not, its commit syncs them with it. The owner
// of an open transaction is kept in the database, and a transaction whose owner has ended is
// backed out at the next open of a queue of its manager. A plain put records its put handle
// (writer) while the handle is open, so what a publisher that was killed left can be removed.
//
// Only `define` creates the store folder and a manager's file; every other use finds them or
// says which is missing. A queue opened to read works on a store this user may only read: the
// file is opened read-only (and as immutable when SQLite cannot keep its WAL index beside it).
// A failure names the store file and SQLite's reason.
#include <sqlite3.h>
#include <sys/random.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <thread>
#include <unistd.h>
#include "common/services/queue_types.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/queue/process_owner.h"
#include "host/queue/queue_backend.h"

namespace qelqueue {
namespace {

const char* kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=16384;"
    "CREATE TABLE IF NOT EXISTS queues(name TEXT PRIMARY KEY, attributes INTEGER NOT NULL,"
    " max_length INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages(seq INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT NOT NULL,"
    " msgid BLOB NOT NULL, correl BLOB NOT NULL, msgtype REAL NOT NULL, representation INTEGER NOT NULL,"
    " txn INTEGER NOT NULL DEFAULT 0, body BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS messages_by_queue ON messages(queue, txn, seq);"
    "CREATE INDEX IF NOT EXISTS messages_by_correl ON messages(queue, correl);"
    // Open transactions and open put handles with the process that holds them.
    "CREATE TABLE IF NOT EXISTS owners(txn INTEGER PRIMARY KEY, pid INTEGER NOT NULL, identity TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS writers(id INTEGER PRIMARY KEY, queue TEXT NOT NULL, pid INTEGER NOT NULL,"
    " identity TEXT NOT NULL);";

// Stores made before the writer column get it on first open for writing.
bool hasWriterColumn(sqlite3* db) {
    sqlite3_stmt* probe = nullptr;
    const bool has = sqlite3_prepare_v2(db, "SELECT writer FROM messages LIMIT 0", -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    return has;
}
bool addWriterColumn(sqlite3* db) {
    // Another process may add it at the same moment.
    if (!hasWriterColumn(db))
        sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN writer INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
    return hasWriterColumn(db) &&
           sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS messages_by_writer ON messages(queue, writer)", nullptr, nullptr,
                        nullptr) == SQLITE_OK;
}

// A failure of the store: the file, what was being done and SQLite's reason.
StatusCode storeFailure(sqlite3* db, const std::string& doing) {
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    return qelhost::fileFailure(VX_E_QUEUE_STORE,
                                std::string("queue store ") + (file && *file ? file : "?") + ": " + doing + ": " +
                                    (db ? sqlite3_errmsg(db) : "out of memory"),
                                0);
}

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
    // A statement the database set keeps prepared: reset for the next use, never finalized here.
    explicit Stmt(sqlite3_stmt* kept) : st_(kept), kept_(true) {}
    ~Stmt() {
        if (!kept_) {
            sqlite3_finalize(st_);
        } else if (st_) {
            sqlite3_reset(st_);
            sqlite3_clear_bindings(st_);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return st_ != nullptr; }
    Stmt& bind(int i, const std::string& blob) {
        sqlite3_bind_blob(st_, i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& text(int i, const std::string& t) {
        sqlite3_bind_text(st_, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& num(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt& real(int i, double v) {
        sqlite3_bind_double(st_, i, v);
        return *this;
    }
    int step() { return sqlite3_step(st_); }
    std::string blob(int c) {
        const void* p = sqlite3_column_blob(st_, c);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, c)))
                 : std::string();
    }
    int64_t int64(int c) { return sqlite3_column_int64(st_, c); }
    double dbl(int c) { return sqlite3_column_double(st_, c); }

private:
    sqlite3_stmt* st_ = nullptr;
    bool kept_ = false;
};

StatusCode randomBytes(void* out, size_t n) {
    return ::getrandom(out, n, 0) == static_cast<ssize_t>(n) ? 0 : VX_E_QUEUE_STORE;
}

// What an open of a manager file may do.
enum class Use {
    Create,   // queue define: make the folder and the file when missing
    Write,    // put, remove, commit, clean: the file must be there and writable
    Read,     // browse, list: the file must be there; read-only when this user may not write it
};

// The URI of a file, for SQLite's immutable open: '%', '?' and '#' are the URI's own characters.
std::string fileUri(const std::string& path) {
    static const char* digits = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7f) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "?immutable=1";
}

// Why the store of a manager is missing: the folder or the file.
StatusCode missingStore(const std::string& folder, const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return qelhost::fileFailure(VX_E_QUEUE_UNKNOWN, "there is no queue store folder " + folder + " (" + kStoreConfig + ")", 0);
    return qelhost::fileFailure(VX_E_QUEUE_UNKNOWN, "there is no queue store file " + path, 0);
}

// The store file a manager's name gives; VX_E_QUEUE_NAME when no file can take it.
StatusCode managerFile(const std::string& folder, const std::string& manager, std::string& path) {
    const std::string file = storeFileOf(manager);
    if (file.empty())
        return qelhost::fileFailure(VX_E_QUEUE_NAME,
                                    "the queue manager name of " + std::to_string(manager.size()) +
                                        " bytes is empty or too long for a store file name",
                                    0);
    path = folder + "/" + file;
    return 0;
}

// One open database per manager file, shared by every backend object of the process: a writable
// one serves every use, a read-only one only reads.
class Databases {
public:
    StatusCode open(const std::string& folder, const std::string& manager, Use use, sqlite3*& out) {
        out = nullptr;
        std::string path;
        if (StatusCode st = managerFile(folder, manager, path)) return st;
        std::lock_guard lock(mutex_);
        if (auto it = writable_.find(path); it != writable_.end()) return out = it->second, 0;
        if (use == Use::Read)
            if (auto it = readOnly_.find(path); it != readOnly_.end()) return out = it->second, 0;
        std::error_code ec;
        if (use == Use::Create) {
            std::filesystem::create_directories(folder, ec);
            if (ec) return qelhost::fileFailure(VX_E_QUEUE_STORE, "queue store folder " + folder + ": " + ec.message(), 0);
        } else if (!std::filesystem::exists(path, ec)) {
            return missingStore(folder, path);
        }
        sqlite3* db = nullptr;
        StatusCode st = openWritable(path, use == Use::Create, db);
        if (st == 0) {
            writable_[path] = out = db;
            return 0;
        }
        if (use != Use::Read) return st;
        if (StatusCode ro = openReadOnly(path, db)) return ro;
        readOnly_[path] = out = db;
        return 0;
    }
    // The statement of this text on db, prepared once (a get runs one of a few texts per message).
    sqlite3_stmt* prepared(sqlite3* db, const std::string& sql) {
        std::lock_guard lock(mutex_);
        sqlite3_stmt*& st = statements_[{db, sql}];
        if (!st && sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st);
            st = nullptr;
        }
        return st;
    }
    // The connection's sync level; set only when it changes.
    void synchronous(sqlite3* db, const std::string& level) {
        std::lock_guard lock(mutex_);
        std::string& now = synchronous_[db];
        if (now == level) return;
        if (sqlite3_exec(db, ("PRAGMA synchronous=" + level).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) now = level;
    }
    ~Databases() {
        for (auto& [key, st] : statements_) sqlite3_finalize(st);
        for (auto& [p, db] : writable_) sqlite3_close(db);
        for (auto& [p, db] : readOnly_) sqlite3_close(db);
    }

private:
    // Opened for writing, the schema brought up to date; a status naming the cause otherwise.
    static StatusCode openWritable(const std::string& path, bool create, sqlite3*& db) {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
        StatusCode st = 0;
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            st = storeFailure(db, "cannot be opened");
        } else if (sqlite3_db_readonly(db, "main")) {
            st = qelhost::fileFailure(VX_E_QUEUE_STORE, "queue store " + path + ": this user may only read it", 0);
        } else {
            sqlite3_busy_timeout(db, 15000);
            if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK || !addWriterColumn(db))
                st = storeFailure(db, create ? "cannot be made a queue store" : "is not a queue store");
        }
        if (st) {
            sqlite3_close(db);
            db = nullptr;
        }
        return st;
    }
    // Read-only; as immutable when SQLite cannot make the WAL index a read needs (a folder this
    // user may not write, a read-only mount): no other process can be writing such a store.
    static StatusCode openReadOnly(const std::string& path, sqlite3*& db) {
        auto probe = [](sqlite3* d) {
            return sqlite3_exec(d, "SELECT count(*) FROM queues", nullptr, nullptr, nullptr) == SQLITE_OK;
        };
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 15000);
            if (probe(db)) return 0;
            const int rc = sqlite3_extended_errcode(db) & 0xff;
            if (rc != SQLITE_CANTOPEN && rc != SQLITE_READONLY) {
                StatusCode st = storeFailure(db, "is not a queue store");
                sqlite3_close(db);
                db = nullptr;
                return st;
            }
        }
        sqlite3_close(db);
        db = nullptr;
        const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
        if (sqlite3_open_v2(fileUri(path).c_str(), &db, flags, nullptr) == SQLITE_OK && probe(db)) return 0;
        StatusCode st = storeFailure(db, "cannot be read");
        sqlite3_close(db);
        db = nullptr;
        return st;
    }

    std::mutex mutex_;
    std::map<std::string, sqlite3*> writable_, readOnly_;
    std::map<std::pair<sqlite3*, std::string>, sqlite3_stmt*> statements_;
    std::map<sqlite3*, std::string> synchronous_;
};

// A write transaction on one database; rolled back unless committed.
class WriteTxn {
public:
    explicit WriteTxn(sqlite3* db) : db_(db) { ok_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
    ~WriteTxn() {
        if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool ok() const { return ok_; }
    bool commit() {
        done_ = true;
        return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }

private:
    sqlite3* db_;
    bool ok_ = false, done_ = false;
};

// Commits or backs out a transaction's rows (sql over ?1 = txn) and drops its owner, at once.
StatusCode endTransaction(sqlite3* db, uint64_t txn, const char* sql, const char* doing) {
    WriteTxn wt(db);
    if (!wt.ok()) return storeFailure(db, doing);
    Stmt rows(db, sql), owner(db, "DELETE FROM owners WHERE txn = ?1");
    rows.num(1, static_cast<int64_t>(txn));
    owner.num(1, static_cast<int64_t>(txn));
    return rows.step() == SQLITE_DONE && owner.step() == SQLITE_DONE && wt.commit() ? 0 : storeFailure(db, doing);
}

bool writable(sqlite3* db) { return sqlite3_db_readonly(db, "main") == 0; }

// Backs out every transaction whose owner has ended (a zombie has); a live one is not touched.
// A store this user may only read is left as it is.
StatusCode endDeadTransactions(sqlite3* db) {
    if (!writable(db)) return 0;
    std::vector<uint64_t> dead;
    {
        Stmt s(db, "SELECT txn, pid, identity FROM owners");
        if (!s.ok()) return storeFailure(db, "reading the owners of open transactions");
        while (s.step() == SQLITE_ROW)
            if (!processAlive(static_cast<pid_t>(s.int64(1)), s.blob(2))) dead.push_back(static_cast<uint64_t>(s.int64(0)));
    }
    for (uint64_t txn : dead)
        if (StatusCode st = endTransaction(db, txn, "DELETE FROM messages WHERE txn = ?1",
                                           "backing out the transaction of an ended process"))
            return st;
    return 0;
}

QueueAttributes attributesOf(int64_t bits, int64_t maxLength) {
    QueueAttributes a;
    a.transactional = (bits & kQueueAttrTransactional) != 0;
    a.conversion = (bits & kQueueAttrConversion) != 0;
    a.maxLength = maxLength;
    return a;
}

// The put handles of a queue on record whose process has ended.
std::vector<int64_t> deadWriters(sqlite3* db, const QueueName& q) {
    std::vector<int64_t> dead;
    Stmt s(db, "SELECT id, pid, identity FROM writers WHERE queue = ?1");
    s.text(1, q.queue);
    while (s.step() == SQLITE_ROW)
        if (!processAlive(static_cast<pid_t>(s.int64(1)), s.blob(2))) dead.push_back(s.int64(0));
    return dead;
}

// The writers whose package header has no end message and who are closed: what an interrupted
// removal left (a writer still on record is a publish under way, or an ended one removed whole).
std::vector<int64_t> remnantWriters(sqlite3* db, const QueueName& q) {
    std::vector<int64_t> out;
    Stmt s(db, "SELECT DISTINCT h.writer FROM messages h WHERE h.queue = ?1 AND h.txn = 0 AND h.writer != 0"
               " AND h.msgtype = ?2 AND NOT EXISTS (SELECT 1 FROM messages e WHERE e.queue = ?1 AND"
               " e.writer = h.writer AND e.txn = 0 AND e.msgtype = ?3)"
               " AND NOT EXISTS (SELECT 1 FROM writers w WHERE w.id = h.writer)");
    s.text(1, q.queue).real(2, kPackageHeaderType).real(3, kPackageEndType);
    while (s.step() == SQLITE_ROW) out.push_back(s.int64(0));
    return out;
}

// Deletes the rows of writers (and the writers' records), in one write transaction; for a clean
// also those of transactions without an owner on record (stores before owners were kept; a
// transaction of ours records its owner before its first row).
StatusCode removeLeftRows(sqlite3* db, const QueueName& q, const std::vector<int64_t>& writers, bool ownerless,
                          const char* doing, int64_t& removed) {
    WriteTxn wt(db);
    if (!wt.ok()) return storeFailure(db, doing);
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

class StoreBackend : public Backend {
public:
    explicit StoreBackend(std::string folder) : folder_(std::move(folder)) {}

    // Called at every open: transactions whose owner has ended are backed out first.
    StatusCode attributes(const QueueName& q, Access access, QueueAttributes& out) override {
        std::lock_guard lock(mutex_);
        sqlite3* db = nullptr;
        if (StatusCode st = dbs_.open(folder_, q.manager, access == Access::Read ? Use::Read : Use::Write, db)) return st;
        if (StatusCode st = endDeadTransactions(db)) return st;
        return attributesLocked(db, q, out);
    }

    StatusCode put(const QueueName& q, Message& m, uint64_t txn) override {
        std::lock_guard lock(mutex_);
        sqlite3* db = nullptr;
        if (StatusCode st = dbs_.open(folder_, q.manager, Use::Write, db)) return st;
        QueueAttributes a;
        if (StatusCode st = attributesLocked(db, q, a)) return st;
        if (static_cast<int64_t>(m.body.size()) > a.maxLength)
            return qelhost::fileFailure(VX_E_QUEUE_TOO_LONG,
                                        "a body of " + std::to_string(m.body.size()) + " bytes, the queue's maximum " +
                                            std::to_string(a.maxLength),
                                        0);
        m.id.assign(16, '\0');
        if (StatusCode st = randomBytes(m.id.data(), 16)) return st;
        // The owner is on record before the first row it owns.
        if (txn && !touched_[txn].count(q.manager)) {
            if (StatusCode st = recordOwner(db, txn)) return st;
            touched_[txn].insert(q.manager);
        }
        if (!txn && m.writer && !writers_.count({q.manager, m.writer})) {
            if (StatusCode st = recordWriter(db, q, m.writer)) return st;
            writers_.insert({q.manager, m.writer});
        }
        // A put of a transaction becomes durable with its commit.
        dbs_.synchronous(db, txn ? "NORMAL" : "FULL");
        Stmt s(dbs_.prepared(db, "INSERT INTO messages(queue, msgid, correl, msgtype, representation, txn, writer, body)"
                                 " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
        s.text(1, q.queue).bind(2, m.id).bind(3, trimCorrelation(m.correlation)).real(4, m.type);
        s.num(5, packRepresentation(m.representation)).num(6, static_cast<int64_t>(txn));
        s.num(7, static_cast<int64_t>(m.writer)).bind(8, m.body);
        StatusCode st = s.step() == SQLITE_DONE ? 0 : storeFailure(db, "putting a message");
        dbs_.synchronous(db, "FULL");
        return st;
    }

    StatusCode closeWriter(const QueueName& q, uint64_t writer, bool) override {
        std::lock_guard lock(mutex_);
        if (!writers_.erase({q.manager, writer})) return 0;
        sqlite3* db = nullptr;
        if (StatusCode st = dbs_.open(folder_, q.manager, Use::Write, db)) return st;
        Stmt s(db, "DELETE FROM writers WHERE id = ?1");
        s.num(1, static_cast<int64_t>(writer));
        return s.step() == SQLITE_DONE ? 0 : storeFailure(db, "closing a put handle");
    }

    // One write transaction: the writer's rows and its record go together, or both stay for clean.
    StatusCode discardWriter(const QueueName& q, uint64_t writer, int64_t) override {
        std::lock_guard lock(mutex_);
        KeepFailureText keep(VX_E_QUEUE_STORE);
        sqlite3* db = nullptr;
        StatusCode st = dbs_.open(folder_, q.manager, Use::Write, db);
        int64_t removed = 0;
        if (st == 0)
            st = removeLeftRows(db, q, {static_cast<int64_t>(writer)}, false, "taking off what a failed publish put", removed);
        if (st)
            return qelhost::fileFailure(VX_E_QUEUE_LEFT,
                                        qelhost::fileFailureDetail(st) + "; \"qelhost queue clean " + q.manager + "/" +
                                            q.queue + "\" removes them once this process has ended",
                                        0);
        writers_.erase({q.manager, writer});
        return 0;
    }

    StatusCode clean(const QueueName& q, int64_t& removed) override {
        std::lock_guard lock(mutex_);
        removed = 0;
        sqlite3* db = nullptr;
        if (StatusCode st = dbs_.open(folder_, q.manager, Use::Write, db)) return st;
        if (StatusCode st = endDeadTransactions(db)) return st;
        QueueAttributes a;
        if (StatusCode st = attributesLocked(db, q, a)) return st;
        std::vector<int64_t> writers = deadWriters(db, q);
        for (int64_t w : remnantWriters(db, q)) writers.push_back(w);
        return removeLeftRows(db, q, writers, true, "cleaning the queue", removed);
    }

    StatusCode get(const QueueName& q, const Selection& sel, std::string& cursor, bool remove, bool withBody,
                   int32_t waitSeconds, Message& out, bool& found) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(waitSeconds, 0));
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                sqlite3* db = nullptr;
                if (StatusCode st = dbs_.open(folder_, q.manager, remove ? Use::Write : Use::Read, db)) return st;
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
        touched_[txn];
        return 0;
    }
    StatusCode commit(uint64_t txn) override {
        return finish(txn, "UPDATE messages SET txn = 0 WHERE txn = ?1", "committing a transaction");
    }
    StatusCode backOut(uint64_t txn) override {
        return finish(txn, "DELETE FROM messages WHERE txn = ?1", "backing out a transaction");
    }

private:
    StatusCode attributesLocked(sqlite3* db, const QueueName& q, QueueAttributes& out) {
        Stmt s(dbs_.prepared(db, "SELECT attributes, max_length FROM queues WHERE name = ?1"));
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

    StatusCode getOnce(sqlite3* db, const QueueName& q, const Selection& sel, std::string& cursor, bool remove,
                       bool withBody, Message& out, bool& found) {
        found = false;
        // A removal reads and deletes inside one write transaction; a browse only reads.
        std::optional<WriteTxn> wt;
        if (remove) {
            wt.emplace(db);
            if (!wt->ok()) return storeFailure(db, "removing a message");
        }
        std::string sql = "SELECT seq, msgid, correl, msgtype, representation, ";
        sql += withBody ? "body" : "length(body)";
        sql += " FROM messages WHERE queue = ?1 AND txn = 0 AND seq > ?2";
        if (sel.type) sql += " AND msgtype = ?3";
        if (sel.correlation) sql += " AND correl = ?4";
        if (sel.id) sql += " AND msgid = ?5";
        sql += " ORDER BY seq LIMIT 1";
        Stmt s(dbs_.prepared(db, sql));
        if (!s.ok()) return storeFailure(db, "reading a message");
        s.text(1, q.queue).num(2, cursor.empty() ? 0 : std::strtoll(cursor.c_str(), nullptr, 10));
        if (sel.type) s.real(3, *sel.type);
        if (sel.correlation) s.bind(4, trimCorrelation(*sel.correlation));
        if (sel.id) s.bind(5, *sel.id);
        int rc = s.step();
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) return storeFailure(db, "reading a message");
        int64_t seq = s.int64(0);
        out.id = s.blob(1);
        out.correlation = s.blob(2);
        out.type = s.dbl(3);
        out.representation = unpackRepresentation(s.int64(4));
        out.body = withBody ? s.blob(5) : std::string();
        if (remove) {
            Stmt d(dbs_.prepared(db, "DELETE FROM messages WHERE seq = ?1"));
            d.num(1, seq);
            if (d.step() != SQLITE_DONE || sqlite3_changes(db) != 1 || !wt->commit())
                return storeFailure(db, "removing a message");
        } else {
            cursor = std::to_string(seq);
        }
        found = true;
        return 0;
    }

    StatusCode finish(uint64_t txn, const char* sql, const char* doing) {
        std::lock_guard lock(mutex_);
        auto it = touched_.find(txn);
        if (it == touched_.end()) return VX_E_QUEUE_HANDLE;
        StatusCode result = 0;
        for (const std::string& manager : it->second) {
            sqlite3* db = nullptr;
            StatusCode st = dbs_.open(folder_, manager, Use::Write, db);
            if (st == 0) st = endTransaction(db, txn, sql, doing);
            if (st) result = st;
        }
        touched_.erase(it);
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

    std::mutex mutex_;
    Databases dbs_;
    std::string folder_;
    std::map<uint64_t, std::set<std::string>> touched_;   // managers a transaction put to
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
