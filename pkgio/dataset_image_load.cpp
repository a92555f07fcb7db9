// A data set image walked into a new data set (variables, attributes, observations, indexes,
// constraints).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include "common/module_globals.h"
#include "common/text_helpers.h"
#include "common/hold_guard.h"
#include "pkgio/dataset_image_reader.h"
#include "pkgio/reader_host_calls.h"
#include "common/status.h"
#include "pkgio/dataset_image.h"
#include "pkgio/entry_versions.h"

namespace {

// A list of k names: k int16 lengths, their int32 sum, then the names back to back.
StatusCode readNameList(MemberStream& in, int32_t k, std::vector<int16_t>& lengths, std::string& names) {
    // The array is sized before a byte is read, so the caller must bound k first: indexPass holds
    // it to the variable count, readConstraints to 32767 and to half the bytes left.
    lengths.assign(static_cast<size_t>(k), 0);
    int64_t total = 0;
    StatusCode st;
    for (auto& l : lengths) {
        if ((st = in.readI16(l)) != VX_OK) return st;
        // Callers turn these lengths into size_t for substr, where a negative one would become a
        // huge count.
        if (l < 0) return PUB_E_IMAGE_DAMAGED;
        // Summed in 64 bits because k may reach a million: 1048576 lengths of 32767 come to about
        // 34 billion, far past an int32.
        total += l;
    }
    int32_t sum = 0;
    if ((st = in.readI32(sum)) != VX_OK) return st;
    // The stored sum must match the lengths, so callers can cut the names apart by length without
    // running off the end. Lengths 3 and 5 need a sum of 8 and 8 bytes of names. Comparing with
    // the bytes left comes before the allocation, so a false sum cannot ask for memory the image
    // does not back.
    if (sum != total || sum > in.remaining()) return PUB_E_IMAGE_DAMAGED;
    names.assign(static_cast<size_t>(sum), '\0');
    return in.read(names.data(), sum);
}

constexpr int32_t kMaxHead = 1 << 24;          // a head is a few hundred bytes per variable at most
constexpr int32_t kMaxVariables = 1 << 20;
// Added up: four int32 text counts (16), type (1), length (4), four int16 words (8) and the sort
// byte (1). readDescriptors divides the section length by it to bound the variable count.
constexpr int32_t kMinDescriptorBytes = 30;    // four empty texts, type, length, four words, sort byte
constexpr int32_t kMaxNumericLength = 8;
constexpr int32_t kMaxCharacterLength = 32767;
// Bounds the buffer for a stored value, not the variable: a value longer than its field is still
// read whole, so that the stream stays at the start of the next value.
constexpr int64_t kMaxValueBytes = 1 << 24;    // one character value
constexpr int64_t kMaxNameBytes = 1 << 16;

using LoadContext = ImageLoadContext;

// Converts a stored text into a field of `capacity` bytes; the converted length comes back.
StatusCode convertInto(const LoadContext& lc, std::string_view text, char* field, int64_t capacity, int64_t* outLength) {
    // Only the source encoding is handed over. lc.to serves the callers as a test for whether a
    // conversion is needed at all.
    return pkgTranscodeInto(lc.from, text.data(), static_cast<int64_t>(text.size()), field, capacity, outLength);
}

// For texts with no fixed field to fit. The status comes back through st and must be tested before
// the result is used, since a failed conversion still returns a string.
std::string convertText(const LoadContext& lc, std::string_view text, StatusCode* st) {
    *st = VX_OK;
    if (lc.from == lc.to || text.empty()) return std::string(text);
    // Room for each source byte to grow to four, plus a little slack: a 10-byte text gets a
    // 56-byte buffer, cut back afterwards to the length really written.
    std::string out(text.size() * 4 + 16, '\0');
    int64_t got = 0;
    *st = pkgTranscodeInto(lc.from, text.data(), static_cast<int64_t>(text.size()), out.data(),
                          static_cast<int64_t>(out.size()), &got);
    out.resize(static_cast<size_t>(got));
    return out;
}

// Fills an 8-byte header field. Blanks go in first, so a short text ends up blank-padded: "NO"
// becomes "NO" and six blanks, the shape fillOpenBlock compares against.
void padCopy(const LoadContext& lc, std::string_view text, char* field8) {
    std::memset(field8, ' ', 8);
    int64_t got = 0;
    convertInto(lc, text, field8, 8, &got);
}

// Stored texts may count their closing NUL in their length. "AGE" with one or more NULs behind it
// gives "AGE", and a text of nothing but NULs gives an empty view. Nothing is copied, so the
// result lives only as long as the bytes under it.
std::string_view dropNul(std::string_view t) {
    while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
    return t;
}

using Descriptor = ImageVarDescriptor;
using Variable = ImageVarSlot;

// The extended attribute section: tag 6, its length, the items.
StatusCode attributePass(const LoadContext& lc, MemberStream& in, DataSetHandle* ds, int64_t attributeSize) {
    int32_t tag = 0, length = 0;
    StatusCode st = in.readI32(tag);
    if (st == VX_OK) st = in.readI32(length);
    if (st != VX_OK) return st;
    if (tag != 6 || length <= 0) return PUB_E_DS_VERSION;
    // The length is checked against the bytes left before it sizes the buffer.
    if (length > in.remaining()) return PUB_E_IMAGE_DAMAGED;
    // The section is taken out of the stream in one piece. When the host then refuses an item, the
    // stream already stands at the observations tag, which is what lets loadImage carry on without
    // the attributes.
    std::vector<uint8_t> section(static_cast<size_t>(length));
    if ((st = in.read(section.data(), length)) != VX_OK) return st;
    ByteCursor cur{section.data(), section.size()};
    uint64_t count = cur.be64();
    // An item takes at least 16 bytes: two text counts, the flags and the value length, four bytes
    // each. A 100-byte section can therefore claim no more than 6 items.
    if (!cur.ok || count > section.size() / 16) return PUB_E_IMAGE_DAMAGED;
    if ((st = vxDataSetSetMode(ds, 0x18000008u)) != VX_OK) return st;
    AttrCursor* cursor = nullptr;
    int64_t have = 0, itemSize = 0;
    if ((st = vxAttrCursorOpen(ds, 1, attributeSize, &cursor, &have, &itemSize)) != VX_OK) return st;
    for (uint64_t i = 0; i < count && st == VX_OK; ++i) {
        std::string_view n = cur.text(kMaxNameBytes), o = cur.text(kMaxNameBytes);
        uint32_t flags = static_cast<uint32_t>(cur.i32());
        int32_t vlen = cur.i32();
        // A negative length leaves v null, which the next check refuses, and so never reaches the
        // cast to size_t.
        const uint8_t* v = vlen >= 0 ? cur.take(static_cast<size_t>(vlen)) : nullptr;
        // A numeric value must be exactly 8 bytes, because pkgDoubleOfPortable is given the
        // pointer alone and no length.
        if (!cur.ok || !v || ((flags & kAttrNumeric) && vlen != 8)) {
            st = PUB_E_IMAGE_DAMAGED;
            break;
        }
        StatusCode c1 = VX_OK, c2 = VX_OK, c3 = VX_OK;
        std::string name = convertText(lc, n, &c1), owner = convertText(lc, o, &c2);
        // number and text are declared outside the branches because item.value points into one of
        // them until vxAttrCursorAdd has run.
        double number = 0;
        std::string text;
        AttrItem item{};
        if (flags & kAttrNumeric) {
            number = pkgDoubleOfPortable(v);
            item.value = reinterpret_cast<const char*>(&number);
            item.valueLength = 8;
        } else {
            text = convertText(lc, {reinterpret_cast<const char*>(v), static_cast<size_t>(vlen)}, &c3);
            item.value = text.data();
            item.valueLength = static_cast<int32_t>(text.size());
        }
        if (c1 != VX_OK || c2 != VX_OK || c3 != VX_OK) {
            // When several conversions fail, the first in the order name, owner, value is the one
            // reported.
            st = c1 != VX_OK ? c1 : c2 != VX_OK ? c2 : c3;
            break;
        }
        item.name = name.data();
        item.nameLength = static_cast<int32_t>(name.size());
        item.owner = owner.data();
        item.ownerLength = static_cast<int32_t>(owner.size());
        item.flags = flags;
        st = vxAttrCursorAdd(cursor, &item);
    }
    // The loop leaves by break or by its condition, not by return, so an opened cursor is closed
    // on each way out. An earlier failure takes precedence over the status of the close.
    StatusCode closed = vxAttrCursorClose(cursor);
    return st != VX_OK ? st : closed;
}

// Section 4.
StatusCode indexPass(const LoadContext& lc, MemberStream& in, DataSetHandle* ds, int32_t variableCount) {
    int32_t tag = 0, count = 0;
    StatusCode st = in.readI32(tag);
    if (st != VX_OK) return st;
    if (tag != 4) return PUB_E_DS_VERSION;
    if ((st = in.readI32(count)) != VX_OK) return st;
    // The fixed fields of an index (two int16 words, a text count and a name count) take 12 bytes,
    // so 120 bytes left can hold at most 10 indexes.
    if (count < 0 || count > in.remaining() / 12) return PUB_E_IMAGE_DAMAGED;
    for (int32_t i = 0; i < count; ++i) {
        int16_t word = 0, flags = 0;
        int32_t k = 0;
        std::string rawName;
        if ((st = in.readI16(word)) != VX_OK || (st = in.readText(rawName, kMaxNameBytes)) != VX_OK ||
            (st = in.readI16(flags)) != VX_OK || (st = in.readI32(k)) != VX_OK)
            return st;
        // An index cannot name more variables than the data set has. The same test bounds the
        // array that readNameList allocates.
        if (k < 0 || k > variableCount) return PUB_E_IMAGE_DAMAGED;
        std::vector<int16_t> lengths;
        std::string names;
        // Leaves all names of the index back to back in one string, to be cut apart below by their
        // lengths.
        if ((st = readNameList(in, k, lengths, names)) != VX_OK) return st;
        char indexName[32];
        int64_t indexNameLength = 0;
        if ((st = convertInto(lc, rawName, indexName, 32, &indexNameLength)) != VX_OK) return st;
        std::vector<std::string> variables;
        size_t at = 0;
        for (int16_t l : lengths) {
            std::string_view raw = dropNul(std::string_view(names).substr(at, static_cast<size_t>(l)));
            // The position moves by the stored length, not by the stripped one. With lengths 4 and
            // 4 over "AGE", NUL, "SEX", NUL the names start at 0 and 4; moving by 3 would begin
            // the second name on a NUL.
            at += static_cast<size_t>(l);
            char name[256];
            int64_t n = 0;
            if ((st = convertInto(lc, raw, name, 256, &n)) != VX_OK) return st;
            variables.emplace_back(name, static_cast<size_t>(n));
        }
        // An index whose variable is not found is skipped with a note inside pkgCreateIndex, which
        // then returns VX_OK. Only a failing vxIndexCreate ends the pass here.
        if ((st = pkgCreateIndex(ds, {indexName, static_cast<size_t>(indexNameLength)}, word, flags, variables)) !=
            VX_OK)
            return st;
    }
    return VX_OK;
}

// Section 5, read whole into memory before any request is made.
StatusCode readConstraints(const LoadContext& lc, MemberStream& in, DataSetHandle* ds,
                           std::vector<ParsedConstraint>& out) {
    // The data set must already have its variables, since the names in each constraint are looked
    // up in it here. The requests themselves wait for pkgApplyConstraints, after the whole image
    // has been read.
    int32_t tag = 0, count = 0;
    StatusCode st = in.readI32(tag);
    if (st != VX_OK) return st;
    if (tag != 5) return PUB_E_DS_VERSION;
    if ((st = in.readI32(count)) != VX_OK) return st;
    // The fixed fields of a constraint take more than 30 bytes, so this refuses only counts that
    // the rest of the image cannot hold.
    if (count < 0 || count > in.remaining() / 30) return PUB_E_IMAGE_DAMAGED;
    for (int32_t i = 0; i < count; ++i) {
        ParsedConstraint pc;
        std::string raw;
        if ((st = in.readI32(pc.kind)) != VX_OK || (st = in.readText(raw, kMaxNameBytes)) != VX_OK) return st;
        char field[256];
        int64_t n = 0;
        // The buffer is 256 bytes because variable names use it later; the constraint's own name
        // may fill only 32 of them, and a longer one is left to the conversion to judge.
        if ((st = convertInto(lc, raw, field, 32, &n)) != VX_OK) return st;
        pc.name.assign(field, static_cast<size_t>(n));
        std::string refName, refMember;
        uint8_t lib[8];
        int32_t flags = 0;
        // Every kind carries the reference fields; only kind 16 fills them.
        if ((st = in.readI32(pc.rule1)) != VX_OK || (st = in.readI32(pc.rule2)) != VX_OK ||
            (st = in.readText(refName, kMaxNameBytes)) != VX_OK || (st = in.read(lib, 8)) != VX_OK ||
            (st = in.readText(refMember, kMaxNameBytes)) != VX_OK || (st = in.readI32(flags)) != VX_OK)
            return st;
        // For the other kinds the reference fields have been read just to keep the stream in step,
        // and are dropped.
        if (pc.kind == 16) {
            if ((st = convertInto(lc, refName, field, 32, &n)) != VX_OK) return st;
            pc.refName.assign(field, static_cast<size_t>(n));
            // Blanked first so that a shorter library name ends blank-padded. Later requests copy
            // all 8 bytes without looking at a length.
            std::memset(pc.refLibrary, ' ', 8);
            int64_t libLength = 0;
            if ((st = convertInto(lc, dropNul({reinterpret_cast<char*>(lib), 8}), pc.refLibrary, 8, &libLength)) != VX_OK)
                return st;
            if ((st = convertInto(lc, refMember, field, 32, &n)) != VX_OK) return st;
            pc.refMember.assign(field, static_cast<size_t>(n));
            pc.refFlags = static_cast<uint32_t>(flags);
        }
        int32_t k = 0;
        if ((st = in.readI32(k)) != VX_OK) return st;
        // Each name needs at least its int16 length, so 100 bytes left allow 50 names at most. The
        // test comes before readNameList allocates by k.
        if (k < 0 || k > 32767 || k > in.remaining() / 2) return PUB_E_IMAGE_DAMAGED;
        std::vector<int16_t> lengths;
        std::string names;
        if ((st = readNameList(in, k, lengths, names)) != VX_OK) return st;
        size_t at = 0;
        for (int16_t l : lengths) {
            std::string_view rawName = dropNul(std::string_view(names).substr(at, static_cast<size_t>(l)));
            at += static_cast<size_t>(l);
            if ((st = convertInto(lc, rawName, field, 256, &n)) != VX_OK) return st;
            int32_t number = 0;
            // A variable that is not there does not fail the load. The constraint is marked
            // incomplete and pkgApplyConstraints makes no add request for it, while reading goes
            // on so that the next constraint starts at the right byte.
            if (vxDataSetFindVar(ds, field, static_cast<int32_t>(n), &number, 0) != VX_OK || number <= 0)
                pc.complete = false;
            pc.variables.push_back(number);
        }
        std::string expression;
        if ((st = in.readText(expression, in.remaining())) != VX_OK) return st;
        // The expression text is present in the stream for each kind and must be read to pass it,
        // but only a check constraint (kind 2) keeps it. It stays in serialized form until
        // pkgApplyConstraints turns it into a tree.
        if (pc.kind == 2) pc.expression.assign(expression.begin(), expression.end());
        // Entries below version 30 have no message text here; reading one would swallow the start
        // of the next constraint.
        if (lc.entry->version >= kVersionConstraints) {
            std::string message;
            if ((st = in.readText(message, kMaxNameBytes)) != VX_OK) return st;
            pc.message = convertText(lc, message, &st);
            if (st != VX_OK) return st;
        }
        // An unknown kind is turned away only now, after its fields have been read to the end, so
        // the constraints behind it still load.
        if (pc.kind == 1 || pc.kind == 2 || pc.kind == 4 || pc.kind == 8 || pc.kind == 16)
            out.push_back(std::move(pc));
        else   // a kind this reader has no request for: said, not silently lost
            vxMessageIssue(PUB_N_CONSTRAINT_UNKNOWN,
                           {insText(pc.name.data(), static_cast<int64_t>(pc.name.size())), insInt(pc.kind)});
    }
    return VX_OK;
}

// The second step of a foreign key within the same library, made after the constraint itself was
// added. The request holds pointers into pc, whose strings and variable list must stay unchanged
// until the call returns.
StatusCode referenceRequest(DataSetHandle* ds, ParsedConstraint& pc) {
    DataSetRequest req{};
    req.kind = pc.kind;
    req.name = pc.name.data();
    req.nameLength = static_cast<int16_t>(pc.name.size());
    req.rule1 = pc.rule1;
    req.rule2 = pc.rule2;
    std::memcpy(req.refLibrary, pc.refLibrary, 8);
    std::memcpy(req.refMemberType, "DATA    ", 8);
    // The member name goes into a fixed 32-byte field: the length is capped to it and the rest is
    // blank. "CLASS" is stored with length 5 and 27 blanks.
    req.refMemberLength = static_cast<int16_t>(std::min<size_t>(pc.refMember.size(), 32));
    std::memset(req.refMember, ' ', 32);
    std::memcpy(req.refMember, pc.refMember.data(), static_cast<size_t>(req.refMemberLength));
    req.refName = pc.refName.data();
    req.refNameLength = static_cast<int32_t>(pc.refName.size());
    req.refFlags = pc.refFlags;
    req.variables = pc.variables.data();
    req.variableCount = static_cast<int32_t>(pc.variables.size());
    req.message = pc.message.data();
    req.messageLength = static_cast<int32_t>(pc.message.size());
    return vxDataSetRequest(&req, kRequestLinkReference, ds);
}


// What the head of an image gives; its texts point into the head's bytes.
struct ImageHead {
    // Owns the storage that typeText and the four views refer to. Resizing or replacing it leaves
    // them dangling, so loadImage keeps the head alive for the whole run; the sort text is still
    // read from it after the data set was created.
    std::vector<uint8_t> bytes;
    const uint8_t* typeText = nullptr;
    std::string_view label, headerText, compression, sortText;
    // V sizes the descriptor list, and L must equal the sum of the variable lengths because it
    // sizes the observation record. S is checked for being negative and otherwise not used in the
    // load.
    int32_t V = 0, L = 0, S = 0;
    uint8_t form = 0;
    int32_t word = 0;
    int32_t pairs[3][2] = {};
    int32_t keyCount = 0;
    int16_t sortWord = 0;
    int32_t indexCount = 0, constraintFlag = 0, attributeTotal = 0;
    int64_t attributeSize = 0;
};

// The 20-byte prefix and the head walked in order.
StatusCode readHead(MemberStream& in, int32_t version, ImageHead& h) {
    uint8_t prefix[20];
    StatusCode s = in.read(prefix, 20);
    // Content too short for the prefix is reported as not being a data set entry at all; other
    // read failures go back unchanged.
    if (s != VX_OK) return statusIs(s, PUB_E_IMAGE_DAMAGED) ? PUB_E_NOT_DATASET_ENTRY : s;
    if (static_cast<int32_t>(pkgBe32(prefix)) != 4) return PUB_E_NOT_DATASET_ENTRY;
    if (static_cast<int32_t>(pkgBe32(prefix + 4)) != 1) return PUB_E_DS_VERSION;
    int32_t headLength = static_cast<int32_t>(pkgBe32(prefix + 8));
    // The stored length counts the 20 prefix bytes already read, hence the minimum of 20 and the
    // subtraction: a head length of 500 leaves 480 bytes, and those are what the remaining stream
    // must hold.
    if (headLength < 20 || headLength > kMaxHead || headLength - 20 > in.remaining()) return PUB_E_IMAGE_DAMAGED;
    h.bytes.resize(static_cast<size_t>(headLength - 20));
    if ((s = in.read(h.bytes.data(), static_cast<int64_t>(h.bytes.size()))) != VX_OK) return s;
    // The fields are taken one after another without separate checks; hc.ok is tested once after
    // the last one. The order of the calls is the format itself, so moving or dropping one shifts
    // all fields behind it.
    ByteCursor hc{h.bytes.data(), h.bytes.size()};
    hc.text(kMaxNameBytes);   // stored member name: the target name is chosen by the caller
    h.typeText = hc.take(8);
    h.label = dropNul(hc.text(kMaxNameBytes));
    // The observation count is passed over, since the caller supplies the count to load. Its width
    // still matters: 8 bytes from version 34 on, 4 before, and the wrong one would misplace the
    // variable count.
    hc.take(version >= kVersionAttributes ? 8 : 4);
    h.V = hc.i32();
    h.L = hc.i32();
    h.S = hc.i32();
    h.headerText = dropNul(hc.text(kMaxNameBytes));
    h.compression = dropNul(hc.text(kMaxNameBytes));
    h.form = hc.u8();
    h.word = hc.i32();
    for (auto& p : h.pairs) {
        p[0] = hc.i32();
        const uint8_t* raw = hc.take(4);
        // A head that ends too early gives null here. The copy is left out and the check after the
        // walk refuses the image.
        if (raw) std::memcpy(&p[1], raw, 4);
    }
    h.keyCount = hc.i32();
    h.sortText = dropNul(hc.text(kMaxNameBytes));
    h.sortWord = hc.i16();
    h.indexCount = hc.i32();
    h.constraintFlag = hc.i32();
    // For older entries both fields keep their 0, and the zero total makes loadImage skip the
    // attribute section.
    if (version >= kVersionAttributes) {
        h.attributeTotal = hc.i32();
        h.attributeSize = static_cast<int64_t>(hc.be64());
    }
    if (!hc.ok || h.V < 0 || h.V > kMaxVariables || h.L < 0 || h.S < 0 || h.keyCount < 0 || h.indexCount < 0 ||
        h.attributeSize < 0)
        return PUB_E_IMAGE_DAMAGED;
    return VX_OK;
}

// The open block of the new data set from the head; *compressed when the image asks for it.
StatusCode fillOpenBlock(const LoadContext& lc, const ImageHead& h, const char* libref, const DataSetMemberName& target,
                         DataSetOpenBlock& block, bool* compressed) {
    // The block starts zeroed in loadImage, so a field left alone here, such as an empty label,
    // reads as not given. The name comes from the caller's target and not from the image.
    std::memcpy(block.library, libref, 8);
    block.nameLength = target.length;
    std::memcpy(block.name, target.name, 32);
    block.mode = kDataSetModeCreate;
    block.observationLimit = -1;
    block.one = 1;
    // Blanked before the conversion so that a type text shorter than 8 bytes is blank-padded.
    std::memset(block.text2, ' ', 8);
    int64_t got = 0;
    convertInto(lc, dropNul({reinterpret_cast<const char*>(h.typeText), 8}), block.text2, 8, &got);
    if (!h.label.empty()) {
        if (StatusCode s = convertInto(lc, h.label, block.label, 256, &got)) return s;
        block.labelLength = static_cast<uint16_t>(got);
    }
    if (!h.headerText.empty()) padCopy(lc, h.headerText, block.typeText);
    *compressed = false;
    // An empty or all-blank text counts as not compressed and leaves the field untouched.
    // Otherwise the padded text is compared over three bytes: "NO" padded matches "NO ", while a
    // longer word that merely begins with NO does not.
    if (pubTrimmedLength(h.compression.data(), static_cast<int64_t>(h.compression.size())) > 0) {
        padCopy(lc, h.compression, block.compression);
        *compressed = std::memcmp(block.compression, "NO ", 3) != 0;
    }
    // Only 'R' selects the R form; any other byte gives the E form. The flag is added to those
    // already in the block.
    block.createFlags |= h.form == 'R' ? kDataSetFormR : kDataSetFormE;
    block.word = h.word;
    std::memcpy(block.pair1, h.pairs[0], 8);
    std::memcpy(block.pair2, h.pairs[1], 8);
    std::memcpy(block.pair3, h.pairs[2], 8);
    block.session = lc.session;
    return VX_OK;
}

// The sort keys a head's count makes room for. A variable's sort position names a key only
// within that count: a writer that could not read the sort information writes a count of 0
// and leaves each variable's position byte as the host holds it. Positions are 7 bits wide.
size_t sortKeySlots(int32_t keyCount) { return static_cast<size_t>(std::clamp(keyCount, 0, 0x7f)); }

// Section 2, read and checked whole before anything is created; the descriptors' texts point
// into `section`.
StatusCode readDescriptors(MemberStream& in, int32_t version, const ImageHead& h, std::vector<uint8_t>& section,
                           std::vector<Descriptor>& descs) {
    int32_t tag = 0, sectionLength = 0;
    StatusCode s = in.readI32(tag);
    if (s != VX_OK) return s;
    if (tag != 2) return PUB_E_DS_VERSION;
    if ((s = in.readI32(sectionLength)) != VX_OK) return s;
    // Checked before descs is sized by the count: a section of 300 bytes holds at most 10
    // descriptors of 30 bytes, so a head claiming 11 variables is refused.
    if (sectionLength < 0 || sectionLength > in.remaining() || h.V > sectionLength / kMinDescriptorBytes)
        return PUB_E_IMAGE_DAMAGED;
    section.resize(static_cast<size_t>(sectionLength));
    if ((s = in.read(section.data(), sectionLength)) != VX_OK) return s;
    ByteCursor vc{section.data(), section.size()};
    descs.assign(static_cast<size_t>(h.V), Descriptor{});
    // 64 bits, because a million character variables of 32767 bytes would overflow an int32 and
    // could then match the head's length by accident.
    int64_t total = 0;
    for (auto& d : descs) {
        // The texts are views into section, still in the stored encoding. The vector must stay as
        // it is until defineVariables has converted them.
        d.name = vc.text(kMaxNameBytes);
        d.format = vc.text(kMaxNameBytes);
        d.informat = vc.text(kMaxNameBytes);
        d.label = vc.text(kMaxNameBytes);
        d.type = vc.u8();
        d.length = vc.i32();
        d.fw = vc.i16();
        d.fd = vc.i16();
        d.iw = vc.i16();
        d.id = vc.i16();
        d.sortPosition = vc.u8();
        // Older descriptors have no flags word. Zero means the raw flag is off, so their character
        // values get converted.
        d.flags = version >= kVersionVariableFlags ? static_cast<uint32_t>(vc.i32()) : 0;
        // An unknown type is measured against the character limit for the moment; the type test in
        // the next condition refuses it.
        int32_t maxLength = d.type == kVarNumeric ? kMaxNumericLength : kMaxCharacterLength;
        if (!vc.ok || d.length < 0 || d.length > maxLength || (d.type != kVarNumeric && d.type != kVarCharacter) ||
            d.name.empty())
            return PUB_E_IMAGE_DAMAGED;
        // No data set holds a variable of length 0 (or a number shorter than 2 bytes): said by
        // name here, before the host would only call the length an argument not valid.
        if (d.length < (d.type == kVarNumeric ? 2 : 1)) {
            // Reached by a number of length 0 or 1 and by a character variable of length 0. A
            // numeric length of 2 passes.
            std::string length = std::to_string(d.length);
            vxMessageIssue(PUB_E_IMAGE_VARIABLE_LENGTH, {insText(d.name.data(), static_cast<int64_t>(d.name.size())),
                                                         insText(length.data(), static_cast<int64_t>(length.size()))});
            // The bit travels with the status because the message naming the variable has just
            // been issued.
            return PUB_E_IMAGE_DAMAGED | kStatusIssuedBit;
        }
        total += d.length;
    }
    // The observation length is the sum of the variable lengths; the record is sized by it.
    return total == h.L ? VX_OK : PUB_E_IMAGE_DAMAGED;
}

StatusCode createDataSet(const char* options, DataSetOpenBlock& block, const ImageHead& h, bool compressed,
                         DataSetHandle** ds) {
    return pkgCreateDataSet(options, block, h.pairs, compressed, ds);
}

// The record map with one variable per descriptor, then the sort information. *map is set as
// soon as the map exists.
StatusCode defineVariables(const LoadContext& lc, DataSetHandle* ds, int32_t keyCount, std::string_view sortText,
                           int16_t sortWord, const std::vector<Descriptor>& descs, RecordMap** map,
                           std::vector<Variable>& vars) {
    // Descriptors, slots and record offsets all run in the stored order, which is also the order
    // in which loadObservations meets the values.
    const auto V = static_cast<int32_t>(descs.size());
    char vvn[16] = {};
    int32_t vvnLength = 0;
    int32_t mode = kRecordMapModeDefault;
    // The V6 mode is used only when the option can be read and says V6; a failed read leaves the
    // default mode.
    if (vxOptionTextGet("VALIDVARNAME", 12, vvn, sizeof vvn, &vvnLength) == VX_OK &&
        pubEqualNoCase(vvn, std::min<int32_t>(vvnLength, 16), "V6", 2))
        mode = kRecordMapModeV6;
    StatusCode s = vxRecordMapCreate(ds, V, mode, map);
    if (s != VX_OK) {
        *map = nullptr;
        // Set to null so that the cleanup in loadImage does not free a map that was not made.
        return s;
    }
    vars.assign(static_cast<size_t>(V), Variable{});
    // One slot for each sort key the head counts, at most 127. Zero marks a slot that no variable
    // has claimed.
    std::vector<int32_t> keys(static_cast<size_t>(sortKeySlots(keyCount)), 0);
    int64_t offset = 0;
    for (int32_t i = 0; i < V; ++i) {
        const Descriptor& d = descs[static_cast<size_t>(i)];
        char nameField[32], labelField[256];
        std::string fmt = convertText(lc, d.format, &s);
        if (s != VX_OK) return s;
        std::string infmt = convertText(lc, d.informat, &s);
        if (s != VX_OK) return s;
        int64_t nameLen = 0, labelLen = 0;
        if ((s = convertInto(lc, d.name, nameField, 32, &nameLen)) != VX_OK ||
            (s = convertInto(lc, d.label, labelField, 256, &labelLen)) != VX_OK)
            return s;
        // The definition points at buffers that belong to this turn of the loop, so they must not
        // change before vxRecordMapAddVar has been called.
        VariableDef def{};
        if ((s = vxVarDefInit(*map, &def)) != VX_OK) return s;
        def.name = nameField;
        def.nameLength = static_cast<int16_t>(nameLen);
        def.label = labelField;
        def.labelLength = static_cast<int16_t>(labelLen);
        def.formatName = fmt.data();
        def.formatNameLength = static_cast<int16_t>(fmt.size());
        def.informatName = infmt.data();
        def.informatNameLength = static_cast<int16_t>(infmt.size());
        def.type = d.type;
        def.length = d.length;
        def.formatWidth = d.fw;
        def.formatDecimals = d.fd;
        def.informatWidth = d.iw;
        def.informatDecimals = d.id;
        // Only the raw flag is passed to the host; the full flags word is kept in the slot below
        // for loadObservations.
        def.flags = d.flags & kVarFlagRaw;
        int32_t number = 0;
        // Offsets are the running sum of the lengths, with no gaps. Lengths 8, 20 and 8 give
        // offsets 0, 8 and 28 and a record of 36 bytes, the sum that readDescriptors compared with
        // the head.
        if ((s = vxRecordMapAddVar(*map, &def, static_cast<int32_t>(offset), static_cast<int32_t>(def.flags), d.length,
                                   &number)) != VX_OK)
            return s;
        vars[static_cast<size_t>(i)] = {d.type, d.length, static_cast<int32_t>(offset), d.flags, number};
        offset += d.length;
        // The low seven bits are the key's position counted from 1, the top bit marks it
        // descending. A byte of 0x82 puts the negated variable number into the second slot; 0
        // means the variable is no sort key, and a position beyond the head's count is ignored.
        const size_t position = d.sortPosition & 0x7f;
        if (position >= 1 && position <= keys.size())
            keys[position - 1] = (d.sortPosition & kSortDescending) ? -number : number;
    }
    s = vxRecordMapComplete(*map);
    // Only a failure stops here. A warning is issued and the variables are taken as defined.
    if (statusFailed(s)) return s;
    if (s != VX_OK) vxStatusIssue(0, s);
    // Positions that no variable claimed are closed up and the order of the rest is kept: 3, 0, -1
    // becomes 3, -1. If nothing is left, the data set gets no sort information.
    keys.erase(std::remove(keys.begin(), keys.end(), 0), keys.end());
    if (keys.empty()) return VX_OK;
    SortInfo sort{};
    std::memset(sort.text, ' ', 8);
    int64_t got = 0;
    convertInto(lc, sortText, sort.text, 8, &got);
    sort.word = sortWord;
    sort.keyCount = static_cast<int32_t>(keys.size());
    sort.keys = keys.data();
    return vxDataSetAttr(ds, kAttrSortInfo, &sort);
}

// Section 3: `nobs` observations; character values are counted texts from version 31 on,
// fixed-width before.
StatusCode loadObservations(const LoadContext& lc, MemberStream& in, DataSetHandle* ds, RecordMap* map,
                            const std::vector<Variable>& vars, int32_t recordLength, bool counted, int64_t nobs) {
    int32_t tag = 0;
    StatusCode s = in.readI32(tag);
    if (s != VX_OK) return s;
    if (tag != 3) return PUB_E_DS_VERSION;
    // One record buffer serves all observations. It has at least one byte, so a data set without
    // variables still passes a valid pointer on.
    std::vector<char> record(static_cast<size_t>(std::max(recordLength, 1)), ' ');
    std::vector<char> value;
    for (int64_t o = 0; o < nobs; ++o) {
        for (const Variable& v : vars) {
            if (v.length == 0) continue;
            char* field = record.data() + v.offset;
            if (v.type == kVarNumeric) {
                uint8_t d[8];
                if ((s = in.read(d, 8)) != VX_OK) return s;
                // A number takes 8 bytes in the image whatever its length in the data set; this
                // call puts it into the field of v.length bytes, which may be as few as 2.
                if ((s = vxNumericFieldStore(pkgDoubleOfPortable(d), field, v.length)) != VX_OK) return s;
                continue;
            }
            // Without counted values the stored value is exactly as wide as the variable; with
            // them the count just read replaces this.
            int32_t n = v.length;
            if (counted && (s = in.readI32(n)) != VX_OK) return s;
            // Tested before the buffer is resized. A count of 0 is valid and leaves the field
            // blank.
            if (n < 0 || n > kMaxValueBytes || n > in.remaining()) return PUB_E_IMAGE_DAMAGED;
            value.resize(static_cast<size_t>(n));
            if ((s = in.read(value.data(), n)) != VX_OK) return s;
            // The field still holds the previous observation's value. Without the blanks, "Rome"
            // after "Boston" in a 6-byte field would read "Romeon".
            std::memset(field, ' ', static_cast<size_t>(v.length));
            int64_t got = 0;
            if ((v.flags & kVarFlagRaw) || lc.from == lc.to) {
                // Raw values and values already in the session's encoding are copied byte for
                // byte, cut to the field when longer and blank-filled when shorter.
                std::memcpy(field, value.data(), static_cast<size_t>(std::min(n, v.length)));
            } else if ((s = convertInto(lc, {value.data(), value.size()}, field, v.length, &got)) != VX_OK) {
                return s;
            }
        }
        if ((s = pkgAppendObservation(ds, map, record.data())) != VX_OK) return s;
    }
    return VX_OK;
}

// The image walked into a new data set named `target` in `libref` (upper-cased).
StatusCode loadImage(const LoadContext& lc, MemberStream& in, const char* libref, const DataSetMemberName& target,
                     int64_t nobs) {
    PackageEntry* entry = lc.entry;
    // These two pointers record what the cleanup at the end still has to release. Each is set back
    // to null as soon as its object has been freed or closed.
    DataSetHandle* ds = nullptr;
    RecordMap* map = nullptr;
    // Held on the heap so that lc.defer, which receives this pointer by reference, can take the
    // list beyond the end of this call.
    auto constraints = std::make_unique<std::vector<ParsedConstraint>>();
    ImageHead head;
    std::vector<uint8_t> section;
    std::vector<Descriptor> descs;
    std::vector<Variable> vars;
    DataSetOpenBlock block{};

    // A lambda, so that each early return inside it still passes through the cleanup after it.
    auto run = [&]() -> StatusCode {
        StatusCode s;
        bool compressed = false;
        // The head and the descriptors are read and checked before createDataSet runs, so damage
        // in them is found while there is nothing yet to discard. The calls also follow the order
        // of the stream.
        if ((s = readHead(in, entry->version, head)) != VX_OK ||
            (s = fillOpenBlock(lc, head, libref, target, block, &compressed)) != VX_OK ||
            (s = readDescriptors(in, entry->version, head, section, descs)) != VX_OK ||
            (s = createDataSet(entry->area.dataSet.options, block, head, compressed, &ds)) != VX_OK ||
            (s = defineVariables(lc, ds, head.keyCount, head.sortText, head.sortWord, descs, &map, vars)) != VX_OK)
            return s;
        if (head.attributeTotal != 0) {
            StatusCode a = attributePass(lc, in, ds, head.attributeSize);
            // Attributes do not stop the load, but their loss is reported.
            if (a != VX_OK) vxStatusIssue(0, a & ~0x80000000u);
            // These two statuses mean the section could not be followed, so the position of the
            // observations cannot be relied on and the load ends. After other failures it goes on.
            if (statusIs(a, PUB_E_IMAGE_DAMAGED) || statusIs(a, PUB_E_DS_VERSION)) return a;
        }
        s = loadObservations(lc, in, ds, map, vars, head.L, entry->version >= kVersionUtf8Values, nobs);
        if (s != VX_OK) return s;
        // The map is finished with once the last observation is in, and is freed before indexes
        // and constraints are made.
        vxRecordMapFree(map);
        map = nullptr;
        // A section that the head does not announce is not looked for. Should it be there all the
        // same, its bytes trip the check for leftovers below.
        if (head.indexCount != 0 && (s = indexPass(lc, in, ds, head.V)) != VX_OK) return s;
        if (head.constraintFlag != 0 && (s = readConstraints(lc, in, ds, *constraints)) != VX_OK) return s;
        // The member ends with its last section: bytes left over are observations the
        // recorded count leaves out.
        if (in.remaining() != 0) return PUB_E_IMAGE_DAMAGED;
        if (head.constraintFlag != 0) {
            int64_t lockedAt = -1;
            // Constraints come last, when the observations they apply to are in place and the
            // image has been read to its end.
            s = pkgApplyConstraints(ds, *constraints, 0, false, &lockedAt);
            // A lock on the referenced data set can be waited for when the caller supplied a
            // deferral. It gets the position of the waiting constraint along with the list and the
            // data set.
            if (lockedAt >= 0 && lc.defer)
                return lc.defer(lc, block, head.attributeTotal, lockedAt, constraints, ds);
            // The pass resumes at the locked constraint with its add step left out. The link is
            // tried once more, a second failure is issued as a message, and the constraints behind
            // it follow.
            if (lockedAt >= 0)   // nothing to wait for: the locked request is said and the pass goes on
                s = pkgApplyConstraints(ds, *constraints, static_cast<size_t>(lockedAt), true, &lockedAt);
            if (s != VX_OK) return s;
        }
        s = vxDataSetClose(ds, 0);
        // Cleared even when the close failed, so that the cleanup does not close the data set a
        // second time.
        ds = nullptr;
        return s;
    };
    StatusCode st = run();
    HoldGuard hold;
    // Still set only when the run ended between making the map and freeing it after the last
    // observation.
    if (map) vxRecordMapFree(map);
    // A load that failed leaves no half-made data set behind.
    if (ds) vxDataSetClose(ds, st != VX_OK ? kDataSetCloseDiscard : 0);
    return st;
}

}  // namespace

