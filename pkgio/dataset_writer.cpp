// Data set entries: by default a data set image (".qad"), streamed through one buffer; as CSV
// text through the shared CSV writer when the entry asks for it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "common/module_globals.h"
#include "common/csv_writer.h"
#include "common/host_services.h"
#include "common/pub_alloc.h"
#include "pkgio/dataset_image.h"
#include "pkgio/package_format.h"
#include "pkgio/portable_values.h"
#include "pkgio/entry_writers.h"

namespace {

// ---- CSV form ---------------------------------------------------------------------------------

struct CsvContext {
    ZipputInstance* instance;
    ArchiveEngine* engine;
    ArchiveHandle* archive;
    PublishEntry* entry;
    // Null while no member is open. The begin callback sets it, the end callback clears it, and
    // writeCsv looks at it afterwards to see whether a close is still owed.
    ArchiveMember* member;
    HostAllocator* allocator;
    uint8_t separator;
};

// The separator is put in raw, as one byte between quotes written by hand, so a comma gives the
// key followed by =",".
std::string csvProperty(const PublishEntry* entry, uint8_t separator) {
    const EntryDataSetFields& d = entry->dataset;
    PropertyText p;
    p.type(entryKindWord(ENTRY_BINARY_FILE), true);
    p.raw(propertyKeyText(PropertyKey::CsvSep) + "=\"");
    p.raw(std::string_view(reinterpret_cast<const char*>(&separator), 1));
    p.raw("\"");
    p.keyInt(PropertyKey::Version, entry->version);
    p.key(PropertyKey::Mime, "application/x-comma-separated-values", PropertyQuote::Single);
    p.description(entry->description, entry->descriptionLength);
    if (d.csvFlags & kEntryCsvNoNames) p.flag(PropertyKey::CsvNoV);
    if (d.csvFlags & kEntryCsvNoLabels) p.flag(PropertyKey::CsvNoL);
    // This asks about the same csvFlags that writeCsv hands to the CSV writer, so the property and
    // the text are decided by one value.
    if (pubCsvWritesUtf8(static_cast<uint32_t>(d.csvFlags))) p.flag(PropertyKey::CsvU8);
    return p.text();
}

}  // namespace

// The three callbacks get as context the CsvContext that writeCsv allocated. This one adds the
// member and leaves it in the context for the write and end callbacks.
StatusCode pkgCsvBegin(void* context) {
    auto* c = static_cast<CsvContext*>(context);
    const EntryMemberName& m = c->entry->dataset.member;
    // The name field holds 32 characters, so the length is held within 0 to 32: a length of 40
    // reads 32 characters, and -1 reads none and leaves just ".csv".
    int32_t nameLength = m.nameLength < 0 ? 0 : (m.nameLength > 32 ? 32 : m.nameLength);
    std::string name(m.name, static_cast<size_t>(nameLength));
    name.append(".csv");
    std::string property = csvProperty(c->entry, c->separator);
    ArchiveMemberDesc desc{};
    desc.kind = 1;
    StatusCode st = pkgAddEntryMember(c->engine, c->archive, desc, {name.data(), static_cast<size_t>(static_cast<int32_t>(name.size()))}, {property.data(), static_cast<size_t>(static_cast<int32_t>(property.size()))}, c->entry, &c->member);
    // A failed add can still have set the member. It is closed and cleared here, so that neither
    // pkgCsvEnd nor writeCsv closes it a second time.
    if (st != 0 && c->member) {
        c->engine->closeMember(c->member);
        c->member = nullptr;
    }
    return st;
}

StatusCode pkgCsvWrite(const char* text, int32_t length, void* context) {
    auto* c = static_cast<CsvContext*>(context);
    // Text that comes before a successful begin, or after the end, is refused, since there is no
    // member to put it in.
    if (c->member == nullptr) return VX_E_BAD_ARGUMENT;
    return c->engine->writeBytes(c->member, text, length);
}

StatusCode pkgCsvEnd(void* context) {
    auto* c = static_cast<CsvContext*>(context);
    if (c->member == nullptr) return 0;
    ArchiveMember* m = c->member;
    // The pointer is cleared before the close, so a close that fails is not tried again by
    // writeCsv. A second end call finds null and returns 0.
    c->member = nullptr;
    return c->engine->closeMember(m);
}

