// File retrieval and entry readers: a file entry copied to a path or fileref, readers over
// HTML sets and HTML viewers, and reference texts.
#include <algorithm>
#include <cstring>
#include <string_view>
#include "common/module_globals.h"
#include "common/name_rules.h"
#include "common/text_helpers.h"
#include "pkgio/reader_host_calls.h"
#include "zipget/zipget_records.h"
#include "common/status.h"
#include "pkgio/property_keys.h"
#include "pkgio/entry_versions.h"

namespace {

// Delivers file, viewer, HTML and reference entries of an archive, either by copying a member to a
// host file or through a reader that hands out one block per call. Opening a reader only allocates
// it and fills in the caller's operations; the first read opens the member or fileref, and later
// reads go on from there. Returned data points into the reader's own block, so it lasts until the
// next read or the close. The CSV source follows the same pattern with a record supplied by the
// data set loader. Each such block must hold kStreamBlock bytes.
constexpr int32_t kStreamBlock = 8092;
constexpr char kGenericPathText[] = "(system-specific pathname)";

// The record length comes from the entry's declared line length: a buffer never exceeds the
// bytes the member holds (no line is longer), however large the declaration.
int32_t boundedByMember(ArchiveEngine* engine, ArchiveMember* member, int32_t recordLength) {
    // A declared 32767 over a member of 500 bytes gives 500. An empty member gives 1, so the
    // buffer is never of size zero. The caller must pass at least 1, since a clamp needs its upper
    // bound not to be below the lower one; if the size is unknown the declared length stands.
    ArchiveMemberInfo info{};
    if (engine->getMemberInfo(member, &info) != VX_OK) return recordLength;
    return static_cast<int32_t>(std::clamp<int64_t>(info.size, 1, recordLength));
}

// Only the instance and the allocator are set here. The read methods test file and member before
// anything has set them, so the record must come zeroed from an allocation with kZgRecordFlags.
StatusCode newReader(ZipGetInstance* inst, ZipGetReader** out) {
    auto* r = static_cast<ZipGetReader*>(pkgAlloc(inst->allocator, sizeof(ZipGetReader), kZgRecordFlags));
    if (!r) return VX_E_NOMEM;
    r->instance = inst;
    r->allocator = inst->allocator;
    *out = r;
    return VX_OK;
}

// Copies a member into the host file named by the target.
StatusCode copyMember(ZipGetInstance* inst, ArchiveEntry* e, int32_t targetLength, const char* target,
                      int32_t targetKind) {
    PackageEntry& c = e->common;
    ArchivePackage* pkg = packageOf(&c);
    bool text = false;   // copied as bytes unless its kind says text
    // The limit depends on the kind, and is checked before anything is opened, so a refused entry
    // leaves no target file behind.
    if (c.version > entryVersionWrittenWhole(c.kind)) return PUB_E_ENTRY_VERSION;
    switch (entryKindOf(c.kind)) {
        case ENTRY_TEXT_FILE:
            // A member another zip writer stored comes back as it is: no line end is guessed.
            text = !e->plainMember;
            break;
        case ENTRY_VIEWER:
            text = entryWrittenAsText(c);
            break;
        case ENTRY_PACKAGE: case ENTRY_HTML: case ENTRY_DATASET: case ENTRY_BINARY_FILE: case ENTRY_MDDB:
        case ENTRY_DMDB: case ENTRY_FDB: case ENTRY_VIEW: case ENTRY_REFERENCE: case ENTRY_CATALOG:
            break;
    }
    ArchiveEngine* engine = inst->engine;
    ArchiveMember* member = nullptr;
    HostFile* file = nullptr;
    char fileref[8] = {};
    bool generated = false;
    char* buffer = nullptr;
    int32_t bufferSize = 0;
    StatusCode st;

    if (targetKind == kTargetPath) {
        // A null target becomes an empty path. A length of zero or less is replaced by the stored
        // name just below, whatever the target holds.
        std::string_view path(target ? target : "", target ? static_cast<size_t>(targetLength) : 0);
        if (targetLength <= 0) {
            // The stored name becomes the path: it must stay below the current folder.
            path = std::string_view(c.name, static_cast<size_t>(c.nameLength));
            if (std::string why = pubPathRuleFault(path, NameFrom::stored); !why.empty()) {
                vxMessageIssue(PUB_E_UNSAFE_NAME, {insText(c.name, c.nameLength),
                                                   insText(why.data(), static_cast<int64_t>(why.size()))});
                return PUB_E_UNSAFE_NAME;
            }
        }
        // The member is opened before the target is assigned, so an entry missing from the archive
        // returns here with nothing to undo.
        st = engine->openMember(pkg->archive, c.name, c.nameLength, &member);
        if (st != VX_OK) return st;
        if (targetLength <= 0) {
            double generic = 0;
            if (vxOptionNumberGet("GENERIC", 7, &generic) != VX_OK) generic = 0;
            // With the GENERIC option on, the note shows a fixed text in place of the path. The 26
            // is the length of kGenericPathText and has to change with it.
            if (generic != 0)
                vxMessageIssue(PUB_N_FILE_WRITTEN, {insText(kGenericPathText, 26)});
            else
                vxMessageIssue(PUB_N_FILE_WRITTEN, {insText(path.data(), static_cast<int64_t>(path.size()))});
        }
        st = vxExtFilerefAssign(fileref, inst->session, "DISK    ", path.data(), static_cast<int32_t>(path.size()),
                                nullptr);
        // Marks a fileref made here, which is cleared at the end. One passed in by the caller
        // never sets this and stays assigned.
        generated = st == VX_OK;
    } else {
        st = engine->openMember(pkg->archive, c.name, c.nameLength, &member);
        if (st != VX_OK) return st;
        // For any other target kind the target is itself a fileref, padded with blanks to eight
        // characters; a null target gives eight blanks.
        pubCopyPadded(target ? target : "", target ? targetLength : 0, fileref, 8);
    }
    if (st == VX_OK) {
        st = text ? pkgFileOpen(fileref, inst->session, 4242, kFileFormText, -e->maxLineLength, kFileRecordText, &file)
                  : pkgFileOpen(fileref, inst->session, 4242, kFileFormBinary, 256, kFileRecordBinary, &file);
    }
    if (st == VX_OK) st = pkgFileRecordLength(file, fileref, inst->session, &bufferSize);
    if (st == VX_OK) {
        // A file without a record length of its own gets 32767 for text or 8092 for bytes. This
        // has to come before the bound by member size, which needs a positive length.
        if (bufferSize <= 0) bufferSize = text ? 32767 : kStreamBlock;
        // The bounded size is also the one given to pkgFree below, so it must not change after the
        // allocation.
        bufferSize = boundedByMember(engine, member, bufferSize);
        HostAllocator* ba = qelControl()->bufferAllocator;
        buffer = static_cast<char*>(pkgAlloc(ba, bufferSize, kZgTextFlags));
        if (!buffer) st = VX_E_NOMEM;
    }
    bool warned = false;
    while (st == VX_OK) {
        // Goes in as the room in the buffer and comes back as the bytes read, so it is set again
        // for each read.
        int64_t got = bufferSize;
        StatusCode rd = text ? engine->readText(member, buffer, &got, 0) : engine->readBytes(member, buffer, &got);
        StatusCode m = statusMasked(rd);
        // A truncated line is still written, as far as it was read. The warning is issued for the
        // first one only, so a file of long lines does not fill the log.
        if (m == 0 || m == VX_S_LINE_TRUNCATED) {
            if (m == VX_S_LINE_TRUNCATED && !warned) {
                vxStatusIssue(0, rd);
                warned = true;
            }
            st = pkgFileWrite(file, buffer, static_cast<int32_t>(got));
            continue;
        }
        if (m == VX_S_END_OF_DATA) {
            {
                // The member is closed first and both pointers are cleared, so the clean-up after
                // the loop does not close them again.
                HoldGuard hold;
                engine->closeMember(member);
            }
            member = nullptr;
            // The close can still fail while the last data is written out, so its status becomes
            // the result of the copy.
            st = pkgFileClose(file);
            file = nullptr;
            break;
        }
        st = rd;
    }
    if (buffer) pkgFree(qelControl()->bufferAllocator, buffer, bufferSize);
    // On a failed copy the member and the file are still open here. The status of this close is
    // dropped, which keeps the failure that ended the loop. The fileref goes last, once the file
    // opened through it is closed.
    HoldGuard hold;
    if (member) engine->closeMember(member);
    if (file) pkgFileClose(file);
    if (generated) vxExtFilerefClear(fileref, inst->session);
    return st;
}

// Frame, contents and pages exist once per set, so their index is ignored and they are never null,
// though their name may be. Bodies and framesets give null for an index out of range. A kind not
// listed here is taken as a frameset.
HtmlBodyItem* pieceOf(PackageEntry* entry, int32_t kind, int32_t index) {
    HtmlSetArea& h = entry->area.html;
    switch (kind) {
        case HTML_PIECE_BODY:
            return h.bodies && index >= 0 && index < h.bodyCount ? h.bodies[index] : nullptr;
        case HTML_PIECE_FRAME: return &h.frame;
        case HTML_PIECE_CONTENTS: return &h.contents;
        case HTML_PIECE_PAGES: return &h.pages;
        default:
            if (h.framesets && index >= 0 && index < h.framesetCount && h.framesets[index])
                return &h.framesets[index]->piece;
            return nullptr;
    }
}

StatusCode readEngineBlock(ArchiveEngine* engine, ArchiveMember* member, char* block, int32_t* outLength,
                           const void** outData) {
    int64_t got = kStreamBlock;
    StatusCode st = engine->readBytes(member, block, &got);
    // A read that succeeds with no bytes counts as the end, so callers never get an empty block
    // with VX_OK. Outside VX_OK the two outputs are left as they were.
    if (st == VX_OK && got == 0) return VX_S_END_OF_DATA;
    if (st == VX_OK) {
        *outLength = static_cast<int32_t>(got);
        *outData = block;
    }
    return st;
}

// Needs a member or a file already open, which the two read methods see to. A member comes first
// when one is set.
StatusCode readBlock(ZipGetReader* r, int32_t* outLength, const void** outData) {
    if (r->member) return readEngineBlock(r->instance->engine, r->member, r->block, outLength, outData);
    int32_t got = 0;
    StatusCode st = pkgFileRead(r->file, r->block, kStreamBlock, &got);
    if (st == VX_OK) {
        *outLength = got;
        *outData = r->block;
    }
    return st;
}

}  // namespace

