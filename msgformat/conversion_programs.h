// Conversion programs: how a message body of each kind turns from the sender's data
// representation into the session's, derived from the record layouts.
#pragma once
#include <cstdint>
#include "msgformat/queue_records.h"

namespace mgconv {
namespace w = qmsg::wire;
namespace t = qmsg::tail;
using qmsg::programOf;

constexpr Program join(Program a, const Program& b) {
    for (size_t i = 0; i < b.length; ++i) a.add(b.words[i]);
    return a;
}

// A package header up to its four texts, the rest copied (a nested header has no package id).
inline constexpr Program kHeaderFixed = programOf<w::HeaderStart, w::PackageId, w::HeaderBody>(t::kBytes);
inline constexpr Program kNestedFixed = programOf<w::HeaderStart, w::HeaderBody>(t::kBytes);
// The header's part and entry counts, then its entry records.
inline constexpr Program kTwoCounts = programOf<w::HeaderCounts>(t::kNone);
inline constexpr Program kEntryList = qmsg::repeatedOf<w::HeaderEntry>();
// An entry's closing message: the number of data messages (and a binary data set's observations).
inline constexpr Program kOneCount = programOf<w::EntryCount>(t::kNone);
inline constexpr Program kCountNarrow = programOf<w::EntryCount, w::ObservationsNarrow>(t::kNone);
inline constexpr Program kCountWide = programOf<w::EntryCount, w::ObservationsWide>(t::kNone);
// The first message of an archive sent whole; then the archive's bytes.
inline constexpr Program kArchiveFirst = programOf<w::ArchiveHead>(t::kBytes);
// Files: the first message's head and lines (or bytes), and the lines of a text file's later ones.
inline constexpr Program kTextFirst = programOf<w::TextFileHead>(t::kTexts);
inline constexpr Program kBinaryFirst = programOf<w::BinaryFileHead>(t::kBytes);
inline constexpr Program kTextLater = programOf<>(t::kTexts);
// A reference's head.
inline constexpr Program kReferenceHead = programOf<w::ReferenceHead>(t::kNone);
// One counted text.
inline constexpr Program kOneText = programOf<w::OneText>(t::kNone);
// A library member's first message, then chunks; later messages are chunks only.
inline constexpr Program kMemberFirst = programOf<w::MemberHead>(t::kChunks);
inline constexpr Program kMemberLater = programOf<>(t::kChunks);
// An HTML set's layout: the counts, then piece records (from version 32 with a fourth text).
inline constexpr Program kLayout = join(programOf<w::LayoutCounts>(t::kNone), qmsg::repeatedOf<w::PieceRecord>());
inline constexpr Program kLayout32 =
    join(programOf<w::LayoutCounts>(t::kNone), qmsg::repeatedOf<w::PieceRecord, w::PieceThird>());
// A piece's first message opens with a word that is not data; the rest are bytes.
inline constexpr Program kPieceFirst = programOf<w::PieceOpen>(t::kBytes);
inline constexpr Program kPieceLater = programOf<>(t::kBytes);
// A viewer's first message: its two first words tell the kind, which chooses the head program.
// A text viewer's later messages are lines (kTextLater); an HTML viewer's are bytes.
inline constexpr Program kViewerKind = programOf<w::ViewerKind>(t::kNone);
inline constexpr Program kHtmlViewerFirst = programOf<w::ViewerKind, w::ViewerName, w::HtmlViewerRest>(t::kBytes);
inline constexpr Program kTextViewerFirst = programOf<w::ViewerKind, w::ViewerName, w::TextViewerRest>(t::kTexts);
}  // namespace mgconv