namespace {

StatusCode writeCsv(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry) {
    ZipputInstance* zi = ctx.instance;
    // Callbacks already set in the instance are kept; just the null ones are filled in. They are
    // stored in the instance, so they stay set for the next entry, and any replacement must expect
    // a CsvContext as its context.
    if (zi->csvBegin == nullptr) zi->csvBegin = &pkgCsvBegin;
    if (zi->csvWrite == nullptr) zi->csvWrite = &pkgCsvWrite;
    if (zi->csvEnd == nullptr) zi->csvEnd = &pkgCsvEnd;
    HostAllocator* allocator = ctx.request->allocator;
    auto* c = static_cast<CsvContext*>(pubAlloc(allocator, sizeof(CsvContext), 0x2002));
    if (c == nullptr) return VX_E_NOMEM;
    const EntryDataSetFields& d = entry->dataset;
    *c = CsvContext{zi, ctx.engine, archive, entry, nullptr, allocator, d.csvSeparator ? d.csvSeparator : uint8_t(',')};
    DataSetMemberName name{};
    name.length = static_cast<uint16_t>(d.member.nameLength);
    std::memcpy(name.name, d.member.name, 32);
    StatusCode st = pubWriteDataSetCsv(ctx.session, d.member.libref, &name, d.optionsLength > 0 ? d.options : nullptr,
                                       c->separator, static_cast<uint32_t>(d.csvFlags), c, zi->csvBegin, zi->csvWrite,
                                       zi->csvEnd, allocator);
    if (c->member) {   // the writer ended without its end call
        HoldGuard hold;
        // The status of this close is dropped; the caller gets what the CSV writer returned.
        ctx.engine->closeMember(c->member);
    }
    pubFree(allocator, c, sizeof(CsvContext), 0);
    return st;
}

// ---- image form ---------------------------------------------------------------------------------

void putShort(std::string& out, int16_t v) {
    // The high byte comes first: 258 is stored as 01 02, and -1 as FF FF.
    uint8_t b[2];
    pkgPutBe16(static_cast<uint16_t>(v), b);
    out.append(reinterpret_cast<char*>(b), 2);
}
void putLong(std::string& out, int64_t v) {
    uint8_t b[8];
    pkgPutBe64(static_cast<uint64_t>(v), b);
    out.append(reinterpret_cast<char*>(b), 8);
}
void putDouble(std::string& out, double v) {
    uint8_t b[8];
    pkgPortableDouble(v, b);
    out.append(reinterpret_cast<char*>(b), 8);
}

// Gives the length without the blanks and NULs at the end; the text itself is unchanged and inner
// blanks count. "AB" and six blanks gives 2. With a length of 0 the text is not touched, so it may
// then be null.
size_t trimmed(const char* text, size_t length) {
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == 0)) --length;
    return length;
}

// Counted text: int32 (n + 1), n converted bytes, NUL.
StatusCode putCounted(std::string& out, const char* text, size_t length) {
    // The converted length is not known beforehand, so four zero bytes hold its place and are
    // overwritten at the end. "ABC" becomes 00 00 00 04, the three letters and a NUL; a null or
    // empty text becomes a count of 1 and a NUL. After a failed conversion the placeholder stays
    // in out, so the caller must give up the buffer.
    size_t at = out.size();
    pkgAppendBe32(out, 0);
    StatusCode st = text && length ? pkgAppendUtf8(out, text, static_cast<int64_t>(length)) : 0;
    if (st != 0) return st;
    int32_t n = static_cast<int32_t>(out.size() - at - 4);
    out.push_back('\0');
    uint8_t b[4];
    pkgPutBe32(static_cast<uint32_t>(n + 1), b);
    std::memcpy(out.data() + at, b, 4);
    return 0;
}
// Plain counted text: int32 n and n converted bytes.
StatusCode putPlain(std::string& out, const char* text, size_t length) {
    // Same placeholder method as putCounted, but no NUL is added or counted: "ABC" is stored with
    // a count of 3 and an empty text as a count of 0. The two forms are not interchangeable for a
    // reader.
    size_t at = out.size();
    pkgAppendBe32(out, 0);
    StatusCode st = text && length ? pkgAppendUtf8(out, text, static_cast<int64_t>(length)) : 0;
    if (st != 0) return st;
    uint8_t b[4];
    pkgPutBe32(static_cast<uint32_t>(out.size() - at - 4), b);
    std::memcpy(out.data() + at, b, 4);
    return 0;
}
// An 8-byte text: the 8 characters converted, at most 8 bytes, NUL-filled.
StatusCode putText8(std::string& out, const char* text8) {
    std::string converted;
    StatusCode st = pkgAppendUtf8(converted, text8, 8);
    if (st != 0) return st;
    // The resize both fills and cuts, so the field is exactly 8 bytes however the conversion
    // changed the length: 8 characters that became 10 bytes keep the first 8.
    converted.resize(8, '\0');
    out.append(converted);
    return 0;
}

// Streams the image to the member through one buffer; an item is flushed out whole.
class ImageOut {
public:
    ImageOut(ArchiveEngine* engine, ArchiveMember* member, size_t capacity)
        : engine_(engine), member_(member), capacity_(capacity) {
        buffer_.reserve(capacity);
    }
    // Makes room for an item of up to n bytes.
    StatusCode room(size_t n) {
        // With a capacity of 4096 and 4000 bytes waiting, a request for 200 flushes first and one
        // for 96 does not. Nothing is enlarged here: an item bigger than the capacity goes into
        // the emptied buffer, and the string grows to take it.
        if (buffer_.size() + n > capacity_) return flush();
        return 0;
    }
    StatusCode flush() {
        if (buffer_.empty()) return 0;
        StatusCode st = engine_->writeBytes(member_, buffer_.data(), static_cast<int64_t>(buffer_.size()));
        // The buffer is emptied even when the write failed, so the same bytes are not sent twice.
        // The status is then the sole sign of the loss and has to be passed up.
        buffer_.clear();
        return st;
    }
    StatusCode append(const std::string& item) {
        StatusCode st = room(item.size());
        if (st == 0) buffer_.append(item);
        return st;
    }
    // Direct access for writeObservations, which asks for room once for a whole observation and
    // then appends its values piece by piece.
    std::string& buffer() { return buffer_; }
private:
    ArchiveEngine* engine_;
    ArchiveMember* member_;
    size_t capacity_;
    std::string buffer_;
};

// What one image write holds open. The steps below may return at any point without cleaning up,
// because pkgWriteDataSet closes whichever of cursor, member and ds is not null. The slot of
// variable number n in vars is n - 1.
struct DataSetWrite {
    const ZipputWriteContext& ctx;
    PublishEntry* entry;
    DataSetHandle* ds = nullptr;
    std::vector<const VariableDescriptor*> vars;   // null: the host has no such variable
    AttrCursor* cursor = nullptr;
    ArchiveMember* member = nullptr;
};

