// Opening a package archive: the location, the archive, the PackageMetaData member and one
// entry per member, built from the member's property text.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include "archive/archive_access.h"
#include "common/shown_text.h"
#include "common/module_globals.h"
#include "common/name_value.h"
#include "common/text_helpers.h"
#include "pkgio/property_keys.h"
#include "pkgio/reader_host_calls.h"
#include "zipget/zipget_records.h"
#include "common/contract/kind_words.h"
#include "common/status.h"
#include "pkgio/entry_versions.h"

namespace {

constexpr std::string_view kMetaDataName = "PackageMetaData";
constexpr uint32_t kParseFlags = kNvAppended;   // names upper-cased
constexpr int32_t kMaxHtmlPieces = 4096;   // more pieces than any writer produces

bool equalNoCase(std::string_view a, std::string_view b) {
    return pubEqualNoCase(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size())) != 0;
}

int64_t readInteger(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// A whole number of 0 or more, blanks around it allowed; else -1.
int64_t readCount(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    int64_t v = -1;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size() && v >= 0 ? v : -1;
}

uint32_t beInt(const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The piece that piece keys of the current member go to.
enum class Piece { none, body, frame, contents, pages, frameset, viewer };

struct ReadState {
    ZipGetInstance* inst;
    ArchivePackage* package;
    HostAllocator* allocator;
    HostSession* session;
    bool noMetadata = false;   // the archive has no PackageMetaData member
    int64_t members = 0;       // members met, that one and folders included
    int64_t foreignComments = 0;   // members read as plain files for a comment of another writer
    std::string firstForeign;      // the first of them, for the note
};

void freeDescription(HostAllocator* a, ArchiveEntry* e) {
    if (e->descriptionOwned) pkgFreeText(a, e->common.description, e->common.descriptionLength);
    e->descriptionOwned = 0;
}

// Takes the engine's member information. The name stays the engine's: it is valid until the
// archive closes, which is after the entry is released (NUL-terminated as stored). The
// description and extra text, which the entry hands out as texts of its own, are
// NUL-terminated copies the entry owns.
StatusCode takeMemberInfo(HostAllocator* a, ArchiveEntry* e, const ArchiveMemberInfo& info) {
    PackageEntry& c = e->common;
    if (!info.name || info.nameLength <= 0) return ARC_E_BAD_NAME;
    c.name = const_cast<char*>(info.name);
    c.nameLength = info.nameLength;
    e->extensionLength = info.extensionLength;
    if (info.descriptionLength > 0 && info.description) {
        if (!(c.description = pkgCopyText(a, info.description, info.descriptionLength))) return VX_E_NOMEM;
        c.descriptionLength = info.descriptionLength;
        e->descriptionOwned = 1;
    }
    if (info.extraLength > 0 && info.extra) {
        if (!(c.nameValueText = pkgCopyText(a, info.extra, info.extraLength))) return VX_E_NOMEM;
        c.nameValueLength = info.extraLength;
    }
    return VX_OK;
}

StatusCode storeFilerefName(HostAllocator* a, const char* fileref8, char** outName, int32_t* outLength) {
    int32_t n = static_cast<int32_t>(pubTrimmedLength(fileref8, 8));
    char* copy = pkgCopyText(a, fileref8, n);
    if (!copy) return VX_E_NOMEM;
    *outName = copy;
    *outLength = n;
    return VX_OK;
}

// A fileref on the member of `owner` stored into a piece record.
StatusCode assignPiece(ReadState& rs, ArchiveEntry* owner, HtmlBodyItem* piece) {
    char fileref[8];
    StatusCode st = zipgetAssignEntryFileref(rs.inst, rs.session, &owner->common, fileref);
    if (st != VX_OK) {
        // The piece stays without a file; the rest of the package is still delivered.
        if (statusIs(st, VX_E_NOMEM)) return st;
        if (!statusIs(st, VX_E_NOT_SUPPORTED)) vxStatusIssue(0, st & ~0x80000000u);
        return VX_OK;
    }
    if (!piece) {   // nothing to hold the fileref: let it go at once
        pkgClearFileref(fileref, rs.session);
        return VX_OK;
    }
    if (piece->name) {   // a second piece key for the same piece: the newer member wins
        char old[8];
        pubCopyPadded(piece->name, piece->nameLength, old, 8);
        pkgClearFileref(old, rs.session);
        pkgFreeText(rs.allocator, piece->name, piece->nameLength);
        piece->name = nullptr;
    }
    st = storeFilerefName(rs.allocator, fileref, &piece->name, &piece->nameLength);
    if (st != VX_OK) {
        pkgClearFileref(fileref, rs.session);
        return st;
    }
    piece->nameKind = kNameKindFileref;
    return VX_OK;
}

StatusCode replaceText(HostAllocator* a, char** text, int32_t* length, const NameValueItem& v) {
    char* copy = pkgCopyText(a, v.text, v.length);
    if (!copy) return VX_E_NOMEM;
    if (*text) pkgFreeText(a, *text, *length);
    *text = copy;
    *length = v.length;
    return VX_OK;
}

// Reads the reference text into the entry.
StatusCode readReferenceText(ZipGetInstance* inst, ArchivePackage* package, ArchiveEntry* e) {
    char* text = nullptr;
    int64_t length = 0;
    StatusCode st = pkgReadReferenceText(inst->engine, package->archive, e->common.name, e->common.nameLength,
                                        inst->allocator, &text, &length);
    if (st != VX_OK) return st;
    e->common.area.reference.text = text;
    e->common.area.reference.textLength = static_cast<int32_t>(length);
    return VX_OK;
}

// A non-zero trailer: package data written by reference holds no entries, only the location of
// the main archive. That location (when it can be read) is named in the message, so the user
// knows where to retrieve the package from; the status itself says the trailer is not ours.
StatusCode refuseReferenceArchive(ReadState& rs, ArchiveMember* member, uint8_t kind) {
    ArchiveEngine* engine = rs.inst->engine;
    uint8_t word[4];
    std::string location;
    if (kind <= 4 && zipgetReadExact(engine, member, word, 4) == VX_OK) {
        uint32_t m = beInt(word);
        if (m <= 0xffff) {
            location.resize(m);
            if (m > 0 && zipgetReadExact(engine, member, location.data(), m) != VX_OK) location.clear();
        }
    }
    if (location.empty()) return PUB_E_METADATA_TRAILER;
    char* text = nullptr;
    int32_t length = 0;
    if (pkgTranscodeCopy(rs.allocator, kEncodingUtf8, qelSessionEncoding(), location.data(),
                        static_cast<int32_t>(location.size()), &text, &length) != VX_OK)
        return PUB_E_METADATA_TRAILER;
    vxMessageIssue(PUB_E_REFERENCE_ARCHIVE, {insText(text, length)});
    pkgFreeText(rs.allocator, text, length);
    return PUB_E_METADATA_TRAILER | kStatusIssuedBit;
}

// The package's abstract: a 4-byte length and the text, in UTF-8 for format version 2. The
// length is checked against what the member holds, and the text counted against the archive's
// bound on texts, before any of it is taken into memory.
StatusCode readAbstract(ReadState& rs, ArchiveMember* member, int32_t version) {
    ArchiveEngine* engine = rs.inst->engine;
    uint8_t word[4];
    if (StatusCode st = zipgetReadExact(engine, member, word, 4)) return st;
    uint32_t n = beInt(word);
    if (n > 0x7ffffffe) return PUB_E_IMAGE_DAMAGED;
    if (n == 0) return VX_OK;
    ArchiveMemberInfo info{};
    constexpr int64_t kBeforeText = 24;   // version, two dates, the length word
    if (engine->getMemberInfo(member, &info) == VX_OK && int64_t{n} > info.size - kBeforeText) return PUB_E_IMAGE_DAMAGED;
    if (StatusCode st = engine->holdText(rs.package->archive, int64_t{n} * kArchiveHeldTextCopies)) return st;
    auto* raw = static_cast<char*>(pkgAlloc(rs.allocator, n, kZgTextFlags));
    if (!raw) return VX_E_NOMEM;
    StatusCode st = zipgetReadExact(engine, member, raw, n);
    if (st != VX_OK) {
        pkgFree(rs.allocator, raw, n);
        return st;
    }
    int32_t from = version == 2 ? kEncodingUtf8 : qelSessionEncoding();
    char* text = nullptr;
    int32_t length = 0;
    st = pkgTranscodeCopy(rs.allocator, from, qelSessionEncoding(), raw, n, &text, &length);
    pkgFree(rs.allocator, raw, n);
    if (st != VX_OK) return st;
    rs.package->common.abstract = text;
    rs.package->common.abstractLength = length;
    return VX_OK;
}

StatusCode setPackageDescription(ReadState& rs, const char* text, int32_t length) {
    char* d = pkgCopyText(rs.allocator, text, length);
    if (!d) return VX_E_NOMEM;
    rs.package->common.description = d;
    rs.package->common.descriptionLength = length;
    rs.package->descriptionOwned = 1;
    return VX_OK;
}

// The description from the header's property text (format version 2); a text that does not
// parse is a problem to issue (*issue), not one that ends the read.
StatusCode descriptionFromProperties(ReadState& rs, const ArchiveMemberInfo& info, StatusCode* issue) {
    NameValuePair* chain = nullptr;
    int32_t length = info.commentLength;
    StatusCode p = pubParseNameValueList(&chain, qelSessionEncoding(), info.comment, &length, kParseFlags, rs.allocator);
    if (p != VX_OK) {
        *issue = p;
        return VX_OK;
    }
    StatusCode st = VX_OK;
    for (NameValuePair* r = chain; r; r = r->next) {
        if (propertyKeyFind({r->name, static_cast<size_t>(r->nameLength)}) == PropertyKey::Desc && r->valueCount > 0) {
            st = setPackageDescription(rs, r->values[0].text, r->values[0].length);
            break;
        }
    }
    pubFreeNameValueList(chain, rs.allocator);
    return st;
}

// The package's description and name/value text, from the header member's information. A
// member whose information cannot be read is a problem to issue (*issue).
StatusCode readHeaderDescription(ReadState& rs, ArchiveMember* member, int32_t version, StatusCode* issue) {
    ArchiveMemberInfo info{};
    if (rs.inst->engine->getMemberInfo(member, &info) != VX_OK) {
        *issue = PUB_W_ARCHIVE_852;
        return VX_OK;
    }
    StatusCode st = VX_OK;
    if (version == 2 && info.commentLength > 0) st = descriptionFromProperties(rs, info, issue);
    else if (info.descriptionLength > 0) st = setPackageDescription(rs, info.description, info.descriptionLength);
    if (st != VX_OK || info.extraLength <= 0) return st;
    char* x = pkgCopyText(rs.allocator, info.extra, info.extraLength);
    if (!x) return VX_E_NOMEM;
    rs.package->common.nameValueText = x;
    rs.package->common.nameValueLength = info.extraLength;
    return VX_OK;
}

// The header: PackageMetaData. Returns a status that ends the read; problems that do not
// are issued here.
StatusCode readHeader(ReadState& rs) {
    ZipGetInstance* inst = rs.inst;
    ArchivePackage* pkg = rs.package;
    ArchiveEngine* engine = inst->engine;
    ArchiveMember* member = nullptr;
    StatusCode header = engine->openMember(pkg->archive, kMetaDataName.data(), 15, &member);
    if (statusIs(header, ARC_E_MEMBER_ABSENT)) {
        // A zip of another writer: said in a note once its members are known.
        rs.noMetadata = true;
        return VX_OK;
    }
    if (header != VX_OK) {
        // The package's information is lost, its entries are not: a warning.
        vxStatusIssue(0, header & ~0x80000000u);
        return VX_OK;
    }
    StatusCode st = VX_OK;
    uint8_t word[8];
    auto fail = [&](StatusCode s) {
        HoldGuard hold;
        engine->closeMember(member);
        return s;
    };
    if ((st = zipgetReadExact(engine, member, word, 4)) != VX_OK) return fail(st);
    int32_t version = static_cast<int32_t>(beInt(word));
    pkg->common.formatVersion = version;
    if (version == 2) {
        pkg->textEncoding = kEncodingUtf8;
        engine->setTextEncoding(pkg->archive, kEncodingUtf8);
    } else if (version != 1) {
        HoldGuard hold;
        engine->closeMember(member);
        vxStatusIssue(0, PUB_E_PACKAGE_VERSION);
        return VX_OK;
    }
    if ((st = zipgetReadExact(engine, member, word, 8)) != VX_OK) return fail(st);
    pkg->common.creation = pkgDoubleOfPortable(word);
    if ((st = zipgetReadExact(engine, member, word, 8)) != VX_OK) return fail(st);
    pkg->common.expiration = pkgDoubleOfPortable(word);
    if ((st = readAbstract(rs, member, version)) != VX_OK) return fail(st);
    if ((st = zipgetReadExact(engine, member, word, 1)) != VX_OK) return fail(st);
    if (word[0] != 0) return fail(refuseReferenceArchive(rs, member, word[0]));
    StatusCode issue = VX_OK;
    if ((st = readHeaderDescription(rs, member, version, &issue)) != VX_OK) return fail(st);
    {
        HoldGuard hold;
        engine->closeMember(member);
    }
    if (issue != VX_OK) vxStatusIssue(0, issue);
    return VX_OK;
}

struct MemberState {
    ArchiveEntry* own;          // the member's own entry
    ArchiveEntry* target;       // where the keys go
    Piece piece = Piece::none;
    HtmlBodyItem* currentBody = nullptr;
    FramesetItem* currentFrameset = nullptr;
};

HtmlBodyItem* currentPiece(MemberState& ms) {
    HtmlSetArea& h = ms.target->common.area.html;
    switch (ms.piece) {
        case Piece::body: return ms.currentBody;
        case Piece::frame: return &h.frame;
        case Piece::contents: return &h.contents;
        case Piece::pages: return &h.pages;
        case Piece::frameset: return ms.currentFrameset ? &ms.currentFrameset->piece : nullptr;
        default: return nullptr;
    }
}

ArchiveEntry* findCollection(ArchivePackage* pkg, int32_t kind, int64_t n) {
    for (PackageEntry* e = pkg->common.entries; e; e = e->next)
        if (asArchiveEntry(e)->collection == n && e->kind == kind) return asArchiveEntry(e);
    return nullptr;
}

// An HTML body or frameset piece: the table of them is made at the first one, with the count
// the record gives; the piece takes the next free slot.
StatusCode addHtmlPiece(ReadState& rs, MemberState& ms, bool body, std::string_view value) {
    PackageEntry& c = ms.target->common;
    HostAllocator* a = rs.allocator;
    int64_t n = readInteger(value);
    HtmlSetArea& h = c.area.html;
    int32_t& count = body ? h.bodyCount : h.framesetCount;
    void** table = body ? reinterpret_cast<void**>(h.bodies) : reinterpret_cast<void**>(h.framesets);
    if (!table) {
        if (n <= 0 || n > kMaxHtmlPieces) return PUB_E_ENTRY_PROPERTIES;
        table = static_cast<void**>(pkgAlloc(a, n * int64_t{sizeof(void*)}, kZgRecordFlags));
        if (!table) return VX_E_NOMEM;
        count = static_cast<int32_t>(n);
        if (body)
            h.bodies = reinterpret_cast<HtmlBodyItem**>(table);
        else
            h.framesets = reinterpret_cast<FramesetItem**>(table);
    }
    // The next free slot of the table (pieces of one set may come in any members).
    int32_t slot = 0;
    while (slot < count && table[slot]) ++slot;
    if (slot >= count) return PUB_E_ENTRY_PROPERTIES;   // more pieces than announced
    int64_t size = body ? int64_t{sizeof(HtmlBodyItem)} : int64_t{sizeof(FramesetItem)};
    void* item = pkgAlloc(a, size, kZgRecordFlags);
    if (!item) return VX_E_NOMEM;
    table[slot] = item;
    if (body) {
        ms.currentBody = static_cast<HtmlBodyItem*>(item);
    } else {
        ms.currentFrameset = static_cast<FramesetItem*>(item);
    }
    return VX_OK;
}

// A record of the pieces of an HTML set or of a viewer's encoding; other names are ignored.
StatusCode applyPieceRecord(ReadState& rs, MemberState& ms, PropertyKey key, const NameValueItem& v) {
    std::string_view value(v.text ? v.text : "", static_cast<size_t>(v.length));
    PackageEntry& c = ms.target->common;
    HostAllocator* a = rs.allocator;
    bool html = c.kind == ENTRY_HTML;

    if (key == PropertyKey::BodyCount || key == PropertyKey::FsCount) {
        if (!html) return PUB_E_ENTRY_PROPERTIES;
        return addHtmlPiece(rs, ms, key == PropertyKey::BodyCount, value);
    } else if (key == PropertyKey::Body || key == PropertyKey::Frameset) {
        if (!html) return PUB_E_ENTRY_PROPERTIES;
        bool body = key == PropertyKey::Body;
        HtmlBodyItem* item = body ? ms.currentBody : (ms.currentFrameset ? &ms.currentFrameset->piece : nullptr);
        StatusCode st = assignPiece(rs, ms.own, item);
        if (st != VX_OK) return st;
        if (item) ms.piece = body ? Piece::body : Piece::frameset;
    } else if (key == PropertyKey::Frame || key == PropertyKey::Contents || key == PropertyKey::Pages) {
        if (!html) return PUB_E_ENTRY_PROPERTIES;
        HtmlSetArea& h = c.area.html;
        HtmlBodyItem* item = key == PropertyKey::Frame ? &h.frame : key == PropertyKey::Contents ? &h.contents : &h.pages;
        StatusCode st = assignPiece(rs, ms.own, item);
        if (st != VX_OK) return st;
        ms.piece = key == PropertyKey::Frame ? Piece::frame : key == PropertyKey::Contents ? Piece::contents : Piece::pages;
    } else if (key == PropertyKey::Url) {
        if (HtmlBodyItem* p = currentPiece(ms)) return replaceText(a, &p->url, &p->urlLength, v);
    } else if (key == PropertyKey::Encoding) {
        if (ms.piece == Piece::viewer)
            return replaceText(a, &c.area.viewer.encoding, &c.area.viewer.encodingLength, v);
        if (HtmlBodyItem* p = currentPiece(ms)) return replaceText(a, &p->encoding, &p->encodingLength, v);
    } else if (key == PropertyKey::EncodingOffset) {
        int32_t n = static_cast<int32_t>(readInteger(value));
        if (ms.piece == Piece::viewer)
            c.area.viewer.encodingOffset = n;
        else if (HtmlBodyItem* p = currentPiece(ms))
            p->encodingOffset = n;
    }
    return VX_OK;
}

// Applies one property record to the target entry.
StatusCode applyRecord(ReadState& rs, MemberState& ms, const NameValuePair& r) {
    std::optional<PropertyKey> found = propertyKeyFind({r.name, static_cast<size_t>(r.nameLength)});
    if (!found) return VX_OK;   // a key of another writer: passed over
    const PropertyKey key = *found;
    static const NameValueItem kEmpty{const_cast<char*>(""), 0, 0, {}};
    const NameValueItem& v = r.valueCount > 0 ? r.values[0] : kEmpty;
    std::string_view value(v.text ? v.text : "", static_cast<size_t>(v.length));
    ArchiveEntry* t = ms.target;
    PackageEntry& c = t->common;
    HostAllocator* a = rs.allocator;

    if (key == PropertyKey::Type) {
        int32_t kind = entryKindOfWord(value);
        // An entry taken over through __COLL__ keeps its kind; another one is a contradiction.
        if (t != ms.own && kind != c.kind) return PUB_E_ENTRY_PROPERTIES;
        // Such an entry keeps kind 0, which no retrieval takes: it is said here, by name.
        if (kind == 0)
            vxMessageIssue(PUB_W_ENTRY_TYPE_UNKNOWN, {insText(c.name, c.nameLength), insText(v.text, v.length)});
        c.kind = kind;
    } else if (key == PropertyKey::Version) {
        c.version = static_cast<int32_t>(readInteger(value));
    } else if (key == PropertyKey::Desc) {
        char* d = pkgCopyText(a, v.text, v.length);
        if (!d) return VX_E_NOMEM;
        freeDescription(a, t);
        c.description = d;
        c.descriptionLength = v.length;
        t->descriptionOwned = 1;
    } else if (key == PropertyKey::Mime || key == PropertyKey::MimeType) {
        if (ms.piece == Piece::frameset && ms.currentFrameset)
            return replaceText(a, &ms.currentFrameset->mimeType, &ms.currentFrameset->mimeTypeLength, v);
        char* m = pkgCopyText(a, v.text, v.length);
        if (!m) return VX_E_NOMEM;
        if (t->mimeOwned) pkgFreeText(a, c.mimeType, c.mimeTypeLength);
        c.mimeType = m;
        c.mimeTypeLength = v.length;
        t->mimeOwned = 1;
    } else if (key == PropertyKey::Maxl) {
        t->maxLineLength = static_cast<int32_t>(readInteger(value));
    } else if (key == PropertyKey::Nobs) {
        // A count that is not a whole number stays with the entry, whose load it refuses.
        t->observationCount = readCount(value);
    } else if (key == PropertyKey::RefType) {
        if (c.kind != ENTRY_REFERENCE) return PUB_E_ENTRY_PROPERTIES;
        c.area.reference.referenceKind = referenceKindOfWord(value);
    } else if (key == PropertyKey::Viewer) {
        if (c.kind != ENTRY_VIEWER) return PUB_E_ENTRY_PROPERTIES;
        c.area.viewer.viewerKind = equalNoCase(value, "HTML") ? VIEWER_HTML : VIEWER_TEXT;
        ms.piece = Piece::viewer;
    } else if (key == PropertyKey::CsvSep) {
        t->csvSeparator = value.empty() ? 0 : static_cast<uint8_t>(value[0]);
        t->hasCsvSeparator = 1;
    } else if (key == PropertyKey::CsvNoV) {
        t->csvFlags |= kRetrieveCsvNoVariables;
    } else if (key == PropertyKey::CsvNoL) {
        t->csvFlags |= kRetrieveCsvNoLabels;
    } else if (key == PropertyKey::CsvU8) {
        t->csvFlags |= kRetrieveCsvUtf8;
    } else if (key == PropertyKey::Coll) {
        int64_t n = readInteger(value);
        if (n != t->collection) {
            ArchiveEntry* other = findCollection(rs.package, c.kind, n);
            if (other && c.kind == ENTRY_HTML && t == ms.own) {
                ms.target = other;
            } else {
                t->collection = static_cast<int32_t>(n);
            }
        }
    } else {
        return applyPieceRecord(rs, ms, key, v);
    }
    return VX_OK;
}

// Completes the member's own entry by its kind; an entry that holds nothing to retrieve is
// reported and left out (*leftOut).
StatusCode finishEntry(ReadState& rs, ArchiveEntry* e, bool* leftOut) {
    PackageEntry& c = e->common;
    switch (entryKindOf(c.kind)) {
        case ENTRY_DATASET: {
            DataSetArea& d = c.area.dataSet;
            int32_t n = c.nameLength - 4;
            if (n < 0) n = 0;
            if (n > 32) n = 32;   // the name field holds 32 characters
            std::memcpy(d.name, c.name, static_cast<size_t>(n));
            d.nameLength = static_cast<int16_t>(n);
            // The in-place library is an extra: the entry still loads through retrieveDataSet.
            char libref[8];
            StatusCode st = zipgetAssignPackageLibref(rs.inst, rs.session, &c, libref);
            if (st == VX_OK)
                std::memcpy(d.libref, libref, 8);
            else if (statusIs(st, VX_E_NOMEM))
                return st;
            else if (!statusIs(st, VX_E_NOT_SUPPORTED))   // a host without the engine: nothing to say
                vxStatusIssue(0, st & ~0x80000000u);
            return VX_OK;
        }
        case ENTRY_TEXT_FILE:
        case ENTRY_BINARY_FILE:
        case ENTRY_VIEWER: {
            // Without an entry fileref the entry is still copied and read through the engine.
            char fileref[8];
            StatusCode st = zipgetAssignEntryFileref(rs.inst, rs.session, &c, fileref);
            if (st == VX_OK) {
                auto n = static_cast<int32_t>(pubTrimmedLength(fileref, 8));
                std::memcpy(e->filerefName, fileref, static_cast<size_t>(n));
                e->filerefName[n] = 0;
                c.area.file.fileref = e->filerefName;
                c.area.file.filerefLength = n;
                c.area.file.nameKind = kNameKindFileref;
            } else if (statusIs(st, VX_E_NOMEM)) {
                return st;
            } else if (!statusIs(st, VX_E_NOT_SUPPORTED)) {
                vxStatusIssue(0, st & ~0x80000000u);
            }
            // The stored name is the entry's own name text (the engine's, NUL-terminated).
            if (c.kind != ENTRY_VIEWER) {
                c.area.file.storedName = c.name;
                c.area.file.storedNameLength = c.nameLength;
            }
            return VX_OK;
        }
        case ENTRY_REFERENCE: {
            if (!entryVersionRead(EntryForm::Reference, c.version)) return PUB_E_ENTRY_VERSION;
            StatusCode st = readReferenceText(rs.inst, rs.package, e);
            if (statusIs(st, PUB_E_REFERENCE_EMPTY)) {
                vxMessageIssue(PUB_E_REFERENCE_EMPTY, {insText(c.name, c.nameLength)});
                *leftOut = true;
                return VX_OK;
            }
            return st;
        }
        case ENTRY_PACKAGE: case ENTRY_HTML: case ENTRY_MDDB: case ENTRY_DMDB: case ENTRY_FDB: case ENTRY_VIEW:
        case ENTRY_CATALOG:
            break;
    }
    return VX_OK;   // also an entry whose type word names no kind: kept as it is
}

StatusCode setPrefix(ReadState& rs, const char* prefix, int32_t prefixLength) {
    ArchivePackage* pkg = rs.package;
    ArchivePackage* parent = pkg->parent;
    if (parent && parent->namePrefixLength > 0) {
        int32_t n = parent->namePrefixLength + 1 + prefixLength;
        auto* text = static_cast<char*>(pkgAlloc(rs.allocator, int64_t{n} + 1, kZgTextFlags));
        if (!text) return VX_E_NOMEM;
        std::memcpy(text, parent->namePrefix, static_cast<size_t>(parent->namePrefixLength));
        text[parent->namePrefixLength] = ':';
        std::memcpy(text + parent->namePrefixLength + 1, prefix, static_cast<size_t>(prefixLength));
        text[n] = 0;
        pkg->namePrefix = text;
        pkg->namePrefixLength = n;
    } else {
        pkg->namePrefix = pkgCopyText(rs.allocator, prefix, prefixLength);
        if (!pkg->namePrefix) return VX_E_NOMEM;
        pkg->namePrefixLength = prefixLength;
    }
    if (parent) {
        pkg->archivePath = parent->archivePath;
        pkg->archivePathLength = parent->archivePathLength;
    }
    return VX_OK;
}

// A name fit for a message: bytes that are not plain ASCII shown as '?'.
std::string printableName(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) >= 0x7f) c = '?';
    return out;
}

