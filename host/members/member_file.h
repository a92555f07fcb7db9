// The file of a library member or catalog, shared by the member and catalog services.
#pragma once
#include <sqlite3.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include "host/files/file_calls.h"
#include "host/libraries/data_state.h"

namespace qelhost::data {

// One SQLite file per member; written to a new file renamed into place when closed.
struct MemberFile {
    sqlite3* db = nullptr;
    std::string path, tempPath;
    MemberLock lock;
    bool writing = false;

    StatusCode openRead(const std::string& p) {
        path = p;
        if (StatusCode st = lock.acquire(path, false)) return st;
        if (!std::filesystem::exists(path)) return VX_E_NOT_FOUND;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return VX_E_IO;
        return VX_OK;
    }
    StatusCode openWrite(const std::string& p, const char* schema) {
        path = p;
        writing = true;
        if (StatusCode st = lock.acquire(path, true)) return st;
        static std::atomic<uint64_t> counter{1};
        tempPath = path + ".new" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        std::error_code gone;
        os::remove(tempPath, gone);
        if (sqlite3_open_v2(tempPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            return VX_E_IO;
        execSql(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
        if (StatusCode st = execSql(db, schema)) return st;
        return execSql(db, "BEGIN");
    }
    StatusCode finish(bool keep) {
        StatusCode st = VX_OK;
        if (writing && db && keep) st = execSql(db, "COMMIT");
        if (db) sqlite3_close(db);
        db = nullptr;
        if (writing) {
            if (keep && !st) {
                std::error_code ec;
                os::rename(tempPath, path, ec);
                if (ec) st = VX_E_IO;
            }
            std::error_code gone;
            os::remove(tempPath, gone);
        }
        lock.release();
        return st;
    }
    ~MemberFile() { if (db) finish(false); }
};

// A member name of a request: at most 32 bytes, blanks trimmed.
inline std::string requestName(const char* name, uint16_t length) {
    return trimBlanks(std::string_view(name, std::min<uint16_t>(length, 32)));
}

}  // namespace qelhost::data