// The descriptor must not be null: callers test it first, or use an index whose variables
// gatherOptionalParts has found. A negative length gives an empty name. The view points at the
// descriptor's own text and copies nothing.
std::string_view nameOf(const VariableDescriptor* v) {
    return std::string_view(v->name ? v->name : "", static_cast<size_t>(v->nameLength > 0 ? v->nameLength : 0));
}

// Counts the variable leaves of a check expression; -1 when one is not known.
int32_t countTreeVariables(DataSetHandle* ds, const ExprNode* node) {
    if (node == nullptr) return 0;
    // Kinds below 36 are treated as leaves, and of these just the variable kind counts; from 36 on
    // a node is walked through its children. A variable is counted at each place it appears, so "x
    // < y and x > 0" gives 3.
    if (node->kind < 36) {
        if (node->kind != kExprVariable) return 0;
        const VariableDescriptor* v = nullptr;
        if (node->number <= 0 || vxVarInfoGet(ds, node->number, &v) != 0 || v == nullptr) return -1;
        return 1;
    }
    int32_t total = 0;
    for (int32_t i = 0; i < node->childCount; ++i) {
        // The first kExprInlineChildren children sit in the node itself; later ones have to be
        // fetched.
        const ExprNode* child = i < kExprInlineChildren ? node->children[i] : vxExprChildGet(node, i);
        int32_t n = countTreeVariables(ds, child);
        // The -1 is passed up at once. Added to the total it would just make the count one too
        // small and hide the unknown variable.
        if (n < 0) return -1;
        total += n;
    }
    return total;
}

// Writes each leaf's converted name length + 1 (int16) and name (NUL-terminated).
StatusCode walkTreeNames(DataSetHandle* ds, const ExprNode* node, std::string& lengths, std::string& names,
                         int32_t& sum) {
    // Goes through the tree in the same way as countTreeVariables, so the number of lengths
    // written equals the count stored before them. A change to which nodes one of them visits must
    // be made in both.
    if (node == nullptr) return 0;
    if (node->kind < 36) {
        if (node->kind != kExprVariable) return 0;
        const VariableDescriptor* v = nullptr;
        StatusCode st = vxVarInfoGet(ds, node->number, &v);
        if (st != 0 || v == nullptr) return st != 0 ? st : VX_E_BAD_ARGUMENT;
        std::string converted;
        std::string_view n = nameOf(v);
        st = pkgAppendUtf8(converted, n.data(), static_cast<int64_t>(n.size()));
        if (st != 0) return st;
        // The NUL is part of the stored length, and sum adds up the same figures: names of 3 and 5
        // bytes give lengths 4 and 6, and a sum of 10, which is the size of names.
        putShort(lengths, static_cast<int16_t>(converted.size() + 1));
        names.append(converted);
        names.push_back('\0');
        sum += static_cast<int32_t>(converted.size() + 1);
        return 0;
    }
    for (int32_t i = 0; i < node->childCount; ++i) {
        const ExprNode* child = i < kExprInlineChildren ? node->children[i] : vxExprChildGet(node, i);
        StatusCode st = walkTreeNames(ds, child, lengths, names, sum);
        if (st != 0) return st;
    }
    return 0;
}

// One constraint, whole, or an empty string when it cannot be written (a check whose
// variables are unknown): it is then left out and not counted.
StatusCode buildConstraint(DataSetWrite& w, const DataSetRequest* c, std::string& out) {
    out.clear();
    const bool foreign = c->kind == kConstraintForeignKey;
    std::string lengths, names, expression;
    int32_t sum = 0, count = 0;
    if (c->kind == kConstraintCheck) {
        auto* tree = static_cast<const ExprNode*>(c->variables);
        count = countTreeVariables(w.ds, tree);
        // Status 0 with out still empty is the sign for "leave this constraint out", here and
        // after a failed name walk. writeConstraints tests for the empty string and does not count
        // it.
        if (count < 0) return 0;
        StatusCode st = walkTreeNames(w.ds, tree, lengths, names, sum);
        if (st != 0) return 0;
        ExprPiece* pieces = nullptr;
        HostAllocator* a = pkgBufferAllocator(w.ctx.request->allocator);
        st = vxExprSerialize(tree, a, &pieces);
        if (st != 0) return st;
        bool first = true;
        while (pieces) {
            // The link is read before the piece is freed below. This loop owns the pieces and must
            // give each back to the allocator that vxExprSerialize was given, with its header and
            // data length together.
            ExprPiece* next = pieces->next;
            const char* bytes = reinterpret_cast<const char*>(pieces->bytes());
            int32_t len = pieces->length;
            // The first four bytes of the serialized form are not stored. With 40 bytes in all, 36
            // are kept, and the closing NUL makes the stored count 37.
            if (first && len >= 4) expression.append(bytes + 4, static_cast<size_t>(len - 4));
            else if (!first) expression.append(bytes, static_cast<size_t>(len));
            first = false;
            pubFree(a, pieces, static_cast<int64_t>(sizeof(ExprPiece)) + pieces->length, 0);
            pieces = next;
        }
    } else {
        auto* numbers = static_cast<const int32_t*>(c->variables);
        count = c->variableCount;
        for (int32_t i = 0; i < count; ++i) {
            const VariableDescriptor* v = nullptr;
            StatusCode st = vxVarInfoGet(w.ds, numbers ? numbers[i] : 0, &v);
            // Outside a check constraint, a missing variable fails the whole image write instead
            // of dropping the constraint.
            if (st != 0 || v == nullptr) return st != 0 ? st : VX_W_VAR_ABSENT;
            std::string converted;
            std::string_view n = nameOf(v);
            st = pkgAppendUtf8(converted, n.data(), static_cast<int64_t>(n.size()));
            if (st != 0) return st;
            putShort(lengths, static_cast<int16_t>(converted.size() + 1));
            names.append(converted);
            names.push_back('\0');
            sum += static_cast<int32_t>(converted.size() + 1);
        }
    }
    pkgAppendBe32(out, c->kind);
    StatusCode st = putCounted(out, c->name, trimmed(c->name ? c->name : "", c->name ? size_t(c->nameLength) : 0));
    if (st != 0) return st;
    // Every kind is written with the same fields in the same order. What belongs to a foreign key
    // is filled with zeros or empty texts for the others, so a reader can walk one layout without
    // looking at the kind.
    pkgAppendBe32(out, foreign ? c->rule1 : 0);
    pkgAppendBe32(out, foreign ? c->rule2 : 0);
    st = foreign ? putCounted(out, c->refName, c->refName ? size_t(c->refNameLength) : 0) : putCounted(out, nullptr, 0);
    if (st != 0) return st;
    if (foreign) st = putText8(out, c->refLibrary);
    else out.append(8, '\0');
    if (st != 0) return st;
    st = foreign ? putCounted(out, c->refMember, size_t(c->refMemberLength > 0 ? c->refMemberLength : 0))
                 : putCounted(out, nullptr, 0);
    if (st != 0) return st;
    pkgAppendBe32(out, foreign ? static_cast<int32_t>(c->refFlags) : 0);
    pkgAppendBe32(out, count);
    out.append(lengths);
    pkgAppendBe32(out, sum);
    out.append(names);
    // The expression: int32 (total - 3) then the stored bytes and a NUL, as a counted text.
    pkgAppendBe32(out, static_cast<int32_t>(expression.size() + 1));
    // Empty for every kind but a check, which leaves a count of 1 and a single NUL.
    out.append(expression);
    out.push_back('\0');
    return putCounted(out, c->message, c->message ? size_t(c->messageLength) : 0);
}