StatusCode pkgDataSetTargetName(const PackageEntry& e, int32_t stem, int32_t nameLength, const char* name,
                                   DataSetMemberName& out) {
    std::string_view n;
    if (nameLength > 0 && name) {
        // A name the caller gives is refused when it exceeds 32 bytes, whereas one derived from
        // the entry name is cut to 32 below.
        if (nameLength > 32) return PUB_E_NAME_TOO_LONG;
        n = std::string_view(name, static_cast<size_t>(nameLength));
    } else {
        // The stem is the entry name's length without its extension and drops below zero for very
        // short names. It is then taken as empty, and the check further down answers
        // VX_E_BAD_NAME.
        if (stem < 0) stem = 0;
        // The stem is the last path part: members of nested folders keep only their own name.
        n = std::string_view(e.name, static_cast<size_t>(stem));
        // For "data/class.qad" the stem is 10, giving "data/class", and what follows the last
        // slash is "class".
        size_t slash = n.find_last_of('/');
        if (slash != std::string_view::npos) n.remove_prefix(slash + 1);
        if (n.size() > 32) n = n.substr(0, 32);
    }
    // Drops a closing '#' with three digits: "class#003" becomes "class". The minimum of 5
    // characters keeps at least one in front of it, so "#003" alone stays as it is.
    if (n.size() >= 5 && n[n.size() - 4] == '#' && std::isdigit(static_cast<unsigned char>(n[n.size() - 3])) &&
        std::isdigit(static_cast<unsigned char>(n[n.size() - 2])) && std::isdigit(static_cast<unsigned char>(n.back())))
        n.remove_suffix(4);
    if (n.empty()) return VX_E_BAD_NAME;
    out.length = static_cast<uint16_t>(n.size());
    // The name field is blank-padded to its full size; the length tells where the name ends.
    std::memset(out.name, ' ', sizeof out.name);
    std::memcpy(out.name, n.data(), n.size());
    return VX_OK;
}

