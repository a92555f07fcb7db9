// Entry writers: files, viewers, references, HTML sets and CSV data sets, cut into messages unit by
// unit; and the archive-mode writer. Files are read through zipput's source-file reader, so a text
// line of any length comes out whole.
#include "msgput/msgput_writers.h"
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include "common/csv_writer.h"
#include "common/fileref_name.h"
#include "common/host_services.h"
#include "common/text_helpers.h"
#include "msgput/msgput_context.h"
#include "msgput/msgput_cutter.h"
#include "msgformat/piece_bodies.h"
#include "msgformat/queue_records.h"
#include "common/status.h"
#include "pkgio/host_file_calls.h"
#include "pkgio/library_member_image.h"
#include "pkgio/entry_versions.h"

namespace {

// A text of an entry's first message head that does not fit: its size and the room.
StatusCode headTooLong(const qmsg::BodyWriter& w, std::string_view text) {
    // The two numbers are set as message arguments rather than issued here; the message itself
    // belongs to the returned status.
    vxMsgArgsSet({insInt(static_cast<int64_t>(qmsg::BodyWriter::countedSize(text))), insInt(w.capacity())});
    return PUB_E_QUEUE_UNIT_TOO_LONG;
}

constexpr int32_t kBinaryBlock = 8192;
constexpr int32_t kNameCapacity = 260;

// A file named by a path, a fileref name or a fileref field, open for reading.
class Source {
public:
    ~Source() {
        // The file is closed before its fileref is cleared, and only a fileref that open assigned
        // itself is cleared; one supplied by the caller stays.
        file_.close();
        if (assigned_) pkgExtFilerefClear(fileref_, session_);
    }
    StatusCode open(HostSession* session, const char* path, int32_t length, int32_t kind, const char* fileref8,
                    int32_t blockSize) {
        session_ = session;
        // A fileref is eight characters padded with blanks, so a three-letter name keeps five
        // blanks behind it, and the clamp below cuts longer names at eight.
        std::memset(fileref_, ' ', 8);
        if (kind == kSourcePhysicalPath) {
            if (StatusCode st = pkgAssignPath(fileref_, session, path, length)) return st;
            // Noted before the file is opened, so that the destructor clears the assignment even
            // when that open fails.
            assigned_ = true;
            nameSource_.assign(pubTextView(path, length));
        } else if (kind == kSourceFilerefName || !fileref8) {
            // Without a fileref field the path text itself is taken as the fileref name.
            // writeViewer and writePiece pass null for the field and depend on this for sources
            // that are not physical paths.
            std::memcpy(fileref_, path, static_cast<size_t>(std::clamp(length, 0, 8)));
        } else {
            std::memcpy(fileref_, fileref8, 8);
        }
        if (StatusCode st = file_.open(fileref_, session, blockSize)) return st;
        // No path was given, so the name comes from the file behind the fileref, and from the
        // fileref itself, without its trailing blanks, when the file has no name to offer.
        if (nameSource_.empty()) {
            int32_t rl = 0;
            std::string name;
            if (file_.info(&rl, &name) == 0 && !name.empty()) nameSource_ = name;
            else nameSource_.assign(fileref_, static_cast<size_t>(pubTrimmedLength(fileref_, 8)));
        }
        return 0;
    }
    // The file's name without its directory.
    std::string name() const {
        // If the path cannot be split, the whole source name is returned, directory and all,
        // rather than an empty name.
        char name[kNameCapacity], dir[kNameCapacity];
        int32_t n = 0, d = 0;
        if (vxPathSplit(nameSource_.data(), static_cast<int32_t>(nameSource_.size()), name, sizeof name, &n, dir,
                        sizeof dir, &d) != 0)
            return nameSource_;
        return std::string(name, static_cast<size_t>(n));
    }
    // Gives -1 when the file information could not be had. A status of not available still counts
    // as an answer, and the length found in rl, 0 if untouched, is returned.
    int32_t recordLength() {
        int32_t rl = 0;
        std::string ignored;
        StatusCode st = file_.info(&rl, &ignored);
        return (st == 0 || statusIs(st, VX_S_NOT_AVAILABLE)) ? rl : -1;
    }
    ZipputSourceFile& file() { return file_; }

private:
    ZipputSourceFile file_;
    HostSession* session_ = nullptr;
    char fileref_[8];
    bool assigned_ = false;
    std::string nameSource_;
};

// Reads lines or blocks to the end; other statuses end the writer.
template <typename Unit>
StatusCode eachRecord(Source& src, bool lines, Unit unit) {
    std::string record;
    for (;;) {
        StatusCode st = lines ? src.file().readLine(record) : src.file().readBlock(record);
        // End of data is the one status that counts as success. Any other nonzero status, a
        // warning included, ends the loop and is returned, and so is a nonzero result from unit.
        if (statusIs(st, VX_S_END_OF_DATA)) return 0;
        if (st) return st;
        if (StatusCode u = unit(record)) return u;
    }
}

StatusCode writeFile(PublishEntry* e, QueuePublishContext* ctx) {
    const bool text = e->kind == ENTRY_TEXT_FILE;
    const EntryFileFields& f = e->file;
    Source src;
    // The source is opened before the Cutter exists, so a file that cannot be opened fails the
    // entry before any of its messages are begun.
    if (StatusCode st = src.open(ctx->session, f.path, f.pathLength, f.sourceKind, f.fileref, kBinaryBlock)) return st;
    // The name the file is stored under: its destination name when it has one.
    const std::string name = f.destinationNameLength > 0 ? std::string(pubTextView(f.destinationName, f.destinationNameLength))
                                                         : src.name();
    Cutter c(ctx, e);
    qmsg::BodyWriter& w = c.body();
    const bool written = text ? qmsg::wire::TextFileHead::write(w, 5, name, src.recordLength())
                              : qmsg::wire::BinaryFileHead::write(w, 6, name, f.csvSeparator, f.csvFlags);
    if (!written) return headTooLong(w, name);
    // The same flag picks the reader and the cutter call: text files arrive line by line and go to
    // whole, binary files arrive in blocks, whose borders mean nothing, and go to stream.
    StatusCode st = eachRecord(src, text, [&](const std::string& r) {
        return text ? c.whole(r, true, 4) : c.stream(r);
    });
    // After a read or put error close is skipped and the error returned, which makes the publish
    // take off what was put.
    return st ? st : c.close();
}

// Sends the text followed by a zero byte, and the head's length counts that byte: for "abc" it
// says 4. An empty text writes neither head nor text and goes straight to close.
StatusCode writeReference(PublishEntry* e, QueuePublishContext* ctx) {
    std::string_view t = pubTextView(e->reference.text, e->reference.textLength);
    Cutter c(ctx, e);
    if (!t.empty()) {
        qmsg::wire::ReferenceHead::write(c.body(), 11, e->reference.referenceKind, static_cast<int32_t>(t.size() + 1));
        if (StatusCode st = c.stream(t)) return st;
        // The length is given explicitly because a view built from the literal alone would stop at
        // the zero byte and be empty.
        if (StatusCode st = c.stream(std::string_view("\0", 1))) return st;
    }
    return c.close();
}

StatusCode writeViewer(PublishEntry* e, QueuePublishContext* ctx) {
    const EntryViewerFields& v = e->viewer;
    const bool html = v.viewerKind == VIEWER_HTML;
    // A text viewer goes in the newest viewer form.
    const int32_t textViewer = entryVersionHighest(EntryForm::Viewer);
    // The entry itself is changed, not a copy, so the header written after all entries announces
    // the raised version. An entry that already has a higher version keeps it.
    if (!html && e->version < textViewer) e->version = textViewer;
    Source src;
    if (StatusCode st = src.open(ctx->session, v.path, v.pathLength, v.sourceKind, nullptr, kBinaryBlock)) return st;
    Cutter c(ctx, e);
    qmsg::BodyWriter& w = c.body();
    // The head is built in three parts that follow one another in the body: kind, name, then
    // either encoding fields for HTML or the record length for text.
    qmsg::wire::ViewerKind::write(w, qmsg::kWireViewer, v.viewerKind);
    if (!qmsg::wire::ViewerName::write(w, src.name())) return headTooLong(w, src.name());
    if (html) {
        const std::string_view encoding = pubTextView(v.encoding, v.encodingLength);
        if (!qmsg::wire::HtmlViewerRest::write(w, encoding, v.encodingOffset)) return headTooLong(w, encoding);
    } else {
        qmsg::wire::TextViewerRest::write(w, src.recordLength());
    }
    StatusCode st = eachRecord(src, !html, [&](const std::string& r) { return html ? c.stream(r) : c.whole(r, true, 0); });
    return st ? st : c.close();
}

// Library members -------------------------------------------------------------------------

struct OpenMember {
    // The destructor closes the member on every way out of writeMember, early error returns
    // included; a member that never opened stays null and is passed by.
    HostMember* member = nullptr;
    ~OpenMember() {
        if (member) vxMemberClose(member, 8);
    }
};

StatusCode writeMember(PublishEntry* e, QueuePublishContext* ctx) {
    const LibraryMemberKind* kind = libraryMemberKind(e->kind);
    if (!kind) return VX_E_NULL_OBJECT;
    const EntryMemberName& m = e->libraryMember.member;
    MemberOpenRequest open{};
    std::memcpy(open.library, m.libref, 8);
    open.nameLength = static_cast<uint16_t>(std::clamp<int32_t>(m.nameLength, 0, 32));
    std::memcpy(open.name, m.name, 32);
    std::memcpy(open.memberType, kind->memberType, 8);
    open.access = kMemberAccessRead;
    open.one = 1;
    open.pair1[0] = open.pair2[0] = open.pair3[0] = 3;
    OpenMember member;
    if (StatusCode st = vxMemberOpen(&member.member, &open, 3)) return st;
    const bool view = e->kind == ENTRY_VIEW;
    uint8_t header[kViewHeaderLength] = {};
    if (view) {
        int32_t got = 0;
        // A view's first record is read here and travels in the message head, so the chunk loop
        // below starts with the second. A short record is accepted, the rest of the header staying
        // zero, but it needs at least the eight bytes of the engine name, which must match
        // kViewEngine.
        StatusCode st = vxMemberRead(member.member, header, kViewHeaderLength, &got);
        if (st != 0 && !statusIs(st, VX_W_SHORT_RECORD)) return st;
        if (got < 8 || std::memcmp(header, kViewEngine, 8) != 0) return PUB_E_VIEW_ENGINE;
    }
    Cutter c(ctx, e);
    // The view header record is the engine name and fourteen words; other members send zeros.
    char engine[8] = {};
    int32_t words[14] = {};
    // Eight bytes of name and fourteen words of four bytes make 64, and the two copies below split
    // the header record at exactly that border.
    static_assert(sizeof engine + sizeof words == kViewHeaderLength);
    if (view) {
        std::memcpy(engine, header, sizeof engine);
        std::memcpy(words, header + sizeof engine, sizeof words);
    }
    // The second number of each pair and the stamp are not set before the open, so they carry what
    // vxMemberOpen left in the request; this call has to come after it.
    qmsg::wire::MemberHead::write(c.body(), kind->wireType, std::string_view(m.name, open.nameLength),
                                  view ? kViewAttributeWord : 0, view ? kViewHeaderFlag : int16_t{0}, 3, open.pair1[1],
                                  3, open.pair2[1], 3, open.pair3[1], engine, open.stamp, words);
    // Chunks of what the member reader returns; a read failure fails the entry.
    char record[kMemberChunkMax];
    for (;;) {
        int32_t got = 0;
        StatusCode st = vxMemberRead(member.member, record, kMemberChunkMax, &got);
        if (statusIs(st, VX_S_END_OF_DATA)) break;
        if (st != 0 && !statusIs(st, VX_W_SHORT_RECORD)) return st;
        // An empty read is not the end of the member. It sends nothing and the loop reads on until
        // end of data is reported.
        if (got <= 0) continue;
        // Each chunk starts with its length as four bytes in the machine's own byte order. A read
        // of 100 bytes gives a chunk of 104, and the last argument of whole becomes
        // kMemberChunkMax - 100, so chunk size and that argument always add up to kMemberChunkMax
        // + 4.
        std::string chunk(reinterpret_cast<const char*>(&got), 4);
        chunk.append(record, static_cast<size_t>(std::min(got, kMemberChunkMax)));
        if (StatusCode u = c.whole(chunk, false, kMemberChunkMax + 4 - static_cast<int32_t>(chunk.size()))) return u;
    }
    return c.close();
}

// HTML sets ----------------------------------------------------------------------------------

struct PieceWritten {
    // Filled in two steps: the first three fields when the set is laid out, messages and name once
    // writePiece has sent the piece. A piece that was not sent keeps a count of 0 and an empty
    // name.
    const HtmlPiece* piece = nullptr;
    const char* third = nullptr;   // frameset pieces: the MIME type
    int32_t thirdLength = 0;
    int32_t messages = 0;
    std::string name;
};

StatusCode writePiece(PublishEntry* e, QueuePublishContext* ctx, int32_t msgType, PieceWritten& p) {
    Source src;
    const HtmlPiece& h = *p.piece;
    if (StatusCode st = src.open(ctx->session, h.path, h.pathLength, h.sourceKind, nullptr, kBinaryBlock)) return st;
    p.name = src.name();
    // Only the message type changes from piece to piece. The entry is not started again, so all
    // pieces of the set share one running sequence.
    ctx->msgType->number = msgType;
    Cutter c(ctx, e);
    qmsg::wire::PieceOpen::write(c.body(), 3);
    StatusCode st = eachRecord(src, false, [&](const std::string& r) { return c.stream(r); });
    if (st == 0) st = c.put();
    // The count is taken after the last put, so that the final message is included; the meta
    // message depends on it.
    p.messages = c.messages();
    return st;
}

void pieceRecord(qmsg::GrowingBody& b, const PieceWritten& p, bool optional) {
    qmsg::wire::PieceRecord::write(b, p.messages, p.name, pubTextView(p.piece->url, p.piece->urlLength),
                                   pubTextView(p.piece->encoding, p.piece->encodingLength), p.piece->encodingOffset);
    if (optional) qmsg::wire::PieceThird::write(b, pubTextView(p.third, p.thirdLength));
}

// Sends the pieces first and the meta message last, because the meta lists how many messages each
// piece took and that is known only afterwards. Writing it last does not affect how it is
// labelled, since it gets its own type and sequence 0.
StatusCode writeHtmlSet(PublishEntry* e, const uint8_t* id, QueuePublishContext* ctx) {
    EntryHtmlSetFields& s = e->html;
    std::vector<PieceWritten> bodies, singles, framesets;
    bool third = false;
    auto piece = [](const HtmlPiece* h, const char* third = nullptr, int32_t thirdLength = 0) {
        PieceWritten p;
        p.piece = h;
        p.third = third;
        p.thirdLength = thirdLength;
        return p;
    };
    for (int32_t i = 0; i < s.bodyCount; ++i) bodies.push_back(piece(s.bodies[i]));
    // All three are added even when absent, so that the meta message has a record for each in a
    // fixed order. The order must match singleTypes below, which is indexed the same way.
    for (const HtmlPiece* p : {&s.frame, &s.contents, &s.pages}) singles.push_back(piece(p));
    for (int32_t i = 0; i < s.framesetCount; ++i) {
        PieceWritten p = piece(&s.framesets[i]->piece, s.framesets[i]->mimeType, s.framesets[i]->mimeTypeLength);
        third = third || p.thirdLength > 0;
        framesets.push_back(p);
    }
    // One frameset with a MIME type is enough to switch the whole set to the layout with optional
    // texts. It is set on the entry before the first message, so the pieces, the meta and the
    // later header agree on the version.
    if (third) e->version = qmsg::kLayoutTextsFrom;
    msgputStartEntry(ctx, id, qmsg::kHtmlBody, 1);
    const int32_t singleTypes[3] = {qmsg::kHtmlFrame, qmsg::kHtmlContents, qmsg::kHtmlPages};
    for (PieceWritten& p : bodies)
        if (StatusCode st = writePiece(e, ctx, qmsg::kHtmlBody, p)) return st;
    for (size_t i = 0; i < 3; ++i)
        if (singles[i].piece->pathLength != 0)
            if (StatusCode st = writePiece(e, ctx, singleTypes[i], singles[i])) return st;
    for (PieceWritten& p : framesets)
        if (StatusCode st = writePiece(e, ctx, qmsg::kHtmlFrameset, p)) return st;

    auto sum = [](const std::vector<PieceWritten>& v) {
        int32_t n = 0;
        for (const auto& p : v) n += p.messages;
        return n;
    };
    const bool optional = e->version >= qmsg::kLayoutTextsFrom;
    qmsg::GrowingBody meta;
    // The pieces are numbered from 1, so the next sequence number less one is the total. Two
    // bodies of 3 and 1 messages and a frame of 2 leave the next number at 7: the total is 6, the
    // bodies sum to 4 over 2 pieces, and the frameset figures are 0.
    qmsg::wire::LayoutCounts::write(meta, ctx->sequence - 1, sum(bodies), static_cast<int32_t>(bodies.size()),
                                    sum(framesets), static_cast<int32_t>(framesets.size()));
    for (const auto& p : bodies) pieceRecord(meta, p, optional);
    for (const auto& p : singles) pieceRecord(meta, p, optional);
    for (const auto& p : framesets) pieceRecord(meta, p, optional);
    ctx->msgType->number = qmsg::kHtmlMeta;
    qmsg::setSequence(ctx->correlationValue, 0);
    for (QueueDestination* d = ctx->first; d; d = msgputNextDestination(d)) {
        if (!msgputAccepts(d, e, false)) continue;
        if (StatusCode st = msgputPutBody(ctx, d, reinterpret_cast<const uint8_t*>(meta.data().data()),
                                          static_cast<int32_t>(meta.data().size())))
            return st;
    }
    return 0;
}

// CSV data sets ------------------------------------------------------------------------------

struct CsvContext {
    // Passed through the CSV writer as an untyped pointer; the callbacks below cast it back, so
    // pubWriteDataSetCsv must be given exactly this type.
    QueuePublishContext* ctx;
    PublishEntry* entry;
    Cutter* cutter;
};

// Writes the binary file head ahead of the CSV text. The file is named after the member, at most
// 32 characters, plus ".csv", and a separator of 0 stands for a comma, as it does in the call to
// pubWriteDataSetCsv.
StatusCode csvBegin(void* context) {
    auto* c = static_cast<CsvContext*>(context);
    const EntryDataSetFields& d = c->entry->dataset;
    std::string name(d.member.name, static_cast<size_t>(std::clamp<int32_t>(d.member.nameLength, 0, 32)));
    name += ".csv";
    const uint8_t separator = d.csvSeparator ? d.csvSeparator : ',';
    qmsg::wire::BinaryFileHead::write(c->cutter->body(), 6, name, separator, d.csvFlags);
    return 0;
}
StatusCode csvWrite(const char* text, int32_t length, void* context) {
    return static_cast<CsvContext*>(context)->cutter->stream(pubTextView(text, length));
}
StatusCode csvEnd(void*) { return 0; }

StatusCode writeCsvDataSet(PublishEntry* e, QueuePublishContext* ctx) {
    EntryDataSetFields& d = e->dataset;
    // Set on the entry before the export starts, because the head written by csvBegin and the CSV
    // writer both take their flags from there and have to agree.
    d.csvFlags |= kEntryCsvUtf8;
    Cutter c(ctx, e, PutTarget::Accepting);
    CsvContext cc{ctx, e, &c};
    DataSetMemberName member{};
    member.length = static_cast<uint16_t>(std::clamp<int32_t>(d.member.nameLength, 0, 32));
    std::memcpy(member.name, d.member.name, 32);
    StatusCode st = pubWriteDataSetCsv(ctx->session, d.member.libref, &member, d.optionsLength > 0 ? d.options : nullptr,
                                       d.csvSeparator ? d.csvSeparator : ',', static_cast<uint32_t>(d.csvFlags), &cc,
                                       csvBegin, csvWrite, csvEnd, ctx->allocator);
    return st ? st : c.close();
}

}  // namespace

