// The queue store's database files: opening by use, the layout brought up to date before the
// first write (never by a read), and failures named with the file and SQLite's reason.
#include "host/queue/store_database.h"
#include <sys/stat.h>
#include <cerrno>
#include <filesystem>
#include "common/percent_encode.h"
#include "common/services/queue_types.h"
#include "host/core/host.h"
#include "host/queue/queue_backend.h"

namespace qelqueue::store {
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

// Columns later versions added to messages, in the order they came; a store gets them on its
// first open for writing (older rows hold the default).
const struct {
    const char* name;
    const char* declaration;
} kAddedColumns[] = {
    {"writer", "writer INTEGER NOT NULL DEFAULT 0"},
    {"checksum", "checksum INTEGER"},
    {"body_id", "body_id INTEGER"},
    {"seal", "seal INTEGER"},
};

// What goes with the added columns. A transaction's bodies live apart from its rows, so that its
// commit rewrites a few small rows instead of every body; a body goes with its row.
const char* kAddedSchema =
    "CREATE INDEX IF NOT EXISTS messages_by_writer ON messages(queue, writer);"
    "CREATE INDEX IF NOT EXISTS messages_by_txn ON messages(txn) WHERE txn != 0;"
    "CREATE INDEX IF NOT EXISTS messages_by_msgid ON messages(queue, msgid);"
    "CREATE TABLE IF NOT EXISTS bodies(id INTEGER PRIMARY KEY, body BLOB NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS messages_body_gone AFTER DELETE ON messages WHEN old.body_id IS NOT NULL"
    " BEGIN DELETE FROM bodies WHERE id = old.body_id; END;";

bool prepares(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* probe = nullptr;
    const bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    return ok;
}
bool hasColumn(sqlite3* db, const char* column) {
    return prepares(db, std::string("SELECT ") + column + " FROM messages LIMIT 0");
}

// Another process may add a column at the same moment: whoever does, it is there after.
bool upgrade(sqlite3* db) {
    for (const auto& c : kAddedColumns) {
        if (!hasColumn(db, c.name))
            sqlite3_exec(db, (std::string("ALTER TABLE messages ADD COLUMN ") + c.declaration).c_str(), nullptr, nullptr,
                         nullptr);
        if (!hasColumn(db, c.name)) return false;
    }
    return sqlite3_exec(db, kAddedSchema, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Layout layoutOf(sqlite3* db) {
    Layout l;
    l.owners = prepares(db, "SELECT txn FROM owners LIMIT 0") && prepares(db, "SELECT id FROM writers LIMIT 0");
    l.writers = hasColumn(db, "writer");
    l.checksums = hasColumn(db, "checksum");
    l.bodiesApart = hasColumn(db, "body_id") && prepares(db, "SELECT body FROM bodies LIMIT 0");
    l.seals = hasColumn(db, "seal");
    return l;
}

bool isQueueStore(sqlite3* db) { return sqlite3_exec(db, "SELECT count(*) FROM queues", nullptr, nullptr, nullptr) == SQLITE_OK; }
bool hasTables(sqlite3* db) {
    int n = 0;
    const int rc = sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", [](void* seen, int, char**, char**) {
        *static_cast<int*>(seen) = 1;
        return 0;
    }, &n, nullptr);
    return rc != SQLITE_OK || n != 0;
}

// The URI of a file, for SQLite's immutable open: '%', '?' and '#' are the URI's own characters.
std::string fileUri(const std::string& path) {
    auto kept = [](unsigned char c) { return c != '%' && c != '?' && c != '#' && c >= 0x21 && c < 0x7f; };
    return pubPercentEncoded(path, kept, "file:") + "?immutable=1";
}

// Opened for writing, as it is: a new file gets its layout from the first write (Databases::upToDate).
StatusCode openWritable(const std::string& path, bool create, sqlite3*& db) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    StatusCode st = 0;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        st = storeFailure(db, "cannot be opened");
    } else if (sqlite3_db_readonly(db, "main")) {
        st = qelhost::fileFailure(VX_E_QUEUE_STORE, "queue store " + path + ": this user may only read it", 0);
    } else {
        sqlite3_busy_timeout(db, 15000);
        // A define may make a store of a new, empty file; never of another application's database.
        if (!isQueueStore(db) && (!create || hasTables(db))) st = storeFailure(db, "is not a queue store");
    }
    if (st) {
        sqlite3_close(db);
        db = nullptr;
    }
    return st;
}

// Read-only; as immutable when SQLite cannot make the WAL index a read needs (a folder this
// user may not write, a read-only mount): no other process can be writing such a store.
StatusCode openReadOnly(const std::string& path, sqlite3*& db) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 15000);
        if (isQueueStore(db)) return 0;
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
    if (sqlite3_open_v2(fileUri(path).c_str(), &db, flags, nullptr) == SQLITE_OK && isQueueStore(db)) return 0;
    StatusCode st = storeFailure(db, "cannot be read");
    sqlite3_close(db);
    db = nullptr;
    return st;
}

}  // namespace

