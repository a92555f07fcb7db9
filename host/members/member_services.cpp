// Library members (MDDB, DMDB, FDB, VIEW) as records of bytes.
#include <sqlite3.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/libraries/data_state.h"
#include "host/members/member_api.h"
#include "host/members/member_file.h"

namespace qelhost::data {
namespace {

// Keeps typed members as ordered byte records in one SQLite file each, reached either whole
// (writeMember, readMember) or through a handle. vxMemberOpen prepares one insert or select
// statement, which the write or read calls then step record by record until vxMemberClose ends the
// file. A handle works in one direction only, and its lock is held from open to close. What is
// written becomes the member only when the file is finished and kept; until then it sits in a
// temporary file.
bool knownMemberType(const std::string& t) { return t == "MDDB" || t == "DMDB" || t == "FDB" || t == "VIEW"; }

// meta holds the seven words of an open request under "w0" to "w6". SQLite numbers seq upwards as
// rows are inserted, so ordering by it returns the records as they were written.
const char* kMemberSchema =
    "CREATE TABLE meta(k TEXT PRIMARY KEY, v);"
    "CREATE TABLE records(seq INTEGER PRIMARY KEY, data BLOB);";
// What a HostMember pointer really points to. stmt belongs to file.db and must be finalized before
// the file is finished.
struct MemberImpl {
    uint64_t magic = 0x51454d454d424552ull;
    MemberFile file;
    sqlite3_stmt* stmt = nullptr;
    std::string pending;      // the rest of a record longer than the caller's buffer
    size_t pendingAt = 0;
    // Bytes passed to or from the caller so far, not a record number.
    int64_t position = 0;
};
// Turns the caller's pointer back into the handle, or gives null when it is null or lacks the
// mark. vxMemberClose clears the mark.
MemberImpl* asMember(HostMember* m) {
    auto* r = reinterpret_cast<MemberImpl*>(m);
    return r && r->magic == 0x51454d454d424552ull ? r : nullptr;
}

}  // namespace

// Replaces the member as a whole. The meta table stays empty, so a later vxMemberOpen for reading
// leaves the words of its request as they are.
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

// A zero-length record comes back as an empty string, so the number of records is kept.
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
    // Finalized first, since an open statement would keep sqlite3_close from closing the file.
    sqlite3_finalize(st);
    return f.finish(true);
}

}  // namespace qelhost::data

using namespace qelhost::data;

namespace hostsvc {

// The request is input and output: for writing its seven words are stored, for reading some of
// them and the stamp are filled in. The caller owns the handle and gives it back with
// vxMemberClose.
StatusCode vxMemberOpen(HostMember** out, MemberOpenRequest* request, int32_t) {
    if (!out || !request) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    std::string type = fieldName(request->memberType);
    if (!knownMemberType(type)) return VX_E_NOT_SUPPORTED;
    std::string path;
    if (StatusCode st = memberPath(fieldName(request->library), requestName(request->name, request->nameLength),
                                   lower(type), path))
        return st;
    // Until the release at the end, any early return destroys the handle, and with it MemberFile
    // closes the database, removes a half-made file and drops the lock.
    auto m = std::make_unique<MemberImpl>();
    if (request->access == kMemberAccessWrite) {
        if (StatusCode st = m->file.openWrite(path, kMemberSchema)) return st;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m->file.db, "INSERT INTO meta VALUES(?, ?)", -1, &st, nullptr) == SQLITE_OK) {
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
        // If the prepare failed the pointer is null, which sqlite3_finalize accepts.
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
                // The key's digit is the index: "w3" gives 3, the second word of pair2. Keys of
                // another length give -1 and are passed over.
                int i = k.size() == 2 ? k[1] - '0' : -1;
                // The first word of each pair is the caller's request; the host fills the second.
                if (i >= 0 && i < 7 && (i % 2 == 1 || i == 6)) *targets[i] = sqlite3_column_int(st, 1);
            }
        }
        sqlite3_finalize(st);
        std::error_code ec;
        auto t = std::filesystem::last_write_time(path, ec);
        // A time that cannot be read is no error; the stamp then keeps the caller's value.
        if (!ec) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
            // Unix seconds moved by a fixed offset, so a file time of 0 would give 315619200.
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
    // A new row is fetched only when the last one has been handed out. With a buffer of 80, a
    // record of 200 bytes takes three reads: 80 and 80 with VX_OK, then 40 with VX_W_SHORT_RECORD.
    if (m->pendingAt >= m->pending.size()) {
        int rc = sqlite3_step(m->stmt);
        if (rc == SQLITE_DONE) return VX_S_END_OF_DATA;
        if (rc != SQLITE_ROW) return sqlStatus(rc);
        const void* b = sqlite3_column_blob(m->stmt, 0);
        // Copied out of SQLite, whose pointer is good only until the next step, while the rest may
        // be needed by later reads.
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
    // A full buffer gives VX_OK even when it ends the record: 160 bytes in a buffer of 80 are two
    // VX_OK reads with no short one after them. An empty record is a short read of length 0.
    return n == static_cast<size_t>(capacity) ? VX_OK : VX_W_SHORT_RECORD;
}

// Each call makes one record, whatever its length; nothing is joined to the record before.
StatusCode vxMemberWrite(HostMember* member, const void* data, int32_t length) {
    MemberImpl* m = asMember(member);
    if (!m) return VX_E_BAD_OBJECT;
    if ((!data && length) || length < 0) return VX_E_BAD_ARGUMENT;
    if (!m->file.writing) return VX_E_NOT_SUPPORTED;
    // A null pointer would bind SQL NULL, so an empty record is bound as "" and stored as a
    // zero-length blob. The caller's bytes are not copied, as the step below is done with them
    // before this returns.
    sqlite3_bind_blob(m->stmt, 1, data ? data : "", length, SQLITE_STATIC);
    int rc = sqlite3_step(m->stmt);
    sqlite3_reset(m->stmt);
    if (rc != SQLITE_DONE) return sqlStatus(rc);
    m->position += length;
    return VX_OK;
}

StatusCode vxMemberPosGet(HostMember* member, int64_t* outPosition) {
    MemberImpl* m = asMember(member);
    if (!m) return VX_E_BAD_OBJECT;
    if (!outPosition) return VX_E_BAD_ARGUMENT;
    *outPosition = m->position;
    return VX_OK;
}

// The handle is gone after this call, whatever the status. With kMemberCloseDiscard a written file
// is dropped and the member already in place remains; otherwise the status also tells whether the
// commit and the rename worked.
StatusCode vxMemberClose(HostMember* member, int32_t flags) {
    MemberImpl* m = asMember(member);
    if (!m) return VX_E_BAD_OBJECT;
    if (m->stmt) sqlite3_finalize(m->stmt);
    m->stmt = nullptr;
    StatusCode st = m->file.finish((flags & kMemberCloseDiscard) == 0);
    m->magic = 0;
    delete m;
    return st;
}

}  // namespace hostsvc
