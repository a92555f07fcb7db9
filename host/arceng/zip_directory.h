// The central directory of an archive being read, checked against every local header when the
// archive opens: a member that opens lies before the directory and its headers agree.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "host/arceng/archive_file.h"

namespace arceng {

struct DirEntry {
    uint64_t localOffset = 0;
    uint64_t dataOffset = 0;       // first byte of the data, past the local header
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t textAt = 0;           // name, comment and extra text in Directory::texts, each NUL-ended
    uint32_t crc = 0;
    uint16_t nameLength = 0;       // stored bytes
    uint16_t commentLength = 0;
    uint16_t extraLength = 0;
    uint16_t method = 0;           // for an AES member the method inside the encryption
    uint16_t flags = 0;
    uint16_t versionNeeded = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    bool descriptor = false;       // a data descriptor may follow the data
    bool hasExtra = false;         // the extra text field is present (it may be empty)
    bool encrypted = false;
};

struct Directory {
    std::vector<DirEntry> entries;   // in the directory's order
    std::vector<char> texts;

    std::string_view name(const DirEntry& e) const { return {texts.data() + e.textAt, e.nameLength}; }
    const char* comment(const DirEntry& e) const { return texts.data() + e.textAt + e.nameLength + 1; }
    const char* extra(const DirEntry& e) const { return comment(e) + e.commentLength + 1; }
};

// Reads and checks the directory: 0, ARC_E_BAD_ARCHIVE (*why says what is wrong where it names
// members), or VX_E_IO with *cause the errno.
StatusCode readDirectory(ArchiveFile& file, Directory& out, std::string* why, int* cause);

// A member name for a message, in quotes, control characters escaped.
std::string quoted(std::string_view name);

}  // namespace arceng
