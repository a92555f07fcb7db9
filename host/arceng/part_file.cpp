// Part files of archives being written: created locked, released after the rename, and
// removed by the next writer when their own writer is gone.
#include "host/arceng/part_file.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <map>
#include <mutex>
#include "host/core/host.h"
#include "host/core/interrupt_cleanup.h"
#include "host/files/file_calls.h"

namespace arceng {
namespace {

constexpr const char* kPartSuffix = ".part";
constexpr size_t kUniqueLength = 6;   // the letters and digits mkstemp puts for XXXXXX

std::mutex g_mutex;
std::map<std::string, int>& lockHolders() {   // part file -> a descriptor keeping its lock
    static std::map<std::string, int> holders;
    return holders;
}

bool sameFile(int fd, const std::string& path) {
    struct stat a {}, b {};
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "BASE.partXXXXXX": `prefix` is "BASE.part".
bool isPartFileOf(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kUniqueLength || name.substr(0, prefix.size()) != prefix) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

StatusCode osStatus(int err) {
    if (err == ENOENT || err == ENOTDIR) return VX_E_NOT_FOUND;
    if (err == ENOMEM) return VX_E_NOMEM;
    return VX_E_IO;
}

// The folder is listed with readdir: a publish into a folder of many files takes no allocation
// for each of them.
void removeStalePartFiles(const std::string& finalPath) {
    size_t slash = finalPath.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : finalPath.substr(0, slash);
    std::string prefix = finalPath.substr(slash == std::string::npos ? 0 : slash + 1) + kPartSuffix;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (const dirent* entry = readdir(d)) {
        if (!isPartFileOf(entry->d_name, prefix)) continue;
        std::string path = dir + "/" + entry->d_name;
        int fd = qelhost::os::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat info {};
        // A writer that is alive holds the lock; only a file nobody holds is removed.
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 && sameFile(fd, path))
            qelhost::os::unlink(path.c_str());
        close(fd);
    }
    closedir(d);
}

StatusCode createPartFile(const std::string& finalPath, std::string& path, int* fd) {
    removeStalePartFiles(finalPath);
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string pattern = finalPath + kPartSuffix + std::string(kUniqueLength, 'X');
        auto noInterruptYet = qelhost::pauseCleanup();
        int f = qelhost::os::mkostemp(pattern.data(), O_CLOEXEC);
        if (f < 0) {
            int err = errno;
            return qelhost::fileFailure(osStatus(err), finalPath, err);
        }
        // Another writer's sweep may have taken the file between its creation and the lock:
        // then it is gone from its name and a new one is made.
        if (flock(f, LOCK_EX) != 0 || !sameFile(f, pattern)) {
            close(f);
            continue;
        }
        int holder = fcntl(f, F_DUPFD_CLOEXEC, 0);   // keeps the lock after the writer closes f
        if (holder < 0) {
            int err = errno;
            close(f);
            qelhost::os::unlink(pattern.c_str());
            return osStatus(err);
        }
        {
            std::lock_guard lock(g_mutex);
            lockHolders()[pattern] = holder;
        }
        qelhost::holdForCleanup(pattern);
        path = pattern;
        *fd = f;
        return 0;
    }
    return VX_E_IO;
}

bool placePartFile(const std::string& path, const std::string& finalPath) {
    if (qelhost::os::rename(path.c_str(), finalPath.c_str()) != 0) return false;
    // The new name is durable once its folder is synced. The archive is in place whatever the
    // sync answers, so, as SQLite does with a journal's folder, its answer is not a failure.
    size_t slash = finalPath.rfind('/');
    std::string folder = slash == std::string::npos ? "." : finalPath.substr(0, slash == 0 ? 1 : slash);
    int dir = qelhost::os::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        qelhost::os::fsync(dir);
        close(dir);
    }
    return true;
}

void releasePartFile(const std::string& path) {
    int holder = -1;
    {
        std::lock_guard lock(g_mutex);
        auto it = lockHolders().find(path);
        if (it == lockHolders().end()) return;
        holder = it->second;
        lockHolders().erase(it);
    }
    close(holder);
    qelhost::releaseFromCleanup(path);
}

}  // namespace arceng