bool isMetaData(const ArchiveMemberInfo& info) {
    return info.name && equalNoCase({info.name, static_cast<size_t>(info.nameLength)}, kMetaDataName);
}

}  // namespace

StatusCode zipgetOpenLocation(void* instance, void** outLocation, const char* text, int32_t length) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    if (!inst || !outLocation) return VX_E_BAD_ARGUMENT;
    *outLocation = nullptr;
    if (length < 0 || (length > 0 && !text)) return VX_E_BAD_ARGUMENT;
    auto* loc = static_cast<ArchiveLocation*>(pkgAlloc(inst->allocator, sizeof(ArchiveLocation), kZgRecordFlags));
    if (!loc) return VX_E_NOMEM;
    if (length > 8 && pubEqualNoCase(text, 8, "fileref:", 8)) {
        pubCopyPadded(text + 8, length - 8, loc->fileref, 8);
        std::string path;
        StatusCode st = pkgFilerefPath(loc->fileref, inst->session, path);
        if (st != VX_OK) {
            pkgFree(inst->allocator, loc, sizeof(ArchiveLocation));
            return st;
        }
        loc->text = pkgCopyText(inst->allocator, path.data(), static_cast<int32_t>(path.size()));
        loc->length = static_cast<int32_t>(path.size());
    } else {
        loc->text = pkgCopyText(inst->allocator, text, length);
        loc->length = length;
    }
    if (!loc->text) {
        pkgFree(inst->allocator, loc, sizeof(ArchiveLocation));
        return VX_E_NOMEM;
    }
    *outLocation = loc;
    return VX_OK;
}

