// The metadata store on SQLite. Every statement binds its values; nothing from a request is
// ever spliced into SQL.
#include "host/metadata/metadata_store.h"
#include <sqlite3.h>
#include <cstring>
#include <random>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"

namespace qelmeta {
namespace {

// Keeps repositories, typed objects, their attributes and ordered links in one SQLite file. The
// constructor opens the file and creates the tables, and the other operations work on that one
// connection. Most of them build a short-lived Stmt, bind the parameters from 1 up, then step it
// with row() for reads or run() for writes; text() reads a column, counted from 0, of the row just
// stepped to. With no open database the Stmt stays null, so reads find nothing and writes do
// nothing. Several writes become one unit only between begin() and commit().
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const char* sql) {
        if (db) sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    }
    ~Stmt() {
        if (s) sqlite3_finalize(s);
    }
    Stmt& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound string may die before the
        // statement is stepped.
        if (s) sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, int64_t v) {
        if (s) sqlite3_bind_int64(s, i, v);
        return *this;
    }
    bool row() { return s && sqlite3_step(s) == SQLITE_ROW; }
    bool run() {
        if (!s) return false;
        int rc = sqlite3_step(s);
        // A statement that yields a row counts as success too, not only one that has finished.
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    std::string text(int col) {
        const unsigned char* t = sqlite3_column_text(s, col);
        // The length comes from SQLite, asked after the text conversion, so a value with a NUL
        // inside is kept whole. A NULL column reads as an empty string.
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, col))) : "";
    }
};

