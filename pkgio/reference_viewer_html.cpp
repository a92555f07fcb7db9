// References, viewers and HTML sets.
#include <cstdio>
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "pkgio/package_format.h"
#include "pkgio/entry_writers.h"
#include "common/text_helpers.h"

namespace {
// A file node: the entry's common head with the file fields of one source.
PublishEntry fileNode(const PublishEntry* entry, char* path, int32_t pathLength, int32_t sourceKind) {
    PublishEntry node;
    // Only the part of the entry that every kind shares is copied. Whatever lies past
    // kEntryKindFieldsOffset belongs to the viewer or HTML set and would be misread as file
    // fields, so the next step zeroes it.
    std::memcpy(static_cast<void*>(&node), entry, kEntryKindFieldsOffset);
    std::memset(reinterpret_cast<char*>(&node) + kEntryKindFieldsOffset, 0, sizeof(PublishEntry) - kEntryKindFieldsOffset);
    // The copied link would still lead to the source entry's successor; the node has to stand
    // alone.
    node.next = nullptr;
    node.file.path = path;
    node.file.pathLength = pathLength;
    node.file.sourceKind = sourceKind;
    return node;
}

void appendEncoding(PropertyText& p, int32_t offset1, int32_t offset2, const char* encoding, int32_t length) {
    // An empty encoding writes neither property, so the offset never appears without its encoding.
    if (length == 0) return;
    // The first offset is widened before the addition, so two large 32-bit offsets cannot
    // overflow.
    p.keyInt(PropertyKey::EncodingOffset, static_cast<int64_t>(offset1) + offset2);
    p.key(PropertyKey::Encoding, pubTextView(encoding, length));
}
}  // namespace

StatusCode pkgWriteReference(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry) {
    ArchiveEngine* engine = ctx.engine;
    // The reference is stored as one text line: a line end in it would not read back.
    std::string_view reference = pubTextView(entry->reference.text, entry->reference.textLength);
    // Checked before the counter moves and before a member is added, so a refused reference uses
    // up no number and leaves nothing in the archive.
    if (reference.find_first_of("\r\n") != std::string_view::npos) return PUB_E_REFERENCE_LINE_END;
    // Three hex digits up to 0xfff; later references widen the number so names never collide.
    int32_t counter = ++ctx.instance->referenceCounter;
    char name[32];
    // Counter 10 gives qel00A.ref and 4096 gives qel1000.ref. Even eight hex digits make a name of
    // 15 characters, well inside the buffer.
    int n = std::snprintf(name, sizeof name, "qel%03X.ref", static_cast<unsigned>(counter));
    PropertyText p;
    p.type(entryKindWord(ENTRY_REFERENCE), true);
    p.version(entry->version);
    p.raw(" " + propertyKeyText(PropertyKey::RefType) + "=");
    p.raw(pkgReferenceWord(entry->reference.referenceKind));
    p.description(entry->description, entry->descriptionLength);

    ArchiveMemberDesc desc{};
    desc.kind = 0;
    desc.textRecords = 1;
    ArchiveMember* member = nullptr;
    StatusCode st = pkgAddEntryMember(engine, archive, desc, {name, static_cast<size_t>(n)}, {p.text().data(), static_cast<size_t>(static_cast<int32_t>(p.text().size()))}, entry, &member);
    // A null text is replaced by an empty string, so the engine always gets a valid pointer.
    if (st == 0) st = engine->writeText(member, entry->reference.text ? entry->reference.text : "",
                                        entry->reference.textLength, 0);
    // The member is still null when adding it failed, hence the test before the close. The status
    // of this close is dropped so that the caller sees the first error.
    if (st != 0) {
        HoldGuard hold;
        if (member) engine->closeMember(member);
        return st;
    }
    // On the good path the close can still fail, and its status becomes the result.
    return engine->closeMember(member);
}