void zipgetFreeLocation(ZipGetInstance* inst, ArchiveLocation* loc) {
    if (!loc) return;
    if (loc->text) pkgFreeText(inst->allocator, loc->text, loc->length);
    pkgFree(inst->allocator, loc, sizeof(ArchiveLocation));
}

StatusCode zipgetOpenPackage(void* instance, void* location, void* stateArg, PackageHandle** out) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    auto* loc = static_cast<ArchiveLocation*>(location);
    auto* state = static_cast<ArchiveState*>(stateArg);
    if (out) *out = nullptr;
    if (!inst || !loc || !out) {
        if (inst) zipgetFreeLocation(inst, loc);
        if (state) arcFreeState(state);
        return VX_E_BAD_ARGUMENT;
    }
    StatusCode st = VX_OK;
    auto* pkg = static_cast<ArchivePackage*>(pkgAlloc(inst->allocator, sizeof(ArchivePackage), kZgRecordFlags));
    if (!pkg) {
        st = VX_E_NOMEM;
    } else {
        pkg->instance = inst;
        pkg->textEncoding = kEncodingLatin1;
        if (!state) {
            state = static_cast<ArchiveState*>(pkgAlloc(inst->allocator, sizeof(ArchiveState), kZgRecordFlags));
            if (state) {
                state->allocator = inst->allocator;
                state->block = inst->shared;
            }
        }
        if (!state) st = VX_E_NOMEM;
    }
    if (st == VX_OK) {
        state->session = inst->session;
        state->engine = inst->engine;
        state->mode = kArcModeRead;
        arcFreeText(state->allocator, &state->location);
        state->location.data = loc->text;
        state->location.length = loc->length;
        state->location.capacity = loc->length + 1;
        loc->text = nullptr;
        std::memcpy(state->fileref, loc->fileref, 8);
        std::memset(loc->fileref, 0, 8);
        st = arcOpen(state, nullptr);
        if (st != VX_OK) {
            arcFreeState(state);
            state = nullptr;
        } else {
            pkg->archive = state->archive;
            state->archive = nullptr;
            pkg->archivePath = state->physicalPath.data;
            pkg->archivePathLength = state->physicalPath.length;
            state->physicalPath = ArcText{};
            pkg->state = state;
            state = nullptr;
            st = zipgetReadPackage(inst, pkg, nullptr, 0, inst->allocator, inst->session);
        }
    }
    zipgetFreeLocation(inst, loc);
    if (statusFailed(st)) {
        if (pkg) zipgetReleasePackage(inst, pkg);
        if (state) arcFreeState(state);
        return st;
    }
    *out = &pkg->common;
    return st;
}

