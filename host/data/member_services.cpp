// Library members (MDDB, DMDB, FDB, VIEW) as records of bytes, catalogs with their entries,
// the catalog transport export (XFERLINK) and import (CATLOADR) in 80-byte records, and
// records registered under bound names.
//
// Transport stream (ours): "QELCAT01", then per entry 'E', u32 name length, name, u32 type
// length, type, u32 description length, description, created and modified (portable
// doubles), u64 data length, data; then 'Z'. Integers big-endian. The stream is cut into
// 80-byte records, the last padded with zero bytes. Data sets (member type 3) travel in a
// stream of their own (dataset_transport.h).
#include <sqlite3.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/data/data_state.h"
#include "host/data/dataset_api.h"
#include "host/data/dataset_transport.h"

namespace qelhost::data {
namespace {

// Together with the process id this makes the names of temporary files distinct; it is atomic so
// that threads opening members at the same time get different numbers.
std::atomic<uint64_t> g_counter{1};

// The comparison is exact, so writeMember and readMember trim and upper-case the type before
// asking.
bool knownMemberType(const std::string& t) { return t == "MDDB" || t == "DMDB" || t == "FDB" || t == "VIEW"; }

// One SQLite file per member; written to a new file renamed into place when closed.
struct MemberFile {
    sqlite3* db = nullptr;
    std::string path, tempPath;
    MemberLock lock;
    bool writing = false;

