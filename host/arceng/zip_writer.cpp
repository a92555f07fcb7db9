// A streaming zip writer. A deflated member is held in memory until it is closed or outgrows
// 1 MiB: a member closed by then is compressed whole (whole_deflate.h), a larger one streams
// through zlib to the file, on a pool of threads where there are cores. Each local header is patched with CRC and sizes once its member is closed, so nothing is
// held in memory but one output chunk, the first MiB of a member and, for a larger one, the
// ring of blocks its thread pool compresses. The Zip64 form is used where a size, offset or
// count needs it. The archive is written beside its final name and renamed there only when
// complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include "host/arceng/engine_impl.h"
#include "host/arceng/part_file.h"
#include "host/core/host.h"
#include "host/core/interrupt_cleanup.h"
#include "host/files/file_calls.h"
#include "host/arceng/zip_records.h"

namespace arceng {
namespace {

std::atomic<bool> g_forceZip64{false};

constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
constexpr uint16_t kMadeBy = (3 << 8) | 45;   // Unix, 4.5
constexpr size_t kLocalExtraSize = 20;        // room for the Zip64 sizes of the local header
constexpr size_t kChunk = 64 * 1024;
// A deflated member up to this size is compressed whole when it closes.
constexpr size_t kParallelFrom = 4 * BlockDeflater::kBlock;

struct Bytes {
    std::string b;
    void u16(uint16_t v) {
        b.push_back(static_cast<char>(v & 0xff));
        b.push_back(static_cast<char>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v & 0xffff));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v & kMax32));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void raw(const std::string& s) { b += s; }
};

void dosNow(uint16_t& time, uint16_t& date) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    int year = tm.tm_year + 1900;
    if (year < 1980) year = 1980;
    time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

constexpr size_t kOutBuffer = 1 << 20;
constexpr size_t kOutBufferStart = 64 * 1024;   // grows to kOutBuffer as members come: a small archive takes no large block

