// Libraries, system options, name rules and member locks of the host's data services.
#include "host/libraries/data_state.h"
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/files/file_calls.h"
#include "host/libraries/library_api.h"

namespace qelhost::data {
namespace {
// Keeps the process's tables of libraries, library engines and system options, and turns librefs
// into directories and member paths. vxLibrefAssign lets an engine produce a directory and records
// it through assignLibrary; libraryDirectory, which the path and listing functions go through,
// runs the engine's fill on first use. The tables are shared and guarded by dataMutex. MemberLock
// works apart from them, with flock on files in a per-user folder, so that it also holds between
// processes. The SQL helpers reduce SQLite result codes to the host's status codes.
struct Library {
    std::string dir;
    std::string engine;
    bool pending = false;            // the engine fills it on first use
    // The outcome of the one fill, kept so that later lookups return the same failure without
    // filling again.
    StatusCode fillStatus = VX_OK;
};
// Built on first call, so it is usable from static initializers too. Keys are trimmed, upper-case
// librefs.
std::map<std::string, Library>& libraries() {
    static std::map<std::string, Library> m;
    return m;
}
// A null release or fill means the engine has no such step; vxLibrefAssign takes a null open as an
// unknown engine.
struct LibraryEngine {
    LibraryEngineFn open = nullptr;
    LibraryEngineReleaseFn release = nullptr;
    LibraryEngineFillFn fill = nullptr;
};
std::map<std::string, LibraryEngine>& engines() {
    static std::map<std::string, LibraryEngine> m;
    return m;
}
// The engine's own clean-up of a library it made (the directory is the engine's).
void releaseLibrary(const Library& lib) {
    auto it = engines().find(lib.engine);
    if (it != engines().end() && it->second.release) it->second.release(lib.dir);
}
std::map<std::string, std::string>& options() {
    static std::map<std::string, std::string> m;
    return m;
}
}  // namespace

// Recursive because libraryDirectory holds it while an engine's fill runs, and the fill may look
// up libraries on the same thread.
std::recursive_mutex& dataMutex() {
    static std::recursive_mutex m;
    return m;
}

// Only the space character is trimmed; tabs stay. A text of blanks alone gives an empty string.
std::string trimBlanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ') ++b;
    while (e > b && s[e - 1] == ' ') --e;
    return std::string(s.substr(b, e - b));
}
// Changes ASCII letters only, whatever the locale; bytes above 127 pass through unchanged.
std::string upper(std::string_view s) {
    std::string r(s);
    for (auto& c : r) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
}
std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}
// Reads at most 8 bytes, so the field needs no terminator: "work" and four blanks gives "WORK".
// Null gives an empty name.
std::string fieldName(const char* field8) {
    if (!field8) return {};
    size_t n = 0;
    while (n < 8 && field8[n] != '\0') ++n;
    return upper(trimBlanks(std::string_view(field8, n)));
}
bool equalNoCase(std::string_view a, std::string_view b) { return pubAsciiEqualNoCase(a, b); }
// "_A1" passes and "1A" does not. Since '/' and '.' are refused, a member name in memberPath stays
// a single file name.
bool validName(std::string_view n) {
    if (n.empty() || n.size() > 32) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(n[0])) return false;
    for (char c : n)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}
// Writes exactly width bytes and no terminator: "WORK" in a field of 8 gets four blanks, and a
// longer text is cut.
void padField(char* field, int32_t width, std::string_view text) {
    for (int32_t i = 0; i < width; ++i) field[i] = i < static_cast<int32_t>(text.size()) ? text[i] : ' ';
}

