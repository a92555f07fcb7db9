// The member image sink.
#include "webio/member_stream.h"
#include <algorithm>
#include <cstring>
#include "common/host_services.h"
#include "common/status.h"
#include "common/hold_guard.h"
#include "common/module_globals.h"
#include "webio/dav_session.h"
#include "pkgio/reader_host_calls.h"

namespace {

// The block's layout: a word at 0, the header flag at 4, three 8-byte pairs from 6, the engine
// name at 30, and 14 words from 46, which end at 46 + 56 = 102.
constexpr int64_t kAttributeBlock = 102;
constexpr int64_t kLargestName = 4096;
constexpr int64_t kLargestChunk = 4096;   // writers write at most 1024 bytes a chunk

// Names are blank-padded to 8 characters because openMember copies exactly 8 bytes. It does so
// without a null check: decodeUnit has already turned away the kinds that give null.
const char* memberType(int32_t kind) {
    switch (kind) {
        case 7: return "MDDB    ";
        case 8: return "DMDB    ";
        case 9: return "FDB     ";
        case 10: return "VIEW    ";
        default: return nullptr;
    }
}

StatusCode openMember(DavMemberSink& s, const uint8_t* a) {
    MemberOpenRequest req{};
    std::memcpy(req.library, s.library, 8);
    req.nameLength = static_cast<uint16_t>(s.memberName.size());
    // The name field is 32 bytes, blank-filled; `memberName` must not be longer.
    std::memset(req.name, ' ', 32);
    std::memcpy(req.name, s.memberName.data(), s.memberName.size());
    std::memcpy(req.memberType, memberType(s.kind), 8);
    req.access = kMemberAccessWrite;
    req.one = 1;
    req.attributeWord = static_cast<int32_t>(pkgBe32(a));
    int16_t headerFlag = static_cast<int16_t>(pkgBe16(a + 4));
    // The pairs lie at offsets 6, 14 and 22. The first half of each is converted from big-endian,
    // the second is copied with its bytes as stored.
    for (int i = 0; i < 3; ++i) {
        int32_t* p = i == 0 ? req.pair1 : i == 1 ? req.pair2 : req.pair3;
        p[0] = static_cast<int32_t>(pkgBe32(a + 6 + 8 * i));
        std::memcpy(&p[1], a + 6 + 8 * i + 4, 4);
    }
    if (StatusCode st = vxMemberOpen(&s.member, &req, 0)) {
        // With no member set, a later close has nothing to do.
        s.member = nullptr;
        return st;
    }
    // A zero flag means no header record; the member then starts with the first chunk.
    if (headerFlag == 0) return 0;
    // The 64-byte engine header record: engine name, then 14 header words.
    uint8_t record[64];
    // Blanks first, so an engine name that transcodes to fewer than 8 bytes stays padded.
    std::memset(record, ' ', 8);
    int64_t got = 0;
    pkgTranscodeInto(s.textEncoding, a + 30, 8, reinterpret_cast<char*>(record), 8, &got);
    for (int i = 0; i < 14; ++i) {
        int32_t w = static_cast<int32_t>(pkgBe32(a + 46 + 4 * i));
        std::memcpy(record + 8 + 4 * i, &w, 4);
    }
    return vxMemberWrite(s.member, record, 64);
}

// One complete unit.
StatusCode decodeUnit(DavMemberSink& s, const uint8_t* u) {
    // Each case handles the unit just completed and sets `state` and `needed` for the next one, so
    // consume knows how many bytes to collect.
    switch (s.state) {
        case 0:
            s.kind = static_cast<int32_t>(pkgBe32(u));
            if (!memberType(s.kind)) return PUB_E_NOT_DATASET_ENTRY;
            s.state = 1;
            s.needed = 4;
            return 0;
        case 1: {
            int64_t n = static_cast<int32_t>(pkgBe32(u));
            if (n < 0 || n > kLargestName) return PUB_E_IMAGE_DAMAGED;
            s.state = 2;
            // Name and attribute block are collected as one unit: a 5-byte name needs 107 bytes.
            // The stored name is skipped, as the member is opened under `memberName`.
            s.needed = n + kAttributeBlock;
            return 0;
        }
        case 2: {
            const uint8_t* block = u + (s.needed - kAttributeBlock);   // after the stored name
            s.state = 3;
            s.needed = 4;
            return openMember(s, block);
        }
        case 3: {
            int64_t d = static_cast<int32_t>(pkgBe32(u));
            if (d < 0 || d > kLargestChunk) return PUB_E_IMAGE_DAMAGED;
            // A zero count carries no data, so the next 4 bytes are read as a count again.
            s.state = d > 0 ? 4 : 3;
            s.needed = d > 0 ? d : 4;
            return 0;
        }
        default:
            s.state = 3;
            if (StatusCode st = vxMemberWrite(s.member, u, static_cast<int32_t>(s.needed))) return st;
            s.needed = 4;
            return 0;
    }
}

// Collects bytes until a unit is complete, however the body is cut up. If 3 bytes arrive and then
// 5, the first of the 5 completes the kind and the other 4 make up the name length.
StatusCode consume(BodySink* self, const void* data, int64_t length, uint8_t final) {
    // The cast holds only while `head` is the first field of the sink.
    auto& s = *reinterpret_cast<DavMemberSink*>(self);
    auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        auto take = static_cast<size_t>(std::min<int64_t>(length, s.needed - static_cast<int64_t>(s.unit.size())));
        s.unit.append(reinterpret_cast<const char*>(p), take);
        p += take;
        length -= static_cast<int64_t>(take);
        if (static_cast<int64_t>(s.unit.size()) < s.needed) break;
        StatusCode st = decodeUnit(s, reinterpret_cast<const uint8_t*>(s.unit.data()));
        s.unit.clear();
        if (st) {
            // The precise status is kept in the sink; the transport is told only that the body
            // failed.
            s.kept = st;
            return PUB_E_HTTP_BODY;
        }
    }
    if (!final) return 0;
    // Whole only between chunks, with the member open.
    bool whole = s.state == 3 && s.unit.empty() && s.member;
    StatusCode st = s.close(whole);
    // Damage takes precedence over whatever the discarding close returned.
    if (!whole) st = PUB_E_IMAGE_DAMAGED;
    if (st) {
        s.kept = st;
        return PUB_E_HTTP_BODY;
    }
    return 0;
}

}  // namespace

DavMemberSink::DavMemberSink() { head.consume = consume; }

// The member pointer is cleared before the close call, so a second close does nothing, even if the
// first one failed.
StatusCode DavMemberSink::close(bool keep) {
    if (!member) return 0;
    HostMember* m = member;
    member = nullptr;
    HoldGuard hold;
    return vxMemberClose(m, keep ? 8 : 8 | kMemberCloseDiscard);
}
