// The file-fault layer of the test build: each call of file_calls.h, and each of SQLite's
// (sqlite_faults.cpp), is counted, and the one the setting names fails as a full or failing disk
// would: a write or a folder's creation with ENOSPC (SQLite: SQLITE_FULL), any other with EIO.
//   QEL_FILE_FAULT=count:LOG   fails nothing and appends a line for each call to LOG
//   QEL_FILE_FAULT=N[:LOG]     fails the N-th call (from 1); its line in LOG ends in "failed"
// A line is "N<TAB>KIND<TAB>PATH[<TAB>failed]", KIND one of open, write, fsync, rename, unlink,
// mkdir, truncate. The optimised build has none of this: its calls are the system's, and the
// variable is never read.
#ifdef QEL_FILE_FAULTS
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include "host/files/file_calls.h"

namespace qelhost::os {
namespace {

struct Setting {
    bool on = false;
    long long failAt = 0;   // 0: count only
    int log = -1;
};

const Setting& setting() {
    static const Setting s = [] {
        Setting s;
        const char* value = std::getenv("QEL_FILE_FAULT");
        if (!value || !*value) return s;
        const std::string_view text(value);
        const size_t colon = text.find(':');
        const std::string what(text.substr(0, colon));
        s.on = true;
        if (what != "count") s.failAt = std::atoll(what.c_str());
        if (colon != std::string_view::npos)
            s.log = ::open(std::string(text.substr(colon + 1)).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        return s;
    }();
    return s;
}

std::atomic<long long> g_calls{0};

const char* kindName(FileCall call) {
    switch (call) {
    case FileCall::open: return "open";
    case FileCall::write: return "write";
    case FileCall::fsync: return "fsync";
    case FileCall::rename: return "rename";
    case FileCall::unlink: return "unlink";
    case FileCall::mkdir: return "mkdir";
    case FileCall::truncate: return "truncate";
    }
    return "?";
}

// What the system would make of the call: none when the folder is there or the name is not.
bool makesACall(FileCall call, const char* path) {
    if (call != FileCall::mkdir && call != FileCall::unlink) return true;
    const int saved = errno;
    struct stat info {};
    const bool there = path && ::lstat(path, &info) == 0;
    errno = saved;
    return call == FileCall::mkdir ? !(there && S_ISDIR(info.st_mode)) : there;
}

// One line a call, written whole (O_APPEND), so that threads and processes never mix lines.
void logCall(long long n, FileCall call, const char* path, bool failed) {
    if (setting().log < 0) return;
    const std::string line = std::to_string(n) + '\t' + kindName(call) + '\t' + (path ? path : "?") +
                             (failed ? "\tfailed\n" : "\n");
    [[maybe_unused]] ssize_t w = ::write(setting().log, line.data(), line.size());
}

}  // namespace

bool failsNow(FileCall call, const char* path) {
    const Setting& s = setting();
    if (!s.on || !makesACall(call, path)) return false;
    const long long n = ++g_calls;
    const bool fail = n == s.failAt;
    logCall(n, call, path, fail);
    if (fail) errno = call == FileCall::write || call == FileCall::mkdir ? ENOSPC : EIO;
    return fail;
}

bool failsNowOn(FileCall call, int fd) {
    if (!setting().on) return false;
    const int saved = errno;
    char link[32], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    errno = saved;
    return failsNow(call, n > 0 ? path : "?");
}

}  // namespace qelhost::os

#endif
