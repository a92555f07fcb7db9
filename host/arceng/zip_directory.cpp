// Reading the end records and the central directory, strictly: one end record could be the
// archive's (bytes after its comment are read past, and named), the directory ends where that
// record begins (or every offset is short by the same bytes put before the archive), every
// entry's fields parse, and every local header agrees with its entry. Each refusal says what
// is wrong where. Names, comments and the extra text are kept as stored bytes.
#include "host/arceng/zip_directory.h"
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <zlib.h>
#include "common/shown_text.h"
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

// Text flagged as UTF-8 must read as UTF-8 sequences (no overlong form, no surrogate).
// Control characters are the name's own, flag or none: a file written from it gets '_' there.
// "" when s is UTF-8, else where it stops being so.
std::string utf8Fault(std::string_view s) {
    const size_t at = pubFirstInvalidUtf8(s);
    return at == std::string_view::npos ? std::string() : " (invalid UTF-8 at byte " + std::to_string(at + 1) + ")";
}

std::string num(uint64_t v) { return std::to_string(v); }

// The UTF-8 name of an Info-ZIP Unicode Path field that belongs to `name` (its CRC-32 matches
// the stored name, as other readers check), else empty: a field that does not match was left
// by a tool that renamed the member without it, and the stored name holds.
std::string_view unicodePath(std::string_view extra, std::string_view name) {
    std::string_view field;
    bool found = false;
    if (!findExtraField(extra, kUnicodePathFieldId, &field, &found) || !found || field.size() <= 5 || field[0] != 1)
        return {};
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size())));
    std::string_view path = field.substr(5);
    if (le32(field.data() + 1) != crc || pubFirstInvalidUtf8(path) != std::string_view::npos) return {};
    return path;
}

// What the end record (the Zip64 one when there is one) says of the directory.
struct EndInfo {
    uint64_t at = 0;               // where that record begins
    uint64_t directoryOffset = 0;  // as recorded
    uint64_t directorySize = 0;
    uint64_t entries = 0;
    uint64_t shift = 0;            // bytes put before the archive without its offsets adjusted
    bool zip64 = false;
};

StatusCode signatureAt(ArchiveFile& file, uint64_t offset, uint32_t signature, bool* found, int* cause) {
    char bytes[4];
    *found = false;
    if (offset > file.size() || file.size() - offset < 4) return 0;
    if (StatusCode st = file.probe(offset, bytes, 4, cause)) return st;
    *found = le32(bytes) == signature;
    return 0;
}

// The directory the record at `end` names ends where that record begins. When it does not but
// a directory of its size lies right before the record, bytes were put before the archive (a
// self-extracting stub) without its offsets adjusted: every offset is short by as many, and
// the archive is read as if they were not there.
StatusCode placeDirectory(ArchiveFile& file, uint64_t end, EndInfo& info, std::string* why, int* cause) {
    const uint64_t offset = info.directoryOffset, size = info.directorySize;
    if (size / sizeof(CentralHeader) < info.entries) {
        *why = "the end record counts " + num(info.entries) + " entries, but its directory of " + num(size) +
               " bytes has room for at most " + num(size / sizeof(CentralHeader));
        return ARC_E_BAD_ARCHIVE;
    }
    if (size > end || offset > end - size) {
        *why = "the central directory the end record names (" + num(size) + " bytes at offset " + num(offset) +
               ") runs past the end record at offset " + num(end);
        return ARC_E_BAD_ARCHIVE;
    }
    if (size == 0) {
        info.shift = end - offset;
        return 0;
    }
    bool atOffset = false, beforeEnd = false;
    if (StatusCode st = signatureAt(file, offset, kCentralSignature, &atOffset, cause)) return st;
    const uint64_t gap = end - offset - size;
    if (gap == 0 && atOffset) return 0;
    if (StatusCode st = signatureAt(file, end - size, kCentralSignature, &beforeEnd, cause)) return st;
    if (gap > 0 && atOffset) {
        *why = num(gap) + " bytes lie between the central directory and the end record";
        return ARC_E_BAD_ARCHIVE;
    }
    if (gap > 0 && beforeEnd) {
        info.shift = gap;
        return 0;
    }
    *why = "the directory offset " + num(offset) + " of the end record at offset " + num(end) +
           " points at no central directory";
    return ARC_E_BAD_ARCHIVE;
}