    // The lock comes before the existence check, so the check and the open both happen while it is
    // held. It stays held until finish.
    StatusCode openRead(const std::string& p) {
        path = p;
        if (StatusCode st = lock.acquire(path, false)) return st;
        if (!std::filesystem::exists(path)) return VX_E_NOT_FOUND;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return VX_E_IO;
        return VX_OK;
    }
    // Builds the new content beside the old: the file at path is not touched until finish renames
    // the temporary one over it. On success a transaction is open, and the caller's inserts go
    // into it.
    StatusCode openWrite(const std::string& p, const char* schema) {
        path = p;
        writing = true;
        if (StatusCode st = lock.acquire(path, true)) return st;
        tempPath = path + ".new" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++);
        // A file left under this name by an earlier process with the same id would make CREATE
        // TABLE fail.
        std::filesystem::remove(tempPath);
        if (sqlite3_open_v2(tempPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            return VX_E_IO;
        // Journal and syncing are off because a failed build is thrown away as a whole, never
        // rolled back. The journal mode has to be set before BEGIN, as SQLite does not change it
        // inside a transaction.
        execSql(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
        if (StatusCode st = execSql(db, schema)) return st;
        return execSql(db, "BEGIN");
    }
    // Ends both kinds of use. For a reader it closes and unlocks, whatever keep says. For a writer
    // it commits, closes, renames and then unlocks, so the lock covers the replacement. Statements
    // must be finalized before the call, because sqlite3_close refuses a connection that still has
    // some.
    StatusCode finish(bool keep) {
        StatusCode st = VX_OK;
        if (writing && db && keep) st = execSql(db, "COMMIT");
        if (db) sqlite3_close(db);
        db = nullptr;
        if (writing) {
            if (keep && !st) {
                std::error_code ec;
                std::filesystem::rename(tempPath, path, ec);
                if (ec) st = VX_E_IO;
            }
            // After a successful rename there is nothing left under this name. After a discard, a
            // failed commit or a failed rename this removes the unfinished file, and the old
            // member stays.
            std::filesystem::remove(tempPath);
        }
        lock.release();
        return st;
    }
    // An early return in a caller lands here and discards what was written. finish sets db to
    // null, so a file already finished is not handled twice.
    ~MemberFile() { if (db) finish(false); }
};

// seq is SQLite's row number and grows with each insert, so reading ORDER BY seq returns records
// in the order written. v has no declared type and keeps the integers as they are bound.
const char* kMemberSchema =
    "CREATE TABLE meta(k TEXT PRIMARY KEY, v);"
    "CREATE TABLE records(seq INTEGER PRIMARY KEY, data BLOB);";
// The name alone is the key: two entries of the same name but different types cannot both be in a
// catalog.
const char* kCatalogSchema =
    "CREATE TABLE entries(name TEXT PRIMARY KEY, type TEXT, description BLOB, data BLOB, created REAL, modified REAL);";

// The object behind a HostMember pointer. It owns the file and, through it, the lock, from
// vxMemberOpen to vxMemberClose. stmt is the insert for a writer and the select for a reader;
// position counts bytes, not records.
struct MemberImpl {
    uint64_t magic = 0x51454d454d424552ull;
    MemberFile file;
    sqlite3_stmt* stmt = nullptr;
    std::string pending;      // the rest of a record longer than the caller's buffer
    size_t pendingAt = 0;
    int64_t position = 0;
};
// Gives null for a null pointer or when the mark does not match; the entry points turn that into
// VX_E_BAD_OBJECT.
MemberImpl* asMember(HostMember* m) {
    auto* r = reinterpret_cast<MemberImpl*>(m);
    return r && r->magic == 0x51454d454d424552ull ? r : nullptr;
}

// Appends the lowest bytes of v, highest first, and despite its name also writes 8-byte values:
// 258 in 4 bytes becomes 00 00 01 02.
void putU32(std::string& s, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Reads what putU32 and encodeCatalog wrote. A read past the end clears ok, which is never set
// again, so a caller can read a whole entry and test once. It refers to the string and does not
// copy it, so the string must outlive it.
struct Reader {
    const std::string& s;
    size_t p = 0;
    bool ok = true;
    uint64_t u(int bytes) {
        if (p + bytes > s.size()) { ok = false; return 0; }
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[p++]);
        return v;
    }
    std::string text(uint64_t n) {
        // The length is compared with what remains and not added to p, because an 8-byte length
        // from the stream could overflow the sum. p never exceeds the size, so the subtraction
        // cannot wrap.
        if (!ok || n > s.size() - p) { ok = false; return {}; }
        std::string r = s.substr(p, n);
        p += n;
        return r;
    }
};

// An entry with one-letter name and type, no description and no data takes 39 bytes: 1 + 5 + 5 + 4
// + 8 + 8 + 8. With the 8-byte mark and the closing Z the stream has 48. Padding to whole records
// is left to vxTransportExport.
std::string encodeCatalog(const std::vector<CatalogEntry>& entries) {
    std::string s = "QELCAT01";
    for (auto& e : entries) {
        s += 'E';
        putU32(s, e.name.size(), 4);
        s += e.name;
        putU32(s, e.type.size(), 4);
        s += e.type;
        putU32(s, e.description.size(), 4);
        s += e.description;
        // The double is copied bit for bit into an integer, so that putU32 can fix its byte order
        // whatever the machine's own is.
        uint64_t b;
        std::memcpy(&b, &e.created, 8);
        putU32(s, b, 8);
        std::memcpy(&b, &e.modified, 8);
        putU32(s, b, 8);
        putU32(s, e.data.size(), 8);
        s += e.data;
    }
    s += 'Z';
    return s;
}

// Reading stops at the Z, so the zero padding behind it is not looked at. On an error the entries
// decoded before it remain in the vector; vxTransportImport then drops them all.
StatusCode decodeCatalog(const std::string& s, std::vector<CatalogEntry>& entries) {
    if (s.compare(0, 8, "QELCAT01") != 0) return VX_E_BAD_ARGUMENT;
    Reader r{s, 8};
    for (;;) {
        if (r.p >= s.size()) return VX_E_BAD_ARGUMENT;   // the end mark is missing
        char tag = s[r.p++];
        if (tag == 'Z') return VX_OK;
        if (tag != 'E') return VX_E_BAD_ARGUMENT;
        CatalogEntry e;
        e.name = r.text(r.u(4));
        e.type = r.text(r.u(4));
        e.description = r.text(r.u(4));
        uint64_t b = r.u(8);
        std::memcpy(&e.created, &b, 8);
        b = r.u(8);
        std::memcpy(&e.modified, &b, 8);
        e.data = r.text(r.u(8));
        // One test covers all the reads above: after a failed length, text returns an empty string
        // and ok stays false.
        if (!r.ok || !validName(e.name)) return VX_E_BAD_ARGUMENT;
        entries.push_back(std::move(e));
    }
}

StatusCode catalogPath(std::string_view libref, std::string_view catalog, std::string& path) {
    return memberPath(libref, catalog, "qcat", path);
}

// Appends to entries without clearing, which readCatalog does beforehand. The entries come sorted
// by name.
StatusCode loadCatalog(const std::string& path, std::vector<CatalogEntry>& entries) {
    MemberFile f;
    if (StatusCode st = f.openRead(path)) return st;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(f.db, "SELECT name, type, description, data, created, modified FROM entries ORDER BY name", -1,
                           &st, nullptr) != SQLITE_OK)
        return VX_E_IO;
    // SQLite gives a null pointer for an empty value, hence the empty string. The bytes are copied
    // because the pointer is valid only until the next step.
    auto col = [&](int i) { const void* b = sqlite3_column_blob(st, i); return std::string(b ? static_cast<const char*>(b) : "", sqlite3_column_bytes(st, i)); };
    while (sqlite3_step(st) == SQLITE_ROW) {
        CatalogEntry e;
        e.name = col(0);
        e.type = col(1);
        e.description = col(2);
        e.data = col(3);
        e.created = sqlite3_column_double(st, 4);
        e.modified = sqlite3_column_double(st, 5);
        entries.push_back(std::move(e));
    }
    sqlite3_finalize(st);
    return f.finish(true);
}

// Writes a complete new catalog: entries of the old one that are not in the vector are gone
// afterwards. A return before finish leaves the old catalog in place.
StatusCode storeCatalog(const std::string& path, const std::vector<CatalogEntry>& entries) {
    MemberFile f;
    if (StatusCode st = f.openWrite(path, kCatalogSchema)) return st;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(f.db, "INSERT OR REPLACE INTO entries VALUES(?,?,?,?,?,?)", -1, &st, nullptr) != SQLITE_OK)
        return VX_E_IO;
    for (auto& e : entries) {
        // Names are stored in upper case, so abc and ABC are the same key, and with INSERT OR
        // REPLACE the later one in the vector wins.
        std::string name = upper(e.name);
        if (!validName(name)) { sqlite3_finalize(st); return VX_E_BAD_NAME; }
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        std::string type = upper(e.type);
        sqlite3_bind_text(st, 2, type.c_str(), -1, SQLITE_TRANSIENT);
        // SQLITE_STATIC makes SQLite use the entry's own bytes without a copy; they stay unchanged
        // until the step below has run.
        sqlite3_bind_blob(st, 3, e.description.data(), static_cast<int>(e.description.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st, 4, e.data.data(), static_cast<int>(e.data.size()), SQLITE_STATIC);
        sqlite3_bind_double(st, 5, e.created);
        sqlite3_bind_double(st, 6, e.modified);
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        // The statement is finalized before returning, as f's destructor could not close the
        // connection otherwise.
        if (rc != SQLITE_DONE) { sqlite3_finalize(st); return sqlStatus(rc); }
    }
    sqlite3_finalize(st);
    return f.finish(true);
}

// Takes at most 32 characters, so a length of 40 is cut to 32, and the name needs no terminating
// zero.
std::string requestName(const char* name, uint16_t length) {
    return trimBlanks(std::string_view(name, std::min<uint16_t>(length, 32)));
}

// Records registered with the session and the names bound to their ids.
struct Registered {
    // The caller's pointer, kept as it is: removing the registration does not free it.
    void* record;
    HostRoutine routine;
};
// Both maps are created on first use. They and g_nextHandle are shared by the session calls at the
// end, each of which holds dataMutex() while using them.
std::map<int32_t, Registered>& handles() { static std::map<int32_t, Registered> m; return m; }
std::map<std::string, int32_t>& boundNames() { static std::map<std::string, int32_t> m; return m; }
int32_t g_nextHandle = 0;

// A data set's records go to the routine with flag 1; once the last has gone, the end is
// signalled with flag 0 (and a record of zero bytes).
StatusCode exportDataSet(const TransportExportRequest& request, TransportRecordSink routine) {
    StatusCode st = exportDataSetTransport(fieldName(request.library), requestName(request.name, request.nameLength),
                                           [routine](const uint8_t* record) { return routine(1, record) ? VX_E_IO : VX_OK; });
    if (st) return st;
    const uint8_t end[kTransportRecordSize] = {};
    return routine(0, end) ? VX_E_IO : VX_OK;
}

StatusCode importDataSet(const TransportImportRequest& request, TransportRecordSource routine) {
    return importDataSetTransport(fieldName(request.library), requestName(request.name, request.nameLength),
                                  [routine](uint8_t* record, bool& delivered) {
                                      // more starts at 0, so a routine that returns 0 without
                                      // setting it ends the stream.
                                      int32_t more = 0;
                                      if (routine(&more, record) != 0) return VX_E_IO;
                                      delivered = more != 0;
                                      return VX_OK;
                                  });
}

// The two names are registered with an entry that does nothing but return 0; the transport itself
// runs through vxTransportExport and vxTransportImport.
int32_t transportEntry(int32_t, int32_t) { return 0; }
BuiltinModuleRegistrar g_xferlink("XFERLINK", reinterpret_cast<void*>(&transportEntry));
BuiltinModuleRegistrar g_catloadr("CATLOADR", reinterpret_cast<void*>(&transportEntry));

}  // namespace

// Replaces the member as a whole. It stores no meta rows, so a later vxMemberOpen for reading
// leaves the pair and attribute words of its request as they came.
StatusCode writeMember(std::string_view libref, std::string_view member, std::string_view type,
                       const std::vector<std::string>& records) {
    std::string t = upper(trimBlanks(type));
    if (!knownMemberType(t)) return VX_E_NOT_SUPPORTED;
    std::string path;
    if (StatusCode st = memberPath(libref, member, lower(t), path)) return st;
    MemberFile f;
    if (StatusCode st = f.openWrite(path, kMemberSchema)) return st;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(f.db, "INSERT INTO records(data) VALUES(?)", -1, &st, nullptr) != SQLITE_OK) return VX_E_IO;
    for (auto& r : records) {
        sqlite3_bind_blob(st, 1, r.data(), static_cast<int>(r.size()), SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return f.finish(true);
}

// records is cleared before the first check, so after a failed call it is empty and holds nothing
// from an earlier one.
StatusCode readMember(std::string_view libref, std::string_view member, std::string_view type,
                      std::vector<std::string>& records) {
    records.clear();
    std::string t = upper(trimBlanks(type));
    if (!knownMemberType(t)) return VX_E_NOT_SUPPORTED;
    std::string path;
    if (StatusCode st = memberPath(libref, member, lower(t), path)) return st;
    MemberFile f;
    if (StatusCode st = f.openRead(path)) return st;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(f.db, "SELECT data FROM records ORDER BY seq", -1, &st, nullptr) != SQLITE_OK) return VX_E_IO;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const void* b = sqlite3_column_blob(st, 0);
        records.emplace_back(b ? static_cast<const char*>(b) : "", sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    return f.finish(true);
}

// Replaces the whole catalog, whereas vxTransportImport merges its entries into the existing one.
StatusCode writeCatalog(std::string_view libref, std::string_view catalog, const std::vector<CatalogEntry>& entries) {
    std::string path;
    if (StatusCode st = catalogPath(libref, catalog, path)) return st;
    return storeCatalog(path, entries);
}

StatusCode readCatalog(std::string_view libref, std::string_view catalog, std::vector<CatalogEntry>& entries) {
    entries.clear();
    std::string path;
    if (StatusCode st = catalogPath(libref, catalog, path)) return st;
    return loadCatalog(path, entries);
}

}  // namespace qelhost::data

using namespace qelhost::data;

namespace hostsvc {

// The caller owns the returned member and must end it with vxMemberClose; until then its lock is
// held. Written data appears under the member's name only at that close.
StatusCode vxMemberOpen(HostMember** out, MemberOpenRequest* request, int32_t) {
    if (!out || !request) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    std::string type = fieldName(request->memberType);
    if (!knownMemberType(type)) return VX_E_NOT_SUPPORTED;
    std::string path;
    if (StatusCode st = memberPath(fieldName(request->library), requestName(request->name, request->nameLength),
                                   lower(type), path))
        return st;
    // The unique_ptr owns the object until release, so on an early return MemberFile's destructor
    // closes the file and drops unfinished output.
    auto m = std::make_unique<MemberImpl>();
    if (request->access == kMemberAccessWrite) {
        if (StatusCode st = m->file.openWrite(path, kMemberSchema)) return st;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m->file.db, "INSERT INTO meta VALUES(?, ?)", -1, &st, nullptr) == SQLITE_OK) {
            // The seven words are stored as w0 to w6 in this order, which must match targets in
            // the read branch.
            int32_t words[7] = {request->pair1[0], request->pair1[1], request->pair2[0], request->pair2[1],
                                request->pair3[0], request->pair3[1], request->attributeWord};
            for (int i = 0; i < 7; ++i) {
                std::string k = "w" + std::to_string(i);
                sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(st, 2, words[i]);
                sqlite3_step(st);
                sqlite3_reset(st);
            }
        }
        sqlite3_finalize(st);
        if (sqlite3_prepare_v2(m->file.db, "INSERT INTO records(data) VALUES(?)", -1, &m->stmt, nullptr) != SQLITE_OK)
            return VX_E_IO;
    } else if (request->access == kMemberAccessRead) {
        if (StatusCode st = m->file.openRead(path)) return st;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m->file.db, "SELECT k, v FROM meta", -1, &st, nullptr) == SQLITE_OK) {
            int32_t* targets[7] = {&request->pair1[0], &request->pair1[1], &request->pair2[0], &request->pair2[1],
                                   &request->pair3[0], &request->pair3[1], &request->attributeWord};
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::string k = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                // The digit in the key is the index: w3 gives 3 and goes to pair2[1], while w2 is
                // passed over. A key of another length gives -1 and is ignored.
                int i = k.size() == 2 ? k[1] - '0' : -1;
                // The first word of each pair is the caller's request; the host fills the second.
                if (i >= 0 && i < 7 && (i % 2 == 1 || i == 6)) *targets[i] = sqlite3_column_int(st, 1);
            }
        }
        sqlite3_finalize(st);
        std::error_code ec;
        auto t = std::filesystem::last_write_time(path, ec);
        if (!ec) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
            // The file's time counts from 1970. The added seconds are 3653 days, the span from 1
            // January 1960 to 1 January 1970, so stamp counts from 1960. If the time cannot be
            // read, stamp stays unchanged.
            request->stamp = static_cast<double>(secs) + 315619200.0;
        }
        if (sqlite3_prepare_v2(m->file.db, "SELECT data FROM records ORDER BY seq", -1, &m->stmt, nullptr) != SQLITE_OK)
            return VX_E_IO;
    } else {
        return VX_E_BAD_ARGUMENT;
    }
    *out = reinterpret_cast<HostMember*>(m.release());
    return VX_OK;
}