// What the open data set gives the image: its header and variables, the sizes they make, and
// the optional parts (sort information, indexes, constraints, extended attributes).
struct ImageSource {
    DataSetHeaderInfo header{};
    int32_t headerNameLength = 0;
    int32_t varCount = 0;
    int64_t sizeBound = 0, obsLength = 0;
    int64_t headBound = 0;   // the head's size bound as readers expect it; sizeBound is the writer's own room
    int64_t factor = 1;   // bytes one session character takes at most in UTF-8
    bool longNames = false, rawValues = false;
    DataSetInfoPairs pairs{};
    bool sortInfo = false;
    std::vector<const IndexDesc*> indexes;
    DataSetRequest constraints{};
    bool hasConstraints = false;
    int64_t attributeTotal = 0, attributeCount = 0, itemSize = 0;
    // Set by writeImage once the optional parts are known, and before the head and the variables
    // are written, because both choose their layout by it.
    int32_t version = 0;
};

// Opens the data set for reading with the entry's options; a data set the host restricts is
// refused unless the entry allows it.
StatusCode openSource(DataSetWrite& w, ImageSource& src) {
    const EntryDataSetFields& d = w.entry->dataset;
    DataSetOpenBlock open{};
    std::memcpy(open.library, d.member.libref, 8);
    open.nameLength = static_cast<uint16_t>(d.member.nameLength);
    std::memcpy(open.name, d.member.name, 32);
    open.mode = kDataSetModeRead;
    open.observationLimit = -1;
    open.one = 1;
    open.session = w.ctx.session;
    StatusCode st = 0;
    if (d.optionsLength > 0 && d.options) {
        st = vxDataSetApplyOptions(kOptionsForRead, d.options, &open, 1);
        // A failing status ends the write. Any other status that is not zero is issued as a
        // message and the work goes on; the open below is handled the same way.
        if (statusFailed(st)) return st;
        if (st != 0) vxStatusIssue(0, st);
    }
    st = vxDataSetOpen(&w.ds, &open);
    if (statusFailed(st)) return st;
    if (st != 0) vxStatusIssue(0, st);
    DataSetHeaderInfo& header = src.header;
    if ((st = vxDataSetAttr(w.ds, kAttrHeader, &header)) != 0) return st;
    src.headerNameLength = header.nameLength < 0 ? 0 : (header.nameLength > 32 ? 32 : header.nameLength);
    if ((header.flags & kHeaderFlagRefuse) && !(d.optionFlags & kDataSetAllowRestricted)) {
        int32_t n = src.headerNameLength;
        // The message arguments are set before the error is returned. If setting them fails, that
        // status is returned in its place. The data set is already open here and is closed by
        // pkgWriteDataSet.
        StatusCode a = vxMsgArgsSet({insText(header.library, 8), insInt(n), insText(header.name, n)});
        return a != 0 ? a : PUB_E_DS_OPEN;
    }
    return 0;
}