StatusCode zipgetRetrieveFile(void* instance, PackageEntry* entry, int32_t targetLength, const char* target,
                              int32_t targetKind) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    return copyMember(inst, asArchiveEntry(entry), targetLength, target, targetKind);
}

StatusCode zipgetRetrieveViewer(void* instance, PackageEntry* entry, EntryReaderOps* ops, int32_t targetLength,
                                const char* target, int32_t targetKind, void** outReader) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    if (!entryVersionRead(EntryForm::Viewer, entry->version)) return PUB_E_ENTRY_VERSION;
    // There are two outcomes. A viewer written as text is copied to the target at once, and
    // neither ops nor outReader is touched or needed. Any other is left unread: the caller gets a
    // reader and fetches the blocks through ops->readViewer, and the target is not used.
    if (entryWrittenAsText(*entry))
        return copyMember(inst, asArchiveEntry(entry), targetLength, target, targetKind);
    if (!ops || !outReader) return VX_E_BAD_ARGUMENT;
    ZipGetReader* r = nullptr;
    StatusCode st = newReader(inst, &r);
    if (st != VX_OK) return st;
    ops->readViewer = inst->readViewer;
    ops->close = inst->closeReader;
    *outReader = r;
    return VX_OK;
}

// The entry's kind is not looked at here; the first read of a piece refuses an entry that is not
// an HTML set.
StatusCode zipgetOpenEntryReader(void* instance, PackageEntry* entry, EntryReaderOps* ops, void** outReader) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    if (!inst || !entry) return VX_E_NULL_OBJECT;
    if (!entryVersionRead(EntryForm::HtmlSet, entry->version)) return PUB_E_ENTRY_VERSION;
    if (!ops || !outReader) return VX_E_BAD_ARGUMENT;
    ZipGetReader* r = nullptr;
    StatusCode st = newReader(inst, &r);
    if (st != VX_OK) return st;
    ops->readPiece = inst->readHtmlPiece;
    ops->close = inst->closeReader;
    *outReader = r;
    return VX_OK;
}