// One record per read: VX_OK when it filled the buffer, VX_W_SHORT_RECORD when shorter; a
// record longer than the buffer comes in buffer-sized pieces.
StatusCode vxMemberRead(HostMember* member, void* buffer, int32_t capacity, int32_t* outLength) {
    MemberImpl* m = asMember(member);
    if (!m) return VX_E_BAD_OBJECT;
    if (!buffer || capacity <= 0) return VX_E_BAD_ARGUMENT;
    if (outLength) *outLength = 0;
    if (m->file.writing) return VX_E_NOT_SUPPORTED;
    // A new row is fetched only once the last one has been handed out in full. With an 80-byte
    // buffer a 200-byte record comes as 80, 80 and 40 bytes, the last with VX_W_SHORT_RECORD.
    if (m->pendingAt >= m->pending.size()) {
        int rc = sqlite3_step(m->stmt);
        if (rc == SQLITE_DONE) return VX_S_END_OF_DATA;
        if (rc != SQLITE_ROW) return sqlStatus(rc);
        const void* b = sqlite3_column_blob(m->stmt, 0);
        // The copy lets the rest of the record survive until later calls, independent of SQLite's
        // own buffer.
        m->pending.assign(b ? static_cast<const char*>(b) : "", sqlite3_column_bytes(m->stmt, 0));
        m->pendingAt = 0;
    }
    size_t n = std::min<size_t>(static_cast<size_t>(capacity), m->pending.size() - m->pendingAt);
    std::memcpy(buffer, m->pending.data() + m->pendingAt, n);
    m->pendingAt += n;
    if (m->pendingAt >= m->pending.size()) {
        m->pending.clear();
        m->pendingAt = 0;
    }
    m->position += static_cast<int64_t>(n);
    if (outLength) *outLength = static_cast<int32_t>(n);
    // An empty record gives VX_W_SHORT_RECORD with length 0, which differs from the end of data
    // only in the status. A record of exactly 160 bytes read with an 80-byte buffer gives VX_OK
    // twice and no short piece.
    return n == static_cast<size_t>(capacity) ? VX_OK : VX_W_SHORT_RECORD;
}