// The variables the host has, the observation length and the size bound.
StatusCode describeVariables(DataSetWrite& w, ImageSource& src) {
    // A single-byte session character can take 2 or 3 bytes in UTF-8: the size bound must hold
    // every converted observation.
    src.factor = qelSessionEncoding() == kEncodingUtf8 ? 1 : 3;
    StatusCode st = vxDataSetVarCount(w.ds, &src.varCount);
    if (st != 0) return st;
    // The limit holds the count to 268435455, so that eight bytes for each variable still fit an
    // int32.
    if (src.varCount < 0 || static_cast<int64_t>(src.varCount) * 8 > INT32_MAX) return VX_E_CONVERSION;
    w.vars.assign(static_cast<size_t>(src.varCount), nullptr);
    src.longNames = src.varCount > 32767;
    for (int32_t i = 1; i <= src.varCount; ++i) {
        const VariableDescriptor* v = nullptr;
        st = vxVarInfoGet(w.ds, i, &v);
        if (statusFailed(st)) return st;
        // An absent variable keeps its null slot, so the numbers of those after it still match
        // their places. Later steps skip the null slots.
        if (statusIs(st, VX_W_VAR_ABSENT) || v == nullptr) continue;
        w.vars[static_cast<size_t>(i - 1)] = v;
        src.obsLength += v->length;
        // A numeric shorter than 8 counts 8. Anything else counts its length, half of it again and
        // 4, so a character variable of length 10 adds 19.
        src.headBound += v->type == kVarNumeric && v->length < 8 ? 8 : v->length + v->length / 2 + 4;
        // This must agree with what writeObservations appends. A numeric takes 8 bytes; a
        // character value takes a 4-byte length and its text, so length 10 adds 34 with a factor
        // of 3, or 14 when raw. A variable of length zero adds nothing, as no value is written for
        // it.
        if (v->length > 0) {
            if (v->type == kVarNumeric) src.sizeBound += 8;
            else src.sizeBound += 4 + static_cast<int64_t>(v->length) * ((v->flags & kVarFlagRaw) ? 1 : src.factor);
        }
        if (v->formatNameLength > 8 || v->informatNameLength > 8) src.longNames = true;
        if (v->flags & kVarFlagRaw) src.rawValues = true;
    }
    // The observation length and the head's bound are stored as int32. The 8 kept free under the
    // size bound is what writeImage adds to it for the buffer.
    if (src.sizeBound > INT32_MAX - 8 || src.obsLength > INT32_MAX || src.headBound > INT32_MAX) return VX_E_CONVERSION;
    return 0;
}

// The creation pairs, sort information, usable indexes, constraints and attribute cursor.
StatusCode gatherOptionalParts(DataSetWrite& w, ImageSource& src) {
    const DataSetHeaderInfo& header = src.header;
    vxDataSetInfoPairs(w.ds, &src.pairs);
    // A pair from the header replaces the one read above when its first value is not zero;
    // otherwise the earlier pair stays.
    const int32_t* triples[3] = {header.triple1, header.triple2, header.triple3};
    for (int i = 0; i < 3; ++i)
        if (triples[i][0] != 0) std::memcpy(src.pairs.triple[i], triples[i], sizeof(src.pairs.triple[i]));

    src.sortInfo = header.sortKeyCount > 0;
    if (src.sortInfo) {
        int16_t check = 0;
        vxDataSetAttr(w.ds, kAttrSortCheckGet, &check);
        int16_t two = 2;
        vxDataSetAttr(w.ds, kAttrSortCheckSet, &two);
        StatusCode st = vxDataSetSetMode(w.ds, 1);
        // This status ends the write. Any other that is not zero is issued and just gives up the
        // sort information, and the image is written without it.
        if (statusIs(st, VX_S_NO_MORE_DATA)) return st;
        if (st != 0) {
            vxStatusIssue(0, st);
            src.sortInfo = false;
        }
    }

    const IndexDesc* first = nullptr;
    if ((header.flags & kHeaderFlagIndexed) == kHeaderFlagIndexed && vxDataSetListIndexes(w.ds, &first) == 0) {
        for (const IndexDesc* ix = first; ix; ix = ix->next) {
            if (!(ix->flags & kIndexUsable)) continue;
            // An index is kept only if each of its variables has a descriptor. One over variables
            // 2 and 5 is dropped whole when 5 is absent. writeIndexes relies on this and does not
            // test the slots again.
            bool all = true;
            for (int32_t k = 0; k < ix->variableCount && all; ++k) {
                int32_t n = ix->variables[k].number;
                all = n >= 1 && n <= src.varCount && w.vars[static_cast<size_t>(n - 1)] != nullptr;
            }
            if (all) src.indexes.push_back(ix);
        }
    }

    src.hasConstraints = vxDataSetRequest(&src.constraints, 16, w.ds) == 0;

    // A failed query counts as having no attributes: no cursor is opened, and the attribute
    // section and its head fields are left out.
    if (vxDataSetAttr(w.ds, kAttrAttributeTotal, &src.attributeTotal) != 0) src.attributeTotal = 0;
    if (src.attributeTotal != 0) return vxAttrCursorOpen(w.ds, 1, 0, &w.cursor, &src.attributeCount, &src.itemSize);
    return 0;
}

// The entry version the image needs: raised for what it holds, never lowered.
int32_t imageVersion(int32_t version, const ImageSource& src) {
    // Each test only raises the number, so a version the entry already has is kept if it is high
    // enough. The long-name test is reached only when the raw-value test did not raise it.
    if (!src.indexes.empty() && version < kVersionIndexes) version = kVersionIndexes;
    if (src.hasConstraints && version < kVersionConstraints) version = kVersionConstraints;
    if (version < kVersionUtf8Values) version = kVersionUtf8Values;
    if (src.rawValues && version < kVersionVariableFlags) version = kVersionVariableFlags;
    else if (src.longNames && version < kVersionLongNames) version = kVersionLongNames;
    if (src.attributeTotal != 0 && version < kVersionAttributes) version = kVersionAttributes;
    return version;
}