StatusCode zipgetReadHtmlPiece(void* instance, PackageEntry* entry, int32_t pieceKind, int32_t index, void* reader,
                               int32_t* outLength, const void** outData) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    auto* r = static_cast<ZipGetReader*>(reader);
    if (!inst || !entry || !r || !outLength || !outData) return VX_E_BAD_ARGUMENT;
    if (entry->kind != ENTRY_HTML) return PUB_E_ENTRY_PROPERTIES;
    // The reader holds one piece open at a time. Body 0 asked for twice gives its first and second
    // block; asking for the frame then closes the body, and a later call for body 0 starts again
    // at its beginning. The index is compared for every kind, so a caller reading the frame must
    // keep passing the same index or the frame starts over.
    if (!r->file || pieceKind != r->pieceKind || index != r->pieceIndex) {
        if (r->file) {
            pkgFileClose(r->file);
            r->file = nullptr;
        }
        // The kind is set again only after the open succeeds. With the file null as well, a call
        // after a failed open tries afresh.
        r->pieceKind = 0;
        HtmlBodyItem* piece = pieceOf(entry, pieceKind, index);
        if (!piece) return PUB_E_PIECE_INDEX;
        if (!piece->name || piece->nameLength <= 0) return VX_S_END_OF_DATA;   // a piece without a file
        char fileref[8];
        pubCopyPadded(piece->name, piece->nameLength, fileref, 8);
        StatusCode st = pkgFileOpen(fileref, inst->session, 1, kFileFormBinary, kStreamBlock, kFileRecordBinary,
                                   &r->file);
        if (st != VX_OK) {
            r->file = nullptr;
            return st;
        }
        r->pieceKind = pieceKind;
        r->pieceIndex = index;
    }
    return readBlock(r, outLength, outData);
}