StatusCode vxMemberWrite(HostMember* member, const void* data, int32_t length) {
    MemberImpl* m = asMember(member);
    if (!m) return VX_E_BAD_OBJECT;
    if ((!data && length) || length < 0) return VX_E_BAD_ARGUMENT;
    if (!m->file.writing) return VX_E_NOT_SUPPORTED;
    // Binding a null pointer would store NULL and not an empty record, so the empty string stands
    // in. The caller's data is used without a copy, as the step follows at once.
    sqlite3_bind_blob(m->stmt, 1, data ? data : "", length, SQLITE_STATIC);
    int rc = sqlite3_step(m->stmt);
    sqlite3_reset(m->stmt);
    if (rc != SQLITE_DONE) return sqlStatus(rc);
    m->position += length;
    return VX_OK;
}

// Gives the bytes read or written since the open; after pieces of 80, 80 and 40 bytes it is 200.
StatusCode vxMemberPosGet(HostMember* member, int64_t* outPosition) {
    MemberImpl* m = asMember(member);
    if (!m) return VX_E_BAD_OBJECT;
    if (!outPosition) return VX_E_BAD_ARGUMENT;
    *outPosition = m->position;
    return VX_OK;
}

// The member is freed even when finish fails, so the pointer must not be used again. For a writer,
// the returned status is where a failed commit or rename shows.
StatusCode vxMemberClose(HostMember* member, int32_t flags) {
    MemberImpl* m = asMember(member);
    if (!m) return VX_E_BAD_OBJECT;
    // The statement has to go before finish closes the connection.
    if (m->stmt) sqlite3_finalize(m->stmt);
    m->stmt = nullptr;
    StatusCode st = m->file.finish((flags & kMemberCloseDiscard) == 0);
    m->magic = 0;
    delete m;
    return st;
}

