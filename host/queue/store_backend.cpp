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
#include <sqlite3.h>
#include <sys/random.h>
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

// Stores made before the writer column get it on first open.
bool hasWriterColumn(sqlite3* db) {
    sqlite3_stmt* probe = nullptr;
    const bool has = sqlite3_prepare_v2(db, "SELECT writer FROM messages LIMIT 0", -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    return has;
}
bool addWriterColumn(sqlite3* db) {
    if (hasWriterColumn(db)) return true;
    // Another process may add it at the same moment.
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN writer INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
    return hasWriterColumn(db);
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

// One open database per manager file, shared by every backend object of the process.
class Databases {
public:
    sqlite3* open(const std::string& folder, const std::string& manager) {
        std::lock_guard lock(mutex_);
        std::string path = folder + "/" + manager + ".qdb";
        auto it = dbs_.find(path);
        if (it != dbs_.end()) return it->second;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return nullptr;
        }
        sqlite3_busy_timeout(db, 15000);
        if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK || !addWriterColumn(db)) {
            sqlite3_close(db);
            return nullptr;
        }
        dbs_[path] = db;
        return db;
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
        for (auto& [p, db] : dbs_) sqlite3_close(db);
    }

private:
    std::mutex mutex_;
    std::map<std::string, sqlite3*> dbs_;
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
bool endTransaction(sqlite3* db, uint64_t txn, const char* sql) {
    if (!db) return false;
    WriteTxn wt(db);
    if (!wt.ok()) return false;
    Stmt rows(db, sql), owner(db, "DELETE FROM owners WHERE txn = ?1");
    rows.num(1, static_cast<int64_t>(txn));
    owner.num(1, static_cast<int64_t>(txn));
    return rows.step() == SQLITE_DONE && owner.step() == SQLITE_DONE && wt.commit();
}

// Backs out every transaction whose owner has ended; a live one is not touched.
StatusCode endDeadTransactions(sqlite3* db) {
    std::vector<uint64_t> dead;
    {
        Stmt s(db, "SELECT txn, pid, identity FROM owners");
        if (!s.ok()) return VX_E_QUEUE_STORE;
        while (s.step() == SQLITE_ROW)
            if (!processAlive(static_cast<pid_t>(s.int64(1)), s.blob(2))) dead.push_back(static_cast<uint64_t>(s.int64(0)));
    }
    for (uint64_t txn : dead)
        if (!endTransaction(db, txn, "DELETE FROM messages WHERE txn = ?1")) return VX_E_QUEUE_STORE;
    return 0;
}

class StoreBackend : public Backend {
public:
    explicit StoreBackend(std::string folder) : folder_(std::move(folder)) {}

    // Called at every open: transactions whose owner has ended are backed out first.
    StatusCode attributes(const QueueName& q, QueueAttributes& out) override {
        std::lock_guard lock(mutex_);
        if (sqlite3* db = dbs_.open(folder_, q.manager))
            if (StatusCode st = endDeadTransactions(db)) return st;
        return attributesLocked(q, out);
    }

    StatusCode put(const QueueName& q, Message& m, uint64_t txn) override {
        std::lock_guard lock(mutex_);
        QueueAttributes a;
        if (StatusCode st = attributesLocked(q, a)) return st;
        if (static_cast<int64_t>(m.body.size()) > a.maxLength) return VX_E_QUEUE_TOO_LONG;
        m.id.assign(16, '\0');
        if (StatusCode st = randomBytes(m.id.data(), 16)) return st;
        sqlite3* db = dbs_.open(folder_, q.manager);
        // The owner is on record before the first row it owns.
        if (txn && !touched_[txn].count(q.manager)) {
            if (StatusCode st = recordOwner(db, txn)) return st;
            touched_[txn].insert(q.manager);
        }
        const uint64_t writer = txn ? 0 : m.writer;
        if (writer && !writers_.count({q.manager, writer})) {
            if (StatusCode st = recordWriter(db, q, writer)) return st;
            writers_.insert({q.manager, writer});
        }
        // A put of a transaction becomes durable with its commit.
        dbs_.synchronous(db, txn ? "NORMAL" : "FULL");
        Stmt s(dbs_.prepared(db, "INSERT INTO messages(queue, msgid, correl, msgtype, representation, txn, writer, body)"
                                 " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
        s.text(1, q.queue).bind(2, m.id).bind(3, trimCorrelation(m.correlation)).real(4, m.type);
        s.num(5, packRepresentation(m.representation)).num(6, static_cast<int64_t>(txn));
        s.num(7, static_cast<int64_t>(writer)).bind(8, m.body);
        StatusCode st = s.step() == SQLITE_DONE ? 0 : VX_E_QUEUE_STORE;
        dbs_.synchronous(db, "FULL");
        return st;
    }

    StatusCode closeWriter(const QueueName& q, uint64_t writer) override {
        std::lock_guard lock(mutex_);
        if (!writers_.erase({q.manager, writer})) return 0;
        sqlite3* db = dbs_.open(folder_, q.manager);
        Stmt s(db, "DELETE FROM writers WHERE id = ?1");
        s.num(1, static_cast<int64_t>(writer));
        return db && s.step() == SQLITE_DONE ? 0 : VX_E_QUEUE_STORE;
    }

    StatusCode get(const QueueName& q, const Selection& sel, std::string& cursor, bool remove, bool withBody,
                   int32_t waitSeconds, Message& out, bool& found) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                QueueAttributes a;
                if (StatusCode st = attributesLocked(q, a)) return st;
                sqlite3* db = dbs_.open(folder_, q.manager);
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
    StatusCode commit(uint64_t txn) override { return finish(txn, "UPDATE messages SET txn = 0 WHERE txn = ?1"); }
    StatusCode backOut(uint64_t txn) override { return finish(txn, "DELETE FROM messages WHERE txn = ?1"); }

private:
    StatusCode attributesLocked(const QueueName& q, QueueAttributes& out) {
        sqlite3* db = dbs_.open(folder_, q.manager);
        if (!db) return VX_E_QUEUE_STORE;
        Stmt s(dbs_.prepared(db, "SELECT attributes, max_length FROM queues WHERE name = ?1"));
        s.text(1, q.queue);
        int rc = s.step();
        if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? VX_E_QUEUE_UNKNOWN : VX_E_QUEUE_STORE;
        int64_t a = s.int64(0);
        out.transactional = (a & kQueueAttrTransactional) != 0;
        out.conversion = (a & kQueueAttrConversion) != 0;
        out.maxLength = s.int64(1);
        return 0;
    }

    StatusCode getOnce(sqlite3* db, const QueueName& q, const Selection& sel, std::string& cursor, bool remove,
                       bool withBody, Message& out, bool& found) {
        found = false;
        // A removal reads and deletes inside one write transaction; a browse only reads.
        std::optional<WriteTxn> wt;
        if (remove) {
            wt.emplace(db);
            if (!wt->ok()) return VX_E_QUEUE_STORE;
        }
        std::string sql = "SELECT seq, msgid, correl, msgtype, representation, ";
        sql += withBody ? "body" : "length(body)";
        sql += " FROM messages WHERE queue = ?1 AND txn = 0 AND seq > ?2";
        if (sel.type) sql += " AND msgtype = ?3";
        if (sel.correlation) sql += " AND correl = ?4";
        if (sel.id) sql += " AND msgid = ?5";
        sql += " ORDER BY seq LIMIT 1";
        Stmt s(dbs_.prepared(db, sql));
        if (!s.ok()) return VX_E_QUEUE_STORE;
        s.text(1, q.queue).num(2, cursor.empty() ? 0 : std::strtoll(cursor.c_str(), nullptr, 10));
        if (sel.type) s.real(3, *sel.type);
        if (sel.correlation) s.bind(4, trimCorrelation(*sel.correlation));
        if (sel.id) s.bind(5, *sel.id);
        int rc = s.step();
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) return VX_E_QUEUE_STORE;
        int64_t seq = s.int64(0);
        out.id = s.blob(1);
        out.correlation = s.blob(2);
        out.type = s.dbl(3);
        out.representation = unpackRepresentation(s.int64(4));
        out.body = withBody ? s.blob(5) : std::string();
        if (remove) {
            Stmt d(dbs_.prepared(db, "DELETE FROM messages WHERE seq = ?1"));
            d.num(1, seq);
            if (d.step() != SQLITE_DONE || sqlite3_changes(db) != 1 || !wt->commit()) return VX_E_QUEUE_STORE;
        } else {
            cursor = std::to_string(seq);
        }
        found = true;
        return 0;
    }

    StatusCode finish(uint64_t txn, const char* sql) {
        std::lock_guard lock(mutex_);
        auto it = touched_.find(txn);
        if (it == touched_.end()) return VX_E_QUEUE_HANDLE;
        StatusCode result = 0;
        for (const std::string& manager : it->second)
            if (!endTransaction(dbs_.open(folder_, manager), txn, sql)) result = VX_E_QUEUE_STORE;
        touched_.erase(it);
        return result;
    }

    StatusCode recordOwner(sqlite3* db, uint64_t txn) {
        Stmt s(db, "INSERT OR REPLACE INTO owners(txn, pid, identity) VALUES(?1, ?2, ?3)");
        s.num(1, static_cast<int64_t>(txn)).num(2, ::getpid()).text(3, processIdentity(::getpid()));
        return db && s.step() == SQLITE_DONE ? 0 : VX_E_QUEUE_STORE;
    }
    StatusCode recordWriter(sqlite3* db, const QueueName& q, uint64_t writer) {
        Stmt s(db, "INSERT OR REPLACE INTO writers(id, queue, pid, identity) VALUES(?1, ?4, ?2, ?3)");
        s.num(1, static_cast<int64_t>(writer)).num(2, ::getpid()).text(3, processIdentity(::getpid())).text(4, q.queue);
        return db && s.step() == SQLITE_DONE ? 0 : VX_E_QUEUE_STORE;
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
    Databases dbs;
    sqlite3* db = dbs.open(storeFolder(), q.manager);
    if (!db) return VX_E_QUEUE_STORE;
    Stmt s(db, "INSERT OR REPLACE INTO queues(name, attributes, max_length) VALUES(?1, ?2, ?3)");
    int64_t a = (attrs.transactional ? kQueueAttrTransactional : 0) | (attrs.conversion ? kQueueAttrConversion : 0);
    s.text(1, q.queue).num(2, a).num(3, attrs.maxLength);
    return s.step() == SQLITE_DONE ? 0 : VX_E_QUEUE_STORE;
}

namespace {

// Rows of the queue that no live process will end or close: the rows of put handles whose owner
// ended without closing them, and of transactions without an owner on record (stores before
// owners were kept; a transaction of ours records its owner before its first row).
StatusCode removeLeftRows(sqlite3* db, const QueueName& q, const std::vector<int64_t>& deadWriters, int64_t& removed) {
    WriteTxn wt(db);
    if (!wt.ok()) return VX_E_QUEUE_STORE;
    Stmt ownerless(db, "DELETE FROM messages WHERE queue = ?1 AND txn != 0 AND txn NOT IN (SELECT txn FROM owners)");
    ownerless.text(1, q.queue);
    if (ownerless.step() != SQLITE_DONE) return VX_E_QUEUE_STORE;
    removed += sqlite3_changes(db);
    for (int64_t writer : deadWriters) {
        Stmt rows(db, "DELETE FROM messages WHERE queue = ?1 AND writer = ?2 AND txn = 0");
        rows.text(1, q.queue).num(2, writer);
        if (rows.step() != SQLITE_DONE) return VX_E_QUEUE_STORE;
        removed += sqlite3_changes(db);
        Stmt gone(db, "DELETE FROM writers WHERE id = ?1");
        gone.num(1, writer);
        if (gone.step() != SQLITE_DONE) return VX_E_QUEUE_STORE;
    }
    return wt.commit() ? 0 : VX_E_QUEUE_STORE;
}

}  // namespace

StatusCode cleanQueue(const std::string& path, int64_t& removed) {
    removed = 0;
    QueueName q;
    if (!splitQueuePath(path, q)) return VX_E_QUEUE_EMPTY_PATH;
    Databases dbs;
    sqlite3* db = dbs.open(storeFolder(), q.manager);
    if (!db) return VX_E_QUEUE_STORE;
    if (StatusCode st = endDeadTransactions(db)) return st;
    std::vector<int64_t> dead;
    {
        Stmt s(db, "SELECT id, pid, identity FROM writers WHERE queue = ?1");
        s.text(1, q.queue);
        while (s.step() == SQLITE_ROW)
            if (!processAlive(static_cast<pid_t>(s.int64(1)), s.blob(2))) dead.push_back(s.int64(0));
    }
    return removeLeftRows(db, q, dead, removed);
}

StatusCode listQueues(const std::string& manager, std::vector<std::pair<std::string, QueueAttributes>>& out) {
    Databases dbs;
    sqlite3* db = dbs.open(storeFolder(), manager.empty() ? "default" : manager);
    if (!db) return VX_E_QUEUE_STORE;
    Stmt s(db, "SELECT name, attributes, max_length FROM queues ORDER BY name");
    while (s.step() == SQLITE_ROW) {
        QueueAttributes a;
        a.transactional = (s.int64(1) & kQueueAttrTransactional) != 0;
        a.conversion = (s.int64(1) & kQueueAttrConversion) != 0;
        a.maxLength = s.int64(2);
        out.emplace_back(s.blob(0), a);
    }
    return 0;
}

}  // namespace qelqueue
