// Reading the end records and the central directory, strictly: the directory ends where the
// end record begins, the end record's comment ends the file, every entry's fields parse, and
// every local header agrees with its entry. Names, comments and the extra text are kept as
// stored bytes.
#include "host/arceng/zip_directory.h"
#include <algorithm>
#include <cstdio>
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

// The directory an end record names has room for its entries and begins with one (four bytes
// read): a record that fails this costs no read of its directory.
StatusCode checkDirectoryStart(ArchiveFile& file, const EndInfo& info, int* cause) {
    if (info.directorySize / sizeof(CentralHeader) < info.entries) return ARC_E_BAD_ARCHIVE;
    if (info.directorySize == 0) return 0;
    if (info.directorySize < sizeof(CentralHeader)) return ARC_E_BAD_ARCHIVE;
    char signature[4];
    if (StatusCode st = file.read(info.directoryOffset, signature, 4, cause)) return st;
    return le32(signature) == kCentralSignature ? 0 : ARC_E_BAD_ARCHIVE;
}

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
    return checkDirectoryStart(file, info, cause);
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
    return checkDirectoryStart(file, info, cause);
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

// The local header of e agrees with it: same method, time, name and (unless the data
// descriptor flag says that the sizes and checksum follow the data, so the directory's hold) the
// same checksum and sizes.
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
    const bool descriptor = h.flags & kFlagDataDescriptor;
    if (!descriptor && (v.size == kMax32 || v.compressedSize == kMax32) && (!found || !applyZip64(field, true, v)))
        return ARC_E_BAD_ARCHIVE;
    uint16_t method = h.method;
    if (method == kMethodAes && !applyAes(extra, method)) return ARC_E_BAD_ARCHIVE;
    if (e.versionNeeded < h.versionNeeded || method != e.method || h.dosTime != e.dosTime || h.dosDate != e.dosDate ||
        name != d.name(e))
        return ARC_E_BAD_ARCHIVE;
    if (!descriptor && (h.crc != e.crc || v.compressedSize != e.compressedSize || v.size != e.size))
        return ARC_E_BAD_ARCHIVE;
    e.descriptor = descriptor;
    e.dataOffset = e.localOffset + sizeof h + variable.size();
    return 0;
}

constexpr uint32_t kDescriptorSignature = 0x08074b50;

// The end of e's data descriptor (checksum and both sizes, 32 or 64 bits each, the signature
// before them optional) when one follows its data, else the end of its data. A descriptor that
// carries the signature must agree with the directory.
StatusCode descriptorEnd(ArchiveFile& file, const Directory& d, const DirEntry& e, uint64_t limit, uint64_t* end,
                         std::string* why, int* cause) {
    *end = e.dataOffset + e.compressedSize;
    if (!e.descriptor || *end >= limit) return 0;
    char b[24] = {};
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof b, limit - *end));
    if (StatusCode st = file.read(*end, b, n, cause)) return st;
    auto matches = [&](size_t at, bool wide) {
        size_t need = at + (wide ? 20 : 12);
        if (need > n || le32(b + at) != e.crc) return size_t{0};
        uint64_t compressed = wide ? le64(b + at + 4) : le32(b + at + 4);
        uint64_t size = wide ? le64(b + at + 12) : le32(b + at + 8);
        return compressed == e.compressedSize && size == e.size ? need : size_t{0};
    };
    const bool signed_ = n >= 4 && le32(b) == kDescriptorSignature;
    size_t at = signed_ ? 4 : 0;
    size_t used = matches(at, true);
    if (!used) used = matches(at, false);
    if (!used && signed_) {
        *why = "the data descriptor of " + quoted(d.name(e)) + " disagrees with the directory";
        return ARC_E_BAD_ARCHIVE;
    }
    *end += used;
    return 0;
}

