// MDDB, DMDB, FDB and view entries: the host library member read record by record into one
// archive member as a library member image.
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "zipput/library_member_image.h"
#include "zipput/package_format.h"
#include "zipput/portable_values.h"
#include "zipput/zipput_internal.h"

namespace {
// Appends the value as four big-endian bytes, so the integers written through it read the same
// whatever the host's byte order.
void putInt(std::string& out, int32_t v) {
    uint8_t b[4];
    zipputPutBe32(static_cast<uint32_t>(v), b);
    out.append(reinterpret_cast<char*>(b), 4);
}
// Appends the four bytes as they lie in memory, with no byte-order conversion.
void putRaw32(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
}  // namespace

StatusCode zipputWriteLibraryMember(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry) {
    const LibraryMemberKind* kind = libraryMemberKind(entry->kind);
    if (kind == nullptr) return VX_E_NOT_SUPPORTED;
    ArchiveEngine* engine = ctx.engine;
    const EntryMemberName& m = entry->libraryMember.member;

    MemberOpenRequest open{};
    std::memcpy(open.library, m.libref, 8);
    open.nameLength = static_cast<uint16_t>(m.nameLength);
    std::memcpy(open.name, m.name, 32);
    std::memcpy(open.memberType, kind->memberType, 8);
    open.access = kMemberAccessRead;
    open.one = 1;
    open.pair1[0] = open.pair2[0] = open.pair3[0] = 3;

    HostMember* hostMember = nullptr;
    ArchiveMember* member = nullptr;
    // Shared exit for each path after this point: it closes whatever is still open and hands the
    // status back unchanged. A handle that was closed elsewhere must be set to null first, or it
    // would be closed twice.
    auto cleanup = [&](StatusCode status) {
        HoldGuard hold;
        if (member) engine->closeMember(member);
        if (hostMember) vxMemberClose(hostMember, 8);
        return status;
    };

    // The request is read again further down: its three pairs and its stamp go into the attribute
    // block. The stamp is not set here, so the image carries whatever the open call leaves in it.
    StatusCode st = vxMemberOpen(&hostMember, &open, 3);
    if (st != 0) return cleanup(st);

    const bool view = entry->kind == ENTRY_VIEW;
    uint8_t header[kViewHeaderLength] = {};
    int64_t position = 0;
    // A view starts with a header record that goes into the attribute block, not into the chunks.
    // A short one is accepted because the buffer is zero-filled, but the first 8 bytes must be
    // there to compare the engine name. The position taken after it is the base for measuring the
    // first chunk.
    if (view) {
        int32_t got = 0;
        st = vxMemberRead(hostMember, header, kViewHeaderLength, &got);
        if (st != 0 && !statusIs(st, VX_W_SHORT_RECORD)) return cleanup(st);
        if (got < 8 || std::memcmp(header, kViewEngine, 8) != 0) return cleanup(PUB_E_VIEW_ENGINE);
        st = vxMemberPosGet(hostMember, &position);
        if (st != 0) return cleanup(st);
    }

    int32_t nameLength = m.nameLength < 0 ? 0 : (m.nameLength > 32 ? 32 : m.nameLength);
    std::string memberName(m.name, static_cast<size_t>(nameLength));
    zipputLowerCase(memberName);
    memberName.push_back('.');
    memberName.append(kind->extension);
    PropertyText p;
    p.type(zipputEntryTypeWord(entry->kind), true);
    p.raw("__version__=");
    char digits[12];
    p.raw(std::string_view(digits, static_cast<size_t>(zipputFormatInt(entry->version, digits))));
    p.description(entry->description, entry->descriptionLength);
    ArchiveMemberDesc desc{};
    // The archive member is added after the host member has opened and a view's engine has been
    // checked, so a failure in either leaves no member behind in the archive.
    st = zipputAddEntryMember(engine, archive, desc, {memberName.data(), static_cast<size_t>(static_cast<int32_t>(memberName.size()))}, {p.text().data(), static_cast<size_t>(static_cast<int32_t>(p.text().size()))}, entry, &member);
    if (st != 0) return cleanup(st);

    // Head: wire type, name, the 102-byte attribute block.
    std::string image;
    image.reserve(kMemberImageBuffer);
    putInt(image, kind->wireType);
    std::string utf8Name;
    st = zipputAppendUtf8(utf8Name, m.name, nameLength);
    if (st != 0) return cleanup(st);
    // The length counts the converted UTF-8 bytes, which can be more than the characters of the
    // host name.
    putInt(image, static_cast<int32_t>(utf8Name.size()));
    image.append(utf8Name);
    // The attribute block starts here: 4 bytes for this word, 2 for the flag, 24 for the three
    // pairs, 8 for the engine name, 8 for the stamp and 56 for the 14 words make 102.
    putInt(image, view ? kViewAttributeWord : 0);
    uint8_t b2[2];
    zipputPutBe16(static_cast<uint16_t>(view ? kViewHeaderFlag : 0), b2);
    image.append(reinterpret_cast<char*>(b2), 2);
    const int32_t* pairs[3] = {open.pair1, open.pair2, open.pair3};
    for (const int32_t* pair : pairs) {
        putInt(image, pair[0]);
        putRaw32(image, pair[1]);
    }
    if (view) {
        std::string engineName;
        st = zipputAppendUtf8(engineName, reinterpret_cast<const char*>(header), 8);
        if (st != 0) return cleanup(st);
        // Conversion may change the length, so the name is cut or zero-filled to the 8 bytes the
        // block reserves.
        engineName.resize(8, '\0');
        image.append(engineName);
    } else {
        image.append(8, '\0');
    }
    uint8_t d[8];
    zipputPortableDouble(open.stamp, d);
    image.append(reinterpret_cast<char*>(d), 8);
    // The header word and the 13 header words: bytes 8..63 of a view's header record, each an
    // int32 of the host's, big-endian like every integer of the image.
    for (int i = 0; i < 14; ++i) {
        int32_t word = 0;
        if (view) std::memcpy(&word, header + 8 + 4 * i, 4);
        putInt(image, word);
    }

    // Chunks: one record of at most 1024 bytes each; the buffer goes out whenever it could not
    // take a full chunk.
    char record[kMemberChunkMax];
    for (;;) {
        if (image.size() + 4 + kMemberChunkMax > static_cast<size_t>(kMemberImageBuffer)) {
            st = engine->writeBytes(member, image.data(), static_cast<int64_t>(image.size()));
            if (st != 0) return cleanup(st);
            image.clear();
        }
        int32_t got = 0;
        st = vxMemberRead(hostMember, record, kMemberChunkMax, &got);
        StatusCode masked = statusMasked(st);
        if (masked == VX_S_END_OF_DATA) break;
        if (masked != 0 && masked != statusMasked(VX_W_SHORT_RECORD)) return cleanup(st);
        int64_t after = 0;
        StatusCode pst = vxMemberPosGet(hostMember, &after);
        if (pst != 0) return cleanup(pst);
        // A full read counts as a whole chunk; a short one is measured by how far the position
        // moved. From 4096 to 4396, for example, the chunk is 300 bytes. A distance outside 1 to
        // the chunk maximum falls back to the count the read reported.
        int64_t length = masked == 0 ? kMemberChunkMax : after - position;
        if (length <= 0 || length > kMemberChunkMax) length = got;
        position = after;
        if (length <= 0) continue;
        putInt(image, static_cast<int32_t>(length));
        image.append(record, static_cast<size_t>(length));
    }
    // Writes what the loop left in the buffer. No end marker follows: the image simply stops after
    // its last chunk.
    if (!image.empty()) {
        st = engine->writeBytes(member, image.data(), static_cast<int64_t>(image.size()));
        if (st != 0) return cleanup(st);
    }
    // The pointer is cleared before the close so that cleanup closes just the host member, while
    // the status of this close still becomes the result.
    ArchiveMember* done = member;
    member = nullptr;
    st = engine->closeMember(done);
    return cleanup(st);
}