// The Zip64 end record that the locator before the end record names, its fields checked
// against the locator's and the end record's.
StatusCode judgeEnd64(ArchiveFile& file, uint64_t locatorAt, const EndRecord& end, EndInfo& info, std::string* why,
                      int* cause) {
    char bytes[sizeof(End64Record)];
    if (StatusCode st = file.probe(locatorAt, bytes, sizeof(End64Locator), cause)) return st;
    auto locator = recordAt<End64Locator>(bytes);
    if (locator.end64Disk != 0 || locator.disks > 1) {
        *why = "the Zip64 locator names disk " + num(locator.end64Disk) + " of " + num(locator.disks) +
               ": the archive would span several disks";
        return ARC_E_BAD_ARCHIVE;
    }
    uint64_t end64At = locator.end64Offset;
    bool found = false;
    if (end64At <= locatorAt && locatorAt - end64At >= sizeof(End64Record))
        if (StatusCode st = signatureAt(file, end64At, kEnd64Signature, &found, cause)) return st;
    uint64_t locatorShift = 0;
    if (!found && locatorAt >= sizeof(End64Record) && locatorAt - sizeof(End64Record) > end64At) {
        // Bytes put before the archive: the smallest Zip64 end record lies right before the locator.
        if (StatusCode st = signatureAt(file, locatorAt - sizeof(End64Record), kEnd64Signature, &found, cause)) return st;
        if (found) {
            locatorShift = locatorAt - sizeof(End64Record) - end64At;
            end64At = locatorAt - sizeof(End64Record);
        }
    }
    if (!found) {
        *why = "the Zip64 locator at offset " + num(locatorAt) + " gives offset " + num(locator.end64Offset) +
               " for the Zip64 end record, where there is none";
        return ARC_E_BAD_ARCHIVE;
    }
    if (StatusCode st = file.probe(end64At, bytes, sizeof bytes, cause)) return st;
    auto z = recordAt<End64Record>(bytes);
    if (z.recordSize + 12 != locatorAt - end64At) {
        *why = "the Zip64 end record at offset " + num(end64At) + " gives its size as " + num(z.recordSize + 12) +
               " bytes, but the locator follows " + num(locatorAt - end64At) + " bytes after it";
        return ARC_E_BAD_ARCHIVE;
    }
    if (z.disk != 0 || z.directoryDisk != 0) {
        *why = "the Zip64 end record says the archive spans several disks";
        return ARC_E_BAD_ARCHIVE;
    }
    if (z.diskEntries != z.entries) {
        *why = "the Zip64 end record counts " + num(z.diskEntries) + " entries on this disk and " + num(z.entries) + " in all";
        return ARC_E_BAD_ARCHIVE;
    }
    // A field of the end record is the Zip64 one's, or says to take that one.
    if ((end.entries != kMax16 && end.entries != z.entries) || (end.diskEntries != kMax16 && end.diskEntries != z.entries)) {
        *why = "the end record counts " + num(end.entries) + " entries, the Zip64 end record " + num(z.entries);
        return ARC_E_BAD_ARCHIVE;
    }
    if (end.directorySize != kMax32 && end.directorySize != z.directorySize) {
        *why = "the end record gives the directory " + num(end.directorySize) + " bytes, the Zip64 end record " +
               num(z.directorySize);
        return ARC_E_BAD_ARCHIVE;
    }
    if (end.directoryOffset != kMax32 && end.directoryOffset != z.directoryOffset) {
        *why = "the end record gives the directory offset " + num(end.directoryOffset) + ", the Zip64 end record " +
               num(z.directoryOffset);
        return ARC_E_BAD_ARCHIVE;
    }
    info = {end64At, z.directoryOffset, z.directorySize, z.entries, 0, true};
    if (StatusCode st = placeDirectory(file, end64At, info, why, cause)) return st;
    // An empty directory places no member, so where it says the archive begins decides
    // nothing: an empty zip's Zip64 end records after an archive, its locator's offset counting
    // the archive's bytes and its directory's not, still end an archive other tools read.
    if (info.shift != locatorShift && info.entries != 0) {
        *why = "the Zip64 locator and the directory disagree on where the archive begins";
        return ARC_E_BAD_ARCHIVE;
    }
    return 0;
}

