// Catalogs with their entries, and the transport export (XFERLINK) and import (CATLOADR) of
// catalogs and data sets in 80-byte records.
//
// Catalog transport stream (ours): "QELCAT01", then per entry 'E', u32 name length, name, u32
// type length, type, u32 description length, description, created and modified (portable
// doubles), u64 data length, data; then 'Z'. Integers big-endian. The stream is cut into
// 80-byte records, the last padded with zero bytes. Data sets (member type 3) travel in a
// stream of their own (dataset_transport.h).
#include <sqlite3.h>
#include <cstring>
#include <filesystem>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/datasets/dataset_transport.h"
#include "host/libraries/data_state.h"
#include "host/members/member_api.h"
#include "host/members/member_file.h"

namespace qelhost::data {
namespace {

// Moves whole catalogs between three shapes: a vector of CatalogEntry, an SQLite table and a byte
// stream. Export loads the table, encodes it and hands it out record by record; import gathers the
// records, decodes them, merges them by name into what the catalog already holds and stores the
// result. Tables are read and written through MemberFile, so a store builds a complete new file
// and renames it over the old one. Data set requests branch off early to the data set transport,
// through small adapters that translate the caller's record routine.
const char* kCatalogSchema =
    "CREATE TABLE entries(name TEXT PRIMARY KEY, type TEXT, description BLOB, data BLOB, created REAL, modified REAL);";


// Appends the low bytes of v, highest first: 258 in 4 bytes gives 00 00 01 02. The 8-byte fields
// go through here too.
void putU32(std::string& s, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Cursor over a stream. ok turns false on the first read that would overrun and stays false, and p
// never passes the end. It holds a reference, so the string must outlive it.
struct Reader {
    const std::string& s;
    size_t p = 0;
    bool ok = true;
    // Undoes putU32. With too few bytes left it returns 0 and does not move.
    uint64_t u(int bytes) {
        if (p + bytes > s.size()) { ok = false; return 0; }
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[p++]);
        return v;
    }
    std::string text(uint64_t n) {
        // n comes from the stream and may be close to 2^64, so it is compared with what is left; p
        // + n could wrap round and pass the test.
        if (!ok || n > s.size() - p) { ok = false; return {}; }
        std::string r = s.substr(p, n);
        p += n;
        return r;
    }
};

// Each entry costs 37 bytes besides its texts, and the stream 9 more for the heading and end mark.
// One entry with a 1-byte name, a 6-byte type, no description and 30 bytes of data makes 83 bytes.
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
        // The double's bits travel as an integer, which gives them the same byte order as the
        // lengths.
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

// Entries are appended as they are parsed, so after a failure the vector may hold the earlier ones
// and the caller has to drop it. Bytes after the end mark are not looked at, which is how the zero
// padding of the last record passes.
StatusCode decodeCatalog(const std::string& s, std::vector<CatalogEntry>& entries) {
    if (s.compare(0, 8, "QELCAT01") != 0) return VX_E_BAD_ARGUMENT;
    Reader r{s, 8};
    for (;;) {
        if (r.p >= s.size()) return VX_E_BAD_ARGUMENT;   // the end mark is missing
        char tag = s[r.p++];
        if (tag == 'Z') return VX_OK;
        if (tag != 'E') return VX_E_BAD_ARGUMENT;
        CatalogEntry e;
        // The inner read runs first, so the length is taken before the bytes it counts. The order
        // of the fields must match encodeCatalog.
        e.name = r.text(r.u(4));
        e.type = r.text(r.u(4));
        e.description = r.text(r.u(4));
        uint64_t b = r.u(8);
        std::memcpy(&e.created, &b, 8);
        b = r.u(8);
        std::memcpy(&e.modified, &b, 8);
        e.data = r.text(r.u(8));
        // One test covers all the reads above, since a failed one leaves ok false and yields 0 or
        // an empty text.
        if (!r.ok || !validName(e.name)) return VX_E_BAD_ARGUMENT;
        entries.push_back(std::move(e));
    }
}

StatusCode catalogPath(std::string_view libref, std::string_view catalog, std::string& path) {
    return memberPath(libref, catalog, "qcat", path);
}

// Appends the rows in name order, which also fixes the order of entries in an export.
StatusCode loadCatalog(const std::string& path, std::vector<CatalogEntry>& entries) {
    MemberFile f;
    if (StatusCode st = f.openRead(path)) return st;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(f.db, "SELECT name, type, description, data, created, modified FROM entries ORDER BY name", -1,
                           &st, nullptr) != SQLITE_OK)
        return VX_E_IO;
    // SQLite gives a null pointer for a zero-length blob, hence the fallback to "". The byte count
    // is passed on, so zero bytes inside a value survive.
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
    // The statement has to go before finish, because sqlite3_close refuses a connection that still
    // has one.
    sqlite3_finalize(st);
    return f.finish(true);
}

// Writes the complete catalog. Names are folded to upper case and are the table's only key, so
// "abc" and "ABC" end as one row holding the later entry, even when their types differ. On an
// early return the destructor of f discards the new file, and the catalog in place stays as it
// was.
StatusCode storeCatalog(const std::string& path, const std::vector<CatalogEntry>& entries) {
    MemberFile f;
    if (StatusCode st = f.openWrite(path, kCatalogSchema)) return st;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(f.db, "INSERT OR REPLACE INTO entries VALUES(?,?,?,?,?,?)", -1, &st, nullptr) != SQLITE_OK)
        return VX_E_IO;
    for (auto& e : entries) {
        std::string name = upper(e.name);
        if (!validName(name)) { sqlite3_finalize(st); return VX_E_BAD_NAME; }
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        std::string type = upper(e.type);
        sqlite3_bind_text(st, 2, type.c_str(), -1, SQLITE_TRANSIENT);
        // The bytes are bound without a copy; the entry outlives the step that reads them.
        sqlite3_bind_blob(st, 3, e.description.data(), static_cast<int>(e.description.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st, 4, e.data.data(), static_cast<int>(e.data.size()), SQLITE_STATIC);
        sqlite3_bind_double(st, 5, e.created);
        sqlite3_bind_double(st, 6, e.modified);
        int rc = sqlite3_step(st);
        // The reset readies the statement for the next entry; the step's result is kept in rc and
        // judged afterwards.
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) { sqlite3_finalize(st); return sqlStatus(rc); }
    }
    sqlite3_finalize(st);
    return f.finish(true);
}

