// Internal state and helpers shared by the host's data services: libraries, system options,
// name rules, member files and their locks.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include "common/host_service_types.h"
#include "common/plain_text.h"

struct sqlite3;

namespace qelhost::data {

std::string trimBlanks(std::string_view s);
std::string upper(std::string_view s);
std::string lower(std::string_view s);
// An 8-character blank-padded field (NUL ends it early), trimmed and upper-cased.
std::string fieldName(const char* field8);
bool equalNoCase(std::string_view a, std::string_view b);
// Member and variable names: a letter or '_' first, then letters, digits, '_'; 1 to 32 bytes.
bool validName(std::string_view name);
void padField(char* field, int32_t width, std::string_view text);

// Library of a libref: its directory, or empty with VX_E_NO_LIBREF.
StatusCode libraryDirectory(std::string_view libref, std::string& dir);
// Path of a member file: <dir>/<lower name>.<ext>. Fails on names that are not valid.
StatusCode memberPath(std::string_view libref, std::string_view member, std::string_view ext, std::string& path);

// A member lock: a shared or exclusive flock on a lock file of the member in this user's lock
// folder of TMPDIR (never in the library folder, which may be read-only), held while the object
// lives; the last holder removes the file. Processes of one user with one TMPDIR see each
// other's locks.
class MemberLock {
public:
    MemberLock() = default;
    ~MemberLock();
    MemberLock(const MemberLock&) = delete;
    MemberLock& operator=(const MemberLock&) = delete;
    // VX_E_LOCKED when another holder has it in a conflicting way.
    StatusCode acquire(const std::string& path, bool exclusive);
    void release();
    static bool heldByOther(const std::string& path);   // an exclusive holder exists
private:
    int fd_ = -1;
    std::string path_;   // the lock file held
};

// SQLite helpers.
StatusCode sqlStatus(int rc);
// The same for a failure of a database: a full disk or an I/O error names the database's file
// and the system's cause ("No space left on device").
StatusCode sqlDbStatus(sqlite3* db, int rc);
// The same, naming `path` and the full disk when SQLite found no room (a message then says so).
StatusCode sqlFileStatus(int rc, const std::string& path);
StatusCode execSql(sqlite3* db, const char* sql);

std::string systemOption(std::string_view name, bool* found);

std::recursive_mutex& dataMutex();

}  // namespace qelhost::data
