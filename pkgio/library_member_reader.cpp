// The library member image of a host member, read piece by piece.
#include "pkgio/library_member_reader.h"
#include <cstring>
#include "common/host_services.h"
#include "pkgio/package_format.h"
#include "pkgio/portable_values.h"
#include "common/status.h"

// Turns one host library member into its package image, piece by piece. open comes first: it opens
// the member and, for a view, reads and checks the header record. next is then called until it
// returns VX_S_END_OF_DATA; its first call appends the head, later calls append record chunks up
// to the caller's limit. The open request, the view header and the host position are kept between
// the calls, since the head and the chunk lengths are built from them. When open fails after the
// host has opened the member, close still has to release it.
StatusCode ZipputMemberImage::open(const PublishEntry* entry) {
    close();
    kind_ = libraryMemberKind(entry->kind);
    if (kind_ == nullptr) return VX_E_NOT_SUPPORTED;
    const EntryMemberName& m = entry->libraryMember.member;
    open_ = MemberOpenRequest{};
    std::memcpy(open_.library, m.libref, 8);
    open_.nameLength = static_cast<uint16_t>(m.nameLength);
    std::memcpy(open_.name, m.name, 32);
    std::memcpy(open_.memberType, kind_->memberType, 8);
    open_.access = kMemberAccessRead;
    open_.one = 1;
    open_.pair1[0] = open_.pair2[0] = open_.pair3[0] = 3;
    int32_t nameLength = m.nameLength < 0 ? 0 : (m.nameLength > 32 ? 32 : m.nameLength);
    name_.assign(m.name, static_cast<size_t>(nameLength));
    headDone_ = ended_ = false;
    position_ = 0;
    StatusCode st = vxMemberOpen(&member_, &open_, 3);
    if (st != 0) return st;
    view_ = entry->kind == ENTRY_VIEW;
    if (view_) {
        int32_t got = 0;
        st = vxMemberRead(member_, viewHeader_, kViewHeaderLength, &got);
        if (st != 0 && !statusIs(st, VX_W_SHORT_RECORD)) return st;
        if (got < 8 || std::memcmp(viewHeader_, kViewEngine, 8) != 0) return PUB_E_VIEW_ENGINE;
        // The header record travels in the attribute block, not as a chunk, so the position after
        // it is the base for the first chunk's length. Other members start from 0.
        st = vxMemberPosGet(member_, &position_);
        if (st != 0) return st;
    }
    return 0;
}

// Wire type, name, the 102-byte attribute block.
StatusCode ZipputMemberImage::head(std::string& image) {
    pkgAppendBe32(image, kind_->wireType);
    std::string utf8Name;
    if (StatusCode st = pkgAppendUtf8(utf8Name, name_.data(), static_cast<int64_t>(name_.size()))) return st;
    // The length of the converted name, which can exceed that of name_: five characters, one of
    // them two bytes long in UTF-8, give n = 6.
    pkgAppendBe32(image, static_cast<int32_t>(utf8Name.size()));
    image.append(utf8Name);
    // The attribute block starts here and has to come to 4 + 2 + 24 + 8 + 8 + 56 = 102 bytes, the
    // 56 being the 14 words at its end.
    pkgAppendBe32(image, view_ ? kViewAttributeWord : 0);
    uint8_t b2[2];
    pkgPutBe16(static_cast<uint16_t>(view_ ? kViewHeaderFlag : 0), b2);
    image.append(reinterpret_cast<char*>(b2), 2);
    const int32_t* pairs[3] = {open_.pair1, open_.pair2, open_.pair3};
    for (const int32_t* pair : pairs) {
        pkgAppendBe32(image, pair[0]);
        pkgAppendNative32(image, pair[1]);
    }
    if (view_) {
        std::string engineName;
        if (StatusCode st = pkgAppendUtf8(engineName, reinterpret_cast<const char*>(viewHeader_), 8)) return st;
        // Cut or filled to exactly 8 bytes, as a converted name of another length would shift
        // every field after it.
        engineName.resize(8, '\0');
        image.append(engineName);
    } else {
        image.append(8, '\0');
    }
    uint8_t d[8];
    pkgPortableDouble(open_.stamp, d);
    image.append(reinterpret_cast<char*>(d), 8);
    // The header word and the 13 header words: bytes 8..63 of a view's header record, each an
    // int32 of the host's, big-endian like every integer of the image.
    for (int i = 0; i < 14; ++i) {
        int32_t word = 0;
        if (view_) std::memcpy(&word, viewHeader_ + 8 + 4 * i, 4);
        pkgAppendBe32(image, word);
    }
    return 0;
}

// Chunks: one record of at most 1024 bytes each; a short record's length is what the host's
// position moved by since the chunk before, whatever the chunk before was.
StatusCode ZipputMemberImage::next(std::string& image, size_t limit) {
    if (!headDone_) {
        // Set before the head is built, so a failed head is not tried again and the caller must
        // stop on that error. The head is appended without regard to limit.
        headDone_ = true;
        return head(image);
    }
    if (ended_) return VX_S_END_OF_DATA;
    size_t start = image.size();
    char record[kMemberChunkMax];
    // Room for a full chunk is needed before the read, because a record once read is not kept for
    // the next call. A limit of 4112 holds four full chunks of 1028 bytes in an empty image; with
    // less than 1028 free, the call returns 0 and adds nothing.
    while (image.size() + 4 + kMemberChunkMax <= limit) {
        int32_t got = 0;
        StatusCode st = vxMemberRead(member_, record, kMemberChunkMax, &got);
        StatusCode masked = statusMasked(st);
        if (masked == VX_S_END_OF_DATA) {
            ended_ = true;
            break;
        }
        if (masked != 0 && masked != statusMasked(VX_W_SHORT_RECORD)) return st;
        int64_t after = 0;
        if (StatusCode pst = vxMemberPosGet(member_, &after)) return pst;
        int64_t length = masked == 0 ? kMemberChunkMax : after - position_;
        // If the position moved from 2048 to 2348, the short record has 300 bytes. A difference
        // outside 1 to 1024 is no usable length, and the count from the read is taken instead.
        if (length <= 0 || length > kMemberChunkMax) length = got;
        position_ = after;
        if (length <= 0) continue;
        pkgAppendBe32(image, static_cast<int32_t>(length));
        image.append(record, static_cast<size_t>(length));
    }
    // The end is reported only by a call that added nothing. Chunks read just before the end go
    // out with 0, and the next call returns the end.
    return image.size() == start && ended_ ? VX_S_END_OF_DATA : 0;
}

void ZipputMemberImage::close() {
    if (member_) vxMemberClose(member_, 8);
    member_ = nullptr;
}