StatusCode zipgetReadViewer(void* instance, PackageEntry* entry, void* reader, int32_t* outLength,
                            const void** outData) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    auto* r = static_cast<ZipGetReader*>(reader);
    if (!inst || !entry || !r || !outLength || !outData) return VX_E_BAD_ARGUMENT;
    if (entry->kind != ENTRY_VIEWER) return PUB_E_ENTRY_PROPERTIES;
    // The source is chosen on the first call: the archive member when the entry has no fileref,
    // the host file otherwise. Later calls find one of them open and read on.
    if (!r->file && !r->member && !entry->area.viewer.fileref) {
        StatusCode st = inst->engine->openMember(packageOf(entry)->archive, entry->name, entry->nameLength, &r->member);
        if (st != VX_OK) {
            r->member = nullptr;
            return st;
        }
    }
    // True only for an entry with a fileref, since the step above has either opened the member or
    // returned.
    if (!r->file && !r->member) {
        char fileref[8];
        pubCopyPadded(entry->area.viewer.fileref, entry->area.viewer.filerefLength, fileref, 8);
        StatusCode st = pkgFileOpen(fileref, inst->session, 1, kFileFormBinary, kStreamBlock, kFileRecordBinary,
                                   &r->file);
        if (st != VX_OK) {
            r->file = nullptr;
            return st;
        }
    }
    return readBlock(r, outLength, outData);
}