// 0, or the errno of the failed write (ENOSPC for a write that took nothing).
int writeAll(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t w = qelhost::os::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : ENOSPC;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// The archive could not be written: the status names the file and the system's reason.
StatusCode writeFailure(Archive* a) {
    return qelhost::fileFailure(VX_E_IO, a->finalPath.empty() ? a->tempPath : a->finalPath, a->writeError);
}

// A stop signal kept while the archive is written (its writer holds stops) ends the writing at
// the next member or block: the archive fails, and its part file goes as for any failure.
bool stopKept(Archive* a) {
    if (qelhost::stopPending() == 0) return false;
    a->writeError = EINTR;
    a->failed = true;
    return true;
}

bool flushOut(Archive* a) {
    if (a->outBuffer.empty()) return true;
    if (int err = writeAll(a->fd, a->outBuffer.data(), a->outBuffer.size())) {
        a->writeError = err;
        a->failed = true;
        return false;
    }
    a->flushed += a->outBuffer.size();
    a->outBuffer.clear();
    return true;
}

bool put(Archive* a, const void* data, size_t n) {
    if (a->failed) return false;
    auto* p = static_cast<const char*>(data);
    if (a->outBuffer.size() + n > kOutBuffer && !flushOut(a)) return false;
    if (n >= kOutBuffer) {
        if (int err = writeAll(a->fd, p, n)) {
            a->writeError = err;
            a->failed = true;
            return false;
        }
        a->flushed += n;
    } else {
        a->outBuffer.insert(a->outBuffer.end(), p, p + n);
    }
    a->offset += n;
    return true;
}

// Rewrites bytes already put at `at`: in the buffer while they are still there, else with a
// positioned write, so the file is never read back.
bool patch(Archive* a, uint64_t at, const std::string& bytes) {
    if (a->failed) return false;
    const char* p = bytes.data();
    size_t n = bytes.size();
    if (at < a->flushed) {
        size_t head = static_cast<size_t>(std::min<uint64_t>(n, a->flushed - at));
        for (size_t done = 0; done < head;) {
            ssize_t w = qelhost::os::pwrite(a->fd, p + done, head - done, static_cast<off_t>(at + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                a->writeError = w < 0 ? errno : ENOSPC;
                a->failed = true;
                return false;
            }
            done += static_cast<size_t>(w);
        }
        p += head;
        n -= head;
        at += head;
    }
    if (n) std::memcpy(a->outBuffer.data() + (at - a->flushed), p, n);
    return true;
}

// The fixed part of a local header and its 20-byte extra, as they stand after the data.
std::string localHeader(const CentralRecord& r, bool zip64) {
    Bytes h;
    h.u32(kLocalSignature);
    h.u16(zip64 ? kVersion45 : kVersion20);
    h.u16(r.flags);
    h.u16(r.method);
    h.u16(r.dosTime);
    h.u16(r.dosDate);
    h.u32(r.crc);
    h.u32(zip64 ? kMax32 : static_cast<uint32_t>(r.compressedSize));
    h.u32(zip64 ? kMax32 : static_cast<uint32_t>(r.size));
    h.u16(static_cast<uint16_t>(r.name.size()));
    h.u16(static_cast<uint16_t>(kLocalExtraSize));
    return h.b;
}

std::string localExtra(const CentralRecord& r, bool zip64) {
    Bytes e;
    e.u16(zip64 ? kZip64FieldId : kPaddingFieldId);
    e.u16(16);
    e.u64(zip64 ? r.size : 0);
    e.u64(zip64 ? r.compressedSize : 0);
    return e.b;
}

bool needsZip64(const CentralRecord& r) {
    return forceZip64() || r.size >= kMax32 || r.compressedSize >= kMax32;
}

StatusCode deflateChunk(Member* m, int flush) {
    Archive* a = m->archive;
    unsigned char out[kChunk];
    do {
        m->zs.next_out = out;
        m->zs.avail_out = sizeof out;
        int rc = deflate(&m->zs, flush);
        if (rc == Z_STREAM_ERROR) return ARC_E_DATA;
        size_t have = sizeof out - m->zs.avail_out;
        if (!put(a, out, have)) return writeFailure(a);
        m->record.compressedSize += have;
    } while (m->zs.avail_out == 0);
    return 0;
}

// The member's stream, opened on first use.
StatusCode openStream(Member* m) {
    if (m->zs.state) return 0;
    return deflateInit2(&m->zs, m->level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK ? 0 : VX_E_NOMEM;
}

StatusCode deflateOnThisThread(Member* m, const unsigned char* p, size_t length) {
    if (StatusCode st = openStream(m)) return st;
    // crc32 and deflate take 32-bit counts.
    while (length) {
        uInt n = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
        m->record.crc = static_cast<uint32_t>(crc32(m->record.crc, p, n));
        m->zs.next_in = const_cast<unsigned char*>(p);
        m->zs.avail_in = n;
        if (StatusCode st = deflateChunk(m, Z_NO_FLUSH)) return st;
        p += n;
        length -= n;
    }
    return 0;
}

bool putBlock(void* context, const unsigned char* data, size_t length) {
    auto* m = static_cast<Member*>(context);
    if (!put(m->archive, data, length)) return false;
    m->record.compressedSize += length;
    return true;
}

// The member outgrew what it holds: from here its blocks go to the pool, what it held first.
// Without a second thread to run on it streams here.
StatusCode startPool(Member* m, const unsigned char* p, size_t length) {
    m->holding = false;
    std::vector<unsigned char> held;
    held.swap(m->held);
    if (m->threads > 1) m->blocks = BlockDeflater::start(m->level, m->threads, &putBlock, m);
    if (!m->blocks) {
        StatusCode st = deflateOnThisThread(m, held.data(), held.size());
        return st ? st : deflateOnThisThread(m, p, length);
    }
    StatusCode st = m->blocks->write(held.data(), held.size());
    return st ? st : m->blocks->write(p, length);
}

// The block pool's sink says only that a write failed: the archive knows the file and the cause.
StatusCode namedFailure(Member* m, StatusCode st) {
    return st == VX_E_IO && m->archive && m->archive->failed ? writeFailure(m->archive) : st;
}

StatusCode deflateBytes(Member* m, const unsigned char* p, size_t length) {
    if (m->blocks) return m->blocks->write(p, length);
    if (!m->holding) return deflateOnThisThread(m, p, length);
    if (length > kParallelFrom - m->held.size()) return startPool(m, p, length);
    try {
        m->held.insert(m->held.end(), p, p + length);
    } catch (...) {
        return VX_E_NOMEM;
    }
    return 0;
}

// A member closed while still held: compressed in one call.
StatusCode deflateWhole(Member* m) {
    Archive* a = m->archive;
    std::span<const unsigned char> out;
    if (StatusCode st = a->wholeDeflater.compress(m->level, m->held, out)) return st;
    m->record.crc = WholeDeflater::crc(m->held);
    if (!put(a, out.data(), out.size())) return writeFailure(a);
    m->record.compressedSize = out.size();
    return 0;
}

StatusCode finishDeflate(Member* m) {
    if (m->blocks) {
        StatusCode st = m->blocks->finish();
        m->record.crc = m->blocks->crc();
        return st;
    }
    if (m->holding) return deflateWhole(m);
    m->zs.next_in = nullptr;
    m->zs.avail_in = 0;
    return deflateChunk(m, Z_FINISH);
}

// Stops the pool (its threads end here) and frees what the member holds.
void endDeflate(Member* m) {
    m->blocks.reset();
    m->held = {};
    if (m->zs.state) deflateEnd(&m->zs);
    m->zsInit = false;
}

// The member's central directory entry, as the archive's directory will hold it.
std::string centralEntry(const CentralRecord& r) {
    bool force = forceZip64();
    bool bigSize = force || r.size >= kMax32;
    bool bigComp = force || r.compressedSize >= kMax32;
    bool bigOffset = force || r.localOffset >= kMax32;
    Bytes z;
    if (bigSize) z.u64(r.size);
    if (bigComp) z.u64(r.compressedSize);
    if (bigOffset) z.u64(r.localOffset);
    Bytes extra;
    if (!z.b.empty()) {
        extra.u16(kZip64FieldId);
        extra.u16(static_cast<uint16_t>(z.b.size()));
        extra.raw(z.b);
    }
    if (!r.extra.empty()) {
        extra.u16(kExtraTextFieldId);
        extra.u16(static_cast<uint16_t>(r.extra.size()));
        extra.raw(r.extra);
    }
    Bytes c;
    c.u32(kCentralSignature);
    c.u16(kMadeBy);
    c.u16(needsZip64(r) || bigOffset ? kVersion45 : kVersion20);
    c.u16(r.flags);
    c.u16(r.method);
    c.u16(r.dosTime);
    c.u16(r.dosDate);
    c.u32(r.crc);
    c.u32(bigComp ? kMax32 : static_cast<uint32_t>(r.compressedSize));
    c.u32(bigSize ? kMax32 : static_cast<uint32_t>(r.size));
    c.u16(static_cast<uint16_t>(r.name.size()));
    c.u16(static_cast<uint16_t>(extra.b.size()));
    c.u16(static_cast<uint16_t>(r.comment.size()));
    c.u16(0);                                     // disk
    c.u16(r.text ? 1 : 0);                        // internal attributes: text
    c.u32(static_cast<uint32_t>(0100644) << 16);  // external: a regular file, rw-r--r--
    c.u32(bigOffset ? kMax32 : static_cast<uint32_t>(r.localOffset));
    c.raw(r.name);
    c.raw(extra.b);
    c.raw(r.comment);
    return std::move(c.b);
}

}  // namespace

void setForceZip64(bool on) { g_forceZip64 = on; }
bool forceZip64() { return g_forceZip64; }

StatusCode writerOpen(Archive* a, const std::string& finalPath, std::string* createdPath) {
    std::string created;
    int fd = -1;
    if (finalPath.empty()) {
        if (StatusCode st = workFilePath("nested", "XXXXXX", created)) return st;
        fd = qelhost::os::mkostemp(created.data(), 0);
        if (fd < 0) return osStatus(errno);
    } else if (StatusCode st = createPartFile(finalPath, created, &fd)) {
        return st;
    }
    std::vector<char> buf(created.begin(), created.end());
    buf.push_back('\0');
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    a->outBuffer.reserve(kOutBufferStart);
    a->fd = fd;
    a->writing = true;
    a->finalPath = finalPath;
    a->tempPath = buf.data();
    if (createdPath) *createdPath = a->tempPath;
    return 0;
}

StatusCode writerAddMember(Archive* a, Member* m) {
    if (a->failed || stopKept(a)) return writeFailure(a);
    if (a->open) return ARC_E_MEMBER_OPEN;
    if (a->central.contains(m->record.name)) return ARC_E_DUPLICATE;
    CentralRecord& r = m->record;
    r.localOffset = a->offset;
    r.flags = a->utf8 ? kFlagUtf8Names : 0;
    r.method = m->level == 0 ? 0 : 8;
    dosNow(r.dosTime, r.dosDate);
    r.crc = 0;
    r.size = r.compressedSize = 0;
    if (r.method == 8) {
        m->threads = deflateThreads();
        m->holding = true;
        m->zsInit = true;
    }
    // The header is written now with sizes still zero and patched when the member closes.
    std::string h = localHeader(r, needsZip64(r));
    std::string e = localExtra(r, needsZip64(r));
    if (!put(a, h.data(), h.size()) || !put(a, r.name.data(), r.name.size()) || !put(a, e.data(), e.size()))
        return writeFailure(a);
    a->open = m;
    m->archive = a;
    m->writing = true;
    a->members.insert(m);
    return 0;
}

StatusCode writerWrite(Member* m, const void* data, size_t length) {
    Archive* a = m->archive;
    if (a && (a->failed || stopKept(a))) return writeFailure(a);
    if (!a || m->failed) return VX_E_IO;
    auto* p = static_cast<const unsigned char*>(data);
    m->record.size += length;
    if (m->record.method != 0) {
        StatusCode st = namedFailure(m, deflateBytes(m, p, length));
        if (st) m->failed = true;
        return st;
    }
    // crc32 takes 32-bit counts.
    while (length) {
        uInt n = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
        m->record.crc = static_cast<uint32_t>(crc32(m->record.crc, p, n));
        if (!put(a, p, n)) return writeFailure(a);
        m->record.compressedSize += n;
        p += n;
        length -= n;
    }
    return 0;
}

StatusCode writerCloseMember(Member* m) {
    Archive* a = m->archive;
    StatusCode st = 0;
    if (m->zsInit) {
        if (!m->failed && a && !a->failed) st = namedFailure(m, finishDeflate(m));
        endDeflate(m);
    }
    if (!a) return st ? st : VX_E_IO;
    a->open = nullptr;
    a->members.erase(m);
    m->archive = nullptr;
    if (st || m->failed || a->failed) {
        StatusCode why = a->failed ? writeFailure(a) : st ? st : VX_E_IO;
        a->failed = true;
        return why;
    }
    CentralRecord& r = m->record;
    bool zip64 = needsZip64(r);
    std::string h = localHeader(r, zip64);
    std::string e = localExtra(r, zip64);
    if (!patch(a, r.localOffset, h) || !patch(a, r.localOffset + h.size() + r.name.size(), e)) return writeFailure(a);
    if (!a->central.add(centralEntry(r))) {
        a->failed = true;
        return VX_E_NOMEM;
    }
    r = CentralRecord{};
    return 0;
}

StatusCode writerClose(Archive* a) {
    if (a->open || a->failed) {
        StatusCode st = a->open ? ARC_E_MEMBER_OPEN : writeFailure(a);
        writerDiscard(a);
        return st;
    }
    bool force = forceZip64();
    uint64_t cdStart = a->offset;
    a->central.each([&](const char* bytes, size_t n) { return put(a, bytes, n); });
    uint64_t cdSize = a->offset - cdStart;
    uint64_t count = a->central.count();
    bool zip64End = force || count >= 0xffff || cdSize >= kMax32 || cdStart >= kMax32;
    Bytes end;
    if (zip64End) {
        uint64_t end64At = a->offset;
        end.u32(kEnd64Signature);
        end.u64(44);
        end.u16(kMadeBy);
        end.u16(kVersion45);
        end.u32(0);
        end.u32(0);
        end.u64(count);
        end.u64(count);
        end.u64(cdSize);
        end.u64(cdStart);
        end.u32(kLocatorSignature);
        end.u32(0);
        end.u64(end64At);
        end.u32(1);
    }
    end.u32(kEndSignature);
    end.u16(0);
    end.u16(0);
    end.u16(zip64End ? 0xffff : static_cast<uint16_t>(count));
    end.u16(zip64End ? 0xffff : static_cast<uint16_t>(count));
    end.u32(zip64End ? kMax32 : static_cast<uint32_t>(cdSize));
    end.u32(zip64End ? kMax32 : static_cast<uint32_t>(cdStart));
    end.u16(0);
    put(a, end.b.data(), end.b.size());
    bool ok = !a->failed && flushOut(a);
    // An archive that takes its name is on disk before it does: a crash never leaves the name
    // holding an empty or cut archive (placePartFile then makes the name itself durable).
    if (ok && !a->finalPath.empty() && qelhost::os::fsync(a->fd) != 0) {
        a->writeError = errno;
        ok = false;
    }
    if (::close(a->fd) != 0 && ok) {
        a->writeError = errno;
        ok = false;
    }
    a->fd = -1;
    a->outBuffer = {};
    if (ok && !a->finalPath.empty() && !placePartFile(a->tempPath, a->finalPath)) {
        a->writeError = errno;
        ok = false;
    }
    StatusCode st = ok ? 0 : writeFailure(a);
    if (!ok) qelhost::os::unlink(a->tempPath.c_str());
    releasePartFile(a->tempPath);
    a->tempPath.clear();
    return st;
}

void writerDiscard(Archive* a) {
    if (a->open) {
        Member* m = a->open;
        endDeflate(m);
        m->archive = nullptr;
        a->members.erase(m);
        a->open = nullptr;
    }
    if (a->fd >= 0) {
        ::close(a->fd);
        a->fd = -1;
    }
    a->outBuffer = {};
    if (!a->tempPath.empty()) {
        qelhost::os::unlink(a->tempPath.c_str());
        releasePartFile(a->tempPath);
    }
    a->tempPath.clear();
}

}  // namespace arceng
