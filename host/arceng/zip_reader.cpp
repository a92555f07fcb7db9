// Reading archives through libzip. Names and comments are taken as stored bytes
// (ZIP_FL_ENC_RAW): never guessed as CP437, never converted.
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include "host/arceng/engine_impl.h"
#include "host/arceng/file_source.h"
#include "host/core/host.h"

namespace arceng {
namespace {

constexpr size_t kReadAhead = 64 * 1024;

StatusCode zipStatus(int code) {
    switch (code) {
        case ZIP_ER_NOENT:
        case ZIP_ER_OPEN:
            return VX_E_NOT_FOUND;
        case ZIP_ER_MEMORY:
            return VX_E_NOMEM;
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
            return VX_E_IO;
        case ZIP_ER_CRC:
        case ZIP_ER_ZLIB:
        case ZIP_ER_COMPRESSED_DATA:
            return ARC_E_DATA;
        default:
            return ARC_E_BAD_ARCHIVE;
    }
}

StatusCode fileStatus(zip_file_t* f) {
    zip_error_t* e = zip_file_get_error(f);
    return zipStatus(e ? zip_error_code_zip(e) : ZIP_ER_INTERNAL);
}

int64_t declaredSize(zip_t* za, zip_int64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        return -1;
    return static_cast<int64_t>(st.size);
}

// The last bytes of a member are read with this much room to spare: zlib decodes in its fast
// loop only while 258 bytes of output room are left, and a small member would otherwise be
// decoded symbol by symbol for its whole last stretch.
constexpr int64_t kSpareRoom = 512;
constexpr int64_t kLastPieceMax = 64 * 1024;

// The member's last bytes into out through a scratch block with room to spare. More data than
// the directory declares is remembered (overrun) and reported by the next read, as a read past
// the end would report it.
StatusCode readLastPiece(zip_file_t* f, int64_t remaining, bool& overrun, char* out, int64_t* got) {
    thread_local std::vector<char> scratch;
    scratch.resize(static_cast<size_t>(std::max<int64_t>(remaining + kSpareRoom, static_cast<int64_t>(scratch.size()))));
    int64_t have = 0;
    while (have < remaining + kSpareRoom) {
        zip_int64_t n = zip_fread(f, scratch.data() + have, static_cast<zip_uint64_t>(remaining + kSpareRoom - have));
        if (n < 0) return fileStatus(f);
        if (n == 0) break;
        have += n;
    }
    overrun = have > remaining;
    *got = std::min(have, remaining);
    std::memcpy(out, scratch.data(), static_cast<size_t>(*got));
    return 0;
}

// Reads up to `want` bytes, never past the size the directory declares: a member whose data
// goes on beyond it is damaged (ARC_E_DATA), and nothing past the declared size is handed out.
// *got is 0 at the end of the data.
StatusCode readDeclared(zip_file_t* f, int64_t declared, int64_t& delivered, bool& overrun, char* out, int64_t want,
                        int64_t* got) {
    *got = 0;
    if (declared >= 0) {
        if (overrun) return ARC_E_DATA;
        if (delivered >= declared) {
            char probe;
            zip_int64_t n = zip_fread(f, &probe, 1);
            if (n < 0) return fileStatus(f);
            return n == 0 ? 0 : ARC_E_DATA;
        }
        int64_t remaining = declared - delivered;
        if (want >= remaining && remaining <= kLastPieceMax) {
            if (StatusCode st = readLastPiece(f, remaining, overrun, out, got)) return st;
            delivered += *got;
            return 0;
        }
        want = std::min(want, remaining);
    }
    zip_int64_t n = zip_fread(f, out, static_cast<zip_uint64_t>(want));
    if (n < 0) return fileStatus(f);
    delivered += n;
    *got = n;
    return 0;
}

// Fills the read-ahead buffer; false at the end of the data.
StatusCode refill(Member* m) {
    if (m->atEnd) return VX_S_END_OF_DATA;
    // No more than the member still holds: a small member gets a small buffer.
    int64_t room = static_cast<int64_t>(kReadAhead);
    if (m->declaredSize >= 0) room = std::clamp<int64_t>(m->declaredSize - m->delivered, 1, room);
    m->pending.resize(static_cast<size_t>(room));
    int64_t n = 0;
    if (StatusCode st = readDeclared(m->file, m->declaredSize, m->delivered, m->overrun, m->pending.data(), room, &n))
        return st;
    m->pending.resize(static_cast<size_t>(n));
    m->pendingPos = 0;
    if (n == 0) {
        m->atEnd = true;
        return VX_S_END_OF_DATA;
    }
    return 0;
}

}  // namespace

zip_int64_t readerFind(const Archive* a, std::string_view name) {
    auto at = std::lower_bound(a->index.begin(), a->index.end(), name,
                               [](const auto& entry, std::string_view n) { return entry.first < n; });
    return at != a->index.end() && at->first == name ? at->second : -1;
}

StatusCode readerOpen(Archive* a, const std::string& path) {
    int cause = 0;
    zip_source_t* source = openFileSource(path, &cause);
    if (!source) {
        StatusCode st = cause == EISDIR ? VX_E_IO : cause == EINVAL ? ARC_E_BAD_ARCHIVE : VX_E_NOT_FOUND;
        return qelhost::fileFailure(st, path, cause == EINVAL ? 0 : cause);
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_t* za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!za) {
        int err = zip_error_code_zip(&error);
        cause = zip_error_code_system(&error);
        zip_error_fini(&error);
        zip_source_free(source);
        return qelhost::fileFailure(zipStatus(err), path, err == ZIP_ER_READ ? cause : 0);
    }
    zip_error_fini(&error);
    a->za = za;
    a->writing = false;
    // Names are looked up by their stored bytes; libzip's own lookup may compare converted names.
    zip_int64_t count = zip_get_num_entries(za, 0);
    a->index.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name) a->index.emplace_back(name, i);
    }
    std::stable_sort(a->index.begin(), a->index.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    return 0;
}