StatusCode libraryDirectory(std::string_view libref, std::string& dir) {
    std::lock_guard g(dataMutex());
    // The table is asked first, so an assigned WORK takes precedence over the session's folder.
    auto it = libraries().find(upper(trimBlanks(libref)));
    if (it == libraries().end()) {
        // WORK is always there: the session's work directory.
        if (upper(trimBlanks(libref)) == "WORK" && currentRuntime()) return workFolder(dir);
        return VX_E_NO_LIBREF;
    }
    if (it->second.pending) {
        // Cleared before the fill runs, so that a lookup of the same library from inside the fill
        // gets its directory instead of starting a second fill.
        it->second.pending = false;
        // Copied because the fill may change the table and so invalidate the iterator.
        std::string name = it->first, path = it->second.dir;
        auto e = engines().find(it->second.engine);
        StatusCode st = e != engines().end() && e->second.fill ? e->second.fill(path) : VX_OK;
        it = libraries().find(name);   // the fill may have used libraries of its own
        if (it == libraries().end()) return VX_E_NO_LIBREF;
        it->second.fillStatus = st;
    }
    // A failed fill sticks to the library until the libref is assigned anew.
    if (it->second.fillStatus != VX_OK) return it->second.fillStatus;
    dir = it->second.dir;
    return VX_OK;
}

StatusCode memberPath(std::string_view libref, std::string_view member, std::string_view ext, std::string& path) {
    // Member "Sales " with ext "qds" becomes <dir>/sales.qds; the name is checked before the
    // lookup, so a bad one never triggers a fill.
    std::string name = trimBlanks(member);
    if (!validName(name)) return VX_E_BAD_NAME;
    std::string dir;
    StatusCode st = libraryDirectory(libref, dir);
    if (st) return st;
    path = dir + "/" + lower(name) + "." + std::string(ext);
    return VX_OK;
}