bool noRoom(sqlite3* db) {
    if (!db) return false;
    const int err = sqlite3_system_errno(db);
    return (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL || err == ENOSPC || err == EDQUOT || err == EFBIG;
}

StatusCode storeFailure(sqlite3* db, const std::string& doing) {
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    // A refusal of our own (another program's database) has no SQLite error to add.
    const bool sqliteError = !db || (sqlite3_extended_errcode(db) & 0xff) != SQLITE_OK;
    std::string text = std::string("queue store ") + (file && *file ? file : "?") + ": " + doing +
                       (sqliteError ? std::string(": ") + (db ? sqlite3_errmsg(db) : "out of memory") : std::string());
    // Even a removal writes to the store's journal first: nothing can be removed either.
    if (noRoom(db)) text += " (the disk holding the store has no room left: free space there first, since removing messages needs room too)";
    return qelhost::fileFailure(VX_E_QUEUE_STORE, text, 0);
}

Stmt::~Stmt() {
    if (!kept_) {
        sqlite3_finalize(st_);
    } else if (st_) {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
}

std::string Stmt::blob(int c) const {
    const void* p = sqlite3_column_blob(st_, c);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, c))) : std::string();
}

WriteTxn::WriteTxn(sqlite3* db) : db_(db) { ok_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
WriteTxn::~WriteTxn() {
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}
bool WriteTxn::commit() {
    done_ = true;
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

StatusCode missingStore(const std::string& folder, const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return qelhost::fileFailure(VX_E_QUEUE_UNKNOWN, "there is no queue store folder " + folder + " (" + kStoreConfig + ")", 0);
    return qelhost::fileFailure(VX_E_QUEUE_UNKNOWN, "there is no queue store file " + path, 0);
}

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

namespace {
std::pair<uint64_t, uint64_t> fileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, 0};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
}  // namespace

void Databases::close(sqlite3* db) {
    for (auto it = statements_.begin(); it != statements_.end();) {
        if (it->first.first == db) {
            sqlite3_finalize(it->second);
            it = statements_.erase(it);
        } else {
            ++it;
        }
    }
    synchronous_.erase(db);
    layouts_.erase(db);
    files_.erase(db);
    sqlite3_close(db);
}

void Databases::dropIfReplaced(const std::string& path) {
    const auto now = fileIdentity(path);
    for (auto* open : {&writable_, &readOnly_}) {
        auto it = open->find(path);
        if (it == open->end() || files_[it->second] == now) continue;
        close(it->second);
        open->erase(it);
    }
}

StatusCode Databases::open(const std::string& folder, const std::string& manager, Use use, sqlite3*& out) {
    out = nullptr;
    std::string path;
    if (StatusCode st = managerFile(folder, manager, path)) return st;
    std::lock_guard lock(mutex_);
    dropIfReplaced(path);
    if (auto it = writable_.find(path); it != writable_.end()) {
        if (use != Use::Read)
            if (StatusCode st = upToDate(it->second)) return st;
        return out = it->second, 0;
    }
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
        files_[db] = fileIdentity(path);
        learnLayout(db);
        if (use != Use::Read) st = upToDate(db);
        if (st) {
            close(db);
            return st;
        }
        writable_[path] = out = db;
        return 0;
    }
    if (use != Use::Read) return st;
    if (StatusCode ro = openReadOnly(path, db)) return ro;
    readOnly_[path] = out = db;
    files_[db] = fileIdentity(path);
    learnLayout(db);
    return 0;
}

// Tables and columns come with the first write, never with a read: an older build reading the
// file meanwhile, and this user's reads of a store of an older build, find it as it was.
StatusCode Databases::upToDate(sqlite3* db) {
    Known& k = layouts_[db];
    if (k.upToDate) return 0;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK || !upgrade(db))
        return storeFailure(db, isQueueStore(db) ? "cannot be brought up to this version's layout" : "cannot be made a queue store");
    learnLayout(db);
    layouts_[db].upToDate = true;
    return 0;
}

int64_t Databases::schemaVersion(sqlite3* db) {
    sqlite3_stmt*& st = statements_[{db, "PRAGMA schema_version"}];
    if (!st && sqlite3_prepare_v3(db, "PRAGMA schema_version", -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        st = nullptr;
        return -1;
    }
    const int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_reset(st);
    return v;
}

// The version first: a change between the two is then seen by the next layoutHolds.
void Databases::learnLayout(sqlite3* db) {
    Known& k = layouts_[db];
    k.version = schemaVersion(db);
    k.layout = layoutOf(db);
}

bool Databases::layoutHolds(sqlite3* db) {
    std::lock_guard lock(mutex_);
    Known& k = layouts_[db];
    const int64_t now = schemaVersion(db);
    if (now == k.version && now >= 0) return true;
    k.version = now;
    k.layout = layoutOf(db);
    return false;
}

sqlite3_stmt* Databases::prepared(sqlite3* db, const std::string& sql) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt*& st = statements_[{db, sql}];
    if (!st && sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    return st;
}

void Databases::synchronous(sqlite3* db, const char* level) {
    std::lock_guard lock(mutex_);
    std::string& now = synchronous_[db];
    if (now == level) return;
    if (sqlite3_exec(db, (std::string("PRAGMA synchronous=") + level).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
        now = level;
}

Layout Databases::layout(sqlite3* db) {
    std::lock_guard lock(mutex_);
    return layouts_[db].layout;
}

Databases::~Databases() {
    for (auto& [key, st] : statements_) sqlite3_finalize(st);
    for (auto& [p, db] : writable_) sqlite3_close(db);
    for (auto& [p, db] : readOnly_) sqlite3_close(db);
}

}  // namespace qelqueue::store
