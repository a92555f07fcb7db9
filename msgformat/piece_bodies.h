// The heads of library member, HTML set and viewer entries as msgget reads them. Every reader
// checks its counts against the body and answers PUB_E_QUEUE_MSG_BAD when a field runs past it
// or a count cannot be right; texts point into the body.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>
#include "common/status.h"
#include "msgformat/queue_format.h"

namespace qmsg {

// A stored name used as a file or member name: one name (pubSafeName) without a ':'.
bool plainStoredName(std::string_view name);

struct MemberHead {
    int32_t wireType = 0;
    std::string_view name;
    int32_t viewWord = 0;
    int16_t viewFlag = 0;
    int32_t pairs[3][2] = {};      // each: the word and the four bytes the host returned
    uint8_t viewHeader[64] = {};   // a view's header record: the engine, then 14 words
};
// Leaves r at the member's chunks.
bool readMemberHead(BodyReader& r, MemberHead& out);
// The next chunk (int32 length, that many bytes); false at the end of the body (done true) or
// when a length is negative or runs past it (done false).
bool nextChunk(BodyReader& r, std::string_view& chunk, bool& done);

// One piece record of an HTML set's layout.
struct PieceRecord {
    int32_t messages = 0;
    std::string_view name, url, encoding;
    int32_t encodingOffset = 0;
    std::string_view third;        // from entry version 32: a frameset piece's MIME type
};

constexpr int32_t kLayoutTextsFrom = 32;   // the version from which every record has a 4th text

struct HtmlLayout {
    int32_t pieceMessages = 0, bodyMessages = 0, framesetMessages = 0;
    std::vector<PieceRecord> bodies;
    PieceRecord singles[3];        // frame, contents, pages
    std::vector<PieceRecord> framesets;
};
// The message counts must add up: each item's count is not negative, the body items' counts sum
// to the body messages, the frameset items' to the frameset messages, and all pieces' to the
// piece messages, with every sequence inside int32.
StatusCode readHtmlLayout(std::span<const uint8_t> body, int32_t version, HtmlLayout& out);

struct ViewerHead {
    int32_t kind = 0;              // 1 HTML, 2 text
    std::string_view name;
    std::string_view encoding;     // HTML viewer
    int32_t encodingOffset = 0;    // HTML viewer
    int32_t recordLength = 0;      // text viewer
};
// Leaves r at the viewer's data; a kind other than 1 or 2 is refused.
bool readViewerHead(BodyReader& r, ViewerHead& out);

}  // namespace qmsg
