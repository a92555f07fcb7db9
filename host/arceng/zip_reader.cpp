// Reading archives: the directory (zip_directory.cpp) is read and checked when the archive
// opens, a member's data (member_data.cpp, or libzip for the methods only it reads) when it is
// first read. Names and comments are the stored bytes, never converted.
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include "host/arceng/engine_impl.h"
#include "host/arceng/libzip_member.h"
#include "host/arceng/zip_records.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/files/file_calls.h"

namespace arceng {
namespace {

constexpr size_t kReadAhead = 64 * 1024;

// The last bytes of a member are read with this much room to spare: zlib decodes in its fast
// loop only while 258 bytes of output room are left, and a small member would otherwise be
// decoded symbol by symbol for its whole last stretch.
constexpr int64_t kSpareRoom = 512;
constexpr int64_t kLastPieceMax = 64 * 1024;

// The member's last bytes into out through a scratch block with room to spare. More data than
// the directory declares is remembered (overrun) and reported by the next read, as a read past
// the end would report it.
StatusCode readLastPiece(MemberData& f, int64_t remaining, bool& overrun, char* out, int64_t* got) {
    thread_local std::vector<char> scratch;
    scratch.resize(static_cast<size_t>(std::max<int64_t>(remaining + kSpareRoom, static_cast<int64_t>(scratch.size()))));
    int64_t have = 0;
    while (have < remaining + kSpareRoom) {
        int64_t n = 0;
        if (StatusCode st = f.read(scratch.data() + have, remaining + kSpareRoom - have, &n)) return st;
        if (n == 0) break;
        have += n;
    }
    overrun = have > remaining;
    *got = std::min(have, remaining);
    std::memcpy(out, scratch.data(), static_cast<size_t>(*got));
    return 0;
}

// Reads up to `want` bytes, never past the size the directory declares: a member whose data
// goes on beyond it is damaged (ARC_E_DATA, *why says how), and nothing past the declared size
// is handed out. *got is 0 at the end of the data.
StatusCode readDeclared(MemberData& f, int64_t declared, int64_t& delivered, bool& overrun, char* out, int64_t want,
                        int64_t* got, std::string* why) {
    *got = 0;
    auto past = [&] {
        *why = "its data goes on past the " + std::to_string(declared) + " bytes its directory entry declares";
        return ARC_E_DATA;
    };
    if (overrun) return past();
    if (delivered >= declared) {
        char probe;
        int64_t n = 0;
        StatusCode st = f.read(&probe, 1, &n);
        if (st == ARC_E_DATA) *why = f.why();
        if (st || n == 0) return st;
        return past();
    }
    int64_t remaining = declared - delivered;
    StatusCode st = 0;
    if (want >= remaining && remaining <= kLastPieceMax) {
        st = readLastPiece(f, remaining, overrun, out, got);
    } else {
        st = f.read(out, std::min(want, remaining), got);
    }
    if (st == ARC_E_DATA) *why = f.why();
    if (!st) delivered += *got;
    return st;
}

// A failure of member index's data names the archive, the member and the cause.
StatusCode dataFailure(const Archive* a, int64_t index, StatusCode st, const std::string& why) {
    if (st != ARC_E_DATA) return st;
    const DirEntry& e = a->dir.entries[static_cast<size_t>(index)];
    return qelhost::fileFailureWhy(ARC_E_DATA, a->shown, "member " + quoted(Directory::name(e)) + ": " + why);
}

// Fills the read-ahead buffer; false at the end of the data.
StatusCode refill(Member* m) {
    if (m->atEnd) return VX_S_END_OF_DATA;
    // No more than the member still holds: a small member gets a small buffer.
    int64_t room = std::clamp<int64_t>(m->declaredSize - m->delivered, 1, static_cast<int64_t>(kReadAhead));
    m->pending.resize(static_cast<size_t>(room));
    int64_t n = 0;
    std::string why;
    if (StatusCode st = readDeclared(*m->data, m->declaredSize, m->delivered, m->overrun, m->pending.data(), room, &n, &why))
        return dataFailure(m->archive, m->index, st, why);
    m->pending.resize(static_cast<size_t>(n));
    m->pendingPos = 0;
    if (n == 0) {
        m->atEnd = true;
        return VX_S_END_OF_DATA;
    }
    return 0;
}

}  // namespace

int64_t readerFind(const Archive* a, std::string_view name) { return int64_t{a->byName.find(name, 0)} - 1; }

int64_t readerCount(const Archive* a) { return static_cast<int64_t>(a->dir.entries.size()); }

namespace {

// Every name is one member's: a name that holds a NUL byte (it would read two ways) or that two
// entries share is refused with the archive, naming it.
StatusCode indexNames(Archive* a, std::string* why) {
    const auto& entries = a->dir.entries;
    if (entries.size() >= UINT32_MAX) {
        *why = "it has more members than this reader takes (" + std::to_string(entries.size()) + ")";
        return ARC_E_BAD_ARCHIVE;
    }
    a->byName.reserve(entries.size());
    for (uint32_t i = 0; i < entries.size(); ++i) {
        std::string_view name = Directory::name(entries[i]);
        if (name.find('\0') != std::string_view::npos) {
            *why = "the member name " + quoted(name) + " holds a NUL byte";
            return ARC_E_BAD_ARCHIVE;
        }
        if (a->byName.find(name, 0) != 0) {
            *why = "two members are named " + quoted(name);
            return ARC_E_BAD_ARCHIVE;
        }
        if (!a->byName.add(i + 1)) return VX_E_NOMEM;
    }
    return 0;
}

// A nested archive's copy holds its descriptor only while a member of it is read.
void readingDone(Archive* a) {
    if (a && a->file && a->depth > 0 && a->reading == 0) a->file->suspend();
}

// True the first time a file (this version of it) is seen here: a package whose data sets are
// read through a second open of its archive gets its notes once.
bool firstNotes(const ArchiveFile& file) {
    static std::mutex lock;
    static std::set<std::string> noted;
    std::string id = file.identity();
    std::lock_guard<std::mutex> hold(lock);
    return id.empty() || noted.insert(std::move(id)).second;
}

// Bytes after the end record, or before the archive where its offsets do not count them, are
// read past, as other zip readers do, and said in a note: once for a file.
void noteOuterBytes(const Archive* a) {
    if ((a->dir.leading == 0 && a->dir.trailing == 0) || !firstNotes(*a->file)) return;
    const Insertion shown = insText(a->shown.data(), static_cast<int64_t>(a->shown.size()));
    if (a->dir.leading != 0) {
        const Insertion ins[] = {shown, insInt(static_cast<int64_t>(a->dir.leading))};
        hostsvc::vxMessageIssue(ARC_N_LEADING_BYTES, ins, 2);
    }
    if (a->dir.trailing == 0) return;
    const Insertion ins[] = {shown, insInt(static_cast<int64_t>(a->dir.trailing)), insInt(static_cast<int64_t>(a->dir.endAt))};
    hostsvc::vxMessageIssue(ARC_N_TRAILING_BYTES, ins, 3);
}

// The directory read and its names indexed; the read-ahead window it filled is given back.
StatusCode openDirectory(Archive* a, const std::string& path) {
    int cause = 0;
    std::string why;
    a->file = std::make_unique<ArchiveFile>();
    StatusCode st = a->file->open(path, &cause);
    if (st == ARC_E_TOO_MANY_OPEN) return st;
    if (!st) st = readDirectory(*a->file, a->dir, &why, &cause);
    if (!st) st = indexNames(a, &why);
    if (st == ARC_E_TEXT_MEMORY) return st;
    if (st && !why.empty()) return qelhost::fileFailureWhy(st, path, why);
    if (st) return qelhost::fileFailure(st, path, st == ARC_E_BAD_ARCHIVE ? 0 : cause);
    a->file->dropWindow();
    noteOuterBytes(a);
    return 0;
}

}  // namespace

StatusCode readerOpen(Archive* a, const std::string& path) {
    a->writing = false;
    a->path = path;
    if (a->shown.empty()) a->shown = path;
    try {
        if (StatusCode st = openDirectory(a, path)) {
            readerClose(a);
            return st;
        }
    } catch (const std::bad_alloc&) {
        readerClose(a);
        return qelhost::fileFailure(VX_E_NOMEM, path, 0);
    }
    readingDone(a);
    return 0;
}

namespace {

const char* methodName(uint16_t method) {
    switch (method) {
        case 9: return " (Deflate64)";
        case 12: return " (bzip2)";
        case 14: return " (LZMA)";
        case 93: return " (Zstandard)";
        case 95: return " (xz)";
        case 98: return " (PPMd)";
        default: return "";
    }
}

// What opening the data refuses, found from the directory alone: the member and the reason are
// named.
StatusCode checkReadable(const DirEntry& e) {
    std::string why;
    if (e.encrypted) {
        why = "it is encrypted";
    } else if (e.method == kMethodStored || e.method == kMethodDeflated) {
        return 0;
    } else if (libzipReadsMethod(e.method) != 0) {
        why = "its compression method " + std::to_string(e.method) + methodName(e.method) + " is not supported";
    } else {
        return 0;
    }
    return qelhost::fileFailureWhy(ARC_E_MEMBER_UNREADABLE, quoted(Directory::name(e)), why);
}

StatusCode openMemberData(Archive* a, int64_t index, std::unique_ptr<MemberData>* out) {
    if (!a || !a->file || index < 0 || index >= readerCount(a)) return VX_E_BAD_ARGUMENT;
    const DirEntry& e = a->dir.entries[static_cast<size_t>(index)];
    if (StatusCode st = checkReadable(e)) return st;
    // Refused when read, not with the archive: the other members still come back.
    if (e.method == kMethodStored && !e.encrypted && e.compressedSize != e.size)
        return qelhost::fileFailureWhy(ARC_E_BAD_ARCHIVE, a->path,
                                       "the stored member " + quoted(Directory::name(e)) + " declares " +
                                           std::to_string(e.compressedSize) + " bytes stored but " +
                                           std::to_string(e.size) + " bytes of data");
    if (e.method != kMethodStored && e.method != kMethodDeflated) return libzipMemberData(a, index, out);
    uint64_t at = 0;
    if (StatusCode st = dataOffset(*a->file, e, &at)) return st;
    *out = nativeMemberData(*a->file, e, at);
    return 0;
}

StatusCode openData(Member* m) {
    StatusCode st = openMemberData(m->archive, m->index, &m->data);
    if (st) {
        readingDone(m->archive);
        return st;
    }
    ++m->archive->reading;
    return 0;
}

}  // namespace

StatusCode readerOpenMember(Archive* a, int64_t index, bool openNow, Member** out) {
    auto m = std::make_unique<Member>();
    m->engine = a->engine;
    m->archive = a;
    m->index = index;
    // Listing needs the directory only: a member that cannot be read is refused when it is.
    if (openNow)
        if (StatusCode st = openData(m.get())) return st;
    m->declaredSize = static_cast<int64_t>(a->dir.entries[static_cast<size_t>(index)].size);
    a->members.insert(m.get());
    *out = m.release();
    return 0;
}

StatusCode readerInfo(Member* m, ArchiveMemberInfo* out) {
    Archive* a = m->archive;
    if (!a || !a->file) return VX_E_BAD_OBJECT;
    const DirEntry& e = a->dir.entries[static_cast<size_t>(m->index)];
    // The texts handed out are the directory's: they stay valid until the archive closes.
    std::string_view n = Directory::name(e);
    std::memset(out, 0, sizeof *out);
    out->name = n.data();
    out->nameLength = static_cast<int32_t>(n.size());
    size_t slash = n.rfind('/');
    size_t dot = n.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        out->extensionLength = static_cast<int32_t>(n.size() - dot);
    out->comment = Directory::comment(e);
    out->commentLength = e.commentLength;
    out->extra = e.hasExtra && e.extraLength ? Directory::extra(e) : nullptr;
    out->extraLength = out->extra ? e.extraLength : 0;
    out->size = static_cast<int64_t>(e.size);
    out->compressedSize = static_cast<int64_t>(e.compressedSize);
    return 0;
}

StatusCode readerBytes(Member* m, void* buffer, int64_t* length) {
    if (*length < 0) return VX_E_BAD_ARGUMENT;
    if (!m->data)
        if (StatusCode st = openData(m)) return st;
    auto* out = static_cast<char*>(buffer);
    int64_t want = *length;
    int64_t got = 0;
    // Bytes a text read left behind come first.
    if (m->pendingPos < m->pending.size()) {
        size_t n = std::min<size_t>(m->pending.size() - m->pendingPos, static_cast<size_t>(want));
        std::memcpy(out, m->pending.data() + m->pendingPos, n);
        m->pendingPos += n;
        got = static_cast<int64_t>(n);
    }
    while (got < want && !m->atEnd) {
        int64_t n = 0;
        std::string why;
        if (StatusCode st = readDeclared(*m->data, m->declaredSize, m->delivered, m->overrun, out + got, want - got, &n, &why))
            return dataFailure(m->archive, m->index, st, why);
        if (n == 0) {
            m->atEnd = true;
            break;
        }
        got += n;
    }
    *length = got;
    if (got > 0) return 0;
    if (want == 0 && !m->atEnd) return VX_S_LINE_TRUNCATED;
    return VX_S_END_OF_DATA;
}

StatusCode readerText(Member* m, char* buffer, int64_t* length, int32_t flags) {
    if (*length < 0) return VX_E_BAD_ARGUMENT;
    if (!m->data)
        if (StatusCode st = openData(m)) return st;
    if (flags & 1) return readerBytes(m, buffer, length);
    int64_t capacity = *length;
    int64_t got = 0;
    bool consumed = false;   // bytes of a record taken in this call
    for (;;) {
        if (m->pendingPos >= m->pending.size()) {
            StatusCode st = refill(m);
            if (st == VX_S_END_OF_DATA) break;
            if (st) return st;
        }
        const char* start = m->pending.data() + m->pendingPos;
        size_t avail = m->pending.size() - m->pendingPos;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
        size_t take = nl ? static_cast<size_t>(nl - start) : avail;
        if (got + static_cast<int64_t>(take) > capacity) {
            // The record does not fit: hand out what fits; the rest follows on the next read.
            size_t fit = static_cast<size_t>(capacity - got);
            std::memcpy(buffer + got, start, fit);
            m->pendingPos += fit;
            *length = capacity;
            return VX_S_LINE_TRUNCATED;
        }
        std::memcpy(buffer + got, start, take);
        got += static_cast<int64_t>(take);
        if (take) consumed = true;
        m->pendingPos += take;
        if (nl) {
            m->pendingPos += 1;
            if (got > 0 && buffer[got - 1] == '\r') --got;
            *length = got;
            return 0;
        }
    }
    // A last record without a line end is still a record.
    if (got > 0 && buffer[got - 1] == '\r') --got;
    *length = got;
    return consumed ? 0 : VX_S_END_OF_DATA;
}

// The copy lives in the work folder: a failed write names its path, says it is in TMPDIR (a
// full TMPDIR is not the target's disk) and why.
StatusCode readerCopyTo(Member* m, const std::string& path) {
    const std::string where = path + " in TMPDIR";
    Archive* a = m->archive;
    std::unique_ptr<MemberData> data;
    if (StatusCode st = openMemberData(a, m->index, &data)) {
        readingDone(a);
        return st;
    }
    ++a->reading;
    struct Done {
        Archive* a;
        ~Done() {
            --a->reading;
            readingDone(a);
        }
    } done{a};
    FILE* out = qelhost::os::fopen(path.c_str(), "wb");
    if (!out) return qelhost::fileFailure(VX_E_IO, where, errno);
    std::vector<char> buf(kReadAhead);
    StatusCode st = 0;
    const int64_t declared = m->declaredSize;
    int64_t delivered = 0;
    bool overrun = false;
    for (;;) {
        int64_t n = 0;
        std::string why;
        st = readDeclared(*data, declared, delivered, overrun, buf.data(), static_cast<int64_t>(buf.size()), &n, &why);
        if (st) {
            st = dataFailure(a, m->index, st, why);
            break;
        }
        if (n == 0) break;
        if (qelhost::os::fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            st = qelhost::fileFailure(VX_E_IO, where, errno);
            break;
        }
    }
    if (qelhost::os::fcloseWritten(out) != 0 && !st) st = qelhost::fileFailure(VX_E_IO, where, errno);
    if (st) qelhost::os::unlink(path.c_str());
    data.reset();
    return st;
}

void readerCloseMember(Member* m) {
    if (!m->data) return;
    m->data.reset();
    if (Archive* a = m->archive) {
        --a->reading;
        readingDone(a);
    }
}

void readerClose(Archive* a) {
    for (Member* m : a->members) {
        readerCloseMember(m);
        m->archive = nullptr;
    }
    a->members.clear();
    a->byName.clear();
    libzipClose(a);
    a->dir = Directory{};
    a->file.reset();
    if (!a->copyPath.empty()) qelhost::os::unlink(a->copyPath.c_str());
    a->copyPath.clear();
}

}  // namespace arceng