namespace {

// A folder that another zip writer recorded: it holds nothing to retrieve.
bool isFolder(const ArchiveMemberInfo& info) {
    return info.nameLength > 0 && info.name[info.nameLength - 1] == '/' && info.size == 0;
}

// The entry of a member, with the member's information (*info); null for a member that holds
// nothing to retrieve (the package's metadata, a folder that another zip writer recorded).
StatusCode entryOfMember(ReadState& rs, ArchiveMember* member, ArchiveEntry** out, ArchiveMemberInfo* info) {
    *out = nullptr;
    ArchiveEngine* engine = rs.inst->engine;
    ArchiveEntry* e = zipgetNewEntry(rs.package, rs.allocator);
    if (!e) {
        HoldGuard hold;
        engine->closeMember(member);
        return VX_E_NOMEM;
    }
    e->common.package = &rs.package->common;
    *info = {};
    StatusCode st = engine->getMemberInfo(member, info);
    if (st == VX_OK && (isMetaData(*info) || isFolder(*info))) {
        HoldGuard hold;
        engine->closeMember(member);
        zipgetDropEntry(rs.package, e, rs.allocator);
        return VX_OK;
    }
    if (st == VX_OK) st = takeMemberInfo(rs.allocator, e, *info);
    {
        HoldGuard hold;
        engine->closeMember(member);
    }
    if (st != VX_OK) {
        zipgetReleaseEntry(rs.inst, rs.package, e, rs.allocator);
        return st;
    }
    *out = e;
    return VX_OK;
}

// Our property texts begin with a key ("__type__=..."); a member comment of another writer
// ("zip -c", Python's ZipInfo.comment) does not, or names no type.
bool beginsWithKey(std::string_view comment) {
    const size_t start = comment.find_first_not_of(' ');
    return start != std::string_view::npos && comment.substr(start).starts_with("__");
}

bool holdsType(const NameValuePair* chain) {
    for (const NameValuePair* r = chain; r; r = r->next)
        if (propertyKeyFind({r->name, static_cast<size_t>(r->nameLength)}) == PropertyKey::Type) return true;
    return false;
}

// Another zip writer's member: a file whose bytes are its own, line ends and all. A comment it
// carries is no property text of ours: it is counted for one note and not kept.
StatusCode plainMember(ReadState& rs, ArchiveEntry* e, std::string_view comment) {
    PackageEntry& c = e->common;
    c.kind = ENTRY_TEXT_FILE;
    e->plainMember = 1;
    if (!comment.empty() && rs.foreignComments++ == 0) rs.firstForeign.assign(c.name, static_cast<size_t>(c.nameLength));
    return VX_OK;
}

// The entry's kind and property records, from the member's property text (info.comment, the
// engine's). A member whose name is not UTF-8 in a UTF-8 package, or whose property text is
// faulty, is reported once under its name and left out (*leftOut); the rest of the package
// still opens.
StatusCode describeEntry(ReadState& rs, ArchiveEntry* e, const ArchiveMemberInfo& info, MemberState& ms, bool* leftOut) {
    PackageEntry& c = e->common;
    const size_t badByte = pubFirstInvalidUtf8({c.name, static_cast<size_t>(c.nameLength)});
    if (rs.package->textEncoding == kEncodingUtf8 && badByte != std::string_view::npos) {
        std::string shown = printableName({c.name, static_cast<size_t>(c.nameLength)});
        vxMessageIssue(PUB_E_MEMBER_NAME_UTF8, {insText(shown.data(), static_cast<int64_t>(shown.size())),
                                                insInt(static_cast<int64_t>(badByte + 1))});
        *leftOut = true;
        return VX_OK;
    }
    const std::string_view comment(info.comment ? info.comment : "", static_cast<size_t>(std::max(info.commentLength, 0)));
    if (!beginsWithKey(comment)) return plainMember(rs, e, comment);
    NameValuePair* chain = nullptr;
    int32_t length = info.commentLength;
    StatusCode st = pubParseNameValueList(&chain, qelSessionEncoding(), info.comment, &length, kParseFlags, rs.allocator);
    if (st == VX_OK && !holdsType(chain)) {
        pubFreeNameValueList(chain, rs.allocator);
        return plainMember(rs, e, comment);
    }
    if (st != VX_OK && !statusIs(st, VX_E_NOMEM)) {
        // The parser's own text says what is wrong with the list.
        char cause[160];
        int64_t n = 0;
        vxMessageFormat(st, nullptr, 0, cause, sizeof cause, &n);
        vxMessageIssue(PUB_E_PROPERTIES_PARSE, {insText(c.name, c.nameLength), insText(cause, n)});
        pubFreeNameValueList(chain, rs.allocator);
        *leftOut = true;
        return VX_OK;
    }
    for (NameValuePair* r = chain; r && st == VX_OK; r = r->next) st = applyRecord(rs, ms, *r);
    // Every value the entry keeps is a copy of its own: the parsed records are done with, and a
    // package of many entries does not hold them all until it closes.
    pubFreeNameValueList(chain, rs.allocator);
    if (st != VX_OK && !statusIs(st, VX_E_NOMEM)) {
        vxMessageIssue(PUB_E_ENTRY_PROPERTIES, {insText(c.name, c.nameLength)});
        *leftOut = true;
        return VX_OK;
    }
    return st;
}

// The pieces of one table that are there.
template <class Item>
int32_t piecesHeld(Item** table, int32_t count) {
    int32_t held = 0;
    for (int32_t i = 0; table && i < count; ++i) held += table[i] != nullptr;
    return held;
}

// An HTML set's pieces may come in several members: only once all are read can a set that
// lists more bodies or frameset items than it holds be told, reported and left out. True when
// one was.
bool dropIncompleteHtmlSets(ReadState& rs, int32_t* count) {
    bool dropped = false;
    for (PackageEntry** link = &rs.package->common.entries; *link;) {
        PackageEntry* c = *link;
        const HtmlSetArea& h = c->area.html;
        int32_t bodies = c->kind == ENTRY_HTML ? piecesHeld(h.bodies, h.bodyCount) : 0;
        int32_t framesets = c->kind == ENTRY_HTML ? piecesHeld(h.framesets, h.framesetCount) : 0;
        bool shortBodies = c->kind == ENTRY_HTML && bodies < h.bodyCount;
        bool shortFramesets = c->kind == ENTRY_HTML && framesets < h.framesetCount;
        if (!shortBodies && !shortFramesets) {
            link = &c->next;
            continue;
        }
        std::string listed = std::to_string(shortBodies ? h.bodyCount : h.framesetCount);
        std::string held = std::to_string(shortBodies ? bodies : framesets);
        const char* what = shortBodies ? "body" : "frameset";
        vxMessageIssue(PUB_E_HTML_PIECES_MISSING,
                       {insText(c->name, c->nameLength), insText(listed.data(), static_cast<int64_t>(listed.size())),
                        insText(what, static_cast<int64_t>(std::strlen(what))),
                        insText(held.data(), static_cast<int64_t>(held.size()))});
        *link = c->next;
        zipgetReleaseEntry(rs.inst, rs.package, asArchiveEntry(c), rs.allocator);
        --*count;
        dropped = true;
    }
    return dropped;
}

// A zip without the package's information: what is made of it is said in a note (the read
// succeeds), naming the archive.
void noteOtherWriter(ReadState& rs) {
    ArchivePackage* pkg = rs.package;
    std::string where(pkg->archivePath ? pkg->archivePath : "", pkg->archivePath ? static_cast<size_t>(pkg->archivePathLength) : 0);
    if (pkg->namePrefixLength > 0) where += ":" + std::string(pkg->namePrefix, static_cast<size_t>(pkg->namePrefixLength));
    vxMessageIssue(rs.members == 0 ? PUB_N_EMPTY_ARCHIVE : PUB_N_PLAIN_ZIP,
                   {insText(where.data(), static_cast<int64_t>(where.size()))});
}

void noteForeignComments(ReadState& rs) {
    vxMessageIssue(PUB_N_MEMBER_COMMENT, {insText(rs.firstForeign.data(), static_cast<int64_t>(rs.firstForeign.size())),
                                          insInt(rs.foreignComments)});
}

}  // namespace

