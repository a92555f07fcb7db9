// An archive file read with pread through a read-ahead window: the directory, the local headers
// and the members of a large archive are read one after another with few reads and no seek.
#pragma once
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
    // pipe, a device or an empty file.
    StatusCode open(const std::string& path, int* cause);
    uint64_t size() const { return size_; }
    // Exactly n bytes at offset: ARC_E_BAD_ARCHIVE when the file ends before them, VX_E_IO
    // (*cause the errno) when the read fails.
    StatusCode read(uint64_t offset, void* out, size_t n, int* cause = nullptr);

private:
    StatusCode readDirect(uint64_t offset, char* out, size_t n, int* cause);
    int fd_ = -1;
    uint64_t size_ = 0;
    std::vector<char> window_;
    uint64_t windowStart_ = 0;   // file offset of window_[0]
};

}  // namespace arceng