// An end record in place (its comment ends the file, or zeros after it do): what it says of the
// directory, or why it cannot be the archive's.
StatusCode judgeEnd(ArchiveFile& file, uint64_t endAt, const EndRecord& end, EndInfo& info, std::string* why,
                    int* cause) {
    bool locator = false;
    if (endAt >= sizeof(End64Locator))
        if (StatusCode st = signatureAt(file, endAt - sizeof(End64Locator), kLocatorSignature, &locator, cause)) return st;
    if (locator) return judgeEnd64(file, endAt - sizeof(End64Locator), end, info, why, cause);
    if (end.disk != 0 || end.directoryDisk != 0) {
        *why = "the end record says the archive spans several disks";
        return ARC_E_BAD_ARCHIVE;
    }
    if (end.diskEntries != end.entries) {
        *why = "the end record counts " + num(end.diskEntries) + " entries on this disk and " + num(end.entries) + " in all";
        return ARC_E_BAD_ARCHIVE;
    }
    info = {endAt, end.directoryOffset, end.directorySize, end.entries, 0, false};
    return placeDirectory(file, endAt, info, why, cause);
}

// The directory's bytes, a piece at a time: an entry is handed out whole (its bytes contiguous)
// without the whole directory in memory at once.
class DirectoryStream {
public:
    DirectoryStream(ArchiveFile& file, uint64_t from, uint64_t size) : file_(file), next_(from), left_(size) {}
    bool done() const { return at_ == buffer_.size() && left_ == 0; }
    uint64_t offset() const { return next_ - (buffer_.size() - at_); }
    // n bytes from here into *p; ARC_E_BAD_ARCHIVE when the directory ends first.
    StatusCode need(size_t n, const char** p, int* cause) {
        if (buffer_.size() - at_ < n) {
            if (n > buffer_.size() - at_ + left_) return ARC_E_BAD_ARCHIVE;
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(at_));
            at_ = 0;
            size_t more = static_cast<size_t>(std::min<uint64_t>(left_, std::max(kPiece, n) - buffer_.size()));
            size_t had = buffer_.size();
            buffer_.resize(had + more);
            if (StatusCode st = file_.read(next_, buffer_.data() + had, more, cause)) return st;
            next_ += more;
            left_ -= more;
        }
        *p = buffer_.data() + at_;
        return 0;
    }
    void skip(size_t n) { at_ += n; }

private:
    static constexpr size_t kPiece = 1 << 20;
    ArchiveFile& file_;
    uint64_t next_, left_;
    std::vector<char> buffer_;
    size_t at_ = 0;
};