StatusCode zipgetReadPackage(ZipGetInstance* inst, ArchivePackage* package, const char* prefix,
                             int32_t prefixLength, HostAllocator* allocator, HostSession* session) {
    ReadState rs{inst, package, allocator, session};
    StatusCode st = readHeader(rs);
    if (st != VX_OK) return st;
    if (prefixLength > 0) {
        st = setPrefix(rs, prefix, prefixLength);
        if (st != VX_OK) return st;
    }
    PackageEntry** tail = &package->common.entries;
    int32_t count = 0;
    bool skipped = false;
    for (;;) {
        ArchiveMember* member = nullptr;
        st = inst->engine->nextMember(package->archive, &member);
        if (statusIs(st, VX_S_END_OF_DATA) || (st == VX_OK && !member)) {
            st = VX_OK;
            break;
        }
        if (st != VX_OK) break;
        ++rs.members;
        ArchiveEntry* e = nullptr;
        ArchiveMemberInfo info;
        if ((st = entryOfMember(rs, member, &e, &info)) != VX_OK) break;
        if (!e) continue;
        // An entry taken over by another through __COLL__ is not one of its own.
        MemberState ms{e, e};
        bool leftOut = false;
        st = describeEntry(rs, e, info, ms, &leftOut);
        if (st == VX_OK && !leftOut && ms.target == e) st = finishEntry(rs, e, &leftOut);
        if (st != VX_OK || leftOut || ms.target != e) {
            zipgetReleaseEntry(inst, package, e, allocator);
            skipped = skipped || leftOut;
            if (st != VX_OK) break;
            continue;
        }
        *tail = &e->common;
        tail = &e->common.next;
        ++count;
    }
    if (st == VX_OK && dropIncompleteHtmlSets(rs, &count)) skipped = true;
    if (st == VX_OK && rs.noMetadata) noteOtherWriter(rs);
    if (st == VX_OK && rs.foreignComments > 0) noteForeignComments(rs);
    package->common.entryCount = count;
    package->common.entryList = package->common.entries;
    if (st == VX_OK && skipped) return PUB_W_ENTRIES_SKIPPED;
    return st;
}
