// The host's calls that create, write, sync, rename or remove files, in one place. Each is the
// system call itself; in the test build (QEL_FILE_FAULTS) each is first counted by the file-fault
// layer (file_faults.cpp), which can fail any one of them as a full or failing disk would.
#pragma once
#include <fcntl.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qelhost::os {

enum class FileCall { open, write, fsync, rename, unlink, mkdir, truncate };

#ifdef QEL_FILE_FAULTS
// Counts the call; true when it is the one to fail, errno then set to the failure's. A folder
// to make that is there, or a name to remove that is not, makes no call and is not counted.
bool failsNow(FileCall call, const char* path);
bool failsNowOn(FileCall call, int fd);
// Puts the layer under SQLite's file calls too (its default VFS), when faults are asked for.
void faultSqliteCalls(void* sqliteLibrary);
#else
constexpr bool failsNow(FileCall, const char*) { return false; }
constexpr bool failsNowOn(FileCall, int) { return false; }
#endif

inline int open(const char* path, int flags, mode_t mode = 0) {
    return failsNow(FileCall::open, path) ? -1 : ::open(path, flags, mode);
}
inline int mkostemp(char* pattern, int flags) {
    return failsNow(FileCall::open, pattern) ? -1 : ::mkostemp(pattern, flags);
}
inline char* mkdtemp(char* pattern) { return failsNow(FileCall::mkdir, pattern) ? nullptr : ::mkdtemp(pattern); }
inline FILE* fopen(const char* path, const char* mode) {
    return failsNow(FileCall::open, path) ? nullptr : std::fopen(path, mode);
}

inline ssize_t write(int fd, const void* data, size_t n) {
    return failsNowOn(FileCall::write, fd) ? -1 : ::write(fd, data, n);
}
inline ssize_t pwrite(int fd, const void* data, size_t n, off_t at) {
    return failsNowOn(FileCall::write, fd) ? -1 : ::pwrite(fd, data, n, at);
}
inline size_t fwrite(const void* data, size_t size, size_t n, FILE* f) {
    return failsNowOn(FileCall::write, fileno(f)) ? 0 : std::fwrite(data, size, n, f);
}
// Closes a stream that was written: its last write is the flush of what it holds, which fails
// (the buffered bytes dropped) as a write on a full disk does.
inline int fcloseWritten(FILE* f) {
    if (!failsNowOn(FileCall::write, fileno(f))) return std::fclose(f);
    const int err = errno;
    __fpurge(f);
    std::fclose(f);
    errno = err;
    return EOF;
}
inline int fsync(int fd) { return failsNowOn(FileCall::fsync, fd) ? -1 : ::fsync(fd); }

inline int rename(const char* from, const char* to) {
    return failsNow(FileCall::rename, from) ? -1 : std::rename(from, to);
}
// A rename that never replaces what is at `to` (EEXIST then, or EINVAL where the file system
// has no such rename).
inline int renameNoReplace(const char* from, const char* to) {
    return failsNow(FileCall::rename, from) ? -1 : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
inline int unlink(const char* path) { return failsNow(FileCall::unlink, path) ? -1 : ::unlink(path); }

// std::filesystem's forms, with their error codes.
inline std::error_code lastError() { return {errno, std::generic_category()}; }
inline bool createDirectories(const std::filesystem::path& p, std::error_code& ec) {
    if (failsNow(FileCall::mkdir, p.c_str())) {
        ec = lastError();
        return false;
    }
    return std::filesystem::create_directories(p, ec);
}
inline void rename(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    if (failsNow(FileCall::rename, from.c_str())) ec = lastError();
    else std::filesystem::rename(from, to, ec);
}
inline bool remove(const std::filesystem::path& p, std::error_code& ec) {
    if (failsNow(FileCall::unlink, p.c_str())) {
        ec = lastError();
        return false;
    }
    return std::filesystem::remove(p, ec);
}
inline std::uintmax_t removeAll(const std::filesystem::path& p, std::error_code& ec) {
    if (failsNow(FileCall::unlink, p.c_str())) {
        ec = lastError();
        return static_cast<std::uintmax_t>(-1);
    }
    return std::filesystem::remove_all(p, ec);
}

}  // namespace qelhost::os