// The head, its length patched in once it is complete.
StatusCode writeHead(DataSetWrite& w, ImageOut& out, const ImageSource& src) {
    const DataSetHeaderInfo& header = src.header;
    StatusCode st = 0;
    std::string head;
    pkgAppendBe32(head, kDataSetWireType);
    pkgAppendBe32(head, kDataSetImageFormat);
    pkgAppendBe32(head, 0);   // head length, patched below
    if ((st = putText8(head, header.library)) != 0) return st;
    if ((st = putCounted(head, header.name, static_cast<size_t>(src.headerNameLength))) != 0) return st;
    if ((st = putText8(head, header.typeText)) != 0) return st;
    int32_t labelLength = header.labelLength < 0 ? 0 : (header.labelLength > 256 ? 256 : header.labelLength);
    if ((st = putCounted(head, header.label, static_cast<size_t>(labelLength))) != 0) return st;
    // The width of the observation count depends on the version: eight bytes from
    // kVersionAttributes on, four before. Every later field shifts with it.
    if (src.version >= kVersionAttributes) putLong(head, header.observationCount);
    else pkgAppendBe32(head, static_cast<int32_t>(header.observationCount));
    // The descriptors written, so a reader finds as many as the head announces.
    pkgAppendBe32(head, static_cast<int32_t>(std::count_if(w.vars.begin(), w.vars.end(), [](auto* v) { return v != nullptr; })));
    pkgAppendBe32(head, static_cast<int32_t>(src.obsLength));
    pkgAppendBe32(head, static_cast<int32_t>(src.headBound));
    if ((st = putCounted(head, header.text3, trimmed(header.text3, 8))) != 0) return st;
    if ((st = putCounted(head, header.compression, trimmed(header.compression, 8))) != 0) return st;
    head.push_back(static_cast<char>((header.flags & kHeaderFlagR) ? kFormRBytes : kFormEBytes));
    pkgAppendBe32(head, header.word);
    for (int i = 0; i < 3; ++i) {
        pkgAppendBe32(head, src.pairs.triple[i][0]);
        pkgAppendNative32(head, src.pairs.triple[i][1]);
    }
    // A key count of 0 is what tells the loader that there is no sort information. writeVariables
    // still stores each variable's sort position, and the loader takes as keys just the positions
    // from 1 to this count.
    pkgAppendBe32(head, src.sortInfo ? header.sortKeyCount : 0);
    if (src.sortInfo) st = putCounted(head, header.sortText, trimmed(header.sortText, 8));
    else st = putCounted(head, nullptr, 0);
    if (st != 0) return st;
    putShort(head, src.sortInfo ? header.sortWord : 0);
    pkgAppendBe32(head, static_cast<int32_t>(src.indexes.size()));
    // Only says that a constraint section follows. The number of constraints stands in that
    // section, as some may turn out not to be written.
    pkgAppendBe32(head, src.hasConstraints ? 1 : 0);
    if (src.version >= kVersionAttributes) {
        pkgAppendBe32(head, static_cast<int32_t>(src.attributeTotal));
        putLong(head, src.itemSize);
    }
    uint8_t b4[4];
    pkgPutBe32(static_cast<uint32_t>(head.size()), b4);
    // The length sits after two int32 fields, so at byte 8, and counts the whole head from its
    // first byte: a head of 200 bytes stores 200.
    std::memcpy(head.data() + 8, b4, 4);
    if ((st = out.append(head)) != 0) return st;
    return out.flush();
}

// Section 2: variables; its length is that of the descriptors exactly.
StatusCode writeVariables(DataSetWrite& w, ImageOut& out, int32_t version) {
    StatusCode st = 0;
    // Built whole in memory, because its length has to go out before it.
    std::string section;
    for (const VariableDescriptor* v : w.vars) {
        if (v == nullptr) continue;
        std::string_view n = nameOf(v);
        if ((st = putCounted(section, n.data(), n.size())) != 0) return st;
        // A negative length is raised to 0 first; cast straight to size_t, -1 would become a huge
        // length.
        size_t fl = v->formatName ? trimmed(v->formatName, static_cast<size_t>(std::max<int16_t>(v->formatNameLength, 0))) : 0;
        size_t il = v->informatName ? trimmed(v->informatName, static_cast<size_t>(std::max<int16_t>(v->informatNameLength, 0))) : 0;
        if ((st = putCounted(section, v->formatName, fl)) != 0) return st;
        if ((st = putCounted(section, v->informatName, il)) != 0) return st;
        if ((st = putCounted(section, v->label, static_cast<size_t>(std::max<int16_t>(v->labelLength, 0)))) != 0) return st;
        section.push_back(static_cast<char>(v->type));
        pkgAppendBe32(section, v->length);
        putShort(section, v->formatWidth);
        putShort(section, v->formatDecimals);
        putShort(section, v->informatWidth);
        putShort(section, v->informatDecimals);
        section.push_back(static_cast<char>(v->sortPosition));
        if (version >= kVersionVariableFlags) pkgAppendBe32(section, static_cast<int32_t>(v->flags & kVarFlagRaw));
    }
    std::string tag;
    pkgAppendBe32(tag, kSectionVariables);
    pkgAppendBe32(tag, static_cast<int32_t>(section.size()));
    if ((st = out.append(tag)) != 0) return st;
    // The section is written past the buffer, straight to the engine. The tag must leave the
    // buffer first, or it would land behind the data it announces.
    if ((st = out.flush()) != 0) return st;
    if (section.empty()) return 0;
    return w.ctx.engine->writeBytes(w.member, section.data(), static_cast<int64_t>(section.size()));
}