// One central entry at p (its header and variable part whole), number `index` (from 0).
StatusCode parseCentral(const char* p, uint64_t index, uint64_t shift, Directory& d, std::string* why) {
    auto h = recordAt<CentralHeader>(p);
    const std::string_view raw(p + sizeof h, h.nameLength);
    std::string_view name = raw;
    std::string_view extra(name.data() + name.size(), h.extraLength);
    std::string_view comment(extra.data() + extra.size(), h.commentLength);
    if (name.empty()) {
        *why = "entry " + num(index + 1) + " of the central directory has an empty name";
        return ARC_E_BAD_ARCHIVE;
    }
    if (std::string fault = utf8Fault(name); (h.flags & kFlagUtf8Names) && !fault.empty()) {
        *why = "the name " + quoted(name) + " is flagged as UTF-8 but is not" + fault;
        return ARC_E_BAD_ARCHIVE;
    }
    if (std::string fault = utf8Fault(comment); (h.flags & kFlagUtf8Names) && !fault.empty()) {
        *why = "the comment of member " + quoted(name) + " is flagged as UTF-8 but is not" + fault;
        return ARC_E_BAD_ARCHIVE;
    }
    DirEntry e;
    e.flags = h.flags;
    if (std::string_view path = unicodePath(extra, raw); !path.empty()) {
        name = path;
        e.rawNameLength = h.nameLength;
        e.flags |= kFlagUtf8Names;
    }
    Zip64Values v{h.size, h.compressedSize, h.localOffset, h.diskStart};
    std::string_view field, text;
    bool hasZip64 = false, hasText = false;
    if (!findExtraField(extra, kZip64FieldId, &field, &hasZip64) || !findExtraField(extra, kExtraTextFieldId, &text, &hasText)) {
        *why = "the extra field of member " + quoted(name) + " is cut short";
        return ARC_E_BAD_ARCHIVE;
    }
    if ((v.size == kMax32 || v.compressedSize == kMax32 || v.offset == kMax32) && (!hasZip64 || !applyZip64(field, false, v))) {
        *why = "the Zip64 field of member " + quoted(name) + " does not hold the sizes and offset its entry leaves to it";
        return ARC_E_BAD_ARCHIVE;
    }
    e.method = h.method;
    if (h.method == kMethodAes && !applyAes(extra, e.method)) {
        *why = "the AES field of member " + quoted(name) + " is unusable";
        return ARC_E_BAD_ARCHIVE;
    }
    e.encrypted = (h.flags & kFlagEncrypted) || h.method == kMethodAes;
    if (v.offset > std::numeric_limits<uint64_t>::max() - shift) {
        *why = "the local header offset " + num(v.offset) + " of member " + quoted(name) + " lies outside the file";
        return ARC_E_BAD_ARCHIVE;
    }
    e.hasExtra = hasText;
    e.localOffset = v.offset + shift;
    e.compressedSize = v.compressedSize;
    e.size = v.size;
    e.crc = h.crc;
    e.dosTime = h.dosTime;
    e.dosDate = h.dosDate;
    e.nameLength = static_cast<uint16_t>(name.size());
    e.commentLength = h.commentLength;
    e.extraLength = static_cast<uint16_t>(text.size());
    const std::string_view kept = e.rawNameLength ? raw : std::string_view();
    const size_t textBytes = name.size() + comment.size() + text.size() + 3 + (kept.empty() ? 0 : kept.size() + 1);
    if (!d.nested) {
        d.held += kOuterHeldCopies * textBytes;
        if (d.held > d.budget) return ARC_E_TEXT_MEMORY;
    }
    char* t = d.texts.take(textBytes);
    e.text = t;
    const std::string_view parts[] = {name, comment, text, kept};
    for (std::string_view part : std::span(parts, kept.empty() ? 3 : 4)) {
        if (!part.empty()) std::memcpy(t, part.data(), part.size());
        t += part.size();
        *t++ = '\0';
    }
    d.entries.push_back(e);
    return 0;
}

