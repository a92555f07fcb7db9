// RETRIEVE_HTML and RETRIEVE_VIEWER: drain an entry reader into host files, optionally in
// another encoding with the encoding name inside the text replaced.
#include <cstring>
#include <string>
#include "common/hold_guard.h"
#include "common/journal_message.h"
#include "common/module_globals.h"
#include "common/name_rules.h"
#include "getcalls/call_routines.h"
#include "common/status.h"

namespace {

// Copies published HTML pieces and viewers out of a retrieved package into host files. Each of the
// two entry routines at the end clears the caller's return code, runs its worker and hands the
// worker's status to finishCall. A worker finds the entry, checks the options, gets a reader from
// the transport and feeds the reader's blocks to copyEncodedText, which converts them if a
// converter was opened and swaps the encoding name at a known byte offset. An HtmlRun holds the
// reader, the open file and the filerefs for the length of one call, so an early return needs no
// cleanup of its own.
constexpr int32_t kWriteChunk = 256;
constexpr int32_t kNameCapacity = 12;
constexpr std::string_view kGenericName = "(system-specific pathname)";
constexpr char kBlankRef[9] = "        ";

HostSession* session() { return vxTaskSession(vxCurrentTask()); }

// The record length equals kWriteChunk. Text goes out in pieces of at most 256 bytes and a
// replaced name has at most 12, so one write asks for no more than one record.
FileOpenBlock writeBlock() {
    FileOpenBlock b{};
    b.mode = kFileOpenWrite;
    b.dataForm = kFileFormBinary;
    b.recordLength = 256;
    b.recordForm = kFileRecordBinary;
    return b;
}

// Blanks and NULs both count as empty, so a ref that was zeroed and one that was blanked are
// treated alike.
bool filled(const char ref[8]) {
    for (int i = 0; i < 8; ++i)
        if (ref[i] != ' ' && ref[i] != '\0') return true;
    return false;
}

// Blanking the ref after the clear makes a second call harmless. writePiece clears pieceRef
// itself, and the HtmlRun destructor then finds nothing left to clear.
void clearRef(char ref[8]) {
    if (filled(ref)) vxExtFilerefClear(ref, session());
    std::memcpy(ref, kBlankRef, 8);
}

// A converter with the bytes of a character that a write boundary split.
struct Conversion {
    // Owned by this struct and released in the destructor. Pass a Conversion by reference, since a
    // copy would release the same converter twice.
    TextConverter* converter = nullptr;
    // Holds at most 7 bytes between two calls of convertChunk. Bytes still here when the source
    // ends mean that the text stops inside a character.
    std::string carry;
    std::string out;
    std::string newName;       // the requested encoding's name, in that encoding
    ~Conversion() {
        if (converter) converter->release(converter);
    }
};

// A truncated line counts as success, because the rest of the file is still worth writing. Its
// message is issued once per call: the caller shares one `warned` among all pieces, so 40 cut
// lines in three files give one message. Other nonzero statuses are issued and end the copy.
StatusCode writeToFile(HostFile* file, const void* data, int32_t length, int32_t* warned) {
    StatusCode st = file->write(file, data, length);
    if (st == 0) return 0;
    if (statusMasked(st) == VX_S_LINE_TRUNCATED) {
        if (!*warned) {
            vxStatusIssue(0, st);
            *warned = 1;
        }
        return 0;
    }
    vxStatusIssue(0, st);
    return st;
}

// Converts the carried bytes plus the new ones into c.out. The caller picks `failure`, the status
// returned for a conversion error, while the converter's own status is issued and kept as the
// cause.
StatusCode convertChunk(Conversion& c, const char* data, size_t length, StatusCode failure) {
    std::string in = c.carry + std::string(data, length);
    c.carry.clear();
    EncodingService* svc = qelKernel()->encoding;
    // The output is sized from the converted length plus 16 bytes of slack, then cut to what was
    // really produced. Until that cut c.out is longer than its valid content.
    int64_t room = svc->convertedLength(svc, in.data(), static_cast<int64_t>(in.size()), 4, c.converter->targetId) + 16;
    c.out.resize(static_cast<size_t>(room));
    int64_t produced = 0, consumed = 0;
    StatusCode st = c.converter->convert(c.converter, in.data(), static_cast<int64_t>(in.size()), c.out.data(), room,
                                         &produced, &consumed);
    // A split character at the end is normal here, because chunks are cut by byte count. If 256
    // bytes end with the first byte of a two-byte character, 255 are consumed and one is carried,
    // so the next call converts that byte ahead of its own data. With 8 or more bytes left over,
    // the status stands as an error.
    if (statusMasked(st) == statusMasked(VX_E_PARTIAL_CHAR) && in.size() - static_cast<size_t>(consumed) < 8) {
        c.carry = in.substr(static_cast<size_t>(consumed));
        st = 0;
    }
    if (st) {
        vxStatusIssue(0, st);
        vxStatusCauseSet(st);
        return failure;
    }
    c.out.resize(static_cast<size_t>(produced));
    return 0;
}

// Writes source bytes, converted when there is a converter.
StatusCode emit(HostFile* file, Conversion* c, const char* data, size_t length, int32_t* warned, StatusCode failure) {
    if (!c || !c->converter) return writeToFile(file, data, static_cast<int32_t>(length), warned);
    if (StatusCode st = convertChunk(*c, data, length, failure)) return st;
    // Converted text can be longer than its source chunk, so it is split again: 300 bytes go out
    // as 256 and 44. If the whole chunk was carried over, c->out is empty and nothing is written.
    for (size_t at = 0; at < c->out.size(); at += kWriteChunk) {
        size_t n = std::min<size_t>(kWriteChunk, c->out.size() - at);
        if (StatusCode st = writeToFile(file, c->out.data() + at, static_cast<int32_t>(n), warned)) return st;
    }
    return 0;
}

// Copies one piece or viewer into an open file; `next` hands out the blocks.
template <typename Next>
StatusCode copyEncodedText(HostFile* file, Conversion* c, int32_t offset, int32_t oldNameLength, int32_t* warned,
                           StatusCode failure, Next next) {
    // The name is swapped only with a converter, a new name and a positive offset. Without a
    // converter the bytes, old name included, are copied unchanged.
    bool replace = c && !c->newName.empty() && offset > 0;
    // Counts source bytes, not written ones, because the offset of the encoding name refers to the
    // stored text. Skipped bytes count as well.
    int64_t position = 0;
    int64_t skip = 0;
    for (;;) {
        int32_t length = 0;
        const void* block = nullptr;
        StatusCode st = next(&length, &block);
        // The reader signals its end through the status, so this test must come before the error
        // test, or a normal end would be returned as a failure.
        if (readerAtEnd(st)) break;
        if (st) return st;
        const char* p = static_cast<const char*>(block);
        // A block without data or with a length of zero or less is treated as empty, and the loop
        // asks for the next one.
        size_t left = length > 0 && p ? static_cast<size_t>(length) : 0;
        while (left > 0) {
            size_t n;
            // Drops the old name without writing it. What remains of `skip` carries over to the
            // next block, so a name that spans two blocks is still removed whole.
            if (skip > 0) {
                n = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(left)));
                skip -= static_cast<int64_t>(n);
            } else {
                n = std::min<size_t>(left, kWriteChunk);
                // Cuts the chunk so that it ends exactly at the offset; otherwise `position` could
                // step over it and the equality test below would miss it. With offset 100, old
                // name length 5 and a 300-byte block, 100 bytes are written, then the new name,
                // then 5 bytes are skipped and the last 195 written.
                if (replace && position < offset) n = std::min<size_t>(n, static_cast<size_t>(offset - position));
                if (StatusCode ws = emit(file, c, p, n, warned, failure)) return ws;
            }
            p += n;
            left -= n;
            position += static_cast<int64_t>(n);
            if (replace && position == offset) {
                // The new name is already in the target encoding.
                if (StatusCode ws = writeToFile(file, c->newName.data(), static_cast<int32_t>(c->newName.size()), warned))
                    return ws;
                // Turned off after the first swap, so the name is written once and later chunks
                // are no longer cut at the offset.
                replace = false;
                skip = oldNameLength;
            }
        }
    }
    // No further block can complete the carried bytes, so the conversion has failed even though
    // every write succeeded.
    if (c && !c->carry.empty()) {
        vxStatusIssue(0, VX_E_PARTIAL_CHAR);
        vxStatusCauseSet(VX_E_PARTIAL_CHAR);
        return failure;
    }
    return 0;
}