// Each statement is IF NOT EXISTS because the whole schema runs at every open. attrs holds one
// value per object and name, while assoc has no unique key, so the same target can be linked twice
// under one name. assoc_target serves the search by target in removeObject().
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS repos(id TEXT PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS objects(id TEXT PRIMARY KEY, repos TEXT NOT NULL, type TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS attrs(obj TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY(obj, name));"
    "CREATE TABLE IF NOT EXISTS assoc(obj TEXT NOT NULL, name TEXT NOT NULL, seq INTEGER NOT NULL,"
    " target TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS assoc_obj ON assoc(obj, name, seq);"
    "CREATE INDEX IF NOT EXISTS assoc_target ON assoc(target);";

std::string randomPart() {
    // Seeded once per process; later calls continue the same sequence.
    static std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789ABCDEF";
    std::string s(8, '0');
    uint64_t v = rng();
    // Takes four bits per character, lowest first, so the low 32 bits are used: a value ending in
    // hex 2A gives a text starting "A2".
    for (auto& c : s) {
        c = digits[v & 15];
        v >>= 4;
    }
    return s;
}

}  // namespace

bool isMetadataId(std::string_view id) {
    // The length is tested first, which keeps the read of id[8] in range. Lower-case letters pass
    // as well, though randomPart() makes only 0-9 and A-F.
    if (id.size() != 17 || id[8] != '.') return false;
    for (size_t i = 0; i < id.size(); ++i)
        if (i != 8 && !std::isalnum(static_cast<unsigned char>(id[i]))) return false;
    return true;
}

std::string storePath() {
    char buf[4096];
    int64_t n = 0;
    if (hostsvc::vxConfigValueGet(kStoreConfig, static_cast<int32_t>(std::strlen(kStoreConfig)), buf, sizeof buf, &n) == 0 &&
        n > 0)
        return std::string(buf, static_cast<size_t>(n));
    std::string dir;
    // With neither a configured path nor a work folder the result is empty, which the constructor
    // takes as no store.
    if (qelhost::workFolder(dir) != 0) return {};
    return dir + "/metadata.sqlite";
}

Store::Store(const std::string& path) {
    if (path.empty()) return;   // no work folder: no store
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must still be closed.
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    // A statement that meets another connection's lock retries for up to 5 seconds before it
    // fails.
    sqlite3_busy_timeout(db_, 5000);
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}
Store::~Store() {
    if (db_) sqlite3_close(db_);
}

std::string Store::repositoryId(const std::string& name) {
    // Names match without regard to case; SQLite's built-in lower() folds ASCII letters only.
    Stmt q(db_, "SELECT id FROM repos WHERE lower(name) = lower(?1)");
    q.bind(1, name);
    return q.row() ? q.text(0) : std::string();
}
std::string Store::repository(const std::string& name) {
    std::string id = repositoryId(name);
    // An existing repository keeps the spelling it was first stored with.
    if (!id.empty()) return id;
    id = "A0000001." + randomPart();
    Stmt ins(db_, "INSERT INTO repos(id, name) VALUES(?1, ?2)");
    ins.bind(1, id).bind(2, name).run();
    return id;
}
std::string Store::newId(const std::string& reposId) {
    // An object id starts with the second half of its repository's id: in "A0000001.1F2E3D4C" that
    // is "1F2E3D4C", so objects become "1F2E3D4C.XXXXXXXX". A repository id of another length gets
    // a random first half.
    std::string prefix = reposId.size() == 17 ? reposId.substr(9) : randomPart();
    for (;;) {
        std::string id = prefix + "." + randomPart();
        if (!exists(id)) return id;
    }
}
std::string Store::addObject(const std::string& reposId, const std::string& type,
                             const std::map<std::string, std::string>& attributes) {
    std::string id = newId(reposId);
    Stmt ins(db_, "INSERT INTO objects(id, repos, type) VALUES(?1, ?2, ?3)");
    ins.bind(1, id).bind(2, reposId).bind(3, type).run();
    // Outside a transaction the object row and each attribute commit separately; wrap the call in
    // begin() and commit() to store them together.
    for (const auto& [n, v] : attributes) setAttribute(id, n, v);
    return id;
}
void Store::setAttribute(const std::string& id, const std::string& name, const std::string& value) {
    Stmt q(db_, "INSERT OR REPLACE INTO attrs(obj, name, value) VALUES(?1, ?2, ?3)");
    q.bind(1, id).bind(2, name).bind(3, value).run();
}
void Store::associate(const std::string& id, const std::string& association, const std::string& target) {
    // The new link goes last: seq is 1 for the first target of this object and name, else the
    // highest plus one. After 1, 2, 3 with 2 removed, the next is 4, so gaps do no harm to the
    // order.
    Stmt q(db_, "INSERT INTO assoc(obj, name, seq, target) VALUES(?1, ?2,"
                " (SELECT COALESCE(MAX(seq), 0) + 1 FROM assoc WHERE obj = ?1 AND name = ?2), ?3)");
    q.bind(1, id).bind(2, association).bind(3, target).run();
}
bool Store::exists(const std::string& id) {
    Stmt q(db_, "SELECT 1 FROM objects WHERE id = ?1");
    q.bind(1, id);
    return q.row();
}
std::string Store::typeOf(const std::string& id) {
    Stmt q(db_, "SELECT type FROM objects WHERE id = ?1");
    q.bind(1, id);
    return q.row() ? q.text(0) : std::string();
}
std::string Store::reposOf(const std::string& id) {
    Stmt q(db_, "SELECT repos FROM objects WHERE id = ?1");
    q.bind(1, id);
    return q.row() ? q.text(0) : std::string();
}
bool Store::attribute(const std::string& id, const std::string& name, std::string& value) {
    Stmt q(db_, "SELECT value FROM attrs WHERE obj = ?1 AND name = ?2");
    q.bind(1, id).bind(2, name);
    // When the attribute is absent, value is left untouched, so the result tells a missing
    // attribute from an empty one.
    if (!q.row()) return false;
    value = q.text(0);
    return true;
}
std::map<std::string, std::string> Store::attributes(const std::string& id) {
    std::map<std::string, std::string> out;
    Stmt q(db_, "SELECT name, value FROM attrs WHERE obj = ?1");
    q.bind(1, id);
    while (q.row()) out[q.text(0)] = q.text(1);
    return out;
}
std::vector<std::string> Store::associated(const std::string& id, const std::string& association) {
    std::vector<std::string> out;
    Stmt q(db_, "SELECT target FROM assoc WHERE obj = ?1 AND name = ?2 ORDER BY seq");
    q.bind(1, id).bind(2, association);
    while (q.row()) out.push_back(q.text(0));
    return out;
}
std::vector<std::string> Store::associationNames(const std::string& id) {
    std::vector<std::string> out;
    Stmt q(db_, "SELECT DISTINCT name FROM assoc WHERE obj = ?1 ORDER BY name");
    q.bind(1, id);
    while (q.row()) out.push_back(q.text(0));
    return out;
}
std::vector<std::string> Store::objectsOfType(const std::string& reposId, const std::string& type) {
    std::vector<std::string> out;
    // rowid order gives the objects in the order they were added.
    Stmt q(db_, "SELECT id FROM objects WHERE repos = ?1 AND type = ?2 ORDER BY rowid");
    q.bind(1, reposId).bind(2, type);
    while (q.row()) out.push_back(q.text(0));
    return out;
}
void Store::removeObject(const std::string& id) {
    // Links pointing at the object go along with its own, so no other object keeps a dangling
    // target. The object row goes last, so exists() holds until then.
    for (const char* sql : {"DELETE FROM attrs WHERE obj = ?1", "DELETE FROM assoc WHERE obj = ?1 OR target = ?1",
                            "DELETE FROM objects WHERE id = ?1"}) {
        Stmt q(db_, sql);
        q.bind(1, id).run();
    }
}
// IMMEDIATE takes the write lock at once, so contention shows here and not at a later write.
// Transactions do not nest: a second begin() before commit() or rollback() returns false.
bool Store::begin() { return sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
// A commit refused because the database is busy leaves the transaction open, to be retried or
// rolled back.
bool Store::commit() { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }
void Store::rollback() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

}  // namespace qelmeta