// Entries until the directory's bytes are used up. Without a Zip64 end, an archiver that had
// more than 65,535 entries may have kept only the count's low 16 bits. The count needs no bound
// of its own: an entry is at least 46 bytes of the directory and its name, and is held in less
// than twice that (a DirEntry, its texts, its slots in the name table and the checks); an honest
// member is a local header and an entry, 76 bytes and its name twice, and members that would
// share bytes are refused as overlap once the local headers are read. Only memory that cannot be
// had refuses a count.
StatusCode parseEntries(ArchiveFile& file, const EndInfo& info, Directory& d, std::string* why, int* cause) {
    // placeDirectory has bounded the count by the directory's bytes, which lie in the file.
    d.held = d.nested ? kNestedHeldCopies * info.directorySize + kNestedHeldPerMember * info.entries + kNestedHeldPerArchive : 0;
    if (d.held > d.budget) return ARC_E_TEXT_MEMORY;
    try {
        d.entries.reserve(static_cast<size_t>(info.entries));
    } catch (const std::bad_alloc&) {
        *why = "its directory lists " + num(info.entries) + " members, and the memory for them (" +
               num(sizeof(DirEntry)) + " bytes each, and their names) could not be had";
        return ARC_E_TOO_MANY_MEMBERS;
    }
    DirectoryStream in(file, info.directoryOffset + info.shift, info.directorySize);
    for (uint64_t index = 0; !in.done(); ++index) {
        const char* p = nullptr;
        const uint64_t at = in.offset();
        StatusCode st = in.need(sizeof(CentralHeader), &p, cause);
        if (!st) {
            auto h = recordAt<CentralHeader>(p);
            if (h.signature != kCentralSignature) {
                *why = "entry " + num(index + 1) + " of the central directory (at offset " + num(at) + ") is no directory entry";
                return ARC_E_BAD_ARCHIVE;
            }
            const size_t whole = sizeof h + size_t{h.nameLength} + h.extraLength + h.commentLength;
            st = in.need(whole, &p, cause);
            if (!st) st = parseCentral(p, index, info.shift, d, why);
            if (!st) in.skip(whole);
        }
        if (st == ARC_E_BAD_ARCHIVE && why->empty()) *why = "entry " + num(index + 1) + " runs past the end of the central directory";
        if (st) return st;
    }
    uint64_t count = d.entries.size();
    if (count == info.entries || (!info.zip64 && count > info.entries && (count - info.entries) % 0x10000 == 0)) return 0;
    *why = "the end record counts " + num(info.entries) + " entries, but the directory holds " + num(count);
    return ARC_E_BAD_ARCHIVE;
}

// What in a local header disagrees with its directory entry e, or null.
const char* localFault(const LocalHeader& h, std::string_view extra, const DirEntry& e) {
    Zip64Values v{h.size, h.compressedSize, 0, 0};
    std::string_view field;
    bool found = false;
    const bool descriptor = h.flags & kFlagDataDescriptor;
    uint16_t method = h.method;
    if (!findExtraField(extra, kZip64FieldId, &field, &found)) return "has an extra field cut short";
    if (!descriptor && (v.size == kMax32 || v.compressedSize == kMax32) && (!found || !applyZip64(field, true, v)))
        return "has a Zip64 field that does not hold its sizes";
    if (method == kMethodAes && !applyAes(extra, method)) return "has an unusable AES field";
    if (method != e.method) return "disagrees with the directory on the method";
    if (h.dosTime != e.dosTime || h.dosDate != e.dosDate) return "disagrees with the directory on the time";
    if (!descriptor && h.crc != e.crc) return "disagrees with the directory on the CRC";
    if (!descriptor && (v.compressedSize != e.compressedSize || v.size != e.size))
        return "disagrees with the directory on the sizes";
    return nullptr;
}

// The local header of e agrees with it: same method, time, name and (unless the data
// descriptor flag says that the sizes and checksum follow the data, so the directory's hold) the
// same checksum and sizes. The version needed may differ (`zip -fz` adding to an archive leaves
// its older members' local headers at 4.5 and their entries at 1.0): the directory's is read.
// *variable: the bytes of its name and extra field.
StatusCode checkLocal(ArchiveFile& file, DirEntry& e, std::string& local, uint32_t* variable, std::string* why,
                      int* cause) {
    char bytes[sizeof(LocalHeader)];
    if (StatusCode st = file.read(e.localOffset, bytes, sizeof bytes, cause)) return st;
    auto h = recordAt<LocalHeader>(bytes);
    if (h.signature != kLocalSignature) {
        *why = "there is no local header at offset " + num(e.localOffset) + " for member " + quoted(Directory::name(e));
        return ARC_E_BAD_ARCHIVE;
    }
    local.resize(size_t{h.nameLength} + h.extraLength);
    if (StatusCode st = file.read(e.localOffset + sizeof h, local.data(), local.size(), cause)) return st;
    std::string_view name(local.data(), h.nameLength);
    std::string_view extra(local.data() + h.nameLength, h.extraLength);
    if (name != Directory::rawName(e)) {
        *why = "the local header of member " + quoted(Directory::name(e)) + " names " + quoted(name);
        return ARC_E_BAD_ARCHIVE;
    }
    if (const char* fault = localFault(h, extra, e)) {
        *why = "the local header of member " + quoted(Directory::name(e)) + " " + fault;
        return ARC_E_BAD_ARCHIVE;
    }
    e.descriptor = (h.flags & kFlagDataDescriptor) != 0;
    *variable = static_cast<uint32_t>(local.size());
    return 0;
}

