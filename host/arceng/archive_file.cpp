/*
 * Serves byte ranges of one regular file by offset, from a read-ahead window or straight from the
 * descriptor. Opening comes first and records size, device and inode. Reads are checked against
 * that size, then copied from the window or fetched through readDirect, which first reopens a
 * suspended file and compares it with the recorded values. A counter shared by all objects follows
 * the descriptors held, so that the message for running out can state it.
 */
#include "host/arceng/archive_file.h"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include "host/core/host.h"
#include "host/files/file_calls.h"

namespace arceng {
namespace {

constexpr size_t kWindow = 256 * 1024;
std::atomic<int64_t> g_open{0};

// No descriptor was left: the message counts the archives we hold and names the limit.
StatusCode tooManyOpen(const std::string& path) {
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    std::string why = std::to_string(g_open.load()) + " package archives are open in this session, and the process may have " +
                      (limit.rlim_cur == RLIM_INFINITY ? std::string("no more") : "at most " + std::to_string(limit.rlim_cur)) +
                      " files open at once (ulimit -n)";
    return qelhost::fileFailureWhy(ARC_E_TOO_MANY_OPEN, path, why);
}

int openReading(const std::string& path) {
    // Not blocking: a pipe named as the archive must not wait for a writer.
    return qelhost::os::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

ArchiveFile::~ArchiveFile() {
    // A suspended file has already closed its descriptor and left the count, so it must not be
    // counted down twice.
    if (fd_ >= 0) {
        ::close(fd_);
        --g_open;
    }
}

StatusCode ArchiveFile::open(const std::string& path, int* cause) {
    *cause = 0;
    path_ = path;
    fd_ = openReading(path);
    // errno is tested before any other call can change it. *cause stays 0 here, as the message
    // already gives the reason.
    if (fd_ < 0 && (errno == EMFILE || errno == ENFILE)) return tooManyOpen(path);
    if (fd_ >= 0) ++g_open;
    struct stat info {};
    // When only fstat fails, the descriptor stays in fd_ and the destructor closes it.
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
        *cause = errno;
        return VX_E_NOT_FOUND;
    }
    if (S_ISDIR(info.st_mode)) {
        *cause = EISDIR;
        return VX_E_IO;
    }
    if (!S_ISREG(info.st_mode) || info.st_size == 0) return ARC_E_BAD_ARCHIVE;
    size_ = static_cast<uint64_t>(info.st_size);
    device_ = info.st_dev;
    inode_ = info.st_ino;
    return 0;
}

void ArchiveFile::dropWindow() {
    // An empty window covers no byte, so the next read goes to the file.
    window_ = {};
    windowStart_ = 0;
}

void ArchiveFile::suspend() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    --g_open;
    dropWindow();
}

StatusCode ArchiveFile::resume(int* cause) {
    if (fd_ >= 0) return 0;
    int fd = openReading(path_);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) return tooManyOpen(path_);
    if (fd < 0) {
        if (cause) *cause = errno;
        return VX_E_IO;
    }
    struct stat info {};
    // The new descriptor stays in a local until it passes this comparison; on a mismatch the
    // object remains suspended.
    if (::fstat(fd, &info) != 0 || info.st_dev != device_ || info.st_ino != inode_ ||
        static_cast<uint64_t>(info.st_size) != size_) {
        ::close(fd);
        return qelhost::fileFailureWhy(ARC_E_BAD_ARCHIVE, path_, "the file was replaced while it was open");
    }
    fd_ = fd;
    ++g_open;
    return 0;
}

StatusCode ArchiveFile::readDirect(uint64_t offset, char* out, size_t n, int* cause) {
    if (StatusCode st = resume(cause)) return st;
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues from where it stopped.
    while (done < n) {
        ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (cause) *cause = errno;
            return VX_E_IO;
        }
        if (got == 0) return ARC_E_BAD_ARCHIVE;   // the file got shorter than it was
        done += static_cast<size_t>(got);
    }
    return 0;
}

StatusCode ArchiveFile::probe(uint64_t offset, void* out, size_t n, int* cause) {
    // Written as a subtraction so that a huge n cannot wrap the sum: with size 100 and offset 90,
    // n = 20 exceeds the 10 left and is refused.
    if (offset > size_ || n > size_ - offset) return ARC_E_BAD_ARCHIVE;
    if (offset >= windowStart_ && offset + n <= windowStart_ + window_.size()) {
        if (n) std::memcpy(out, window_.data() + (offset - windowStart_), n);
        return 0;
    }
    return n ? readDirect(offset, static_cast<char*>(out), n, cause) : 0;
}

StatusCode ArchiveFile::read(uint64_t offset, void* out, size_t n, int* cause) {
    if (offset > size_ || n > size_ - offset) return ARC_E_BAD_ARCHIVE;
    if (n == 0) return 0;
    auto* to = static_cast<char*>(out);
    if (offset >= windowStart_ && offset + n <= windowStart_ + window_.size()) {
        std::memcpy(to, window_.data() + (offset - windowStart_), n);
        return 0;
    }
    // Requests of 128 KiB or more skip the window, saving a copy and leaving its contents in
    // place.
    if (n >= kWindow / 2) return readDirect(offset, to, n, cause);
    // No larger than what the file still holds: a small archive does not read 256 KiB.
    size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - offset));
    window_.resize(want);
    if (StatusCode st = readDirect(offset, window_.data(), want, cause)) {
        // The buffer may be partly overwritten while windowStart_ still names the old place, so
        // its bytes must not be served again.
        window_.clear();
        return st;
    }
    windowStart_ = offset;
    std::memcpy(to, window_.data(), n);
    return 0;
}

}  // namespace arceng

namespace arceng {

// Asks the open descriptor for current values and does not reopen, so a suspended file gives an
// empty string.
std::string ArchiveFile::identity() const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace arceng
