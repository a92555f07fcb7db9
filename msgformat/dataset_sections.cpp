// Reading the binary form of a data set: the descriptor and the section records, each checked
// against the body it comes in, and the conversion programs of its messages.
#include "msgformat/dataset_sections.h"
#include "msgformat/queue_records.h"

namespace qmsg {

namespace {

// Reads the descriptor and section records of a binary data set and builds the conversion programs
// for the same messages. The entry version selects the layout on both sides, so a reader and its
// program must test the same version constant: 30 adds constraint messages, 32 widens the
// observation count and 33 adds variable flags. Version 31, for instance, has constraint messages
// but a narrow count and no flags. The readers first let the wire records take the fields, then
// check names, labels, lengths and counts against the limits below. Texts they return are views,
// so the body must outlive the records.
constexpr size_t kMaxName = 32;
constexpr size_t kMaxLabel = 256;
constexpr size_t kMaxShortText = 8;
constexpr int32_t kMaxNumericLength = 8;
constexpr int32_t kMaxCharacterLength = 32767;
constexpr int32_t kNumeric = 1;
constexpr int32_t kCharacter = 2;

// Drops NULs as well as blanks from the end, so a text of padding alone becomes empty.
std::string_view trimBlanks(std::string_view t) {
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.remove_suffix(1);
    return t;
}

}  // namespace

bool readDataSetHead(std::span<const uint8_t> body, int32_t version, DataSetHead& h, bool& formatOk) {
    BodyReader r(body);
    int32_t type = 0, format = 0, length = 0;
    formatOk = true;
    // The image format is told apart before the rest: a short body is damaged, another format not.
    BodyReader probe(body);
    // A separate reader is used, so r still stands at the start and the full head read below takes
    // type and format again.
    if (!probe.i32(type) || !probe.i32(format)) return false;
    if (format != 1) {
        formatOk = false;
        return false;
    }
    // library is read to move past the field; DataSetHead does not keep it.
    const char* library = nullptr;
    if (!wire::DataSetHeadStart::read(r, type, format, length, library, h.name, h.headerValue, h.label)) return false;
    if (version >= kDataSetVersionWide) {
        if (!wire::ObservationsWide::read(r, h.observations)) return false;
    } else {
        int32_t n = 0;
        if (!wire::ObservationsNarrow::read(r, n)) return false;
        h.observations = n;
    }
    if (!wire::DataSetHeadRest::read(r, h.variables, h.observationLength, h.rowLength, h.typeText, h.compression, h.mode,
                                     h.word, h.pairs[0][0], h.pairs[0][1], h.pairs[1][0], h.pairs[1][1], h.pairs[2][0],
                                     h.pairs[2][1], h.keyCount, h.sortText, h.sortWord, h.indexFlag, h.constraintFlag))
        return false;
    h.typeText = trimBlanks(h.typeText);
    h.compression = trimBlanks(h.compression);
    h.sortText = trimBlanks(h.sortText);
    // Without sort keys the sort fields carry no meaning, so they are cleared before the length
    // check sees them.
    if (h.keyCount == 0) {
        h.sortText = {};
        h.sortWord = 0;
    }
    // Lengths are tested after trimming, so padding beyond 8 characters does not refuse a short
    // text.
    return h.name.size() <= kMaxName && h.label.size() <= kMaxLabel && h.typeText.size() <= kMaxShortText &&
           h.compression.size() <= kMaxShortText && h.sortText.size() <= kMaxShortText && h.variables >= 0 &&
           h.observations >= 0 && h.keyCount >= 0;
}

bool readVariableRecord(BodyReader& r, int32_t version, VariableRecord& v) {
    if (!wire::VariableRecord::read(r, v.name, v.format, v.informat, v.label, v.type, v.length, v.formatWidth,
                                    v.formatDecimals, v.informatWidth, v.informatDecimals, v.sortPosition))
        return false;
    // The flags follow the record directly; leaving them unread would put the next record's start
    // in the wrong place.
    if (version >= kDataSetVersionFlags && !wire::VariableFlags::read(r, v.flags)) return false;
    if (v.name.empty() || v.name.size() > kMaxName || v.label.size() > kMaxLabel || v.format.size() > kMaxName ||
        v.informat.size() > kMaxName)
        return false;
    // The valid length depends on the type: 9 is refused for a numeric variable but accepted for a
    // character one, and a type other than 1 or 2 fails.
    if (v.type == kNumeric) return v.length >= 1 && v.length <= kMaxNumericLength;
    return v.type == kCharacter && v.length >= 1 && v.length <= kMaxCharacterLength;
}

// An index needs a name and at least one variable.
bool readIndexRecord(BodyReader& r, IndexRecord& x) {
    return wire::IndexRecord::read(r, x.word, x.name, x.flags, x.variables) && !x.name.empty() &&
           x.name.size() <= kMaxName && !x.variables.empty();
}

bool readConstraintRecord(BodyReader& r, int32_t version, ConstraintRecord& c) {
    int32_t flags = 0;
    if (!wire::ConstraintRecord::read(r, c.kind, c.name, c.rule1, c.rule2, c.refName, c.refLibrary, c.refMember, flags,
                                      c.variables, c.expression))
        return false;
    c.refFlags = static_cast<uint32_t>(flags);
    if (version >= kDataSetVersionMessages && !wire::ConstraintMessage::read(r, c.message)) return false;
    return !c.name.empty() && c.name.size() <= kMaxName && c.refName.size() <= kMaxName &&
           c.refMember.size() <= kMaxName;
}

namespace {

// Copies one word more than length, so that the terminating 0 goes along.
std::vector<uint32_t> wordsOf(const mgconv::Program& p) { return {p.words.begin(), p.words.begin() + p.length + 1}; }

// A section's program: its opening (tag and count) on the first message, then its records.
template <class... R>
std::vector<uint32_t> sectionProgram(bool first) {
    mgconv::Program p;
    p.add(mgconv::kStart);
    if (first) wire::SectionHead::addWords(p);
    // The records after kRepeat recur, while the section head before it is converted once, in the
    // opening message.
    p.add(mgconv::kRepeat);
    (R::addWords(p), ...);
    return wordsOf(p);
}

}  // namespace

std::vector<uint32_t> dataSetHeadProgram(int32_t version) {
    return wordsOf(version >= kDataSetVersionWide
                       ? programOf<wire::DataSetHeadStart, wire::ObservationsWide, wire::DataSetHeadRest>(tail::kNone)
                       : programOf<wire::DataSetHeadStart, wire::ObservationsNarrow, wire::DataSetHeadRest>(tail::kNone));
}

std::vector<uint32_t> variablesProgram(bool first, int32_t version) {
    return version >= kDataSetVersionFlags ? sectionProgram<wire::VariableRecord, wire::VariableFlags>(first)
                                           : sectionProgram<wire::VariableRecord>(first);
}

// Each word is a kind plus a count or length. For an opening message with a numeric variable and a
// 10-byte character one, the list is kStart, kInt32 + 1, kRepeat, kDouble + 1, kChars + 10, 0.
// Numeric fields are a full double whatever their length says.
std::vector<uint32_t> observationsProgram(bool first, std::span<const ObservationField> fields) {
    using namespace mgconv;
    std::vector<uint32_t> p{kStart};
    if (first) p.push_back(kInt32 + 1);
    // With no fields kRepeat is left out, as nothing would follow it to repeat.
    if (!fields.empty()) {
        p.push_back(kRepeat);
        for (const ObservationField& f : fields)
            p.push_back(f.numeric ? kDouble + 1 : (f.raw ? kBytes : kChars) + static_cast<uint32_t>(f.length));
    }
    p.push_back(0);
    return p;
}

std::vector<uint32_t> indexesProgram(bool first) { return sectionProgram<wire::IndexRecord>(first); }

std::vector<uint32_t> constraintsProgram(bool first, int32_t version) {
    return version >= kDataSetVersionMessages ? sectionProgram<wire::ConstraintRecord, wire::ConstraintMessage>(first)
                                              : sectionProgram<wire::ConstraintRecord>(first);
}

}  // namespace qmsg