// No two members share bytes, and none reaches into the directory: every byte of the file is
// read for one member at most, so an archive cannot make us write more than its members declare.
StatusCode checkDisjoint(ArchiveFile& file, const Directory& d, uint64_t directoryOffset, std::string* why,
                         int* cause) {
    std::vector<uint32_t> order(d.entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t x, uint32_t y) { return d.entries[x].localOffset < d.entries[y].localOffset; });
    const DirEntry* previous = nullptr;
    uint64_t previousEnd = 0;
    for (uint32_t i : order) {
        const DirEntry& e = d.entries[i];
        if (previous && e.localOffset == previous->localOffset) {
            *why = "the directory names one local header twice, for " + quoted(d.name(*previous)) + " and " +
                   quoted(d.name(e));
            return ARC_E_BAD_ARCHIVE;
        }
        if (previous && e.localOffset < previousEnd) {
            *why = "members " + quoted(d.name(*previous)) + " and " + quoted(d.name(e)) + " overlap";
            return ARC_E_BAD_ARCHIVE;
        }
        if (StatusCode st = descriptorEnd(file, d, e, directoryOffset, &previousEnd, why, cause)) return st;
        if (previousEnd > directoryOffset) {
            *why = "member " + quoted(d.name(e)) + " overlaps the central directory";
            return ARC_E_BAD_ARCHIVE;
        }
        previous = &e;
    }
    return 0;
}

// Every member lies before the directory, its local header agrees with its entry, and no two
// members overlap.
StatusCode checkLocals(ArchiveFile& file, Directory& d, uint64_t directoryOffset, std::string* why, int* cause) {
    for (DirEntry& e : d.entries) {
        uint64_t room = directoryOffset;
        if (e.localOffset > room || e.compressedSize > room - e.localOffset ||
            sizeof(LocalHeader) + e.nameLength > room - e.localOffset - e.compressedSize) {
            *why = "member " + quoted(d.name(e)) + " overlaps the central directory";
            return ARC_E_BAD_ARCHIVE;
        }
        if (StatusCode st = checkLocal(file, d, e, cause)) {
            if (st == ARC_E_BAD_ARCHIVE) *why = "the local header of " + quoted(d.name(e)) + " disagrees with the directory";
            return st;
        }
    }
    return checkDisjoint(file, d, directoryOffset, why, cause);
}

StatusCode readFromEnd(ArchiveFile& file, const EndInfo& info, Directory& d, std::string* why, int* cause) {
    std::vector<char> bytes(static_cast<size_t>(info.directorySize));
    if (StatusCode st = file.read(info.directoryOffset, bytes.data(), bytes.size(), cause)) return st;
    d.entries.clear();
    d.texts.clear();
    if (StatusCode st = parseEntries(bytes, info, d)) return st;
    bytes = {};
    return checkLocals(file, d, info.directoryOffset, why, cause);
}

}  // namespace

std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || c == '"' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

StatusCode readDirectory(ArchiveFile& file, Directory& out, std::string* why, int* cause) {
    // The end record is in the last 64 KiB (its comment's longest) and 22 bytes.
    constexpr uint64_t kTail = 0xffff + sizeof(EndRecord);
    if (file.size() < sizeof(EndRecord)) return ARC_E_BAD_ARCHIVE;
    uint64_t tailAt = file.size() - std::min(file.size(), kTail);
    std::string tail(static_cast<size_t>(file.size() - tailAt), '\0');
    if (StatusCode st = file.read(tailAt, tail.data(), tail.size(), cause)) return st;
    // A comment may hold the bytes of a signature, even whole end records: the last signature
    // whose record passes the checks that read no directory is the end record, and only its
    // directory is read. The work stays linear in the file whatever the comment holds.
    for (size_t at = tail.size() - sizeof(EndRecord) + 1; at-- > 0;) {
        if (le32(tail.data() + at) != kEndSignature) continue;
        EndInfo info;
        StatusCode st = readEnd(file, tailAt + at, tail.data() + at, info, cause);
        if (st == VX_E_IO) return st;
        if (st) continue;
        st = readFromEnd(file, info, out, why, cause);
        if (st) {
            out.entries.clear();
            out.texts.clear();
        }
        return st;
    }
    return ARC_E_BAD_ARCHIVE;
}

}  // namespace arceng