// recordSize is only checked; the routine gets records of kTransportRecordSize bytes whichever
// accepted value is passed.
StatusCode vxTransportExport(TransportExportRequest* request, TransportRecordSink routine, int32_t recordSize, const char*) {
    if (!request || !routine) return VX_E_BAD_ARGUMENT;
    if (recordSize != 0 && recordSize != kTransportRecordSize && recordSize != 96) return VX_E_BAD_ARGUMENT;
    if (request->memberType == kTransportMemberDataSet) return exportDataSet(*request, routine);
    if (request->memberType != kTransportMemberCatalog) return VX_E_NOT_SUPPORTED;
    std::vector<CatalogEntry> entries;
    std::string path;
    if (StatusCode st = catalogPath(fieldName(request->library), requestName(request->name, request->nameLength), path))
        return st;
    // The catalog is read completely and its lock released before the routine is first called, so
    // an unreadable catalog sends no records.
    if (StatusCode st = loadCatalog(path, entries)) return st;
    std::string stream = encodeCatalog(entries);
    // Rounds up to whole records: with 80-byte records a stream of 48 bytes grows to 80 and one of
    // 161 to 240. The loop below relies on this to read full records from the string.
    stream.resize((stream.size() + kTransportRecordSize - 1) / kTransportRecordSize * kTransportRecordSize, '\0');
    uint8_t probe[kTransportRecordSize] = {};
    // For a catalog the call with flag 0 comes before the records, while exportDataSet makes it
    // after them. A nonzero answer ends the export before any data is sent.
    if (routine(0, probe) != 0) return VX_E_IO;
    for (size_t p = 0; p < stream.size(); p += kTransportRecordSize)
        if (routine(1, reinterpret_cast<const uint8_t*>(stream.data() + p)) != 0) return VX_E_IO;
    return VX_OK;
}