// A data set's records go to the routine with flag 1; once the last has gone, the end is
// signalled with flag 0 (and a record of zero bytes).
StatusCode exportDataSet(const TransportExportRequest& request, TransportRecordSink routine) {
    StatusCode st = exportDataSetTransport(fieldName(request.library), requestName(request.name, request.nameLength),
                                           [routine](const uint8_t* record) { return routine(1, record) ? VX_E_IO : VX_OK; });
    // A transport that failed sends no end signal; the caller learns of it from the status alone.
    if (st) return st;
    const uint8_t end[kTransportRecordSize] = {};
    return routine(0, end) ? VX_E_IO : VX_OK;
}

StatusCode importDataSet(const TransportImportRequest& request, TransportRecordSource routine) {
    return importDataSetTransport(fieldName(request.library), requestName(request.name, request.nameLength),
                                  [routine](uint8_t* record, bool& delivered) {
                                      // Starting at 0 means that a routine which leaves the flag
                                      // alone ends the stream.
                                      int32_t more = 0;
                                      if (routine(&more, record) != 0) return VX_E_IO;
                                      delivered = more != 0;
                                      return VX_OK;
                                  });
}

// Lets the two module names resolve to an entry point; the transfers themselves run through
// vxTransportExport and vxTransportImport.
int32_t transportEntry(int32_t, int32_t) { return 0; }
BuiltinModuleRegistrar g_xferlink("XFERLINK", reinterpret_cast<void*>(&transportEntry));
BuiltinModuleRegistrar g_catloadr("CATLOADR", reinterpret_cast<void*>(&transportEntry));

}  // namespace

// Replaces the whole catalog: entries that are not in the vector are gone afterwards. Merging is
// left to vxTransportImport.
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

// For a catalog the routine is called once with flag 0 before the data and then with flag 1 for
// each record. A data set has its flag 0 call at the end instead.
StatusCode vxTransportExport(TransportExportRequest* request, TransportRecordSink routine, int32_t recordSize, const char*) {
    if (!request || !routine) return VX_E_BAD_ARGUMENT;
    // The size is only checked: whichever accepted value is given, records of kTransportRecordSize
    // bytes are sent.
    if (recordSize != 0 && recordSize != kTransportRecordSize && recordSize != 96) return VX_E_BAD_ARGUMENT;
    if (request->memberType == kTransportMemberDataSet) return exportDataSet(*request, routine);
    if (request->memberType != kTransportMemberCatalog) return VX_E_NOT_SUPPORTED;
    std::vector<CatalogEntry> entries;
    std::string path;
    if (StatusCode st = catalogPath(fieldName(request->library), requestName(request->name, request->nameLength), path))
        return st;
    if (StatusCode st = loadCatalog(path, entries)) return st;
    std::string stream = encodeCatalog(entries);
    // Rounds up to whole records: 83 bytes become (83 + 79) / 80 * 80 = 160, so two records. An
    // empty catalog is 9 bytes and still fills one.
    stream.resize((stream.size() + kTransportRecordSize - 1) / kTransportRecordSize * kTransportRecordSize, '\0');
    uint8_t probe[kTransportRecordSize] = {};
    if (routine(0, probe) != 0) return VX_E_IO;
    for (size_t p = 0; p < stream.size(); p += kTransportRecordSize)
        if (routine(1, reinterpret_cast<const uint8_t*>(stream.data() + p)) != 0) return VX_E_IO;
    return VX_OK;
}

// The stream is gathered and decoded in full before the catalog is touched, so a broken stream
// changes nothing.
StatusCode vxTransportImport(TransportImportRequest* request, TransportRecordSource routine) {
    if (!request || !routine) return VX_E_BAD_ARGUMENT;
    if (request->memberType == kTransportMemberDataSet) return importDataSet(*request, routine);
    if (request->memberType != kTransportMemberCatalog) return VX_E_NOT_SUPPORTED;
    std::string path;
    if (StatusCode st = catalogPath(fieldName(request->library), requestName(request->name, request->nameLength), path))
        return st;
    std::string stream;
    for (;;) {
        // Cleared for each call, so bytes the routine does not fill are appended as zeros and not
        // as remains of the previous record.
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
    // The first import into a new catalog has no file yet, and loadCatalog would answer
    // VX_E_NOT_FOUND.
    if (std::filesystem::exists(path))
        if (StatusCode st = loadCatalog(path, entries)) return st;
    // Entries already added are searched too, so when the stream holds a name twice the later one
    // wins.
    for (auto& e : incoming) {
        bool replaced = false;
        for (auto& old : entries)
            if (equalNoCase(old.name, e.name)) { old = e; replaced = true; }
        if (!replaced) entries.push_back(e);
    }
    return storeCatalog(path, entries);
}

}  // namespace hostsvc
