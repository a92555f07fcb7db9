// GET body sinks.
#include "davget/body_sinks.h"
#include <algorithm>
#include <cstring>
#include "common/host_services.h"
#include "davput/davput_internal.h"
#include "zipget/zipget_files.h"

namespace {

// Keeps the real status in the sink, since the sender gets the same code for every failure.
StatusCode fail(DavFileSink& s, StatusCode st) {
    s.kept = st;
    return PUB_E_HTTP_BODY;
}

}  // namespace

StatusCode davgetOpenSinkTarget(DavFileSink& s) {
    StatusCode st = s.text ? zgOpenFile(s.fileref, s.session, 4242, kFileFormText, s.openRecordLength,
                                        kFileRecordText, &s.file)
                           : zgOpenFile(s.fileref, s.session, 4242, kFileFormBinary, s.openRecordLength,
                                        kFileRecordBinary, &s.file);
    if (st) return st;
    // Stays true after close() has cleared file, so it still tells that the target was opened.
    s.opened = true;
    int32_t limit = 0;
    // The file's own record length wins; if it cannot be read or is not positive, the length asked
    // for counts, and failing that 32767.
    if (zgFileRecordLength(s.file, s.fileref, s.session, &limit) != 0 || limit <= 0) limit = s.openRecordLength;
    s.recordLimit = limit > 0 ? limit : 32767;
    return 0;
}

namespace {

// The cast needs head at the very start of DavFileSink. A body without a single byte never opens
// the file, not even on the final call.
StatusCode consumeFile(BodySink* self, const void* data, int64_t length, uint8_t final) {
    auto& s = *reinterpret_cast<DavFileSink*>(self);
    // The file opens with the first byte of the body: nothing is touched before.
    if (!s.file && length <= 0) return 0;
    if (!s.file)
        if (StatusCode st = davgetOpenSinkTarget(s)) return fail(s, st);
    auto* p = static_cast<const char*>(data);
    if (!s.text) {
        while (length > 0) {
            // Pieces of at most 1 MiB keep the count within 32 bits: 2,500,000 bytes go out as
            // 1,048,576, 1,048,576 and 402,848.
            auto n = static_cast<int32_t>(std::min<int64_t>(length, 1 << 20));
            if (StatusCode st = zgWriteFile(s.file, p, n)) return fail(s, st);
            p += n;
            length -= n;
        }
    } else {
        std::string_view in(p ? p : "", p ? static_cast<size_t>(length) : 0);
        while (!in.empty()) {
            size_t lf = in.find('\n');
            if (lf == std::string_view::npos) {
                // A line may span calls: "ab" and then "c\nd" write the record "abc" and leave "d"
                // pending.
                s.pending.append(in);
                break;
            }
            s.pending.append(in.substr(0, lf));
            in.remove_prefix(lf + 1);
            StatusCode st = davgetWriteTextRecord(s, s.pending);
            s.pending.clear();
            if (st) return fail(s, st);
        }
        // Writes a last line that has no line feed; a body ending in one gets no extra empty
        // record.
        if (final && !s.pending.empty()) {
            StatusCode st = davgetWriteTextRecord(s, s.pending);
            s.pending.clear();
            if (st) return fail(s, st);
        }
    }
    // Closing here lets a failed close count as a failed body.
    if (final)
        if (StatusCode st = s.close()) return fail(s, st);
    return 0;
}

StatusCode consumeMemory(BodySink* self, const void* data, int64_t length, uint8_t) {
    auto& s = *reinterpret_cast<DavMemorySink*>(self);
    if (length <= 0) return 0;
    // Checked before the append, so the data never grows past the limit; a body too long is
    // refused, not cut.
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
    // Cleared before the close, so a second call returns 0 and cannot close the file twice.
    file = nullptr;
    return zgCloseFile(f);
}

DavMemorySink::DavMemorySink() { head.consume = consumeMemory; }

StatusCode davgetWriteTextRecord(DavFileSink& s, std::string_view line) {
    int32_t session = davputSessionEncoding();
    std::string converted;
    if (s.textEncoding != session && !line.empty()) {
        // Room for four bytes per input byte and 8 more: a 10-byte line gets 48.
        converted.resize(line.size() * 4 + 8);
        int64_t got = 0;
        StatusCode st = vxTranscode(s.textEncoding, session, line.data(), static_cast<int64_t>(line.size()),
                                    converted.data(), static_cast<int64_t>(converted.size()), &got);
        // A nonzero status that is no failure keeps the converted text.
        if (st && statusFailed(st)) return st;
        converted.resize(static_cast<size_t>(got));
        line = converted;
    }
    if (static_cast<int64_t>(line.size()) > s.recordLimit) {
        // With a limit of 4, the five UTF-8 bytes of "abcé" are cut to "abc", because byte 4 is
        // the second half of the last character.
        auto keep = static_cast<size_t>(s.recordLimit);
        // A UTF-8 record is cut before a character, never inside one.
        if (session == kEncodingUtf8)
            while (keep > 0 && (static_cast<uint8_t>(line[keep]) & 0xc0) == 0x80) --keep;
        line = line.substr(0, keep);
        s.cut = true;
    }
    return zgWriteFile(s.file, line.data(), static_cast<int32_t>(line.size()));
}
