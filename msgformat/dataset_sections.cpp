// Reading the binary form of a data set: the descriptor and the section records, each checked
// against the body it comes in, and the conversion programs of its messages.
#include "msgformat/dataset_sections.h"
#include "msgformat/conversion_programs.h"

namespace qmsg {

namespace {

constexpr size_t kMaxName = 32;
constexpr size_t kMaxLabel = 256;
constexpr size_t kMaxShortText = 8;
constexpr int32_t kMaxNumericLength = 8;
constexpr int32_t kMaxCharacterLength = 32767;
constexpr int32_t kNumeric = 1;
constexpr int32_t kCharacter = 2;

std::string_view trimBlanks(std::string_view t) {
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.remove_suffix(1);
    return t;
}

bool fixed(BodyReader& r, size_t n, const char*& out) {
    std::string_view v;
    if (!r.view(n, v)) return false;
    out = v.data();
    return true;
}

// k int16 lengths (each at least `least`), their int32 sum, then the names back to back;
// each name loses its last `least` bytes (the NUL of constraint names).
bool nameList(BodyReader& r, int32_t k, int16_t least, std::vector<std::string_view>& out) {
    if (k < 0 || static_cast<size_t>(k) > r.remaining() / 2) return false;
    std::vector<int16_t> lengths(static_cast<size_t>(k));
    int64_t total = 0;
    for (int16_t& l : lengths) {
        if (!r.i16(l) || l < least) return false;
        total += l;
    }
    int32_t sum = 0;
    if (!r.i32(sum) || sum != total) return false;
    out.clear();
    for (int16_t l : lengths) {
        std::string_view n;
        if (!r.view(static_cast<size_t>(l), n)) return false;
        n.remove_suffix(static_cast<size_t>(least));
        if (n.empty() || n.size() > kMaxName) return false;
        out.push_back(n);
    }
    return true;
}

}  // namespace

bool readDataSetHead(std::span<const uint8_t> body, int32_t version, DataSetHead& h, bool& formatOk) {
    BodyReader r(body);
    int32_t type = 0, format = 0, length = 0;
    formatOk = true;
    if (!r.i32(type) || !r.i32(format)) return false;
    if (format != 1) {
        formatOk = false;
        return false;
    }
    const char* library = nullptr;
    if (!r.i32(length) || !fixed(r, 8, library) || !r.counted(h.name) || !fixed(r, 8, h.headerValue) ||
        !r.counted(h.label))
        return false;
    if (version >= kDataSetVersionWide) {
        if (!r.i64(h.observations)) return false;
    } else {
        int32_t n = 0;
        if (!r.i32(n)) return false;
        h.observations = n;
    }
    if (!r.i32(h.variables) || !r.i32(h.observationLength) || !r.i32(h.rowLength) || !r.counted(h.typeText) ||
        !r.counted(h.compression) || !r.u8(h.mode) || !r.i32(h.word))
        return false;
    for (auto& p : h.pairs)
        if (!r.i32(p[0]) || !r.bytes(&p[1], 4)) return false;
    if (!r.i32(h.keyCount) || !r.counted(h.sortText) || !r.i16(h.sortWord) || !r.i32(h.indexFlag) ||
        !r.i32(h.constraintFlag))
        return false;
    h.typeText = trimBlanks(h.typeText);
    h.compression = trimBlanks(h.compression);
    h.sortText = trimBlanks(h.sortText);
    if (h.keyCount == 0) {
        h.sortText = {};
        h.sortWord = 0;
    }
    return h.name.size() <= kMaxName && h.label.size() <= kMaxLabel && h.typeText.size() <= kMaxShortText &&
           h.compression.size() <= kMaxShortText && h.sortText.size() <= kMaxShortText && h.variables >= 0 &&
           h.observations >= 0 && h.keyCount >= 0 && h.keyCount <= h.variables;
}

bool readVariableRecord(BodyReader& r, int32_t version, VariableRecord& v) {
    if (!r.counted(v.name) || !r.counted(v.format) || !r.counted(v.informat) || !r.counted(v.label) ||
        !r.u8(v.type) || !r.i32(v.length) || !r.i16(v.formatWidth) || !r.i16(v.formatDecimals) ||
        !r.i16(v.informatWidth) || !r.i16(v.informatDecimals) || !r.u8(v.sortPosition))
        return false;
    if (version >= kDataSetVersionFlags && !r.i64(v.flags)) return false;
    if (v.name.empty() || v.name.size() > kMaxName || v.label.size() > kMaxLabel || v.format.size() > kMaxName ||
        v.informat.size() > kMaxName)
        return false;
    if (v.type == kNumeric) return v.length >= 1 && v.length <= kMaxNumericLength;
    return v.type == kCharacter && v.length >= 1 && v.length <= kMaxCharacterLength;
}

bool readIndexRecord(BodyReader& r, IndexRecord& x) {
    int32_t nameLength = 0, k = 0;
    if (!r.i16(x.word) || !r.i32(nameLength) || nameLength < 1 || static_cast<size_t>(nameLength) > kMaxName ||
        !r.view(static_cast<size_t>(nameLength), x.name) || !r.i16(x.flags) || !r.i32(k))
        return false;
    return k >= 1 && nameList(r, k, 0, x.variables);
}

bool readConstraintRecord(BodyReader& r, int32_t version, ConstraintRecord& c) {
    int32_t k = 0, flags = 0;
    if (!r.i32(c.kind) || !r.counted(c.name) || !r.i32(c.rule1) || !r.i32(c.rule2) || !r.counted(c.refName) ||
        !fixed(r, 8, c.refLibrary) || !r.counted(c.refMember) || !r.i32(flags) || !r.i32(k) || !nameList(r, k, 1, c.variables) ||
        !r.counted(c.expression))
        return false;
    c.refFlags = static_cast<uint32_t>(flags);
    if (version >= kDataSetVersionMessages && !r.counted(c.message)) return false;
    return !c.name.empty() && c.name.size() <= kMaxName && c.refName.size() <= kMaxName &&
           c.refMember.size() <= kMaxName;
}

using namespace mgconv;
// Counted texts and counted byte records.
#define MGCONV_TXT 0x11000000u, 0x86000001u, 0x7F000000u
#define MGCONV_BYTES 0x0F000000u, 0x87000001u, 0x7F000000u

std::vector<uint32_t> dataSetHeadProgram(int32_t version) {
    return {kStart, kInt32 + 3, kChars + 8, MGCONV_TXT, kChars + 8, MGCONV_TXT,
            version >= kDataSetVersionWide ? kInt64 + 1 : kInt32 + 1, kInt32 + 1, kInt32 + 2, MGCONV_TXT, MGCONV_TXT,
            kChars + 1, kInt32 + 2, kBytes + 4, kInt32 + 1, kBytes + 4, kInt32 + 1, kBytes + 4, kInt32 + 1, MGCONV_TXT,
            kInt16 + 1, kInt32 + 2, 0};
}

std::vector<uint32_t> variablesProgram(bool first, int32_t version) {
    std::vector<uint32_t> p{kStart};
    if (first) p.push_back(kInt32 + 2);
    p.insert(p.end(), {kRepeat, MGCONV_TXT, MGCONV_TXT, MGCONV_TXT, MGCONV_TXT, kChars + 1, kInt32 + 1, kInt16 + 4,
                       kBytes + 1});
    if (version >= kDataSetVersionFlags) p.push_back(kInt64 + 1);
    p.push_back(0);
    return p;
}

std::vector<uint32_t> observationsProgram(bool first, std::span<const ObservationField> fields) {
    std::vector<uint32_t> p{kStart};
    if (first) p.push_back(kInt32 + 1);
    if (!fields.empty()) {
        p.push_back(kRepeat);
        for (const ObservationField& f : fields)
            p.push_back(f.numeric ? kDouble + 1 : (f.raw ? kBytes : kChars) + static_cast<uint32_t>(f.length));
    }
    p.push_back(0);
    return p;
}

std::vector<uint32_t> indexesProgram(bool first) {
    std::vector<uint32_t> p{kStart};
    if (first) p.push_back(kInt32 + 2);
    p.insert(p.end(), {kRepeat, kInt16 + 1, MGCONV_TXT, kInt16 + 1, 0x11000000u, 0x82000001u, 0x7F000000u, MGCONV_TXT,
                       0});
    return p;
}

std::vector<uint32_t> constraintsProgram(bool first, int32_t version) {
    std::vector<uint32_t> p{kStart};
    if (first) p.push_back(kInt32 + 2);
    p.insert(p.end(), {kRepeat, kInt32 + 1, MGCONV_TXT, kInt32 + 2, MGCONV_TXT, kChars + 8, MGCONV_TXT, kInt32 + 1,
                       0x11000000u, 0x82000001u, 0x7F000000u, MGCONV_TXT, MGCONV_BYTES});
    if (version >= kDataSetVersionMessages) p.insert(p.end(), {MGCONV_TXT});
    p.push_back(0);
    return p;
}

}  // namespace qmsg
