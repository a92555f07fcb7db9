#include "host/arceng/archive_file.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace arceng {
namespace {
constexpr size_t kWindow = 256 * 1024;
}  // namespace

ArchiveFile::~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
}

StatusCode ArchiveFile::open(const std::string& path, int* cause) {
    *cause = 0;
    // Not blocking: a pipe named as the archive must not wait for a writer.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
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
    return 0;
}

StatusCode ArchiveFile::readDirect(uint64_t offset, char* out, size_t n, int* cause) {
    size_t done = 0;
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

StatusCode ArchiveFile::read(uint64_t offset, void* out, size_t n, int* cause) {
    if (offset > size_ || n > size_ - offset) return ARC_E_BAD_ARCHIVE;
    auto* to = static_cast<char*>(out);
    if (offset >= windowStart_ && offset + n <= windowStart_ + window_.size()) {
        std::memcpy(to, window_.data() + (offset - windowStart_), n);
        return 0;
    }
    if (n >= kWindow / 2) return readDirect(offset, to, n, cause);
    // No larger than what the file still holds: a small archive does not read 256 KiB.
    size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - offset));
    window_.resize(want);
    if (StatusCode st = readDirect(offset, window_.data(), want, cause)) {
        window_.clear();
        return st;
    }
    windowStart_ = offset;
    std::memcpy(to, window_.data(), n);
    return 0;
}

}  // namespace arceng
