// Library member entries (MDDB, DMDB, FDB, views) from a queue: the member's chunks written back
// into a library member. A member that cannot be written whole is discarded, so the library keeps
// the member as it was before.
#include <algorithm>
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "msgformat/piece_bodies.h"
#include "msgget/msgget_pieces.h"
#include "common/status.h"
#include "common/text_helpers.h"
#include "pkgio/library_member_image.h"
#include "pkgio/property_keys.h"
#include "pkgio/entry_versions.h"

namespace {

// Indexed by entry->kind - ENTRY_MDDB, so the order must follow the entry kinds. The index is only
// used after libraryMemberKind has accepted the kind.
constexpr int32_t kMemberTypes[4] = {qmsg::kMddb, qmsg::kDmdb, qmsg::kFdb, qmsg::kView};

// The chunks of one message.
StatusCode writeChunks(qmsg::BodyReader& r, HostMember* m) {
    std::string_view chunk;
    bool done = false;
    // nextChunk stops both at a proper end and at a damaged body; done tells them apart, so a
    // cut-off message is not taken for a complete one.
    while (qmsg::nextChunk(r, chunk, done))
        if (StatusCode st = vxMemberWrite(m, chunk.data(), static_cast<int32_t>(chunk.size()))) return st;
    return done ? 0 : PUB_E_QUEUE_MSG_BAD;
}

MemberOpenRequest openRequest(const LibraryMemberKind& kind, const qmsg::MemberHead& head, const char* libref8,
                              std::string_view name) {
    MemberOpenRequest req{};
    std::memcpy(req.library, libref8, 8);
    vxUpperCase(req.library, 8);
    req.nameLength = static_cast<uint16_t>(name.size());
    // Blanks first, then the name over them: "AB" leaves the rest of the field blank and
    // nameLength 2.
    std::memset(req.name, ' ', sizeof req.name);
    std::memcpy(req.name, name.data(), name.size());
    std::memcpy(req.memberType, kind.memberType, 8);
    req.access = kMemberAccessWrite;
    req.one = 1;
    req.attributeWord = head.viewWord;
    int32_t* pairs[3] = {req.pair1, req.pair2, req.pair3};
    for (int i = 0; i < 3; ++i) {
        pairs[i][0] = head.pairs[i][0];
        pairs[i][1] = head.pairs[i][1];
    }
    return req;
}

// Keeps the stored name with the entry, for a caller that names the member after it.
void keepName(HostAllocator* a, PackageEntry* entry, std::string_view stored) {
    // A name already there is kept. The copy's status is not passed on, so lack of memory here
    // does not stop the member from being written.
    if (!entry->name) mgCopyText(a, stored, &entry->name, &entry->nameLength);
}

}  // namespace

// Message 0 gives the number of messages, message 1 the member's head followed by its first
// chunks, and messages 2 to n further chunks. The member is opened only after the head has been
// read and a name settled, so earlier errors leave the library untouched.
StatusCode msggetRetrieveOwnMember(MsgGetInstance* inst, PackageEntry* entry, const char* libref8, int32_t nameLength,
                                   const char* name) {
    const LibraryMemberKind* kind = libraryMemberKind(entry->kind);
    if (!kind) return VX_E_BAD_ARGUMENT;
    if (!libref8) return VX_E_NULL_OBJECT;
    if (!entryVersionRead(EntryForm::LibraryMember, entry->version)) return PUB_E_ENTRY_VERSION;
    MsgConverter* conv = mgConverterOf(entry);
    EntryMessages msgs(inst, asQueueEntry(entry), kMemberTypes[entry->kind - ENTRY_MDDB]);
    qmsg::EntryCount count;
    if (StatusCode st = msgs.count(count)) return st;
    const int32_t n = count.messages;
    // An entry without messages succeeds without opening a member.
    if (n < 1) return 0;
    std::span<const uint8_t> body;
    if (StatusCode st = msgs.get(1, body)) return st;
    ConvBuffer buf(inst->allocator);
    if (StatusCode st = mgConvertBody(conv, mgconv::kMemberFirst, body, buf)) return st;
    // r is left standing behind the head, where the first writeChunks goes on. The message under
    // it must stay held until then, so no other get may come between.
    qmsg::BodyReader r(body);
    qmsg::MemberHead head;
    if (!qmsg::readMemberHead(r, head)) return PUB_E_QUEUE_MSG_BAD;

    std::string_view target(name ? name : "", name && nameLength > 0 ? static_cast<size_t>(nameLength) : 0);
    if (target.empty()) {
        // The stored name names the member: one plain member name.
        if (!qmsg::plainStoredName(head.name) || head.name.size() > 32) {
            vxMessageIssue(PUB_E_QUEUE_UNSAFE_NAME, {insText(head.name.data(), static_cast<int64_t>(head.name.size()))});
            return PUB_E_QUEUE_UNSAFE_NAME;
        }
        target = head.name;
        vxMessageIssue(PUB_N_MEMBER_STORED_NAME, {insText(libref8, pubTrimmedLength(libref8, 8)),
                                                  insText(target.data(), static_cast<int64_t>(target.size()))});
    }
    keepName(inst->allocator, entry, head.name);

    MemberOpenRequest req = openRequest(*kind, head, libref8, target);
    HostMember* m = nullptr;
    if (StatusCode st = vxMemberOpen(&m, &req, 0)) return st;
    // A view's header comes ahead of the chunks; other members start with their first chunk.
    StatusCode st = head.viewFlag ? vxMemberWrite(m, head.viewHeader, sizeof head.viewHeader) : 0;
    if (st == 0) st = writeChunks(r, m);
    // Message 1 is already written, so with n = 3 this fetches 2 and 3, and with n = 1 nothing.
    for (int32_t seq = 2; st == 0 && seq <= n; ++seq) {
        if ((st = msgs.get(seq, body))) break;
        if ((st = mgConvertBody(conv, mgconv::kMemberLater, body, buf))) break;
        qmsg::BodyReader next(body);
        st = writeChunks(next, m);
    }
    msgs.release();
    // Once open, the member is closed on both paths: with the discard flag after an error,
    // otherwise normally, and then the close's own status is the result, since it can still fail.
    if (st) {
        vxMemberClose(m, 8 | kMemberCloseDiscard);
        return st;
    }
    return vxMemberClose(m, 8);
}