// The stream is collected and decoded in full before the catalog is opened, so a broken stream or
// a failing routine leaves the catalog as it was.
StatusCode vxTransportImport(TransportImportRequest* request, TransportRecordSource routine) {
    if (!request || !routine) return VX_E_BAD_ARGUMENT;
    if (request->memberType == kTransportMemberDataSet) return importDataSet(*request, routine);
    if (request->memberType != kTransportMemberCatalog) return VX_E_NOT_SUPPORTED;
    std::string path;
    if (StatusCode st = catalogPath(fieldName(request->library), requestName(request->name, request->nameLength), path))
        return st;
    std::string stream;
    for (;;) {
        uint8_t record[kTransportRecordSize] = {};
        int32_t delivered = 0;
        if (routine(&delivered, record) != 0) return VX_E_IO;
        if (!delivered) break;
        stream.append(reinterpret_cast<const char*>(record), kTransportRecordSize);
    }
    std::vector<CatalogEntry> incoming;
    // No records at all is an empty catalog (the export of one may carry none).
    if (!stream.empty())
        if (StatusCode st = decodeCatalog(stream, incoming)) return st;
    // Entries join the catalog; an entry of the same name is replaced.
    std::vector<CatalogEntry> entries;
    // A missing catalog is no error here: the import starts from an empty list and storeCatalog
    // creates the file.
    if (std::filesystem::exists(path))
        if (StatusCode st = loadCatalog(path, entries)) return st;
    for (auto& e : incoming) {
        bool replaced = false;
        for (auto& old : entries)
            if (equalNoCase(old.name, e.name)) { old = e; replaced = true; }
        if (!replaced) entries.push_back(e);
    }
    return storeCatalog(path, entries);
}