// Starts the entry with its message type and hands it to the writer for its kind. HTML sets and
// data sets that are not CSV are passed the id instead and are not started here. An unknown kind
// or a nested package ends as not supported.
StatusCode msgputWriteEntry(PublishRequest*, PublishEntry* e, const uint8_t* id20, QueuePublishContext* ctx) {
    switch (entryKindOf(e->kind)) {
        case ENTRY_TEXT_FILE:
            msgputStartEntry(ctx, id20, qmsg::kTextFile, 1);
            return writeFile(e, ctx);
        case ENTRY_BINARY_FILE:
            msgputStartEntry(ctx, id20, qmsg::kBinaryFile, 1);
            return writeFile(e, ctx);
        case ENTRY_REFERENCE:
            msgputStartEntry(ctx, id20, qmsg::kReference, 1);
            return writeReference(e, ctx);
        case ENTRY_VIEWER:
            msgputStartEntry(ctx, id20, qmsg::kViewer, 1);
            return writeViewer(e, ctx);
        case ENTRY_HTML: return writeHtmlSet(e, id20, ctx);
        case ENTRY_CATALOG:
            msgputStartEntry(ctx, id20, qmsg::kCatalog, 1);
            return msgputWriteCatalog(e, ctx);
        case ENTRY_MDDB:
        case ENTRY_DMDB:
        case ENTRY_FDB:
        case ENTRY_VIEW: {
            static const int32_t types[4] = {qmsg::kMddb, qmsg::kDmdb, qmsg::kFdb, qmsg::kView};
            // The index works only while the four kinds are numbered consecutively in the order of
            // the table; a kind inserted between them would send members under the wrong type.
            msgputStartEntry(ctx, id20, types[e->kind - ENTRY_MDDB], 1);
            return writeMember(e, ctx);
        }
        case ENTRY_DATASET:
            if (msgputIsCsvDataSet(e)) {
                msgputStartEntry(ctx, id20, qmsg::kBinaryFile, 1);
                return writeCsvDataSet(e, ctx);
            }
            return msgputWriteDataSet(e, id20, ctx);
        case ENTRY_PACKAGE: break;   // a nested package is written by its caller
    }
    return VX_E_NOT_SUPPORTED;
}