constexpr uint32_t kDescriptorSignature = 0x08074b50;

// The end of e's data descriptor (checksum and both sizes, 32 or 64 bits each, the signature
// before them optional) when one follows its data, else the end of its data. A descriptor that
// carries the signature must agree with the directory.
StatusCode descriptorEnd(ArchiveFile& file, const DirEntry& e, uint64_t dataAt, uint64_t limit, uint64_t* end,
                         std::string* why, int* cause) {
    *end = dataAt + e.compressedSize;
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
        *why = "the data descriptor of " + quoted(Directory::name(e)) + " disagrees with the directory";
        return ARC_E_BAD_ARCHIVE;
    }
    *end += used;
    return 0;
}

// The offsets of `loose` (ascending) that lie in [from, to) are dropped: they are a member's.
void dropCovered(std::vector<uint64_t>& loose, uint64_t from, uint64_t to) {
    auto first = std::lower_bound(loose.begin(), loose.end(), from);
    loose.erase(first, std::lower_bound(first, loose.end(), to));
}

// No two members share bytes, and none reaches into the directory: every byte of the file is
// read for one member at most, so an archive cannot make us write more than its members declare.
// What of `loose` lies in a member's bytes is dropped from it.
StatusCode checkDisjoint(ArchiveFile& file, const Directory& d, const std::vector<uint32_t>& variable,
                         uint64_t directoryOffset, std::vector<uint64_t>& loose, std::string* why, int* cause) {
    std::vector<uint32_t> order(d.entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t x, uint32_t y) { return d.entries[x].localOffset < d.entries[y].localOffset; });
    const DirEntry* previous = nullptr;
    uint64_t previousEnd = 0;
    for (uint32_t i : order) {
        const DirEntry& e = d.entries[i];
        if (previous && e.localOffset == previous->localOffset) {
            *why = "the directory names one local header twice, for " + quoted(Directory::name(*previous)) + " and " +
                   quoted(Directory::name(e));
            return ARC_E_BAD_ARCHIVE;
        }
        if (previous && e.localOffset < previousEnd) {
            *why = "members " + quoted(Directory::name(*previous)) + " and " + quoted(Directory::name(e)) + " overlap";
            return ARC_E_BAD_ARCHIVE;
        }
        const uint64_t dataAt = e.localOffset + sizeof(LocalHeader) + variable[i];
        if (StatusCode st = descriptorEnd(file, e, dataAt, directoryOffset, &previousEnd, why, cause)) return st;
        if (dataAt > directoryOffset || previousEnd > directoryOffset) {
            *why = "member " + quoted(Directory::name(e)) + " overlaps the central directory";
            return ARC_E_BAD_ARCHIVE;
        }
        if (!loose.empty()) dropCovered(loose, e.localOffset, previousEnd);
        previous = &e;
    }
    return 0;
}

// Every member lies before the directory, its local header agrees with its entry, and no two
// members overlap. What of `loose` lies in no member is left in it.
StatusCode checkLocals(ArchiveFile& file, Directory& d, uint64_t directoryOffset, std::vector<uint64_t>& loose,
                       std::string* why, int* cause) {
    std::vector<uint32_t> variable(d.entries.size());
    std::string local;
    for (size_t i = 0; i < d.entries.size(); ++i) {
        DirEntry& e = d.entries[i];
        if (e.localOffset >= directoryOffset) {
            *why = "the local header offset " + num(e.localOffset) + " of member " + quoted(Directory::name(e)) +
                   " lies past the start of the central directory at offset " + num(directoryOffset);
            return ARC_E_BAD_ARCHIVE;
        }
        // The local header holds the stored name, not one a Unicode Path field gave the entry.
        const uint64_t room = directoryOffset - e.localOffset;
        if (e.compressedSize > room || sizeof(LocalHeader) + Directory::rawName(e).size() > room - e.compressedSize) {
            *why = "member " + quoted(Directory::name(e)) + " overlaps the central directory";
            return ARC_E_BAD_ARCHIVE;
        }
        if (StatusCode st = checkLocal(file, e, local, &variable[i], why, cause)) return st;
    }
    return checkDisjoint(file, d, variable, directoryOffset, loose, why, cause);
}

