// Wrappers over the host's file, fileref and text services.
#include "pkgio/reader_host_calls.h"
#include <cstring>
#include <vector>
#include "common/module_globals.h"
#include "common/fileref_name.h"
#include "common/text_helpers.h"
#include "common/status.h"

// Forwards file, fileref and text requests to the host and turns the results into strings or
// allocator blocks. Text blocks are sized as length + 1, because the allocator is given the size
// again on free and pkgFreeText works it out from the length. The conversion and reference readers
// therefore shrink their blocks to fit before handing them over. File handles come from
// pkgFileOpen and go back through pkgFileClose.
StatusCode pkgFilerefPath(const char* fileref8, HostSession* session, std::string& out) {
    FileInfoText info{};
    StatusCode st = vxExtFileInfoGet(nullptr, fileref8, session, kFileInfoPath, 0, &info);
    if (st != VX_OK) return st;
    // A null text from the host becomes an empty path with a success status, so callers that need
    // a path must check for an empty string.
    out.assign(info.text ? info.text : "", info.text ? static_cast<size_t>(info.length) : 0);
    return VX_OK;
}

void pkgClearFileref(const char* fileref8, HostSession* session) {
    if (!fileref8 || !filerefSet(fileref8)) return;
    vxExtFilerefClear(fileref8, session);
}

// The block is zeroed first, so fields other than these four reach the host as zero.
StatusCode pkgFileOpen(const char* fileref8, HostSession* session, int32_t mode, int32_t dataForm,
                      int32_t recordLength, int32_t recordForm, HostFile** out) {
    FileOpenBlock block{};
    block.mode = mode;
    block.dataForm = dataForm;
    block.recordLength = recordLength;
    block.recordForm = recordForm;
    *out = nullptr;
    return vxExtFileOpen(out, fileref8, session, &block);
}

StatusCode pkgFileRead(HostFile* file, void* buffer, int32_t capacity, int32_t* outLength) {
    return file->read(file, buffer, capacity, outLength);
}

StatusCode pkgFileWrite(HostFile* file, const void* data, int32_t length) { return file->write(file, data, length); }

// A null handle counts as already closed, so this can be called on a file that was never opened.
StatusCode pkgFileClose(HostFile* file) { return file ? vxExtFileClose(file) : VX_OK; }

StatusCode pkgFileRecordLength(HostFile* file, const char* fileref8, HostSession* session, int32_t* out) {
    return vxExtFileInfoGet(file, fileref8, session, kFileInfoRecordLength, 0, out);
}

double pkgDoubleOfPortable(const uint8_t* bytes) { return vxPortableDoubleLoad(bytes); }

// Asks for the size first, then converts into a block with one spare byte for the NUL. With equal
// encodings it is a plain copy. On failure *out stays null and *outLength zero, and the caller has
// nothing to free.
StatusCode pkgTranscodeCopy(HostAllocator* allocator, int32_t from, int32_t to, const char* text, int32_t length,
                           char** out, int32_t* outLength) {
    *out = nullptr;
    *outLength = 0;
    if (from == to) {
        char* c = pkgCopyText(allocator, text, length);
        if (!c) return VX_E_NOMEM;
        *out = c;
        *outLength = length;
        return VX_OK;
    }
    int64_t need = 0;
    StatusCode st = vxTranscode(from, to, text, length, nullptr, 0, &need);
    // The sizing call has no room to write, so a too-small status is expected here and means that
    // need is filled in.
    if (st != VX_OK && !statusIs(st, VX_E_BUFFER_SMALL) && !statusIs(st, VX_S_TRANSCODE_LOSSY)) return st;
    // The limit keeps need + 1 within a signed 32-bit value, as the length is returned in an
    // int32_t.
    if (need < 0 || need > 0x7ffffffe) return VX_E_NOMEM;
    auto* c = static_cast<char*>(pkgAlloc(allocator, need + 1, kZgTextFlags));
    if (!c) return VX_E_NOMEM;
    int64_t got = 0;
    st = vxTranscode(from, to, text, length, c, need, &got);
    if (st != VX_OK && !statusIs(st, VX_S_TRANSCODE_LOSSY)) {
        pkgFree(allocator, c, need + 1);
        return st;
    }
    c[got] = 0;
    // If the second pass wrote less than was announced, say 10 bytes instead of 12, the block
    // shrinks from 13 to 11 to match the returned length.
    if (got != need) {   // keep the block size the free will pass
        auto* exact = static_cast<char*>(vxPoolBlockResize(allocator, c, need + 1, got + 1, 0));
        if (!exact) {
            pkgFree(allocator, c, need + 1);
            return VX_E_NOMEM;
        }
        c = exact;
    }
    *out = c;
    *outLength = static_cast<int32_t>(got);
    return VX_OK;
}

