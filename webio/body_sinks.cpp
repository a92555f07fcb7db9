// GET body sinks.
#include "webio/body_sinks.h"
#include <algorithm>
#include <cstring>
#include "common/host_services.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"
#include "pkgio/reader_host_calls.h"

namespace {

StatusCode fail(DavFileSink& s, StatusCode st) {
    s.kept = st;
    return PUB_E_HTTP_BODY;
}

}  // namespace

StatusCode webOpenSinkTarget(DavFileSink& s) {
    StatusCode st = s.text ? pkgFileOpen(s.fileref, s.session, 4242, kFileFormText, s.openRecordLength,
                                        kFileRecordText, &s.file)
                           : pkgFileOpen(s.fileref, s.session, 4242, kFileFormBinary, s.openRecordLength,
                                        kFileRecordBinary, &s.file);
    if (st) return st;
    s.opened = true;
    int32_t limit = 0;
    if (pkgFileRecordLength(s.file, s.fileref, s.session, &limit) != 0 || limit <= 0) limit = s.openRecordLength;
    s.recordLimit = limit > 0 ? limit : 32767;
    if (s.text) s.recordLimit = std::min(s.recordLimit, kDavLargestTextRecord);
    return 0;
}

namespace {

// The longest prefix of `text` of at most `n` bytes that does not end inside a UTF-8 character.
size_t utf8Prefix(std::string_view text, size_t n) {
    if (n >= text.size()) return text.size();
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xc0) == 0x80) --n;
    return n;
}

// Body bytes of one line that can fill a record: a character of the body's text takes at most
// 4 bytes, and every character gives at least one byte of the record.
size_t lineBound(const DavFileSink& s) { return static_cast<size_t>(s.recordLimit) * 4 + 4; }

// The line outgrew any record: its start is written (cut) and the rest dropped up to its end.
StatusCode writeCutLine(DavFileSink& s) {
    size_t keep = s.textEncoding == kEncodingUtf8 ? utf8Prefix(s.pending, lineBound(s)) : s.pending.size();
    StatusCode st = webWriteTextRecord(s, std::string_view(s.pending).substr(0, keep));
    s.pending.clear();
    s.cut = true;
    s.skipping = true;
    return st;
}

// Body text into records, one per line; a line is held only up to lineBound.
StatusCode consumeText(DavFileSink& s, std::string_view in, bool final) {
    while (!in.empty()) {
        size_t lf = in.find('\n');
        std::string_view part = in.substr(0, lf);
        if (!s.skipping) {
            size_t room = lineBound(s) - std::min(lineBound(s), s.pending.size());
            s.pending.append(part.substr(0, room));
            if (part.size() > room)
                if (StatusCode st = writeCutLine(s)) return st;
        }
        if (lf == std::string_view::npos) break;
        in.remove_prefix(lf + 1);
        if (s.skipping) {
            s.skipping = false;
            continue;
        }
        StatusCode st = webWriteTextRecord(s, s.pending);
        s.pending.clear();
        if (st) return st;
    }
    if (final && !s.skipping && !s.pending.empty()) {
        StatusCode st = webWriteTextRecord(s, s.pending);
        s.pending.clear();
        return st;
    }
    return 0;
}

StatusCode consumeFile(BodySink* self, const void* data, int64_t length, uint8_t final) {
    auto& s = *reinterpret_cast<DavFileSink*>(self);
    // The file opens with the first byte of the body: nothing is touched before.
    if (!s.file && length <= 0) return 0;
    if (!s.file)
        if (StatusCode st = webOpenSinkTarget(s)) return fail(s, st);
    auto* p = static_cast<const char*>(data);
    if (!s.text) {
        while (length > 0) {
            auto n = static_cast<int32_t>(std::min<int64_t>(length, 1 << 20));
            if (StatusCode st = pkgFileWrite(s.file, p, n)) return fail(s, st);
            p += n;
            length -= n;
        }
    } else if (StatusCode st = consumeText(s, std::string_view(p ? p : "", p ? static_cast<size_t>(length) : 0), final)) {
        return fail(s, st);
    }
    if (final)
        if (StatusCode st = s.close()) return fail(s, st);
    return 0;
}

StatusCode consumeMemory(BodySink* self, const void* data, int64_t length, uint8_t) {
    auto& s = *reinterpret_cast<DavMemorySink*>(self);
    if (length <= 0) return 0;
    if (static_cast<int64_t>(s.data.size()) + length > s.limit) {
        s.kept = VX_E_NOMEM;
        return PUB_E_HTTP_BODY;
    }
    s.data.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return 0;
}

}  // namespace

DavFileSink::DavFileSink() { head.consume = consumeFile; }

StatusCode DavFileSink::close() {
    if (!file) return 0;
    HostFile* f = file;
    file = nullptr;
    return pkgFileClose(f);
}

DavMemorySink::DavMemorySink() { head.consume = consumeMemory; }

StatusCode webWriteTextRecord(DavFileSink& s, std::string_view line) {
    int32_t session = qelSessionEncoding();
    std::string converted;
    if (s.textEncoding != session && !line.empty()) {
        converted.resize(line.size() * 4 + 8);
        int64_t got = 0;
        StatusCode st = vxTranscode(s.textEncoding, session, line.data(), static_cast<int64_t>(line.size()),
                                    converted.data(), static_cast<int64_t>(converted.size()), &got);
        if (st && statusFailed(st)) return st;
        converted.resize(static_cast<size_t>(got));
        line = converted;
    }
    if (static_cast<int64_t>(line.size()) > s.recordLimit) {
        auto keep = static_cast<size_t>(s.recordLimit);
        // A UTF-8 record is cut before a character, never inside one.
        if (session == kEncodingUtf8) keep = utf8Prefix(line, keep);
        line = line.substr(0, keep);
        s.cut = true;
    }
    return pkgFileWrite(s.file, line.data(), static_cast<int32_t>(line.size()));
}