namespace {

// What opening the data would refuse, found from the directory alone.
StatusCode checkReadable(zip_t* za, zip_int64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &st) != 0)
        return zipStatus(zip_error_code_zip(zip_get_error(za)));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return zipStatus(ZIP_ER_NOPASSWD);
    if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
        return zipStatus(ZIP_ER_COMPNOTSUPP);
    return 0;
}

StatusCode openData(Member* m) {
    Archive* a = m->archive;
    if (!a || !a->za || m->index < 0) return VX_E_BAD_ARGUMENT;
    zip_file_t* f = zip_fopen_index(a->za, static_cast<zip_uint64_t>(m->index), 0);
    if (!f) return zipStatus(zip_error_code_zip(zip_get_error(a->za)));
    m->file = f;
    return 0;
}

}  // namespace

StatusCode readerOpenMember(Archive* a, zip_int64_t index, bool openNow, Member** out) {
    auto m = std::make_unique<Member>();
    m->engine = a->engine;
    m->archive = a;
    m->index = index;
    if (StatusCode st = openNow ? openData(m.get()) : checkReadable(a->za, index)) return st;
    m->declaredSize = declaredSize(a->za, index);
    a->members.insert(m.get());
    *out = m.release();
    return 0;
}

StatusCode readerInfo(Member* m, ArchiveMemberInfo* out) {
    Archive* a = m->archive;
    if (!a || !a->za) return VX_E_BAD_OBJECT;
    zip_t* za = a->za;
    auto idx = static_cast<zip_uint64_t>(m->index);
    // The texts handed out are libzip's own: they stay valid until the archive closes.
    const char* name = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    if (!name) return zipStatus(zip_error_code_zip(zip_get_error(za)));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, idx, ZIP_FL_ENC_RAW, &st) != 0) return zipStatus(zip_error_code_zip(zip_get_error(za)));
    zip_uint32_t commentLength = 0;
    const char* comment = zip_file_get_comment(za, idx, &commentLength, ZIP_FL_ENC_RAW);
    zip_uint16_t extraLength = 0;
    const zip_uint8_t* extra = zip_file_extra_field_get_by_id(za, idx, kExtraTextFieldId, 0, &extraLength, ZIP_FL_CENTRAL);
    std::memset(out, 0, sizeof *out);
    std::string_view n(name);
    out->name = name;
    out->nameLength = static_cast<int32_t>(n.size());
    size_t slash = n.rfind('/');
    size_t dot = n.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        out->extensionLength = static_cast<int32_t>(n.size() - dot);
    out->comment = comment ? comment : "";
    out->commentLength = comment ? static_cast<int32_t>(commentLength) : 0;
    out->extra = extra ? reinterpret_cast<const char*>(extra) : nullptr;
    out->extraLength = extra ? static_cast<int32_t>(extraLength) : 0;
    out->size = (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st.size) : 0;
    out->compressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? static_cast<int64_t>(st.comp_size) : 0;
    return 0;
}

StatusCode readerBytes(Member* m, void* buffer, int64_t* length) {
    if (*length < 0) return VX_E_BAD_ARGUMENT;
    if (!m->file)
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
        if (StatusCode st = readDeclared(m->file, m->declaredSize, m->delivered, m->overrun, out + got, want - got, &n))
            return st;
        if (n == 0) {
            m->atEnd = true;
            break;
        }
        got += n;
    }
    *length = got;
    if (got > 0) return 0;
    if (want == 0 && !m->atEnd) return VX_E_LONG_LINE;
    return VX_S_END_OF_DATA;
}

StatusCode readerText(Member* m, char* buffer, int64_t* length, int32_t flags) {
    if (*length < 0) return VX_E_BAD_ARGUMENT;
    if (!m->file)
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
            return VX_E_LONG_LINE;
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
    zip_file_t* f = zip_fopen_index(a->za, static_cast<zip_uint64_t>(m->index), 0);
    if (!f) return zipStatus(zip_error_code_zip(zip_get_error(a->za)));
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        int err = errno;
        zip_fclose(f);
        return qelhost::fileFailure(VX_E_IO, where, err);
    }
    std::vector<char> buf(kReadAhead);
    StatusCode st = 0;
    const int64_t declared = declaredSize(a->za, m->index);
    int64_t delivered = 0;
    bool overrun = false;
    for (;;) {
        int64_t n = 0;
        if ((st = readDeclared(f, declared, delivered, overrun, buf.data(), static_cast<int64_t>(buf.size()), &n)) != 0)
            break;
        if (n == 0) break;
        if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            st = qelhost::fileFailure(VX_E_IO, where, errno);
            break;
        }
    }
    zip_fclose(f);
    if (std::fclose(out) != 0 && !st) st = qelhost::fileFailure(VX_E_IO, where, errno);
    if (st) unlink(path.c_str());
    return st;
}

void readerCloseMember(Member* m) {
    if (m->file) zip_fclose(m->file);
    m->file = nullptr;
}

void readerClose(Archive* a) {
    for (Member* m : a->members) {
        readerCloseMember(m);
        m->archive = nullptr;
    }
    a->members.clear();
    a->index.clear();   // its names are libzip's
    if (a->za) zip_discard(a->za);
    a->za = nullptr;
    if (!a->copyPath.empty()) unlink(a->copyPath.c_str());
    a->copyPath.clear();
}

}  // namespace arceng