// Fills a fixed field without adding a NUL, so the caller has to use *outLength. Input of zero or
// negative length succeeds with a length of 0 and leaves the field untouched.
StatusCode pkgTranscodeInto(int32_t from, const void* text, int64_t length, char* field, int64_t capacity,
                           int64_t* outLength) {
    *outLength = 0;
    if (length <= 0) return VX_OK;
    int32_t to = qelSessionEncoding();
    if (from == to) {
        int64_t n = length < capacity ? length : capacity;
        std::memcpy(field, text, static_cast<size_t>(n));
        *outLength = n;
        return VX_OK;
    }
    int64_t got = 0;
    StatusCode st = vxTranscode(from, to, text, length, field, capacity, &got);
    if (statusIs(st, VX_E_BUFFER_SMALL)) {   // cut at the field's width
        // got now holds the size the host asked for. The text is converted whole into a temporary
        // buffer, and the part that fits is then copied to the field.
        std::vector<char> all(static_cast<size_t>(got > 0 ? got : 1));
        st = vxTranscode(from, to, text, length, all.data(), static_cast<int64_t>(all.size()), &got);
        if (st != VX_OK && !statusIs(st, VX_S_TRANSCODE_LOSSY)) return st;
        got = got < capacity ? got : capacity;
        std::memcpy(field, all.data(), static_cast<size_t>(got));
        st = VX_OK;
    }
    if (st != VX_OK && !statusIs(st, VX_S_TRANSCODE_LOSSY)) return st;
    *outLength = got;
    return VX_OK;
}

// The line is counted against the archive's bound on texts as it is found to be longer: a
// buffer of twice the capacity that proved too small is taken only once the line's bytes so
// far, with their copies, are counted, and the whole line is counted once it is read.
StatusCode pkgReadReferenceText(ArchiveEngine* engine, ArchiveHandle* archive, const char* name, int32_t nameLength,
                               HostAllocator* allocator, char** text, int64_t* textLength) {
    // Bytes already counted against the archive, copies included. Only the increase over this is
    // requested, so a retry does not count the same text twice.
    int64_t held = 0;
    auto hold = [&](int64_t lineBytes) -> StatusCode {
        const int64_t bytes = lineBytes * kArchiveHeldTextCopies;
        if (bytes <= held) return VX_OK;
        StatusCode st = engine->holdText(archive, bytes - held);
        if (st == VX_OK) held = bytes;
        return st;
    };
    for (int64_t capacity = 256;; capacity *= 2) {
        // The first pass is not counted in advance. For a 300-byte line, the 256-byte buffer is
        // too small; the second pass counts 256 bytes before taking 512, and the remaining 44 are
        // counted after the read.
        if (StatusCode st = capacity > 256 ? hold(capacity / 2) : VX_OK) return st;
        ArchiveMember* member = nullptr;
        // The member is opened anew on each pass, so that the larger buffer receives the line from
        // its start.
        StatusCode st = engine->openMember(archive, name, nameLength, &member);
        if (st != VX_OK) return st;
        auto* buffer = static_cast<char*>(pkgAlloc(allocator, capacity, kZgTextFlags));
        if (!buffer) {
            HoldGuard hold;
            engine->closeMember(member);
            return VX_E_NOMEM;
        }
        int64_t length = capacity;
        st = engine->readText(member, buffer, &length, 0);
        {
            HoldGuard hold;
            engine->closeMember(member);
        }
        if (statusIs(st, VX_S_LINE_TRUNCATED)) {
            // The partial text is discarded, since the next pass reads the whole line again.
            pkgFree(allocator, buffer, capacity);
            continue;
        }
        // A reference is one record, empty or not: a member without any names nothing.
        if (statusIs(st, VX_S_END_OF_DATA)) st = PUB_E_REFERENCE_EMPTY;
        if (st != VX_OK) {
            pkgFree(allocator, buffer, capacity);
            return st;
        }
        // Keeps one byte free for the terminator, even if the reported length fills the buffer.
        if (length < 0 || length >= capacity) length = capacity - 1;
        // The text is handed out NUL-terminated and freed by its length: a NUL ends it.
        length = static_cast<int64_t>(strnlen(buffer, static_cast<size_t>(length)));
        if ((st = hold(length)) != VX_OK) {
            pkgFree(allocator, buffer, capacity);
            return st;
        }
        // The resize needs the old block size, which is still capacity here; from then on the
        // block is length + 1 bytes. If it fails, the old block is freed at its old size.
        auto* shrunk = static_cast<char*>(vxPoolBlockResize(allocator, buffer, capacity, length + 1, 0));
        if (!shrunk) {
            pkgFree(allocator, buffer, capacity);
            return VX_E_NOMEM;
        }
        shrunk[length] = 0;
        *text = shrunk;
        *textLength = length;
        return VX_OK;
    }
}

// A negative length is refused with null, the same result as a failed allocation. A zero length
// still gives a block holding just the NUL, and text is not read.
char* pkgCopyText(HostAllocator* a, const char* text, int32_t length) {
    if (length < 0) return nullptr;
    auto* copy = static_cast<char*>(pkgAlloc(a, int64_t{length} + 1, kZgTextFlags));
    if (!copy) return nullptr;
    if (length > 0) std::memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = 0;
    return copy;
}

// Shifts the bytes in from the highest down, the inverse of pkgPutBe64.
uint64_t pkgReadBe64(const uint8_t* bytes) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
    return v;
}