// Writes the cause to the journal, then keeps the journal's last status as the cause if it is
// nonzero, else the given one. The caller's status comes back unchanged, which lets a failure be
// logged and returned in one expression.
StatusCode logCause(Journal* journal, StatusCode cause, StatusCode status) {
    if (journal) {
        pubJournalMessage(journal, 4, cause);
        StatusCode last = 0;
        journal->lastStatus(journal, &last);
        vxStatusCauseSet(last ? last : cause);
    }
    return status;
}

// Name of an encoding as UTF-16, through the session's decoder.
StatusCode toUtf16(TextConverter* decoder, std::string_view name, char16_t* out, int64_t* units) {
    // The 64 is the byte size of the callers' 32-unit buffer, so a longer buffer needs this number
    // changed too. The produced bytes are halved to give UTF-16 units.
    int64_t produced = 0, consumed = 0;
    StatusCode st = decoder->convert(decoder, name.data(), static_cast<int64_t>(name.size()), out, 64, &produced, &consumed);
    *units = produced / 2;
    return st;
}

}  // namespace

// Opens a converter between two named encodings; with `wantName`, also the target's name.
StatusCode retOpenConverter(Journal* journal, std::string_view source, std::string_view target, Conversion& c,
                            bool wantName) {
    EncodingService* svc = qelKernel()->encoding;
    if (!svc) return PUB_E_CALLRT_804;
    TextConverter* decoder = nullptr;
    TextConverter* encoder = nullptr;
    StatusCode result = 0;
    int32_t sourceId = 0, targetId = 0;
    char16_t name[32];
    int64_t units = 0;
    // The encoding names come in as session text but are looked up as UTF-16, so a decoder is
    // needed before any lookup.
    StatusCode st = svc->openDecoder(svc, qelControl()->locale->secondEncoding, &decoder);
    if (st || !decoder) return logCause(journal, st ? st : VX_E_NOT_SUPPORTED, PUB_E_CALLRT_C03);
    // Each lookup runs only if the name before it was decoded, so `st` holds the first failure.
    // The returned status tells which name was at fault: C03 for the source, C01 for the target.
    if ((st = toUtf16(decoder, source, name, &units)) || (st = svc->findEncoding(svc, name, units, &sourceId))) {
        result = logCause(journal, st, PUB_E_CALLRT_C03);
    } else if ((st = toUtf16(decoder, target, name, &units)) || (st = svc->findEncoding(svc, name, units, &targetId))) {
        result = logCause(journal, st, PUB_E_CALLRT_C01);
    } else if (svc->openConverter(svc, sourceId, targetId, 0, journal, &c.converter) || !c.converter) {
        c.converter = nullptr;
        result = PUB_E_CALLRT_804;
    } else if (wantName) {
        EncodingInfo info{};
        if (svc->encodingInfo(svc, targetId, &info) || !info.name || info.nameLength <= 0) {
            result = PUB_E_CALLRT_801;
        } else if (svc->openEncoder(svc, targetId, &encoder) || !encoder) {
            encoder = nullptr;
            result = PUB_E_CALLRT_804;
        } else {
            char buffer[kNameCapacity];
            int64_t produced = 0, consumed = 0;
            // The name length is in UTF-16 units and the converter takes bytes, hence the
            // doubling. The result is encoded in the target encoding because copyEncodedText
            // writes it past the converter, straight into the file.
            st = encoder->convert(encoder, info.name, info.nameLength * 2, buffer, kNameCapacity, &produced, &consumed);
            if (st) result = logCause(journal, st, PUB_E_CALLRT_C02);
            else c.newName.assign(buffer, static_cast<size_t>(produced));
        }
    }
    if (decoder) decoder->release(decoder);
    if (encoder) encoder->release(encoder);
    // A failure after the converter was opened, such as a missing target name, still releases it.
    // On an error the caller gets a Conversion without a converter, so its destructor has nothing
    // to do.
    if (result && c.converter) {
        c.converter->release(c.converter);
        c.converter = nullptr;
    }
    return result;
}

