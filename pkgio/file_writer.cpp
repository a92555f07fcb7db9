// File entries: a text or binary file copied into one archive member, record by record or
// block by block, with its member name and property text.
#include <cstring>
#include <string>
#include <string_view>
#include "common/host_services.h"
#include "common/name_rules.h"
#include "pkgio/host_file_calls.h"
#include "pkgio/member_names.h"
#include "pkgio/package_format.h"
#include "pkgio/entry_writers.h"
#include "common/text_helpers.h"

namespace {
constexpr int32_t kBinaryBlock = 8092;

// The property text in its full or short layout; maxl < 0 leaves the key out.
std::string buildFileProperty(const PublishEntry* entry, std::string_view given, std::string_view extra, bool full) {
    PropertyText p;
    std::string_view word = entryKindWord(entry->kind);
    if (word.empty()) word = entryKindWord(ENTRY_BINARY_FILE);
    if (full) {
        p.type(word, true);
        p.raw(given);
        p.raw(extra);
        p.keyInt(PropertyKey::Version, entry->version);
        if (entry->mimeTypeLength > 0)
            p.key(PropertyKey::Mime, pubTextView(entry->mimeType, entry->mimeTypeLength), PropertyQuote::Single);
    } else {
        p.type(word, false);
        p.keyInt(PropertyKey::Version, entry->version);
    }
    p.description(entry->description, entry->descriptionLength);
    return p.text();
}

std::string maxlText(int64_t readSize) {
    PropertyText p;
    p.keyInt(PropertyKey::Maxl, readSize);
    return p.text();
}

std::string csvText(const EntryFileFields& f) {
    std::string t = propertyKeyText(PropertyKey::CsvSep) + "=\"";
    t.push_back(f.csvSeparator ? static_cast<char>(f.csvSeparator) : ',');
    t.push_back('"');
    if (f.csvFlags & 0x01) t.append(" " + propertyKeyText(PropertyKey::CsvNoV));
    if (f.csvFlags & 0x02) t.append(" " + propertyKeyText(PropertyKey::CsvNoL));
    return t;
}

// The member's name when the file does not fix it: the destination name (a bare name), else
// the name part of the file's path or of the name the file reports.
StatusCode memberNameOf(const EntryFileFields& f, const std::string& infoName, std::string& memberName) {
    if (f.destinationNameLength > 0) {
        std::string_view dest = pubTextView(f.destinationName, f.destinationNameLength);
        std::string_view namePart = pubLocalName(dest);
        if (namePart.size() < dest.size()) {
            StatusCode argSt = vxMsgArgsSet({insInt(20), insText("DESTINATION_FILENAME", 20)});
            return argSt != 0 ? argSt : PUB_E_DESTINATION_FILENAME;
        }
        memberName.assign(namePart);
    } else if (f.sourceKind == kSourcePhysicalPath) {
        memberName.assign(pubLocalName(pubTextView(f.path, f.pathLength)));
    } else {
        memberName.assign(pubLocalName(infoName));
    }
    return 0;
}

// Copies the file into the member: text lines whole (with the longest line's length), or
// binary blocks.
StatusCode copyContent(ArchiveEngine* engine, ArchiveMember* member, ZipputSourceFile& file, bool text, int64_t* longest) {
    std::string chunk;
    for (;;) {
        StatusCode st = text ? file.readLine(chunk) : file.readBlock(chunk);
        if (st == VX_S_END_OF_DATA) return 0;
        if (st != 0) return st;
        if (text) {
            if (static_cast<int64_t>(chunk.size()) > *longest) *longest = static_cast<int64_t>(chunk.size());
            st = engine->writeText(member, chunk.data(), static_cast<int64_t>(chunk.size()), 0);
        } else {
            st = engine->writeBytes(member, chunk.data(), static_cast<int64_t>(chunk.size()));
        }
        if (st != 0) return st;
    }
}
}  // namespace