StatusCode msgputWriteArchive(PublishRequest* request, const uint8_t* firstId20, QueuePublishContext* ctx) {
    char name[kNameCapacity], dir[kNameCapacity];
    int32_t n = 0, dn = 0;
    // A path that cannot be split does not stop the publish; the archive then goes out with an
    // empty name.
    if (vxPathSplit(request->archivePath, request->archivePathLength, name, sizeof name, &n, dir, sizeof dir, &dn) != 0)
        n = 0;
    // Index 0 is the reference file and 1 the archive file, and the index selects the destinations
    // through their archiveSelect. Both runs start the entry with the same id and numbering, as
    // each destination is meant to receive just one of the files.
    for (int32_t index = 0; index < 2; ++index) {
        const char* fileref = index == 0 ? request->referenceFileref : request->archiveFileref;
        if (!filerefSet(fileref)) continue;   // no such archive file
        msgputStartEntry(ctx, firstId20, qmsg::kArchive, 1);
        Source src;
        if (StatusCode st = src.open(ctx->session, fileref, 8, kSourceFilerefName, nullptr, kBinaryBlock)) return st;
        Cutter c(ctx, nullptr, PutTarget::ArchiveSelect, index);
        qmsg::wire::ArchiveHead::write(c.body(), qmsg::kWireArchive, std::string_view(name, static_cast<size_t>(n)), index);
        StatusCode st = eachRecord(src, false, [&](const std::string& r) { return c.whole(r, false, 4); });
        if (st == 0) st = c.close();
        if (st) return st;
    }
    return 0;
}

// Called once per publish rather than per entry: the catalog task record made for the first
// catalog stays in ctx for the following ones.
void msgputWritersEnd(QueuePublishContext* ctx) { msgputCatalogEnd(ctx); }