// Section 6: extended attributes; the length field counts the whole section after it,
// however many buffer flushes the items take.
StatusCode writeAttributes(DataSetWrite& w, ImageOut& out) {
    StatusCode st = 0;
    std::string items;
    int64_t count = 0;
    // The data set's own attributes come first, then those of the variables. A status that is not
    // zero, or a null item, ends one pass and not the other.
    for (uint32_t pass : {kAttrPassDataSet, kAttrPassVariable}) {
        for (;;) {
            AttrItem* item = nullptr;
            StatusCode ist = vxAttrCursorNext(w.cursor, pass, &item);
            if (ist != 0 || item == nullptr) break;
            std::string one;
            st = putPlain(one, item->name, static_cast<size_t>(std::max(item->nameLength, 0)));
            if (st == 0) st = putPlain(one, item->owner, static_cast<size_t>(std::max(item->ownerLength, 0)));
            if (st == 0) {
                uint8_t f[4];
                vxPortableUintStore(item->flags, 4, f);
                one.append(reinterpret_cast<char*>(f), 4);
                if (item->flags & kAttrNumeric) {
                    double value = 0;
                    // A value shorter than eight bytes is not read, and 0 is stored for it.
                    if (item->value && item->valueLength >= 8) std::memcpy(&value, item->value, 8);
                    pkgAppendBe32(one, 8);
                    putDouble(one, value);
                } else {
                    st = putPlain(one, item->value, static_cast<size_t>(std::max(item->valueLength, 0)));
                }
            }
            // The item is freed before the status is tested, so a failed conversion does not leave
            // it behind.
            vxAttrItemFree(w.cursor, item);
            if (st != 0) return st;
            items.append(one);
            ++count;
        }
    }
    std::string sectionHead;
    pkgAppendBe32(sectionHead, kSectionAttributes);
    // The added 8 is the int64 count that follows: items of 100 bytes give a length of 108.
    pkgAppendBe32(sectionHead, static_cast<int32_t>(items.size() + 8));
    putLong(sectionHead, count);
    if ((st = out.append(sectionHead)) != 0) return st;
    if ((st = out.flush()) != 0) return st;
    if (items.empty()) return 0;
    return w.ctx.engine->writeBytes(w.member, items.data(), static_cast<int64_t>(items.size()));
}

// Section 3: observations, each checked against the size bound before it goes in.
StatusCode writeObservations(DataSetWrite& w, ImageOut& out, int64_t sizeBound, int64_t* written) {
    StatusCode st = 0;
    std::string tag;
    pkgAppendBe32(tag, kSectionObservations);
    if ((st = out.append(tag)) != 0) return st;
    const int32_t session = qelSessionEncoding();
    for (;;) {
        StatusCode rs = w.ds->read(w.ds, kReadNext, kReadFlagSequential);
        if (rs != 0 || (w.ds->ioFlags & kIoFinishPending)) rs = vxDataIoFinish(w.ds, rs);
        if (statusMasked(rs) == VX_S_END_OF_DATA) break;
        if (rs != 0) return rs;
        // Room is made once, for the largest observation possible, so the values below can be
        // appended without a test and no flush falls inside an observation.
        if ((st = out.room(static_cast<size_t>(sizeBound))) != 0) return st;
        std::string& buf = out.buffer();
        const uint8_t* record = w.ds->record;
        for (const VariableDescriptor* v : w.vars) {
            if (v == nullptr || v->length <= 0) continue;   // no value for a zero-length variable
            const uint8_t* field = record + v->offset;
            if (v->type == kVarNumeric) {
                // A numeric stored in fewer bytes is widened to a full double here, which is why
                // the size bound counts 8 whatever its length.
                putDouble(buf, vxNumericFieldLoad(field, v->length));
            } else if ((v->flags & kVarFlagRaw) || session == kEncodingUtf8) {
                // These bytes need no conversion, so the stored length is the variable's own. In
                // the branch below it is the converted length, which can be larger: 10 characters
                // of which 2 take two bytes each are stored as 12.
                pkgAppendBe32(buf, v->length);
                buf.append(reinterpret_cast<const char*>(field), static_cast<size_t>(v->length));
            } else {
                if ((st = putPlain(buf, reinterpret_cast<const char*>(field), static_cast<size_t>(v->length))) != 0)
                    return st;
            }
        }
        ++*written;
    }
    // This section has no length or count in front of it. The number goes back through written,
    // and writeImage puts it in the member's property text.
    return out.flush();
}

// Section 4: indexes.
StatusCode writeIndexes(DataSetWrite& w, ImageOut& out, const std::vector<const IndexDesc*>& indexes) {
    StatusCode st = 0;
    std::string s4;
    pkgAppendBe32(s4, kSectionIndexes);
    pkgAppendBe32(s4, static_cast<int32_t>(indexes.size()));
    if ((st = out.append(s4)) != 0) return st;
    for (const IndexDesc* ix : indexes) {
        IndexInfo info{};
        vxIndexDescribe(w.ds, ix, &info);
        std::string one, lengths, names;
        putShort(one, info.word);
        if ((st = putPlain(one, ix->name, trimmed(ix->name, static_cast<size_t>(std::max<int16_t>(ix->nameLength, 0))))) != 0)
            return st;
        putShort(one, ix->flags);
        pkgAppendBe32(one, ix->variableCount);
        int32_t sum = 0;
        for (int32_t k = 0; k < ix->variableCount; ++k) {
            const VariableDescriptor* v = w.vars[static_cast<size_t>(ix->variables[k].number - 1)];
            std::string converted;
            std::string_view n = nameOf(v);
            if ((st = pkgAppendUtf8(converted, n.data(), static_cast<int64_t>(n.size()))) != 0) return st;
            // Unlike in a constraint, the names here have no NUL and the lengths do not count one:
            // names of 3 and 5 bytes give 3, 5 and a sum of 8.
            putShort(lengths, static_cast<int16_t>(converted.size()));
            names.append(converted);
            sum += static_cast<int32_t>(converted.size());
        }
        one.append(lengths);
        pkgAppendBe32(one, sum);
        one.append(names);
        if ((st = out.append(one)) != 0) return st;
    }
    return 0;
}

