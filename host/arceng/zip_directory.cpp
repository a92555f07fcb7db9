// Reading the end records and the central directory, strictly: the directory ends where the
// end record begins, the end record's comment ends the file, every entry's fields parse, and
// every local header agrees with its entry. Names, comments and the extra text are kept as
// stored bytes.
#include "host/arceng/zip_directory.h"
#include <algorithm>
#include <string>
#include "host/arceng/engine_impl.h"
#include "host/arceng/zip_records.h"

namespace arceng {
namespace {

uint16_t le16(const char* p) { return recordAt<uint16_t>(p); }
uint32_t le32(const char* p) { return recordAt<uint32_t>(p); }
uint64_t le64(const char* p) { return recordAt<uint64_t>(p); }

// Calls f(id, data) for each extra field; false when they do not parse (fewer than four zero
// bytes may pad the end, as aligning tools leave them).
template <class F>
bool eachExtraField(std::string_view extra, F&& f) {
    size_t at = 0;
    while (extra.size() - at >= 4) {
        uint16_t id = le16(extra.data() + at);
        uint16_t length = le16(extra.data() + at + 2);
        if (length > extra.size() - at - 4) return false;
        f(id, extra.substr(at + 4, length));
        at += 4 + size_t{length};
    }
    return extra.substr(at).find_first_not_of('\0') == std::string_view::npos;
}

// The first field `id`; false when the fields do not parse. *found tells whether it is there.
bool findExtraField(std::string_view extra, uint16_t id, std::string_view* field, bool* found) {
    *found = false;
    return eachExtraField(extra, [&](uint16_t fid, std::string_view data) {
        if (fid == id && !*found) {
            *field = data;
            *found = true;
        }
    });
}

// The values a header leaves at 0xffffffff come from its Zip64 field, in their fixed order (a
// local header's field holds both sizes). A longer field is taken only when it repeats every
// value the header has.
struct Zip64Values {
    uint64_t size, compressedSize, offset;
    uint32_t disk;
};
bool applyZip64(std::string_view field, bool local, Zip64Values& v) {
    size_t at = 0;
    auto take64 = [&](uint64_t& to) {
        if (field.size() - at < 8) return false;
        to = le64(field.data() + at);
        at += 8;
        return true;
    };
    uint64_t skipped = 0;
    if (v.size == kMax32) {
        if (!take64(v.size)) return false;
    } else if (local && !take64(skipped)) {
        return false;
    }
    if (v.compressedSize == kMax32 && !take64(v.compressedSize)) return false;
    if (!local) {
        if (v.offset == kMax32 && !take64(v.offset)) return false;
        if (v.disk == kMax16) {
            if (field.size() - at < 4) return false;
            v.disk = le32(field.data() + at);
            at += 4;
        }
    }
    if (at == field.size()) return true;
    if (field.size() != 24 && field.size() != 28) return false;
    if (field.size() == 28 && le32(field.data() + 24) != v.disk) return false;
    return le64(field.data()) == v.size && le64(field.data() + 8) == v.compressedSize && le64(field.data() + 16) == v.offset;
}

// An AES member names its real method in its AES field; false when that field is unusable.
bool applyAes(std::string_view extra, uint16_t& method) {
    std::string_view field;
    bool found = false;
    if (!findExtraField(extra, kAesFieldId, &field, &found) || !found || field.size() < 7) return false;
    uint16_t version = le16(field.data());
    auto mode = static_cast<uint8_t>(field[4]);
    if ((version != 1 && version != 2) || field.substr(2, 2) != "AE" || mode < 1 || mode > 3) return false;
    method = le16(field.data() + 5);
    return true;
}

// Text flagged as UTF-8 must read as UTF-8 sequences (lead byte, its continuation bytes);
// control characters other than tab and line ends do not pass.
bool flaggedUtf8Valid(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t') continue;
        size_t more = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
        if (more == 0 || i + more >= s.size()) return false;
        for (size_t j = 1; j <= more; ++j)
            if ((static_cast<unsigned char>(s[i + j]) & 0xc0) != 0x80) return false;
        i += more;
    }
    return true;
}

struct EndInfo {
    uint64_t directoryOffset = 0;
    uint64_t directorySize = 0;
    uint64_t entries = 0;
    bool zip64 = false;
};

// The Zip64 end record the locator before the end record at `endAt` names.
StatusCode readEnd64(ArchiveFile& file, uint64_t locatorAt, EndInfo& info, int* cause) {
    char bytes[sizeof(End64Record)];
    if (StatusCode st = file.read(locatorAt, bytes, sizeof(End64Locator), cause)) return st;
    auto locator = recordAt<End64Locator>(bytes);
    if (locator.end64Disk != 0 || locator.end64Offset > locatorAt || locatorAt - locator.end64Offset < sizeof(End64Record))
        return ARC_E_BAD_ARCHIVE;
    if (StatusCode st = file.read(locator.end64Offset, bytes, sizeof bytes, cause)) return st;
    auto end = recordAt<End64Record>(bytes);
    if (end.signature != kEnd64Signature || end.recordSize + 12 != locatorAt - locator.end64Offset) return ARC_E_BAD_ARCHIVE;
    if (end.disk != 0 || end.directoryDisk != 0 || end.diskEntries != end.entries) return ARC_E_BAD_ARCHIVE;
    if (end.directoryOffset > locator.end64Offset || end.directorySize != locator.end64Offset - end.directoryOffset)
        return ARC_E_BAD_ARCHIVE;
    info = {end.directoryOffset, end.directorySize, end.entries, true};
    return 0;
}

// The end record at endAt (its bytes in `record`), and the Zip64 end when a locator precedes it.
StatusCode readEnd(ArchiveFile& file, uint64_t endAt, const char* record, EndInfo& info, int* cause) {
    auto end = recordAt<EndRecord>(record);
    if (endAt + sizeof(EndRecord) + end.commentLength != file.size()) return ARC_E_BAD_ARCHIVE;
    if (endAt >= sizeof(End64Locator)) {
        char signature[4];
        if (StatusCode st = file.read(endAt - sizeof(End64Locator), signature, 4, cause)) return st;
        if (le32(signature) == kLocatorSignature) return readEnd64(file, endAt - sizeof(End64Locator), info, cause);
    }
    if (end.disk != 0 || end.directoryDisk != 0 || end.diskEntries != end.entries) return ARC_E_BAD_ARCHIVE;
    if (uint64_t{end.directoryOffset} + end.directorySize != endAt) return ARC_E_BAD_ARCHIVE;
    info = {end.directoryOffset, end.directorySize, end.entries, false};
    return 0;
}

// One central entry at p (n bytes left); *used its length.
StatusCode parseCentral(const char* p, size_t n, Directory& d, size_t* used) {
    if (n < sizeof(CentralHeader)) return ARC_E_BAD_ARCHIVE;
    auto h = recordAt<CentralHeader>(p);
    size_t variable = size_t{h.nameLength} + h.extraLength + h.commentLength;
    if (h.signature != kCentralSignature || variable > n - sizeof h) return ARC_E_BAD_ARCHIVE;
    std::string_view name(p + sizeof h, h.nameLength);
    std::string_view extra(name.data() + name.size(), h.extraLength);
    std::string_view comment(extra.data() + extra.size(), h.commentLength);
    if ((h.flags & kFlagUtf8Names) && (!flaggedUtf8Valid(name) || !flaggedUtf8Valid(comment))) return ARC_E_BAD_ARCHIVE;
    DirEntry e;
    Zip64Values v{h.size, h.compressedSize, h.localOffset, h.diskStart};
    std::string_view field;
    bool found = false;
    if (!findExtraField(extra, kZip64FieldId, &field, &found)) return ARC_E_BAD_ARCHIVE;
    if ((v.size == kMax32 || v.compressedSize == kMax32 || v.offset == kMax32) && (!found || !applyZip64(field, false, v)))
        return ARC_E_BAD_ARCHIVE;
    e.method = h.method;
    if (h.method == kMethodAes && !applyAes(extra, e.method)) return ARC_E_BAD_ARCHIVE;
    e.encrypted = (h.flags & kFlagEncrypted) || h.method == kMethodAes;
    std::string_view text;
    if (!findExtraField(extra, kExtraTextFieldId, &text, &e.hasExtra)) return ARC_E_BAD_ARCHIVE;
    e.localOffset = v.offset;
    e.compressedSize = v.compressedSize;
    e.size = v.size;
    e.crc = h.crc;
    e.flags = h.flags;
    e.versionNeeded = h.versionNeeded;
    e.dosTime = h.dosTime;
    e.dosDate = h.dosDate;
    e.nameLength = h.nameLength;
    e.commentLength = h.commentLength;
    e.extraLength = static_cast<uint16_t>(text.size());
    e.textAt = d.texts.size();
    for (std::string_view part : {name, comment, text}) {
        d.texts.insert(d.texts.end(), part.begin(), part.end());
        d.texts.push_back('\0');
    }
    d.entries.push_back(e);
    *used = sizeof h + variable;
    return 0;
}

// Entries until the directory's bytes are used up. Without a Zip64 end, an archiver that had
// more than 65,535 entries may have kept only the count's low 16 bits.
StatusCode parseEntries(const std::vector<char>& bytes, const EndInfo& info, Directory& d) {
    d.texts.reserve(bytes.size());
    d.entries.reserve(static_cast<size_t>(std::min<uint64_t>(info.entries, bytes.size() / sizeof(CentralHeader))));
    size_t at = 0;
    while (at < bytes.size()) {
        size_t used = 0;
        if (StatusCode st = parseCentral(bytes.data() + at, bytes.size() - at, d, &used)) return st;
        at += used;
    }
    uint64_t count = d.entries.size();
    bool countAgrees = count == info.entries || (!info.zip64 && count > info.entries && (count - info.entries) % 0x10000 == 0);
    return countAgrees ? 0 : ARC_E_BAD_ARCHIVE;
}

// The local header of e agrees with it: same method, time, name and (unless a data descriptor
// follows the data with the local values left zero) the same checksum and sizes.
StatusCode checkLocal(ArchiveFile& file, const Directory& d, DirEntry& e, int* cause) {
    char bytes[sizeof(LocalHeader)];
    if (StatusCode st = file.read(e.localOffset, bytes, sizeof bytes, cause)) return st;
    auto h = recordAt<LocalHeader>(bytes);
    if (h.signature != kLocalSignature || h.nameLength != e.nameLength) return ARC_E_BAD_ARCHIVE;
    std::string variable(size_t{h.nameLength} + h.extraLength, '\0');
    if (StatusCode st = file.read(e.localOffset + sizeof h, variable.data(), variable.size(), cause)) return st;
    std::string_view name(variable.data(), h.nameLength);
    std::string_view extra(variable.data() + h.nameLength, h.extraLength);
    Zip64Values v{h.size, h.compressedSize, 0, 0};
    std::string_view field;
    bool found = false;
    if (!findExtraField(extra, kZip64FieldId, &field, &found)) return ARC_E_BAD_ARCHIVE;
    if ((v.size == kMax32 || v.compressedSize == kMax32) && (!found || !applyZip64(field, true, v))) return ARC_E_BAD_ARCHIVE;
    uint16_t method = h.method;
    if (method == kMethodAes && !applyAes(extra, method)) return ARC_E_BAD_ARCHIVE;
    if (e.versionNeeded < h.versionNeeded || method != e.method || h.dosTime != e.dosTime || h.dosDate != e.dosDate ||
        name != d.name(e))
        return ARC_E_BAD_ARCHIVE;
    bool differ = h.crc != e.crc || v.compressedSize != e.compressedSize || v.size != e.size;
    bool descriptorLater = (h.flags & kFlagDataDescriptor) && h.crc == 0 && v.compressedSize == 0 && v.size == 0;
    if (differ && !descriptorLater) return ARC_E_BAD_ARCHIVE;
    e.dataOffset = e.localOffset + sizeof h + variable.size();
    return 0;
}

// Every member lies before the directory, and its local header agrees with its entry.
StatusCode checkLocals(ArchiveFile& file, Directory& d, uint64_t directoryOffset, int* cause) {
    for (DirEntry& e : d.entries) {
        uint64_t room = directoryOffset;
        if (e.localOffset > room || e.compressedSize > room - e.localOffset ||
            sizeof(LocalHeader) + e.nameLength > room - e.localOffset - e.compressedSize)
            return ARC_E_BAD_ARCHIVE;
        if (StatusCode st = checkLocal(file, d, e, cause)) return st;
    }
    return 0;
}

StatusCode readFromEnd(ArchiveFile& file, uint64_t endAt, const char* record, Directory& d, int* cause) {
    EndInfo info;
    if (StatusCode st = readEnd(file, endAt, record, info, cause)) return st;
    std::vector<char> bytes(static_cast<size_t>(info.directorySize));
    if (StatusCode st = file.read(info.directoryOffset, bytes.data(), bytes.size(), cause)) return st;
    d.entries.clear();
    d.texts.clear();
    if (StatusCode st = parseEntries(bytes, info, d)) return st;
    bytes = {};
    return checkLocals(file, d, info.directoryOffset, cause);
}

}  // namespace

StatusCode readDirectory(ArchiveFile& file, Directory& out, int* cause) {
    // The end record is in the last 64 KiB (its comment's longest) and 22 bytes.
    constexpr uint64_t kTail = 0xffff + sizeof(EndRecord);
    if (file.size() < sizeof(EndRecord)) return ARC_E_BAD_ARCHIVE;
    uint64_t tailAt = file.size() - std::min(file.size(), kTail);
    std::string tail(static_cast<size_t>(file.size() - tailAt), '\0');
    if (StatusCode st = file.read(tailAt, tail.data(), tail.size(), cause)) return st;
    // The last record signature that leads to a sound directory: a comment may hold the bytes
    // of a signature.
    StatusCode first = ARC_E_BAD_ARCHIVE;
    bool tried = false;
    for (size_t at = tail.size() - sizeof(EndRecord) + 1; at-- > 0;) {
        if (le32(tail.data() + at) != kEndSignature) continue;
        StatusCode st = readFromEnd(file, tailAt + at, tail.data() + at, out, cause);
        if (st == 0 || st == VX_E_IO) return st;
        if (!tried) first = st;
        tried = true;
    }
    out.entries.clear();
    out.texts.clear();
    return first;
}

}  // namespace arceng