// Accepts null, and a reader that was never read from. The engine must still be there when a
// member is open, so readers are closed before their instance goes. Blocks handed out earlier are
// gone after this.
StatusCode zipgetCloseReader(void* reader) {
    auto* r = static_cast<ZipGetReader*>(reader);
    if (!r) return VX_OK;
    HoldGuard hold;
    if (r->file) pkgFileClose(r->file);
    if (r->member) r->instance->engine->closeMember(r->member);
    pkgFree(r->allocator, r, sizeof(ZipGetReader));
    return VX_OK;
}

// Makes the same choice as the viewer reader: the archive member when the entry has no fileref,
// else the host file. Only one of member and file is set, and zipgetCsvRead goes by which one it
// is.
StatusCode zipgetCsvOpen(ZipGetCsvSource* source) {
    PackageEntry& c = source->entry->common;
    if (!c.area.file.fileref)
        return source->engine->openMember(source->archive, c.name, c.nameLength, &source->member);
    char fileref[8];
    pubCopyPadded(c.area.file.fileref ? c.area.file.fileref : "", c.area.file.filerefLength, fileref, 8);
    return pkgFileOpen(fileref, source->instance->session, 1, kFileFormBinary, kStreamBlock, kFileRecordBinary,
                      &source->file);
}

StatusCode zipgetCsvRead(const void** outData, int32_t* outLength, ZipGetCsvSource* source) {
    if (source->member) return readEngineBlock(source->engine, source->member, source->block, outLength, outData);
    // Nothing is open, either before the open or after a close, and the loader is told that the
    // data has ended.
    if (!source->file) return VX_S_END_OF_DATA;
    int32_t got = 0;
    StatusCode st = pkgFileRead(source->file, source->block, kStreamBlock, &got);
    if (st == VX_OK) {
        *outData = source->block;
        *outLength = got;
    }
    return st;
}

StatusCode zipgetCsvClose(ZipGetCsvSource* source) {
    HoldGuard hold;
    if (source->file) pkgFileClose(source->file);
    if (source->member) source->engine->closeMember(source->member);
    // Cleared so that a second close does nothing. loadCsv relies on these fields to see whether
    // the loader left the source open, and closes it then.
    source->file = nullptr;
    source->member = nullptr;
    return VX_OK;
}

StatusCode zipgetRetrieveReference(void* instance, PackageEntry* entry, uint32_t* outKind, char** outText) {
    auto* inst = static_cast<ZipGetInstance*>(instance);
    if (!inst || !entry || !entry->package) return VX_E_NULL_OBJECT;
    if (!outKind || !outText) return VX_E_BAD_ARGUMENT;
    if (!entryVersionRead(EntryForm::Reference, entry->version)) return PUB_E_ENTRY_VERSION;
    if (entry->kind != ENTRY_REFERENCE) return PUB_E_ENTRY_PROPERTIES;
    ReferenceArea& ref = entry->area.reference;
    // A text already held by the entry is copied, so the caller and the entry each own one.
    // Without one the text is read from the archive member below.
    if (ref.text) {
        *outKind = ref.referenceKind;
        char* copy = pkgCopyText(inst->allocator, ref.text, ref.textLength);
        if (!copy) {   // hand out the entry's own text instead
            copy = ref.text;
            // The text now belongs to the caller. With the link cleared, releasing the entry does
            // not free it a second time, and another call reads the text from the archive.
            ref.text = nullptr;
        }
        *outText = copy;
        return VX_OK;
    }
    ArchivePackage* pkg = packageOf(entry);
    int64_t length = 0;
    StatusCode st =
        pkgReadReferenceText(inst->engine, pkg->archive, entry->name, entry->nameLength, inst->allocator, outText, &length);
    // The kind is set only together with a text, so after a failure outKind holds what the caller
    // put there.
    if (st == VX_OK) *outKind = ref.referenceKind;
    return st;
}