namespace {
// A library folder is only read: member locks live in a folder of this user's in TMPDIR (else
// /tmp), one file per member, named by the library folder's device and inode so that every path
// to one folder meets the same lock. The last holder removes the file, and the folder once it is
// empty: nothing stays behind.
std::string lockFolder() {
    const char* env = std::getenv("TMPDIR");
    // For user id 1000 without TMPDIR this is /tmp/qel-locks-1000.
    return std::string(env && *env ? env : "/tmp") + "/qel-locks-" + std::to_string(::getuid());
}

// Made when missing; one that is not this user's own folder is not used. 0, or the cause.
int makeLockFolder(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat info {};
    // lstat does not follow a symbolic link, so a link under this name fails the directory test
    // and gives EACCES.
    if (::lstat(dir.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() ? 0 : EACCES;
}

std::string lockPath(const std::string& path) {
    std::filesystem::path p(path);
    struct stat library {};
    // For sales.qds in a folder with device 2049 and inode 131 the file is
    // 2049-131-sales.qds.lock. A folder that stat cannot reach is named by a hash of its path text
    // instead, marked with "p".
    std::string id = ::stat(p.parent_path().c_str(), &library) == 0
                         ? std::to_string(library.st_dev) + "-" + std::to_string(library.st_ino)
                         : "p" + std::to_string(std::hash<std::string>{}(p.parent_path().string()));
    return lockFolder() + "/" + id + "-" + p.filename().string() + ".lock";
}

// Whether the open lock file is still the one its path names: a holder that let go last may
// have removed it between our open and our lock.
bool stillNamed(int fd, const std::string& lock) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(lock.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}
}  // namespace

MemberLock::~MemberLock() { release(); }
StatusCode MemberLock::acquire(const std::string& path, bool exclusive) {
    // An object holds one lock at a time. The old one is gone even if this call then fails, so
    // going from shared to exclusive leaves a gap in which another holder can step in.
    release();
    const std::string lock = lockPath(path);
    // Each further pass means another holder removed the folder or file in between; the bound
    // keeps that race from looping for ever.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (int err = makeLockFolder(lockFolder())) {
            if (err == ENOENT) continue;   // the last holder took the folder away meanwhile: made again
            return fileFailure(VX_E_IO, lockFolder(), err);
        }
        int fd = os::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == ENOENT) continue;   // the folder went with the last lock: made again
        if (fd < 0) {
            // Saved first, since rmdir may overwrite errno.
            const int err = errno;
            ::rmdir(lockFolder().c_str());   // ours and empty: it goes; another holder's stays
            return fileFailure(VX_E_IO, lock, err);
        }
        // Does not wait: a conflicting holder shows at once as VX_E_LOCKED, while shared holders
        // coexist.
        if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            ::close(fd);
            return VX_E_LOCKED;
        }
        // A lock on a removed file would exclude nobody, because the next taker would create and
        // lock a new file under the same name.
        if (!stillNamed(fd, lock)) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        path_ = lock;
        return VX_OK;
    }
    return fileFailureWhy(VX_E_IO, lock, "the lock file was removed again and again while it was taken");
}
// Asking for the exclusive lock on the held descriptor shows whether others remain: another shared
// holder makes it fail, and the file stays. The unlink comes before the unlock, so a taker that
// opened the old file either meets VX_E_LOCKED or gets the lock later and fails stillNamed. rmdir
// does nothing while other lock files are in the folder.
void MemberLock::release() {
    // Makes a second release, or one on an object that never got a lock, do nothing.
    if (fd_ < 0) return;
    // Held by nobody else: the file goes (a taker that opened it meanwhile finds it gone and
    // makes it anew), and the folder with its last file.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        ::unlink(path_.c_str());
        ::rmdir(lockFolder().c_str());
    }
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}
bool MemberLock::heldByOther(const std::string& path) {
    // Opened without O_CREAT, so that asking leaves no lock file behind.
    int fd = ::open(lockPath(path).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;   // no lock file: nobody holds it
    // A shared probe conflicts with an exclusive holder only. flock belongs to the open file, so
    // an exclusive MemberLock of this same process counts as well.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

StatusCode sqlStatus(int rc) {
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5, SQLITE_BUSY, and so
    // VX_E_LOCKED.
    switch (rc & 0xff) {
    case SQLITE_OK: case SQLITE_DONE: case SQLITE_ROW: return VX_OK;
    case SQLITE_BUSY: case SQLITE_LOCKED: return VX_E_LOCKED;
    case SQLITE_NOMEM: return VX_E_NOMEM;
    case SQLITE_CONSTRAINT: return VX_E_DUPLICATE_KEY;
    case SQLITE_CANTOPEN: return VX_E_NOT_FOUND;
    default: return VX_E_IO;
    }
}
StatusCode sqlFileStatus(int rc, const std::string& path) {
    return (rc & 0xff) == SQLITE_FULL ? fileFailure(VX_E_IO, path, ENOSPC) : sqlStatus(rc);
}
StatusCode sqlDbStatus(sqlite3* db, int rc) {
    const int primary = rc & 0xff;
    if (db && (primary == SQLITE_FULL || primary == SQLITE_IOERR)) {
        // SQLITE_FULL already states the cause, so ENOSPC is set directly; for an I/O error the
        // connection is asked for the system's errno. If that is 0, the plain mapping below
        // applies.
        const int err = primary == SQLITE_FULL ? ENOSPC : sqlite3_system_errno(db);
        const char* file = sqlite3_db_filename(db, "main");
        if (err) return fileFailure(VX_E_IO, file ? file : "", err);
    }
    return sqlStatus(rc);
}
StatusCode execSql(sqlite3* db, const char* sql) {
    return sqlDbStatus(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

std::string systemOption(std::string_view name, bool* found) {
    std::lock_guard g(dataMutex());
    auto it = options().find(upper(trimBlanks(name)));
    // Tells an option set to an empty text from one that was never set, as both return an empty
    // string.
    if (found) *found = it != options().end();
    return it == options().end() ? std::string() : it->second;
}
void setSystemOption(std::string_view name, std::string_view value) {
    std::lock_guard g(dataMutex());
    options()[upper(trimBlanks(name))] = std::string(value);
}

StatusCode assignLibrary(std::string_view libref, std::string_view directory) {
    std::string name = upper(trimBlanks(libref));
    // Librefs follow the member name rules but stop at 8 characters instead of 32.
    if (name.empty() || name.size() > 8 || !validName(name)) return VX_E_BAD_NAME;
    std::error_code ec;
    os::createDirectories(std::string(directory), ec);
    // The directory's existence decides, not ec: the cause is taken from ec if creation reported
    // one, else it is ENOTDIR.
    if (!std::filesystem::is_directory(std::string(directory)))
        return fileFailure(VX_E_NOT_FOUND, std::string(directory), ec ? ec.value() : ENOTDIR);
    std::lock_guard g(dataMutex());
    auto old = libraries().find(name);
    if (old != libraries().end()) {
        // Copied and erased first, so the engine's release runs when the libref is no longer in
        // the table.
        Library lib = old->second;
        libraries().erase(old);
        releaseLibrary(lib);
    }
    // Stored as an absolute path, so a later change of working directory does not move the
    // library; "/data/../lib" becomes "/lib" by text alone, without resolving links.
    libraries()[name] = {std::filesystem::absolute(std::string(directory)).lexically_normal().string(), "BASE"};
    return VX_OK;
}
void registerLibraryEngine(std::string_view name, LibraryEngineFn open, LibraryEngineReleaseFn release,
                           LibraryEngineFillFn fill) {
    std::lock_guard g(dataMutex());
    // Replaces an engine of the same name. Libraries refer to engines by name, so those already
    // assigned use the new release and fill.
    engines()[upper(trimBlanks(name))] = {open, release, fill};
}
StatusCode clearLibrary(std::string_view libref) {
    std::lock_guard g(dataMutex());
    auto it = libraries().find(upper(trimBlanks(libref)));
    if (it == libraries().end()) return VX_E_NO_LIBREF;
    Library lib = it->second;
    libraries().erase(it);
    releaseLibrary(lib);
    return VX_OK;
}
std::string libraryPath(std::string_view libref) {
    std::string dir;
    // Any failure gives an empty string; like every lookup through libraryDirectory, this may run
    // a pending fill.
    return libraryDirectory(libref, dir) ? std::string() : dir;
}
std::vector<std::string> listMembers(std::string_view libref, std::string_view type) {
    std::vector<std::string> out;
    std::string dir;
    if (libraryDirectory(libref, dir)) return out;
    std::string t = upper(trimBlanks(type));
    // Types other than these two use their own lower-case name: "VIEW" looks for ".view".
    std::string ext = t == "DATA" ? ".qds" : t == "CATALOG" ? ".qcat" : "." + lower(t);
    std::error_code ec;
    // With ec given, a folder that cannot be opened yields no entries instead of an exception.
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string f = e.path().filename().string();
        // "sales.qds" has 9 characters and ".qds" 4, so the first 5 are listed as "SALES". A name
        // made of the extension alone and names starting with a dot are skipped.
        if (f.size() > ext.size() && f.compare(f.size() - ext.size(), ext.size(), ext) == 0 && f[0] != '.')
            out.push_back(upper(f.substr(0, f.size() - ext.size())));
    }
    // Directory order is unspecified; sorting gives callers a stable list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qelhost::data

using namespace qelhost::data;

namespace hostsvc {

StatusCode vxLibrefAssign(HostSession* session, const char* libref8, const char* engine8, const char* path,
                          int32_t pathLength, int32_t, HostScanner* options) {
    if (!libref8 || !path || pathLength < 0) return VX_E_BAD_ARGUMENT;
    std::string engine = fieldName(engine8);
    if (!engine.empty() && engine != "BASE" && engine != "V9" && engine != "SQLITE") {
        LibraryEngine e;
        {
            // The engine record is copied under the lock, so this function does not hold the mutex
            // while the engine's open runs.
            std::lock_guard g(dataMutex());
            auto it = engines().find(engine);
            if (it != engines().end()) e = it->second;
        }
        if (!e.open) return VX_E_NOT_SUPPORTED;
        std::string name = fieldName(libref8);
        // Checked before open, so a bad libref does not make the engine create a directory.
        if (name.empty() || name.size() > 8 || !validName(name)) return VX_E_BAD_NAME;
        std::string dir;
        if (StatusCode st = e.open(session, std::string_view(path, pathLength), options, dir)) return st;
        StatusCode st = assignLibrary(name, dir);
        if (st != VX_OK) {
            // No table entry refers to the new directory yet, so the engine has to clean it up
            // here.
            if (e.release) e.release(dir);
            return st;
        }
        std::lock_guard g(dataMutex());
        // assignLibrary records the engine as BASE; the real name is set afterwards so that
        // release and fill can find it. Without a fill function nothing is pending.
        libraries()[name].engine = engine;
        libraries()[name].pending = e.fill != nullptr;
        return VX_OK;
    }
    return assignLibrary(fieldName(libref8), std::string_view(path, pathLength));
}
StatusCode vxLibrefCheck(HostSession*, const char* libref8, HostTask*) {
    // Assigned is enough: a library an engine fills on first use is not filled by asking.
    std::string name = fieldName(libref8);
    {
        std::lock_guard g(dataMutex());
        if (libraries().count(name)) return VX_OK;
    }
    std::string dir;
    // Reached for names not in the table; WORK can still succeed here through the session's
    // folder.
    return libraryDirectory(name, dir) ? VX_E_NO_LIBREF : VX_OK;
}
StatusCode vxLibrefClear(HostSession*, const char* libref8) { return clearLibrary(fieldName(libref8)); }
StatusCode vxLibraryPathGet(HostSession*, const char* libref8, char* buffer, int32_t capacity, int32_t* outLength) {
    std::string dir;
    if (StatusCode st = libraryDirectory(fieldName(libref8), dir)) return st;
    // Set before the capacity check, so a caller can pass a null buffer, read the length and call
    // again. No terminator is written.
    if (outLength) *outLength = static_cast<int32_t>(dir.size());
    if (!buffer || capacity < static_cast<int32_t>(dir.size())) return VX_E_BUFFER_SMALL;
    std::copy(dir.begin(), dir.end(), buffer);
    return VX_OK;
}

StatusCode vxOptionTextGet(const char* name, int32_t nameLength, char* buffer, int32_t capacity, int32_t* outLength) {
    if (!name) return VX_E_BAD_ARGUMENT;
    bool found = false;
    // A negative length means that the name ends with NUL.
    std::string v = systemOption(std::string_view(name, nameLength < 0 ? std::strlen(name) : nameLength), &found);
    if (!found) return VX_S_NOT_AVAILABLE;
    if (outLength) *outLength = static_cast<int32_t>(v.size());
    if (!buffer || capacity < static_cast<int32_t>(v.size())) return VX_E_BUFFER_SMALL;
    std::copy(v.begin(), v.end(), buffer);
    return VX_OK;
}
StatusCode vxOptionNumberGet(const char* name, int32_t nameLength, double* out) {
    if (!name || !out) return VX_E_BAD_ARGUMENT;
    bool found = false;
    std::string v = systemOption(std::string_view(name, nameLength < 0 ? std::strlen(name) : nameLength), &found);
    if (!found) {
        *out = 0;
        return VX_S_NOT_AVAILABLE;
    }
    char* end = nullptr;
    *out = std::strtod(v.c_str(), &end);
    // The whole text must be a number: "12K" stops at 'K' and gives VX_E_BAD_NUMBER, though *out
    // already holds 12.
    return end && *end == '\0' ? VX_OK : VX_E_BAD_NUMBER;
}

// The host's information text: 80 characters naming the host and its data engine.
StatusCode vxInfoOpen(HostSession*, void** outInfo) {
    // Only its address is used, as a non-null handle shared by all callers; there is nothing to
    // free.
    static char token;
    if (!outInfo) return VX_E_BAD_ARGUMENT;
    *outInfo = &token;
    return VX_OK;
}
StatusCode vxInfoTextGet(void*, char* buffer, int32_t capacity, int32_t* outLength) {
    std::string text = "QEL host data services on SQLite " SQLITE_VERSION;
    // Pads with blanks, or cuts, to exactly the 80 characters reported and copied below.
    text.resize(80, ' ');
    if (outLength) *outLength = 80;
    if (!buffer || capacity < 80) return VX_E_BUFFER_SMALL;
    std::copy(text.begin(), text.end(), buffer);
    return VX_OK;
}

}  // namespace hostsvc