// The directory and the members; an end record that passes before the archive's and lies in
// none of its members' bytes (`earlier`, from the last back) is another archive's that this one
// follows: two tools could each take either, so neither is.
StatusCode readFromEnd(ArchiveFile& file, const EndInfo& info, Directory& d, std::vector<uint64_t> earlier,
                       std::string* why, int* cause) {
    if (StatusCode st = parseEntries(file, info, d, why, cause)) return st;
    std::reverse(earlier.begin(), earlier.end());
    if (StatusCode st = checkLocals(file, d, info.directoryOffset + info.shift, earlier, why, cause)) return st;
    if (earlier.empty()) return 0;
    *why = "it has 2 end records that could each be its own (at offsets " + num(earlier.back()) + " and " + num(d.endAt) +
           "): the one at offset " + num(d.endAt) + " lies in bytes after the archive the other ends";
    return ARC_E_BAD_ARCHIVE;
}

// An end record with its comment and a longest comment's worth of bytes after it.
constexpr uint64_t kSearch = 2 * 0xffff + sizeof(EndRecord);

// The file's bytes where its end record is looked for: the kSearch bytes before its last byte
// that is not zero, and the zeros a record there may end with. The zeros after an archive (a
// streaming writer pads its last block, some pad far beyond 64 KiB) are read once, from the end.
struct Tail {
    uint64_t at = 0;        // file offset of bytes[0]
    uint64_t dataEnd = 0;   // past the last byte that is not zero
    std::string bytes;
};
StatusCode readTail(ArchiveFile& file, Tail& t, int* cause) {
    std::string block;
    uint64_t from = file.size(), to = from;
    while (from > 0 && t.dataEnd == 0) {
        to = from;
        from = to - std::min(to, kSearch + sizeof(EndRecord));
        block.resize(static_cast<size_t>(to - from));
        if (StatusCode st = file.read(from, block.data(), block.size(), cause)) return st;
        const size_t last = block.find_last_not_of('\0');
        if (last != std::string::npos) t.dataEnd = from + last + 1;
    }
    t.at = t.dataEnd - std::min(t.dataEnd, kSearch);
    const uint64_t end = std::min(file.size(), t.dataEnd + sizeof(EndRecord));
    if (t.at >= from && end <= to) {
        t.bytes = block.substr(static_cast<size_t>(t.at - from), static_cast<size_t>(end - t.at));
        return 0;
    }
    t.bytes.resize(static_cast<size_t>(end - t.at));
    return file.read(t.at, t.bytes.data(), t.bytes.size(), cause);
}

// Why no end record of the tail could be the archive's when none was judged.
std::string noEndRecord(const ArchiveFile& file, const Tail& t, const std::string& cut) {
    if (!cut.empty()) return cut;
    if (t.dataEnd == 0) return "it holds only zero bytes";
    return "no end record of a zip archive lies in its last " + num(file.size() - t.at) + " bytes" +
           (t.dataEnd < file.size() ? " (" + num(file.size() - t.dataEnd) + " of them zeros)" : "");
}