// Section 5: integrity constraints; the count matches what is written.
StatusCode writeConstraints(DataSetWrite& w, ImageOut& out, const DataSetRequest& constraints) {
    StatusCode st = 0;
    // The count goes out before the constraints, so all are built first. Of three, with one of a
    // kind not written and one check on an unknown variable, the section says 1.
    std::vector<std::string> built;
    for (const DataSetRequest* c = &constraints; c; c = c->next) {
        if (!constraintKindWritten(c->kind)) {
            // A kind the image has no form for: said, not silently lost.
            int32_t n = c->name && c->nameLength > 0 ? c->nameLength : 0;
            vxMessageIssue(PUB_N_CONSTRAINT_NOT_STORED, {insText(c->name, n), insInt(c->kind)});
            continue;
        }
        std::string one;
        if ((st = buildConstraint(w, c, one)) != 0) return st;
        if (!one.empty()) built.push_back(std::move(one));
    }
    std::string s5;
    pkgAppendBe32(s5, kSectionConstraints);
    pkgAppendBe32(s5, static_cast<int32_t>(built.size()));
    if ((st = out.append(s5)) != 0) return st;
    for (const std::string& one : built)
        if ((st = out.append(one)) != 0) return st;
    return 0;
}

StatusCode writeImage(DataSetWrite& w, ArchiveHandle* archive) {
    ArchiveEngine* engine = w.ctx.engine;
    PublishEntry* entry = w.entry;
    ImageSource src;
    StatusCode st = 0;
    // The order matters: the variables are read from the data set just opened, and the index test
    // in the last step needs w.vars filled.
    if ((st = openSource(w, src)) != 0 || (st = describeVariables(w, src)) != 0 ||
        (st = gatherOptionalParts(w, src)) != 0)
        return st;
    src.version = imageVersion(entry->version, src);
    // The raised version goes back into the entry before the member is added with it, so the
    // entry, the property text and the image layout agree.
    entry->version = src.version;

    // Member and property text; the observation count follows once the observations are in.
    std::string memberName(src.header.name, static_cast<size_t>(src.headerNameLength));
    pkgLowerCase(memberName);
    memberName.append(".qad");
    PropertyText p;
    p.type(entryKindWord(ENTRY_DATASET), true);
    p.version(src.version);
    p.description(entry->description, entry->descriptionLength);
    ArchiveMemberDesc desc{};
    st = pkgAddEntryMember(engine, archive, desc, {memberName.data(), memberName.size()},
                              {p.text().data(), p.text().size()}, entry, &w.member);
    if (st != 0) return st;

    // The buffer holds at least one whole observation: a bound of 20 gives 4096 bytes, one of
    // 10000 gives 10008.
    size_t capacity = static_cast<size_t>(std::max<int64_t>(4096, src.sizeBound + 8));
    if (src.attributeTotal != 0) capacity = std::max<size_t>(capacity, static_cast<size_t>(src.itemSize * src.factor));
    ImageOut out(engine, w.member, capacity);
    int64_t written = 0;
    if ((st = writeHead(w, out, src)) != 0 || (st = writeVariables(w, out, src.version)) != 0 ||
        (src.attributeTotal != 0 && (st = writeAttributes(w, out)) != 0) ||
        (st = writeObservations(w, out, src.sizeBound, &written)) != 0)
        return st;
    // The count is of the observations really written, not the one the header states. It is added
    // to the same property text, and the member's comment is then set to the whole text, so the
    // earlier keys are in it too.
    p.keyInt(PropertyKey::Nobs, written);
    ArchiveMemberDesc update{};
    update.comment = p.text().data();
    update.commentLength = static_cast<int32_t>(p.text().size());
    if ((st = engine->updateMember(w.member, &update)) != 0) return st;
    if ((!src.indexes.empty() && (st = writeIndexes(w, out, src.indexes)) != 0) ||
        (src.hasConstraints && (st = writeConstraints(w, out, src.constraints)) != 0) || (st = out.flush()) != 0)
        return st;
    ArchiveMember* done = w.member;
    // Cleared before the close, so pkgWriteDataSet does not close the member again, even when this
    // close fails.
    w.member = nullptr;
    return engine->closeMember(done);
}

}  // namespace

StatusCode pkgWriteDataSet(const ZipputWriteContext& ctx, ArchiveHandle* archive, PublishEntry* entry) {
    if (entry->dataset.asCsv == 1) return writeCsv(ctx, archive, entry);
    DataSetWrite w{ctx, entry, nullptr, {}, nullptr, nullptr};
    StatusCode st = writeImage(w, archive);
    HoldGuard hold;
    // The cursor was opened on the data set, so it is closed first and the data set last. After a
    // complete write the member is already null; it is closed here only when writeImage stopped
    // early. The results of these closes do not change the status returned.
    if (w.cursor) vxAttrCursorClose(w.cursor);
    if (w.member) ctx.engine->closeMember(w.member);
    if (w.ds) vxDataSetClose(w.ds, 0);
    return st;
}