StatusCode pkgWriteViewer(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry) {
    const EntryViewerFields& v = entry->viewer;
    // Viewers and HTML sets draw from the same counter, so no two of them written with the same
    // state share a collection number.
    int32_t collection = ++ctx.state->collectionCounter;
    PropertyText p;
    p.raw(propertyKeyText(PropertyKey::Coll) + "=");
    // Twelve characters hold the longest 32-bit value, -2147483648, which takes eleven. The text
    // is cut by the returned length and does not rely on a terminator.
    char digits[12];
    p.raw(std::string_view(digits, static_cast<size_t>(pkgFormatInt(collection, digits))));
    p.key(PropertyKey::Viewer, v.viewerKind == VIEWER_HTML ? "html" : "text");
    appendEncoding(p, v.encodingOffset, v.encodingOffset2, v.encoding, v.encodingLength);
    // The node lives on the stack and borrows the entry's path, so it is good only for the
    // duration of the write call.
    PublishEntry node = fileNode(entry, v.path, v.pathLength, v.sourceKind);
    const std::string& t = p.text();
    // The property text is passed as a pointer into p, which must therefore outlive the call. The
    // last argument is 0 for an HTML viewer and 1 for any other kind.
    return pkgWriteFile(ctx, archive, &node, t.data(), static_cast<int32_t>(t.size()),
                           v.viewerKind == VIEWER_HTML ? 0 : 1);
}

StatusCode pkgWriteHtmlSet(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry) {
    const EntryHtmlSetFields& h = entry->html;
    // The counter moves once for the whole set. Every piece starts with the same prefix, and that
    // shared number is what ties the separately written files together.
    int32_t collection = ++ctx.state->collectionCounter;
    char digits[12];
    std::string prefix = propertyKeyText(PropertyKey::Coll) + "=";
    prefix.append(digits, static_cast<size_t>(pkgFormatInt(collection, digits)));
    prefix.push_back(' ');

    // Writes one piece as a file of its own. The caller's text comes first, then the URL, the
    // encoding and the MIME type, each left out when its length is zero.
    auto writePiece = [&](const HtmlPiece& piece, std::string text, const char* mime, int32_t mimeLength) {
        PropertyText p;
        p.raw(text);
        if (piece.urlLength != 0) p.key(PropertyKey::Url, pubTextView(piece.url, piece.urlLength));
        appendEncoding(p, piece.encodingOffset, piece.encodingOffset2, piece.encoding, piece.encodingLength);
        if (mime != nullptr && mimeLength != 0) p.key(PropertyKey::MimeType, pubTextView(mime, mimeLength));
        PublishEntry node = fileNode(entry, piece.path, piece.pathLength, piece.sourceKind);
        const std::string& t = p.text();
        return pkgWriteFile(ctx, archive, &node, t.data(), static_cast<int32_t>(t.size()), 0);
    };

    StatusCode st = 0;
    // Bodies go first, then frame, contents, pages and framesets; the first failure stops all that
    // follow. A null body is noticed only when its turn comes, so pieces before it have already
    // been written.
    for (int32_t i = 0; i < h.bodyCount && st == 0; ++i) {
        if (h.bodies == nullptr || h.bodies[i] == nullptr) return VX_E_BAD_ARGUMENT;
        // Each body repeats the total and not its own index: in a set of three, all three carry
        // the count 3. The digits buffer can be reused because the prefix already holds its own
        // copy of the collection number.
        std::string t = prefix + propertyKeyText(PropertyKey::BodyCount) + "=";
        t.append(digits, static_cast<size_t>(pkgFormatInt(h.bodyCount, digits)));
        t.append(" " + propertyKeyText(PropertyKey::Body));
        st = writePiece(*h.bodies[i], t, nullptr, 0);
    }
    // Frame, contents and pages are optional, and a path length of zero means the piece is absent.
    if (st == 0 && h.frame.pathLength != 0) st = writePiece(h.frame, prefix + propertyKeyText(PropertyKey::Frame), nullptr, 0);
    if (st == 0 && h.contents.pathLength != 0) st = writePiece(h.contents, prefix + propertyKeyText(PropertyKey::Contents), nullptr, 0);
    if (st == 0 && h.pages.pathLength != 0) st = writePiece(h.pages, prefix + propertyKeyText(PropertyKey::Pages), nullptr, 0);
    for (int32_t i = 0; i < h.framesetCount && st == 0; ++i) {
        if (h.framesets == nullptr || h.framesets[i] == nullptr) return VX_E_BAD_ARGUMENT;
        std::string t = prefix + propertyKeyText(PropertyKey::FsCount) + "=";
        t.append(digits, static_cast<size_t>(pkgFormatInt(h.framesetCount, digits)));
        t.append(" " + propertyKeyText(PropertyKey::Frameset));
        const HtmlFramesetPiece& fs = *h.framesets[i];
        // Framesets are the only pieces that bring a MIME type; the others pass null and get no
        // such property.
        st = writePiece(fs.piece, t, fs.mimeType, fs.mimeTypeLength);
    }
    return st;
}