namespace {

// A piece name becomes a file name only when it stays inside the target directory; a ':' would
// name a member of an archive to the host.
bool safeFileName(std::string_view name) {
    return pubSafeName(name, NameFrom::stored) && name.find(':') == std::string_view::npos;
}

// Asks by open file or, when `file` is null, by fileref alone. An empty result means the path
// could not be found out, and callers must allow for it.
std::string physicalName(HostFile* file, const char* fileref) {
    FileInfoText info{};
    if (vxExtFileInfoGet(file, fileref, session(), kFileInfoPath, 0, &info) || !info.text) return {};
    return std::string(info.text, static_cast<size_t>(info.length));
}

std::string fileNamePart(const std::string& path) {
    if (path.empty()) return {};
    char name[260], dir[1024];
    int32_t nameLength = 0, dirLength = 0;
    if (vxPathSplit(path.data(), static_cast<int32_t>(path.size()), name, sizeof name, &nameLength, dir, sizeof dir,
                    &dirLength))
        return {};
    return std::string(name, static_cast<size_t>(nameLength));
}

// The piece's own file name: its text, or the file part of its fileref's physical name.
std::string ownName(const HtmlBodyItem& piece) {
    if (piece.nameLength <= 0 || !piece.name) return {};
    if (piece.nameKind == kNameKindFileref) {
        char ref[8];
        // A fileref is eight characters padded with blanks. A shorter name keeps the blanks set
        // here, and a longer one is cut at eight.
        std::memset(ref, ' ', 8);
        std::memcpy(ref, piece.name, static_cast<size_t>(std::min(piece.nameLength, 8)));
        std::string name = fileNamePart(physicalName(nullptr, ref));
        // A member of an archive is named "archive:member": the member part is the file name.
        if (auto colon = name.rfind(':'); colon != std::string::npos) name.erase(0, colon + 1);
        return name;
    }
    return std::string(piece.name, static_cast<size_t>(piece.nameLength));
}

// Assigns a fileref on a file of the directory and opens it for writing.
StatusCode openMember(const char dirRef[8], const std::string& dirPath, std::string_view name, char ref[8],
                      HostFile** file) {
    // Checked before anything is assigned, so a refused name leaves neither a fileref nor a file
    // behind.
    if (!safeFileName(name)) return PUB_E_UNSAFE_PIECE_NAME;
    std::memcpy(ref, kBlankRef, 8);
    StatusCode st = vxExtFilerefAssignMember(ref, session(), kBlankRef, dirRef, 8, name.data(),
                                             static_cast<int32_t>(name.size()), 1, nullptr, kBlankRef);
    // If the member cannot be assigned through the directory's fileref, the same file is tried by
    // its full path. The ref is blanked after each failed assign, so clearRef will not later clear
    // a fileref that was never made.
    if (st) {
        std::memcpy(ref, kBlankRef, 8);
        std::string path = dirPath + "/" + std::string(name);
        st = vxExtFilerefAssign(ref, session(), "DISK    ", path.data(), static_cast<int32_t>(path.size()), nullptr);
        if (st) {
            std::memcpy(ref, kBlankRef, 8);
            return st;
        }
    }
    FileOpenBlock block = writeBlock();
    st = vxExtFileOpen(file, ref, session(), &block);
    if (st) {
        *file = nullptr;
        // The assign worked but the open did not, so the fileref is dropped here and the caller
        // gets a null file with a blank ref. writePiece relies on this when it tries a second name
        // with the same ref.
        clearRef(ref);
    }
    return st;
}

struct HtmlOptions {
    std::string encoding;
    bool hasEncoding = false;
    // Argument numbers of the totals the caller wants back. Zero means not asked for, which is
    // unambiguous because option values start at argument 13.
    int bodyTotalArg = 0, fileTotalArg = 0, companionTotalArg = 0;
};

// Argument 12 lists the option names and the values follow in the same order from 13, so the third
// name has its value in argument 15. Only positions are kept for the totals, as their values are
// not known until the files are written.
StatusCode htmlOptions(CallArguments* a, RetrievalSession* s, HtmlOptions& o) {
    if (!argIsCharacter(a, 12)) return PUB_E_HTML_ARGS;
    std::string list;
    std::vector<std::string_view> names;
    if (StatusCode st = retNameListArgument(a, s, 12, 13, false, list, names)) return st;
    for (size_t n = 0; n < names.size(); ++n) {
        int arg = 13 + static_cast<int>(n);
        std::string_view name = names[n];
        if (name == "ENCODING") {
            if (!argIsCharacter(a, arg)) return PUB_E_ENCODING_VALUE;
            o.encoding = std::string(argText(a, arg));
            o.hasEncoding = true;
        } else if (name == "BODY_TOTAL" || name == "FILE_TOTAL" || name == "COMPANION_TOTAL") {
            // A total is written back into its argument with setNumber, so a character argument is
            // refused before any file is created.
            if (!argIsNumeric(a, arg)) {
                char text[256];
                int64_t length = 0;
                vxMessageFormat(PUB_N_HTML_TOTAL, std::initializer_list<Insertion>{insText(name.data(), static_cast<int64_t>(name.size()))}.begin(),
                                1, text, sizeof text, &length);
                vxMsgArgsSet({insText(text, length)});
                return PUB_E_HTML_TOTAL_ISSUED;
            }
            (name == "BODY_TOTAL" ? o.bodyTotalArg : name == "FILE_TOTAL" ? o.fileTotalArg : o.companionTotalArg) = arg;
        } else {
            return PUB_E_OPTION_NAME;
        }
    }
    return 0;
}

// Owner of everything a call has to give back. `s` must be set before `ops` is allocated, because
// the destructor returns `ops` to the pool of that session.
struct HtmlRun {
    EntryReaderOps* ops = nullptr;
    void* reader = nullptr;
    char dirRef[8];
    char pieceRef[8];
    HostFile* file = nullptr;
    RetrievalSession* s = nullptr;
    HtmlRun() {
        std::memcpy(dirRef, kBlankRef, 8);
        std::memcpy(pieceRef, kBlankRef, 8);
    }
    ~HtmlRun() {
        HoldGuard hold;
        // The order matters: the reader is closed through the table in `ops` before that table is
        // freed, and the file is closed before the filerefs it was opened through are cleared.
        if (reader && ops && ops->close) ops->close(reader);
        if (ops) s->pool->free(s->pool, ops, sizeof(EntryReaderOps), 0);
        if (file) vxExtFileClose(file);
        clearRef(pieceRef);
        clearRef(dirRef);
    }
};

// One piece of an HTML set, one of the pieces the entry holds.
struct PieceJob {
    const HtmlBodyItem* piece;
    int32_t kind;
    int32_t index;
    StatusCode note;
};

// Writes a piece into the directory under its URL, else under its own name, converting its
// text when the caller asked for an encoding; the written file is noted by name (or generic).
StatusCode writePiece(HtmlRun& run, const PieceJob& job, const std::string& dirPath, bool generic, const HtmlOptions& o,
                      RetrieveOps& ops, PackageEntry* e, int32_t* warned) {
    RetrievalSession* s = run.s;
    const HtmlBodyItem& piece = *job.piece;
    // Starts as a failure so that a piece without a URL goes straight to its own name. A URL that
    // cannot serve as a file name, for instance one with a ':' in it, takes the same way.
    StatusCode st = VX_E_NOT_FOUND;
    if (piece.url && piece.urlLength > 0)
        st = openMember(run.dirRef, dirPath, std::string_view(piece.url, static_cast<size_t>(piece.urlLength)),
                        run.pieceRef, &run.file);
    if (st) {
        std::string own = ownName(piece);
        if ((st = openMember(run.dirRef, dirPath, own, run.pieceRef, &run.file))) {
            if (st == PUB_E_UNSAFE_PIECE_NAME) vxMsgArgsSet({insText(own.data(), static_cast<int64_t>(own.size()))});
            return st;
        }
    }
    // Read while the file is open and its fileref assigned, since both are gone by the time the
    // message is issued. `shown` may point into this string, so it must live until then.
    std::string written = physicalName(run.file, run.pieceRef);
    std::string_view shown = generic ? kGenericName : std::string_view(written);
    Conversion conv;
    bool wantName = piece.encodingOffset > 0 && piece.encodingLength > 0;
    // A piece that names no encoding of its own is written as stored.
    bool convert = o.hasEncoding && piece.encoding && piece.encodingLength > 0;
    if (convert) {
        std::string_view from(piece.encoding, static_cast<size_t>(piece.encodingLength));
        // Returning here leaves the file open and the fileref assigned; the destructor of `run`
        // closes and clears them.
        if (StatusCode cs = retOpenConverter(s->journal, from, o.encoding, conv, wantName)) return cs;
    }
    st = copyEncodedText(run.file, convert ? &conv : nullptr, piece.encodingOffset, piece.encodingLength,
                         warned, PUB_E_HTML_965, [&](int32_t* length, const void** data) {
                             return run.ops->readPiece(ops.instance, e, job.kind, job.index, run.reader, length, data);
                         });
    HostFile* f = run.file;
    // Cleared before the close, so the destructor cannot close the file again. The close runs even
    // after a failed copy, but the copy's status takes precedence over that of the close.
    run.file = nullptr;
    StatusCode cs = vxExtFileClose(f);
    clearRef(run.pieceRef);
    if (st || cs) return st ? st : cs;
    // Said only of a file that stays: a failed piece's file is not kept.
    vxMessageIssue(job.note, {insText(shown.data(), static_cast<int64_t>(shown.size()))});
    return 0;
}

// The names and URLs of the first body and of the frame, contents and page pieces; true when
// one was cut to fit its argument.
bool writePieceNames(CallArguments* a, const HtmlSetArea& h) {
    bool cut = false;
    auto out = [&](int arg, std::string_view value, std::string_view label) {
        // Uses |= and not a short-circuit test, so every argument is filled even after an earlier
        // value was cut.
        cut |= writeCharOutput(argChars(a, arg), value, label, false);
    };
    auto urlOf = [](const HtmlBodyItem& p) {
        return std::string_view(p.url ? p.url : "", p.url ? static_cast<size_t>(std::max(p.urlLength, 0)) : 0);
    };
    if (h.bodyCount > 0 && h.bodies && h.bodies[0]) {
        out(3, ownName(*h.bodies[0]), "BODY");
        out(4, urlOf(*h.bodies[0]), "BODY URL");
    } else {
        argChars(a, 3)->length = 0;
        argChars(a, 4)->length = 0;
    }
    out(5, ownName(h.frame), "FRAME");
    out(6, urlOf(h.frame), "FRAME URL");
    out(7, ownName(h.contents), "CONTENTS");
    out(8, urlOf(h.contents), "CONTENTS URL");
    out(9, ownName(h.pages), "PAGE");
    out(10, urlOf(h.pages), "PAGE URL");
    return cut;
}

StatusCode retrieveHtml(CallArguments* a) {
    RetrievalSession* s;
    RetrievedPackage* rp;
    PackageEntry* e;
    if (StatusCode st = retFindCallEntry(a, &s, &rp, &e)) return st;
    if (e->kind != ENTRY_HTML) return PUB_E_NOT_HTML_ENTRY;
    HtmlOptions o;
    if (a->count > 11)
        if (StatusCode st = htmlOptions(a, s, o)) return st;
    if (!argIsCharacter(a, 10)) return PUB_E_HTML_PAGE_URL_ARGUMENT;

    RetrieveOps& ops = rp->transport.ops;
    if (!ops.openEntryReader) return VX_E_NOT_SUPPORTED;
    HtmlRun run;
    run.s = s;
    // Zeroed memory lets the destructor test `close` even if openEntryReader fails before filling
    // in the table.
    run.ops = static_cast<EntryReaderOps*>(s->pool->alloc(s->pool, sizeof(EntryReaderOps), kAllocZero));
    if (!run.ops) return PUB_E_NOMEM;
    if (StatusCode st = ops.openEntryReader(ops.instance, e, run.ops, &run.reader)) return st;

    std::string_view dir = argIsCharacter(a, 2) ? argText(a, 2) : std::string_view{};
    if (StatusCode st = vxExtFilerefAssign(run.dirRef, session(), "DISK    ", dir.data(), static_cast<int32_t>(dir.size()), nullptr))
        return st;
    std::string dirPath = physicalName(nullptr, run.dirRef);
    // Without a physical name for the directory, the caller's own text serves as the base for the
    // full-path fallback in openMember.
    if (dirPath.empty()) dirPath = std::string(dir);
    double generic = 0;
    if (StatusCode st = vxOptionNumberGet("GENERIC", 7, &generic)) return st;
    if (generic < 0) return VX_E_BAD_ARGUMENT;

    HtmlSetArea& h = e->area.html;
    int32_t warned = 0;
    std::vector<PieceJob> jobs;
    // Empty slots are passed over but the index is kept, because the reader addresses a body by
    // its place in the set: with slot 1 empty, the third body is still asked for as 2.
    for (int32_t i = 0; i < h.bodyCount; ++i)
        if (h.bodies && h.bodies[i]) jobs.push_back({h.bodies[i], HTML_PIECE_BODY, i, PUB_N_HTML_BODY});
    jobs.push_back({&h.frame, HTML_PIECE_FRAME, 0, PUB_N_HTML_FRAME});
    jobs.push_back({&h.contents, HTML_PIECE_CONTENTS, 0, PUB_N_HTML_CONTENTS});
    jobs.push_back({&h.pages, HTML_PIECE_PAGES, 0, PUB_N_HTML_PAGES});
    // The frameset pieces are files of the set as much as the others: a set written without
    // them is not the set that was published.
    for (int32_t i = 0; i < h.framesetCount; ++i)
        if (h.framesets && h.framesets[i]) jobs.push_back({&h.framesets[i]->piece, HTML_PIECE_FRAMESET, i, PUB_N_HTML_FRAMESET});

    int32_t filesWritten = 0;
    for (const PieceJob& job : jobs) {
        // Frame, contents and pages are queued whether present or not, and a piece without a name
        // is dropped here, even if it has a URL.
        if (job.piece->nameLength <= 0) continue;
        // The first failing piece ends the call. Files of earlier pieces stay in the directory,
        // while the name and total arguments are not filled.
        if (StatusCode st = writePiece(run, job, dirPath, generic != 0, o, ops, e, &warned)) return st;
        ++filesWritten;
    }

    bool cut = writePieceNames(a, h);
    // The body total counts slots, not files. With three slots of which one is empty, a named
    // frame and named contents, BODY_TOTAL is 3 and FILE_TOTAL is 4.
    if (o.bodyTotalArg) setNumber(a, o.bodyTotalArg, h.bodyCount);
    if (o.companionTotalArg) setNumber(a, o.companionTotalArg, h.framesetCount);
    // Files that exist: the pieces written here, frameset pieces among them; slots announced
    // but left empty count for nothing.
    if (o.fileTotalArg) setNumber(a, o.fileTotalArg, filesWritten);
    // A cut name outranks a cut line when both occurred, since only one warning can be returned.
    if (cut) return PUB_W_TRUNCATED;
    return warned ? PUB_W_HTML_874 : 0;
}

StatusCode retrieveViewer(CallArguments* a) {
    RetrievalSession* s;
    RetrievedPackage* rp;
    PackageEntry* e;
    if (StatusCode st = retFindCallEntry(a, &s, &rp, &e)) return st;
    if (e->kind != ENTRY_VIEWER) return PUB_E_NOT_VIEWER_ENTRY;
    std::string encoding;
    bool hasEncoding = false;
    if (a->count > 3) {
        if (!argIsCharacter(a, 4)) return PUB_E_OPTION_NAME;
        std::string list;
        std::vector<std::string_view> names;
        if (StatusCode st = retNameListArgument(a, s, 4, 5, false, list, names)) return st;
        for (size_t n = 0; n < names.size(); ++n) {
            if (names[n] != "ENCODING") return PUB_E_OPTION_NAME;
            int arg = 5 + static_cast<int>(n);
            if (!argIsCharacter(a, arg)) return PUB_E_ENCODING_VALUE;
            std::string_view value = argText(a, arg);
            int32_t length = static_cast<int32_t>(value.size());
            int32_t rewritten = 0;
            if (StatusCode st = retRewriteArgument(s, value.data(), &length, &rewritten)) return st;
            // The rewritten text sits in a buffer of the session that the next rewrite uses again,
            // so it is copied into a string of this call.
            encoding = rewritten ? std::string(s->rewriteBuffer, static_cast<size_t>(length)) : std::string(value);
            hasEncoding = true;
        }
    }
    int32_t kind = 0;
    std::string_view rest;
    if (StatusCode st = retParseTarget(argIsCharacter(a, 2) ? argText(a, 2) : std::string_view{}, &kind, &rest)) return st;

    RetrieveOps& ops = rp->transport.ops;
    if (!ops.retrieveViewer) return VX_E_NOT_SUPPORTED;
    HtmlRun run;   // reader, reader table, file and filerefs, released in every case
    run.s = s;
    run.ops = static_cast<EntryReaderOps*>(s->pool->alloc(s->pool, sizeof(EntryReaderOps), kAllocZero));
    if (!run.ops) return VX_E_NOMEM;
    // The transport gets the target as well as the reader table, because a viewer that is not HTML
    // is written by the transport and needs no copy here.
    if (StatusCode st = ops.retrieveViewer(ops.instance, e, run.ops, static_cast<int32_t>(rest.size()), rest.data(), kind,
                                           &run.reader))
        return st;
    const ViewerArea& v = e->area.viewer;
    if (v.viewerKind != VIEWER_HTML) return 0;   // the transport wrote a text viewer itself
    if (!run.reader) return 0;

    char target[8];
    // A fileref given by the caller is used as it is and stays out of `run`, so the destructor
    // does not clear it. A path gets a fileref of its own in dirRef, which is cleared at the end
    // of the call.
    if (kind == kTargetFileref) {
        std::memset(target, ' ', 8);
        if (!rest.empty()) std::memcpy(target, rest.data(), rest.size());
    } else {
        if (StatusCode st = vxExtFilerefAssign(run.dirRef, session(), "DISK    ", rest.data(),
                                               static_cast<int32_t>(rest.size()), nullptr))
            return st;
        std::memcpy(target, run.dirRef, 8);
    }
    Conversion conv;
    // As with HTML pieces, a viewer that does not name its own encoding is copied as stored, even
    // if ENCODING was given.
    hasEncoding = hasEncoding && v.encoding && v.encodingLength > 0;
    if (hasEncoding) {
        std::string_view from(v.encoding, static_cast<size_t>(v.encodingLength));
        // Opened before the target file, so an unknown encoding fails without touching that file.
        if (StatusCode st = retOpenConverter(s->journal, from, encoding, conv, v.encodingOffset > 0 && v.encodingLength > 0))
            return st;
    }
    FileOpenBlock block = writeBlock();
    if (StatusCode st = vxExtFileOpen(&run.file, target, session(), &block)) {
        run.file = nullptr;
        return st;
    }
    int32_t warned = 0;
    StatusCode st = copyEncodedText(run.file, hasEncoding ? &conv : nullptr, v.encodingOffset, v.encodingLength, &warned,
                                    PUB_E_VIEWER_966, [&](int32_t* length, const void** data) {
                                        return run.ops->readViewer(ops.instance, e, run.reader, length, data);
                                    });
    HostFile* f = run.file;
    run.file = nullptr;
    StatusCode cs = vxExtFileClose(f);
    return st ? st : cs;
}

}  // namespace

int32_t retRetrieveHtml(CallArguments* a) {
    // Without a numeric argument 11 there is nowhere to put a return code, so the error is issued
    // and set as the call status on the context instead.
    if (a->count < 11 || !argIsNumeric(a, 11)) {
        vxStatusIssue(0, PUB_E_HTML_RC_ARGUMENT);
        retSetCallStatus(a->context, PUB_E_HTML_RC_ARGUMENT);
        return 0;
    }
    setNumber(a, 11, 0);
    return finishCall(a, 11, guarded([&] { return retrieveHtml(a); }));
}

int32_t retRetrieveViewer(CallArguments* a) {
    setNumber(a, 3, 0);
    return finishCall(a, 3, guarded([&] { return retrieveViewer(a); }));
}