StatusCode pkgLoadImage(const ImageLoadContext& lc, MemberStream& in, const char* libref,
                           const DataSetMemberName& target, int64_t nobs) {
    // Takes its arguments as they are. The caller has to upper-case the library name, choose the
    // target and check the entry version, which pkgLoadDataSetImage does for itself.
    return loadImage(lc, in, libref, target, nobs);
}

StatusCode pkgApplyConstraints(DataSetHandle* ds, std::vector<ParsedConstraint>& constraints, size_t first,
                                  bool resumed, int64_t* lockedAt) {
    *lockedAt = -1;
    // A constraint takes up to two requests: the add, then for a foreign key within the same
    // library the link to the referenced member. The call can stop at a locked link and be made
    // again from that index with resumed set.
    for (size_t i = first; i < constraints.size(); ++i) {
        ParsedConstraint& pc = constraints[i];
        bool sameLibrary = pc.kind == 16 && (pc.refFlags & kReferenceSameLibrary);
        // On a resumed pass the first constraint was added before the lock was met; adding it
        // again would repeat the request, so only its link is left to do.
        if (!(resumed && i == first)) {
            if (pc.complete) {
                DataSetRequest req{};
                req.kind = pc.kind;
                req.name = pc.name.data();
                req.nameLength = static_cast<int16_t>(pc.name.size());
                req.message = pc.message.data();
                req.messageLength = static_cast<int32_t>(pc.message.size());
                ExprNode* expr = nullptr;
                // A check constraint has no variable list: its expression tree travels in the
                // variables field with a count of 0. An empty expression leaves that field null.
                if (pc.kind == 2) {
                    if (!pc.expression.empty()) {
                        StatusCode st = vxExprDeserialize(ds, pc.expression.data(),
                                                          static_cast<int32_t>(pc.expression.size()), &expr);
                        if (st != VX_OK) return st;
                    }
                    req.variables = expr;
                    req.variableCount = 0;
                } else {
                    req.variables = pc.variables.data();
                    req.variableCount = static_cast<int32_t>(pc.variables.size());
                }
                // Sent with the add for each foreign key. Only those flagged as same-library make
                // the second request below.
                if (pc.kind == 16) {
                    req.rule1 = pc.rule1;
                    req.rule2 = pc.rule2;
                    std::memcpy(req.refLibrary, pc.refLibrary, 8);
                    std::memcpy(req.refMemberType, "DATA    ", 8);
                    req.refMemberLength = static_cast<int16_t>(std::min<size_t>(pc.refMember.size(), 32));
                    std::memset(req.refMember, ' ', 32);
                    std::memcpy(req.refMember, pc.refMember.data(), static_cast<size_t>(req.refMemberLength));
                    req.refName = pc.refName.data();
                    req.refNameLength = static_cast<int32_t>(pc.refName.size());
                    req.refFlags = pc.refFlags;
                }
                StatusCode st = vxDataSetRequest(&req, kRequestAddConstraint, ds);
                // Released before the status is looked at, so a refused constraint does not leak
                // its tree.
                if (expr) vxExprRelease(expr);
                if (st != VX_OK) return st;
            }
            // For the other constraints the add was the whole job.
            if (!sameLibrary) continue;
        }
        StatusCode st = referenceRequest(ds, pc);
        if (st == VX_OK) continue;
        // Only a first pass stops for a lock, and it reports which constraint to resume from. A
        // resumed pass treats a lock like any other failed link.
        if (statusLocked(st) && !resumed) {
            *lockedAt = static_cast<int64_t>(i);
            return st;
        }
        // A link that fails does not fail the pass: the status is issued, the constraint just
        // added stays, and the next one follows. A failed add, by contrast, returns at once.
        vxStatusIssue(0, st);
    }
    return VX_OK;
}


