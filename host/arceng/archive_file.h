// An archive file read with pread through a read-ahead window: the directory, the local headers
// and the members of a large archive are read one after another with few reads and no seek.
// A file may let its descriptor go while nothing reads it (a nested package's copy): it opens
// the same file again on the next read.
#pragma once
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "common/contract/archive_engine.h"

namespace arceng {

class ArchiveFile {
public:
    ArchiveFile() = default;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile();

    // 0, or the status of a file that cannot be an archive with *cause the errno to name:
    // VX_E_NOT_FOUND when it cannot be opened, VX_E_IO for a folder, ARC_E_BAD_ARCHIVE for a
    // pipe, a device or an empty file, ARC_E_TOO_MANY_OPEN (its message said) when the process
    // has no descriptor left.
    StatusCode open(const std::string& path, int* cause);
    uint64_t size() const { return size_; }
    // Exactly n bytes at offset: ARC_E_BAD_ARCHIVE when the file ends before them, VX_E_IO
    // (*cause the errno) when the read fails.
    StatusCode read(uint64_t offset, void* out, size_t n, int* cause = nullptr);
    // A few bytes read past the window, which stays where it is: probes at many places of the
    // file cost a few bytes each.
    StatusCode probe(uint64_t offset, void* out, size_t n, int* cause = nullptr);
    // Which file this is, and which version of it (device, inode, size, modification time):
    // empty when that cannot be told.
    std::string identity() const;
    // The read-ahead window is given back (the directory has been read).
    void dropWindow();
    // The descriptor is given back until the next read; that read opens the file again and
    // refuses it (ARC_E_BAD_ARCHIVE) when it is no longer the file this one opened.
    void suspend();

private:
    StatusCode readDirect(uint64_t offset, char* out, size_t n, int* cause);
    StatusCode resume(int* cause);
    int fd_ = -1;
    std::string path_;
    uint64_t size_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::vector<char> window_;
    uint64_t windowStart_ = 0;   // file offset of window_[0]
};

}  // namespace arceng