// The end-record signatures of the tail, from the last one back. The first whose record passes
// is the archive's; an earlier one competes when that one lies in its comment (another reader
// could take either), and then none is taken. An earlier one that passes and whose comment ends
// before it goes to *earlier: it is another archive's only when it lies in a member's data (a
// zip stored in a member); anywhere else the archive taken lies after an archive of its own.
// Bytes that are not zeros after the comment of the one taken are read past as `unzip` reads
// past them: d.trailing counts them.
StatusCode findEnd(ArchiveFile& file, EndInfo& found, Directory& d, std::vector<uint64_t>& earlier, std::string* why,
                   int* cause) {
    if (file.size() < sizeof(EndRecord)) {
        *why = "it is " + num(file.size()) + " bytes long, shorter than the end record of a zip archive";
        return ARC_E_BAD_ARCHIVE;
    }
    Tail t;
    if (StatusCode st = readTail(file, t, cause)) return st;
    std::vector<uint64_t> passed;
    uint64_t takenEnd = 0;   // where the comment of the record taken ends
    std::string refused, cut;
    for (size_t at = t.bytes.size() < sizeof(EndRecord) ? 0 : t.bytes.size() - sizeof(EndRecord) + 1; at-- > 0;) {
        if (le32(t.bytes.data() + at) != kEndSignature) continue;
        auto end = recordAt<EndRecord>(t.bytes.data() + at);
        const uint64_t endAt = t.at + at;
        const uint64_t commentEnd = endAt + sizeof(EndRecord) + end.commentLength;
        if (commentEnd > file.size()) {
            if (cut.empty())
                cut = "the end record at offset " + num(endAt) + " gives its comment " + num(end.commentLength) +
                      " bytes, but the file ends " + num(file.size() - endAt - sizeof(EndRecord)) + " bytes after it";
            continue;
        }
        const bool before = !passed.empty() && commentEnd <= passed.front();
        EndInfo info;
        std::string w;
        StatusCode st = judgeEnd(file, endAt, end, info, &w, cause);
        if (st == ARC_E_BAD_ARCHIVE) {
            if (refused.empty()) refused = w;
            continue;
        }
        if (st) return st;
        if (before) {
            earlier.push_back(endAt);
            continue;
        }
        if (passed.empty()) {
            found = info;
            takenEnd = commentEnd;
        }
        passed.push_back(endAt);
    }
    if (passed.size() > 1) {
        *why = "it has " + num(passed.size()) + " end records that could each be its own (at offsets " +
               num(passed[1]) + " and " + num(passed[0]) + "): one lies in the comment of another";
        return ARC_E_BAD_ARCHIVE;
    }
    if (passed.empty()) {
        *why = refused.empty() ? noEndRecord(file, t, cut) : refused;
        return ARC_E_BAD_ARCHIVE;
    }
    d.endAt = passed.front();
    d.trailing = takenEnd < t.dataEnd ? file.size() - takenEnd : 0;
    return 0;
}

}  // namespace

char* TextArena::take(size_t n) {
    constexpr size_t kFirst = 256, kBlock = 1 << 20;
    if (blocks_.empty() || capacity_ - used_ < n) {
        capacity_ = std::max(blocks_.empty() ? kFirst : std::min(2 * capacity_, kBlock), n);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
        used_ = 0;
    }
    char* p = blocks_.back().get() + used_;
    used_ += n;
    return p;
}

std::string quoted(std::string_view name) { return "\"" + pubShownText(name) + "\""; }

StatusCode readDirectory(ArchiveFile& file, Directory& out, std::string* why, int* cause) {
    out.entries.clear();
    out.texts.clear();
    out.endAt = out.trailing = out.leading = 0;
    EndInfo info;
    std::vector<uint64_t> earlier;
    StatusCode st = findEnd(file, info, out, earlier, why, cause);
    if (!st) st = readFromEnd(file, info, out, std::move(earlier), why, cause);
    if (!st) out.leading = info.shift;
    if (st) {
        out.entries = {};
        out.texts.clear();
    }
    return st;
}

StatusCode dataOffset(ArchiveFile& file, const DirEntry& e, uint64_t* out) {
    char bytes[sizeof(LocalHeader)];
    if (StatusCode st = file.read(e.localOffset, bytes, sizeof bytes)) return st;
    auto h = recordAt<LocalHeader>(bytes);
    *out = e.localOffset + sizeof h + h.nameLength + h.extraLength;
    return 0;
}

}  // namespace arceng