StatusCode pkgWriteFile(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry,
                           const char* propertyText, int32_t propertyLength, int32_t textFlag) {
    const EntryFileFields& f = entry->file;
    ArchiveEngine* engine = ctx.engine;
    const bool text = textFlag != 0;

    char fileref[8];
    std::memset(fileref, ' ', 8);
    bool assigned = false;
    StatusCode st = 0;
    if (f.sourceKind == kSourcePhysicalPath) {
        st = pkgAssignPath(fileref, ctx.session, f.path, f.pathLength);
        if (st != 0) return st;
        assigned = true;
    } else if (f.sourceKind == kSourceFilerefName) {
        int32_t n = f.pathLength < 0 ? 0 : (f.pathLength > 8 ? 8 : f.pathLength);
        if (n > 0) std::memcpy(fileref, f.path, static_cast<size_t>(n));
    } else {
        std::memcpy(fileref, f.fileref, 8);
    }

    ZipputSourceFile file;
    ArchiveMember* member = nullptr;
    auto cleanup = [&](StatusCode status) {
        HoldGuard hold;
        if (member) engine->closeMember(member);
        file.close();
        if (assigned) pkgExtFilerefClear(fileref, ctx.session);
        return status;
    };

    st = file.open(fileref, ctx.session, kBinaryBlock);
    if (st != 0) return cleanup(st);
    int32_t recordLength = 0;
    std::string infoName;
    std::string memberName;
    bool nameFixed = false;
    st = file.info(&recordLength, &infoName);
    if (statusIs(st, VX_S_NOT_AVAILABLE)) {
        memberName.assign(pubTextView(f.path, f.pathLength));
        nameFixed = true;
        st = 0;
    }
    if (st != 0) return cleanup(st);
    if (text) {
        // The file's own record length as a text file; the copy below reads lines whole.
        st = pkgTextRecordLength(fileref, ctx.session, &recordLength);
        if (st != 0) return cleanup(st);
    }
    int64_t readSize = recordLength > 0 ? recordLength : (text ? 0 : kBinaryBlock);

    std::string extra;
    if (text) extra = maxlText(readSize);
    if (f.sourceKind == kSourceCsvFile) {
        extra = csvText(f);
        memberName.assign(pubTextView(f.path, f.pathLength));
        nameFixed = true;
    }

    if (!nameFixed && (st = memberNameOf(f, infoName, memberName)) != 0) return cleanup(st);
    // Folder and name become one member path that stays inside the package.
    st = pkgMemberPath(pubTextView(f.folder, f.folderLength), memberName, memberName);
    if (st != 0) return cleanup(st);

    std::string_view given = pubTextView(propertyText, propertyLength);
    const bool full = !given.empty() || entry->mimeTypeLength > 0 || entry->kind == ENTRY_TEXT_FILE;
    std::string property = buildFileProperty(entry, given, extra, full);

    ArchiveMemberDesc desc{};
    desc.kind = 1;
    desc.textRecords = text ? 1 : 0;
    st = pkgAddEntryMember(engine, archive, desc, {memberName.data(), static_cast<size_t>(static_cast<int32_t>(memberName.size()))}, {property.data(), static_cast<size_t>(static_cast<int32_t>(property.size()))}, entry, &member);
    if (st != 0) return cleanup(st);

    // Text lines are copied whole whatever their length; the property text then gives a record
    // length that holds the longest line, so a reader cuts nothing.
    int64_t longest = 0;
    if ((st = copyContent(engine, member, file, text, &longest)) != 0) return cleanup(st);
    file.close();
    if (text && f.sourceKind != kSourceCsvFile && longest > readSize) {
        std::string wider = buildFileProperty(entry, given, maxlText(longest), full);
        ArchiveMemberDesc update{};
        update.comment = wider.data();
        update.commentLength = static_cast<int32_t>(wider.size());
        st = engine->updateMember(member, &update);
        if (st != 0) return cleanup(st);
    }
    ArchiveMember* done = member;
    member = nullptr;
    st = engine->closeMember(done);
    return cleanup(st);
}
