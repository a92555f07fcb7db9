// MDDB, DMDB, FDB and view entries: the host library member read record by record into one
// archive member as a library member image.
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "pkgio/library_member_image.h"
#include "pkgio/library_member_reader.h"
#include "pkgio/package_format.h"
#include "pkgio/portable_values.h"
#include "pkgio/entry_writers.h"

// Turns one library entry into one archive member, streaming it through a bounded buffer.
// ZipputMemberImage supplies the image, the head first and then chunks; PropertyText builds the
// property text, and the archive engine takes the bytes. The source is opened before the archive
// member is added, because the member's name comes from it. Every exit after that goes through
// cleanup, which closes whatever is still open.
StatusCode pkgWriteLibraryMember(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry) {
    if (libraryMemberKind(entry->kind) == nullptr) return VX_E_NOT_SUPPORTED;
    ArchiveEngine* engine = ctx.engine;
    ZipputMemberImage source;
    ArchiveMember* member = nullptr;
    auto cleanup = [&](StatusCode status) {
        HoldGuard hold;
        // The result of this close is dropped, so the caller gets the status that caused the exit.
        if (member) engine->closeMember(member);
        source.close();
        return status;
    };

    StatusCode st = source.open(entry);
    if (st != 0) return cleanup(st);

    std::string memberName = source.memberName();
    // Lower-casing comes before the extension is added, so the extension keeps the spelling of its
    // table.
    pkgLowerCase(memberName);
    memberName.push_back('.');
    memberName.append(source.kind()->extension);
    PropertyText p;
    p.type(pkgEntryTypeWord(entry->kind), true);
    p.version(entry->version);
    p.description(entry->description, entry->descriptionLength);
    ArchiveMemberDesc desc{};
    st = pkgAddEntryMember(engine, archive, desc, {memberName.data(), static_cast<size_t>(static_cast<int32_t>(memberName.size()))}, {p.text().data(), static_cast<size_t>(static_cast<int32_t>(p.text().size()))}, entry, &member);
    if (st != 0) return cleanup(st);

    // The buffer goes out whenever it could not take a full chunk.
    std::string image;
    image.reserve(kMemberImageBuffer);
    for (;;) {
        st = source.next(image, kMemberImageBuffer);
        if (st == VX_S_END_OF_DATA) break;
        if (st != 0) return cleanup(st);
        if (image.size() + 4 + kMemberChunkMax > static_cast<size_t>(kMemberImageBuffer)) {
            st = engine->writeBytes(member, image.data(), static_cast<int64_t>(image.size()));
            if (st != 0) return cleanup(st);
            image.clear();
        }
    }
    // The loop can end with chunks still below the write threshold, and they go out here.
    if (!image.empty()) {
        st = engine->writeBytes(member, image.data(), static_cast<int64_t>(image.size()));
        if (st != 0) return cleanup(st);
    }
    ArchiveMember* done = member;
    // Cleared before the close so that cleanup cannot close the same member a second time.
    member = nullptr;
    st = engine->closeMember(done);
    return cleanup(st);
}
