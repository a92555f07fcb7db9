// The central directory of an archive being read, checked against every local header when the
// archive opens: a member that opens lies before the directory and its headers agree.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "host/arceng/archive_file.h"

namespace arceng {

// One directory entry, kept compact: an archive of a million members holds a million of them.
// Its texts (name, comment, extra text, each NUL-ended, one after the other) lie in the
// directory's text arena.
struct DirEntry {
    uint64_t localOffset = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    const char* text = nullptr;
    uint32_t crc = 0;
    uint16_t nameLength = 0;       // stored bytes
    uint16_t commentLength = 0;
    uint16_t extraLength = 0;
    uint16_t method = 0;           // for an AES member the method inside the encryption
    uint16_t flags = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint16_t rawNameLength = 0;    // the stored name's, when a Unicode Path field replaced it
    uint8_t descriptor : 1 = 0;    // a data descriptor may follow the data
    uint8_t hasExtra : 1 = 0;      // the extra text field is present (it may be empty)
    uint8_t encrypted : 1 = 0;
};
static_assert(sizeof(DirEntry) == 56, "a directory entry stays compact");

// Texts that never move once placed: blocks that double from 256 bytes to 1 MiB (or one of its
// own for a longer text), so a nested archive of a few members, thousands of which may be open
// at once, holds a few hundred bytes and not a megabyte.
class TextArena {
public:
    // Room for n bytes, valid until the arena goes.
    char* take(size_t n);
    void clear() { blocks_.clear(), used_ = capacity_ = 0; }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = 0, capacity_ = 0;   // of the last block
};

struct Directory {
    std::vector<DirEntry> entries;   // in the directory's order
    TextArena texts;
    uint64_t endAt = 0;              // offset of the end record read
    uint64_t trailing = 0;           // bytes after its comment, when they are not all zeros
    uint64_t leading = 0;            // bytes before the archive its offsets do not count (a stub)
    // In: what the directory may bring into memory (its share of the bound on the archive and
    // every level nested in it); out: what it does. A nested directory is counted from its end
    // record before its entries are read, the outermost one by its texts as they are read.
    uint64_t budget = UINT64_MAX;
    bool nested = false;
    uint64_t held = 0;

    static std::string_view name(const DirEntry& e) { return {e.text, e.nameLength}; }
    static const char* comment(const DirEntry& e) { return e.text + e.nameLength + 1; }
    static const char* extra(const DirEntry& e) { return comment(e) + e.commentLength + 1; }
    // The name as the headers store it (the local header must agree with this one).
    static std::string_view rawName(const DirEntry& e) {
        return e.rawNameLength ? std::string_view(extra(e) + e.extraLength + 1, e.rawNameLength) : name(e);
    }
};

// Reads and checks the directory: 0, ARC_E_BAD_ARCHIVE (*why says what is wrong, and where,
// when the file reads as a zip archive at all), ARC_E_TEXT_MEMORY (over out.budget), or another
// status of the file (*cause the errno).
StatusCode readDirectory(ArchiveFile& file, Directory& out, std::string* why, int* cause);

// Where member e's data begins: past its local header (read again, through the file's window).
StatusCode dataOffset(ArchiveFile& file, const DirEntry& e, uint64_t* out);

// A member name for a message, in quotes, as every shown text is escaped.
std::string quoted(std::string_view name);

}  // namespace arceng