StatusCode pkgLoadDataSetImage(const ImageLoadRequest& r, MemberStream& in) {
    if (!r.entry || !r.libref8) return VX_E_NULL_OBJECT;
    // Checked first because the version decides which fields exist and how wide they are; nothing
    // in the stream can be read correctly without it.
    if (!entryVersionRead(EntryForm::DataSetImage, r.entry->version)) return PUB_E_ENTRY_VERSION;
    DataSetMemberName target{};
    // Subtracting 4 takes off the extension with its dot, as in ".qad".
    StatusCode st = pkgDataSetTargetName(*r.entry, r.entry->nameLength - 4, r.nameLength, r.name, target);
    if (st != VX_OK) return st;
    char libref[8];
    // Upper-cased in a local copy, so the caller's 8 bytes stay as they were.
    std::memcpy(libref, r.libref8, 8);
    vxUpperCase(libref, 8);
    // No deferral is set, so a locked reference is dealt with inside this call. Texts go from the
    // request's encoding to the session's.
    LoadContext lc{nullptr, nullptr, r.entry, r.session, r.textEncoding, qelSessionEncoding()};
    return loadImage(lc, in, libref, target, r.observationCount);
}

StatusCode pkgCreateDataSet(const char* options, DataSetOpenBlock& block, const int32_t pairs[3][2], bool compressed,
                               DataSetHandle** ds) {
    StatusCode s;
    if (options && *options) {
        // Applied to the block before the open, so the options can still change what the image's
        // head put there.
        s = vxDataSetApplyOptions(kOptionsForCreate, options, &block, 1);
        if (statusFailed(s)) return s;
        if (s != VX_OK) vxStatusIssue(0, s);
    }
    s = vxDataSetOpen(ds, &block);
    if (statusFailed(s)) {
        *ds = nullptr;
        // Null tells the caller that there is nothing to close. The later failures leave *ds set,
        // and the caller must then close and discard it.
        return s;
    }
    if (s != VX_OK) vxStatusIssue(0, s);
    DataSetHeaderInfo header{};
    if ((s = vxDataSetAttr(*ds, kAttrHeader, &header)) != VX_OK) return s;
    // A header without an engine counts as able to do everything, so none of the checks below
    // applies.
    uint8_t caps = header.engine ? header.engine->capabilities : 0xff;
    // A missing capability for the first pair or for compression ends the creation; for the other
    // two pairs it only leads to a warning.
    if (pairs[0][0] != 0 && !(caps & 0x01)) return PUB_E_DS_CREATE;
    if (compressed && !(caps & 0x08)) return PUB_E_DS_DESCRIPTOR;
    // One warning at most is issued: 826 when the second and third pairs are both unsupported, 828
    // for the second alone, 827 for the third alone.
    if (pairs[1][0] != 0 && !(caps & 0x02))
        vxStatusIssue(0, pairs[2][0] != 0 && !(caps & 0x04) ? PUB_W_DS_826 : PUB_W_DS_828);
    else if (pairs[2][0] != 0 && !(caps & 0x04))
        vxStatusIssue(0, PUB_W_DS_827);
    return VX_OK;
}

