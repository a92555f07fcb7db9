// The embedded queue store's database files: a manager's file opened for a use, its layout
// brought up to date, statements, write transactions, and failures that name the file and
// SQLite's reason.
#pragma once
#include <sqlite3.h>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include "common/status.h"

namespace qelqueue::store {

// What an open of a manager file may do.
enum class Use {
    Create,   // queue define: make the folder and the file when missing
    Write,    // put, remove, commit, clean: the file must be there and writable
    Read,     // browse, list: the file must be there; read-only when this user may not write it
};

// What a store file holds beyond the first layout. The first write of this build gives a file all
// of it; a read never changes a file's layout, so every read follows what the file has.
struct Layout {
    bool owners = false;        // tables owners and writers: the processes holding transactions and put handles
    bool writers = false;       // messages.writer: the put handle that wrote a row
    bool checksums = false;     // messages.checksum: the message's checksum (NULL in older rows)
    bool bodiesApart = false;   // messages.body_id: the body in table bodies (a transaction's puts)
    bool seals = false;         // messages.seal: the row's writer and queue bound to its message id (NULL in older rows)
};

// A failure of the store: the file, what was being done and SQLite's reason; a full disk (or a
// file size limit) says that space must be freed first.
StatusCode storeFailure(sqlite3* db, const std::string& doing);
// Whether the last failure on db was a lack of room.
bool noRoom(sqlite3* db);

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
    // A statement the database set keeps prepared: reset for the next use, never finalized here.
    explicit Stmt(sqlite3_stmt* kept) : st_(kept), kept_(true) {}
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return st_ != nullptr; }
    Stmt& bind(int i, const std::string& blob) {
        sqlite3_bind_blob(st_, i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // A blob the caller keeps alive until the statement has run.
    Stmt& bindStatic(int i, const std::string& blob) {
        sqlite3_bind_blob(st_, i, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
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
    int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
    std::string blob(int c) const;
    int64_t int64(int c) const { return sqlite3_column_int64(st_, c); }
    double dbl(int c) const { return sqlite3_column_double(st_, c); }
    bool null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }

private:
    sqlite3_stmt* st_ = nullptr;
    bool kept_ = false;
};

// A write transaction on one database; rolled back unless committed.
class WriteTxn {
public:
    explicit WriteTxn(sqlite3* db);
    ~WriteTxn();
    WriteTxn(const WriteTxn&) = delete;
    WriteTxn& operator=(const WriteTxn&) = delete;
    bool ok() const { return ok_; }
    bool commit();

private:
    sqlite3* db_;
    bool ok_ = false, done_ = false;
};

// Why the store of a manager is missing: the folder or the file.
StatusCode missingStore(const std::string& folder, const std::string& path);
// The store file a manager's name gives; VX_E_QUEUE_NAME when no file can take it.
StatusCode managerFile(const std::string& folder, const std::string& manager, std::string& path);

// The open databases of one backend object, one per manager file: a writable one serves every
// use, a read-only one only reads.
class Databases {
public:
    StatusCode open(const std::string& folder, const std::string& manager, Use use, sqlite3*& out);
    // The statement of this text on db, prepared once (a get runs one of a few texts per message).
    sqlite3_stmt* prepared(sqlite3* db, const std::string& sql);
    // The connection's sync level; set only when it changes.
    void synchronous(sqlite3* db, const char* level);
    Layout layout(sqlite3* db);
    // Whether the layout layout() gave still holds: called while a statement that read under it is
    // active (the same snapshot). Another process may have brought the file up to date since; the
    // new layout is then read and false answered, and the caller reads again.
    bool layoutHolds(sqlite3* db);
    ~Databases();

private:
    // Drops the connection to a file that is gone or was replaced since it was opened (the
    // process keeps its files open, and a store may be removed and made again meanwhile).
    void dropIfReplaced(const std::string& path);
    void close(sqlite3* db);
    // The file's layout brought up to date, once per connection, before its first write.
    StatusCode upToDate(sqlite3* db);
    int64_t schemaVersion(sqlite3* db);
    void learnLayout(sqlite3* db);

    std::mutex mutex_;
    std::map<std::string, sqlite3*> writable_, readOnly_;
    std::map<sqlite3*, std::pair<uint64_t, uint64_t>> files_;   // the device and inode opened
    std::map<std::pair<sqlite3*, std::string>, sqlite3_stmt*> statements_;
    std::map<sqlite3*, std::string> synchronous_;
    struct Known {
        Layout layout;
        int64_t version = -1;   // the schema version it was read at
        bool upToDate = false;  // brought up to date by this connection
    };
    std::map<sqlite3*, Known> layouts_;
};

// The connection's sync level for one operation; FULL, the level of everything else, after it.
class SyncLevel {
public:
    SyncLevel(Databases& dbs, sqlite3* db, const char* level) : dbs_(dbs), db_(db) { dbs_.synchronous(db_, level); }
    ~SyncLevel() { dbs_.synchronous(db_, "FULL"); }
    SyncLevel(const SyncLevel&) = delete;
    SyncLevel& operator=(const SyncLevel&) = delete;

private:
    Databases& dbs_;
    sqlite3* db_;
};

}  // namespace qelqueue::store