StatusCode vxHandleRegister(HostSession*, int32_t* outId, void* record, HostRoutine routine) {
    if (!outId || !record) return VX_E_BAD_ARGUMENT;
    std::lock_guard g(dataMutex());
    ++g_nextHandle;
    // The lower 16 bits hold the running number and bit 16 is set, so the first id is 65537 and no
    // id is 0.
    int32_t id = (1 << 16) | (g_nextHandle & 0xffff);
    handles()[id] = {record, routine};
    *outId = id;
    return VX_OK;
}
// Names bound to the id stay in their table; vxNameIdGet reports them as absent because the id is
// no longer found.
StatusCode vxHandleUnregister(HostSession*, int32_t id) {
    std::lock_guard g(dataMutex());
    return handles().erase(id) ? VX_OK : VX_E_NOT_FOUND;
}
// The name is taken byte for byte over its length, without trimming or change of case, so lookups
// must pass the same bytes.
StatusCode vxNameBindId(HostSession*, int32_t, const char* name, int32_t length, int32_t id) {
    if (!name || length <= 0) return VX_E_BAD_ARGUMENT;
    std::lock_guard g(dataMutex());
    if (!handles().count(id)) return VX_E_NOT_FOUND;
    // A name is bound to the latest id: callers drop the name with vxNameDelete, which
    // leaves this table alone, and their registration with vxHandleUnregister.
    boundNames()[std::string(name, length)] = id;
    return VX_OK;
}
// Goes from name to id and from id to record, and both must exist. Either output may be null, and
// both are left unchanged when the name is absent.
StatusCode vxNameIdGet(HostSession*, int32_t, const char* name, int32_t length, int32_t* outId, void** outRecord) {
    if (!name || length <= 0) return VX_E_BAD_ARGUMENT;
    std::lock_guard g(dataMutex());
    auto it = boundNames().find(std::string(name, length));
    if (it == boundNames().end()) return VX_E_NAME_ABSENT;
    auto h = handles().find(it->second);
    if (h == handles().end()) return VX_E_NAME_ABSENT;
    if (outId) *outId = it->second;
    if (outRecord) *outRecord = h->second.record;
    return VX_OK;
}
// Removes the name alone; the id stays registered until vxHandleUnregister.
StatusCode vxNameUnbind(HostSession*, const char* name, int32_t length) {
    if (!name || length <= 0) return VX_E_BAD_ARGUMENT;
    std::lock_guard g(dataMutex());
    return boundNames().erase(std::string(name, length)) ? VX_OK : VX_E_NAME_ABSENT;
}

}  // namespace hostsvc