StatusCode pkgDefineVariables(int32_t textEncoding, DataSetHandle* ds, int32_t keyCount, std::string_view sortText,
                                 int16_t sortWord, const std::vector<ImageVarDescriptor>& descs, RecordMap** map,
                                 std::vector<ImageVarSlot>& vars) {
    // Entry and session may be null here because defineVariables takes nothing from the context
    // but the two encodings.
    LoadContext lc{nullptr, nullptr, nullptr, nullptr, textEncoding, qelSessionEncoding()};
    return defineVariables(lc, ds, keyCount, sortText, sortWord, descs, map, vars);
}

StatusCode pkgAppendObservation(DataSetHandle* ds, RecordMap* map, char* record) {
    StatusCode s;
    // A map with its own transfer routine finds the record through map->record, so that must be
    // set before the call. Other maps go through vxRecordMapPut.
    if ((map->flags & kRecordMapHasTransfer) && map->transfer) {
        map->record = record;
        s = map->transfer(map);
    } else {
        s = vxRecordMapPut(map, record);
    }
    // The observation is appended only once its values have been handed over; after a failure no
    // observation is added.
    return s != VX_OK ? s : vxDataSetAppendObs(ds);
}

StatusCode pkgCreateIndex(DataSetHandle* ds, std::string_view name, int16_t word, int16_t flags,
                             const std::vector<std::string>& variables) {
    std::vector<int32_t> numbers;
    for (const std::string& v : variables) {
        int32_t number = 0;
        // One missing variable drops the whole index, since an index over the remaining ones would
        // be a different one. The caller gets a note and VX_OK, and the load goes on.
        if (vxDataSetFindVar(ds, v.data(), static_cast<int32_t>(v.size()), &number, 0) != VX_OK || number <= 0) {
            vxMessageIssue(PUB_N_INDEX_SKIPPED, {insText(name.data(), static_cast<int64_t>(name.size()))});
            return VX_OK;
        }
        // The numbers keep the order of the names, which is the order of the index's keys.
        numbers.push_back(number);
    }
    IndexDef def{};
    def.name = name.data();
    def.nameLength = static_cast<int16_t>(name.size());
    def.word = word;
    def.flags = flags;
    def.variableCount = static_cast<int32_t>(numbers.size());
    // Points into the local vector, which lives until vxIndexCreate has returned.
    def.variables = numbers.data();
    return vxIndexCreate(ds, &def, 0);
}
