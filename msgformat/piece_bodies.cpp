// Readers of the member, HTML layout and viewer heads.
#include "msgformat/piece_bodies.h"
#include <cstring>
#include <limits>
#include "common/name_rules.h"
#include "common/status.h"
#include "msgformat/queue_records.h"

namespace qmsg {

bool plainStoredName(std::string_view n) {
    return pubSafeName(n, NameFrom::stored) && n.find(':') == std::string_view::npos;
}

bool readMemberHead(BodyReader& r, MemberHead& out) {
    // The view header record is the engine name and the fourteen words; the stamp is not kept.
    char engine[8];
    double stamp = 0;
    int32_t words[14];
    static_assert(sizeof engine + sizeof words == sizeof out.viewHeader);
    if (!wire::MemberHead::read(r, out.wireType, out.name, out.viewWord, out.viewFlag, out.pairs[0][0], out.pairs[0][1],
                                out.pairs[1][0], out.pairs[1][1], out.pairs[2][0], out.pairs[2][1], engine, stamp, words))
        return false;
    std::memcpy(out.viewHeader, engine, sizeof engine);
    std::memcpy(out.viewHeader + sizeof engine, words, sizeof words);
    return true;
}

bool nextChunk(BodyReader& r, std::string_view& chunk, bool& done) {
    done = r.ok() && r.remaining() == 0;
    if (done) return false;
    int32_t n = 0;
    return r.i32(n) && n >= 0 && r.view(static_cast<size_t>(n), chunk);
}

namespace {

constexpr size_t kRecordLeast = 4 + 3 * 5 + 4;   // count, three counted texts, the value

bool readRecord(BodyReader& r, bool withThird, PieceRecord& p) {
    if (!(wire::PieceRecord::read(r, p.messages, p.name, p.url, p.encoding, p.encodingOffset) && p.messages >= 0))
        return false;
    return !withThird || wire::PieceThird::read(r, p.third);
}

// A count of records that the rest of the body can hold at all.
bool readItems(BodyReader& r, int32_t count, bool withThird, std::vector<PieceRecord>& out, int64_t& messages) {
    const size_t least = kRecordLeast + (withThird ? 5 : 0);
    if (count < 0 || static_cast<size_t>(count) > r.remaining() / least) return false;
    out.resize(static_cast<size_t>(count));
    messages = 0;
    for (PieceRecord& p : out) {
        if (!readRecord(r, withThird, p)) return false;
        messages += p.messages;
    }
    return true;
}

}  // namespace

StatusCode readHtmlLayout(std::span<const uint8_t> body, int32_t version, HtmlLayout& out) {
    BodyReader r(body);
    const bool withThird = version >= kLayoutTextsFrom;
    int32_t bodyCount = 0, framesetCount = 0;
    if (!wire::LayoutCounts::read(r, out.pieceMessages, out.bodyMessages, bodyCount, out.framesetMessages, framesetCount))
        return PUB_E_QUEUE_MSG_BAD;
    int64_t bodies = 0, framesets = 0, singles = 0;
    if (!readItems(r, bodyCount, withThird, out.bodies, bodies)) return PUB_E_QUEUE_MSG_BAD;
    for (PieceRecord& p : out.singles) {
        if (!readRecord(r, withThird, p)) return PUB_E_QUEUE_MSG_BAD;
        singles += p.messages;
    }
    if (!readItems(r, framesetCount, withThird, out.framesets, framesets)) return PUB_E_QUEUE_MSG_BAD;
    // The sums in 64 bits: counts that only add up by wrapping around are refused, and the last
    // sequence leaves room for the one after it.
    if (bodies != out.bodyMessages || framesets != out.framesetMessages ||
        bodies + singles + framesets != out.pieceMessages ||
        out.pieceMessages >= std::numeric_limits<int32_t>::max())
        return PUB_E_QUEUE_MSG_BAD;
    return 0;
}

bool readViewerHead(BodyReader& r, ViewerHead& out) {
    int32_t word = 0;
    if (!(wire::ViewerKind::read(r, word, out.kind) && wire::ViewerName::read(r, out.name))) return false;
    if (out.kind == 1) return wire::HtmlViewerRest::read(r, out.encoding, out.encodingOffset);
    if (out.kind == 2) return wire::TextViewerRest::read(r, out.recordLength);
    return false;
}

}  // namespace qmsg
