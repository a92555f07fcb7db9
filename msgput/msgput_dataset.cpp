// The binary form of a data set: the descriptor message, then the sections of variables,
// observations, index definitions and integrity constraints, each record whole in a message,
// and the closing message with the number of data messages and observations.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "common/host_services.h"
#include "common/text_helpers.h"
#include "msgput/msgput_cutter.h"
#include "msgput/msgput_writers.h"
#include "msgformat/dataset_sections.h"
#include "msgformat/queue_records.h"
#include "pkgio/dataset_image.h"

namespace {

// Indexes raise a data set to kVersionIndexes in every form; the versions of the queue form's own
// layout changes follow.
constexpr int32_t kVersionMessages = qmsg::kDataSetVersionMessages;
constexpr int32_t kVersionWide = qmsg::kDataSetVersionWide;
constexpr int32_t kVersionFlags = qmsg::kDataSetVersionFlags;
// The bit of a variable's flags that raises the entry to kVersionFlags; it is the only flag bit
// passed on in the variable's record.
constexpr uint32_t kVarRaw = 0x800;

// Null text or a length of 0 or less gives an empty view. The view points into the host's memory
// and is valid only as long as that text is.
std::string_view field(const char* t, int64_t n) {
    if (!t || n <= 0) return {};
    return std::string_view(t, static_cast<size_t>(pubTrimmedLength(t, n)));
}

// The working state of one data set, filled in stages: openDataSet sets the handle and header,
// survey collects variables, indexes, constraints, lengths and the entry version, and the writers
// then read these. The variable and index pointers come from the open data set, so the writers run
// before it is closed.
struct DataSetWrite {
    PublishEntry* entry = nullptr;
    QueuePublishContext* ctx = nullptr;
    DataSetHandle* ds = nullptr;
    DataSetHeaderInfo header{};
    std::vector<const VariableDescriptor*> vars;   // null where the host has no variable
    std::vector<const IndexDesc*> indexes;
    DataSetRequest constraints{};
    bool hasConstraints = false;
    bool sortInfo = false;
    // Bytes of one row as sent, where a numeric shorter than 8 bytes is widened to 8.
    // observationLength adds up the stored lengths instead: a numeric of length 3 and a character
    // variable of length 10 give rowLength 18 and observationLength 13.
    int32_t rowLength = 0;
    int64_t observationLength = 0;
    // Counts the rows actually written, for the closing message; the count in the descriptor comes
    // from the header instead.
    int64_t rows = 0;
    // Closes the data set on every early return. msgputWriteDataSet clears ds before its own
    // close, so the handle is not closed twice.
    ~DataSetWrite() {
        if (ds) vxDataSetClose(ds, 0);
    }
};

// Opens the member for reading and loads its header. A failed status ends the publish of this
// entry, while a warning from the options or the open is issued and the work goes on.
StatusCode openDataSet(DataSetWrite& w) {
    const EntryDataSetFields& d = w.entry->dataset;
    DataSetOpenBlock open{};
    std::memcpy(open.library, d.member.libref, 8);
    // The length is held to 32 because the name field takes 32 bytes.
    open.nameLength = static_cast<uint16_t>(std::clamp<int32_t>(d.member.nameLength, 0, 32));
    std::memcpy(open.name, d.member.name, 32);
    open.mode = kDataSetModeRead;
    open.observationLimit = -1;
    open.one = 1;
    open.session = w.ctx->session;
    if (d.optionsLength > 0 && d.options) {
        // The options are applied to the open block, so this must come before the open.
        StatusCode st = vxDataSetApplyOptions(kOptionsForRead, d.options, &open, 1);
        if (statusFailed(st)) return st;
        if (st) vxStatusIssue(0, st);
    }
    StatusCode st = vxDataSetOpen(&w.ds, &open);
    if (statusFailed(st)) return st;
    if (st) vxStatusIssue(0, st);
    if (StatusCode a = vxDataSetAttr(w.ds, kAttrHeader, &w.header)) return a;
    // A data set whose header carries the refuse flag is published only when the entry explicitly
    // allows it. The handle is already open here and is closed by the destructor of DataSetWrite.
    if ((w.header.flags & kHeaderFlagRefuse) && !(d.optionFlags & kDataSetAllowRestricted)) {
        int32_t n = std::clamp<int32_t>(w.header.nameLength, 0, 32);
        vxMsgArgsSet({insText(w.header.library, 8), insInt(n), insText(w.header.name, n)});
        return PUB_E_DS_OPEN;
    }
    return 0;
}

// Variables, indexes, constraints and the entry version they call for.
StatusCode survey(DataSetWrite& w) {
    int32_t count = 0;
    if (StatusCode st = vxDataSetVarCount(w.ds, &count)) return st;
    // One slot per variable number, with number i at position i - 1. Slots of absent variables
    // stay null, so each loop over vars has to skip them.
    w.vars.assign(static_cast<size_t>(std::max(count, 0)), nullptr);
    // A reference to the entry's own version, which is only ever raised here. All of it must be
    // settled before the first record is built, since descriptor, variableRecord and the closing
    // message choose their layout by it.
    int32_t& version = w.entry->version;
    for (int32_t i = 1; i <= count; ++i) {
        const VariableDescriptor* v = nullptr;
        StatusCode st = vxVarInfoGet(w.ds, i, &v);
        if (statusFailed(st)) return st;
        if (statusIs(st, VX_W_VAR_ABSENT) || !v) continue;
        w.vars[static_cast<size_t>(i - 1)] = v;
        if (v->flags & kVarRaw) version = std::max(version, kVersionFlags);
        // The wide version is also called for by format or informat names longer than 8 bytes.
        if (v->formatNameLength > 8 || v->informatNameLength > 8) version = std::max(version, kVersionWide);
        // Must agree with the row built in writeObservations, since widenBuffer sizes the message
        // buffer from this sum.
        w.rowLength += v->type == kVarNumeric && v->length < 8 ? 8 : v->length;
        w.observationLength += v->length;
    }
    // More than 32,767 variables, or 2,147,483,648 observations or more, need the wide version;
    // the latter no longer fit the 32-bit count of the narrow form.
    if (w.header.variableCount > 0x7fff || w.header.observationCount >= (int64_t{1} << 31))
        version = std::max(version, kVersionWide);
    // All bits of the mask must be set, not just one of them.
    if ((w.header.flags & kHeaderFlagIndexed) == kHeaderFlagIndexed) {
        const IndexDesc* first = nullptr;
        if (vxDataSetListIndexes(w.ds, &first) == 0)
            for (const IndexDesc* ix = first; ix; ix = ix->next)
                if (ix->flags & kIndexUsable) w.indexes.push_back(ix);
    }
    if (!w.indexes.empty()) version = std::max(version, kVersionIndexes);
    // Any status other than 0 counts as having no constraints, and the section is then left out.
    w.hasConstraints = vxDataSetRequest(&w.constraints, kRequestListConstraints, w.ds) == 0;
    if (w.hasConstraints) version = std::max(version, kVersionMessages);
    // Sort information, unless the header already vouches for it.
    w.sortInfo = w.header.sortKeyCount >= 1;
    const uint8_t sortChecked = reinterpret_cast<const uint8_t*>(&w.header)[0x1a0];
    if (w.sortInfo && !(sortChecked & 4)) {
        int16_t check = 0, two = 2;
        bool ok = vxDataSetAttr(w.ds, kAttrSortCheckGet, &check) == 0;
        ok = vxDataSetAttr(w.ds, kAttrSortCheckSet, &two) == 0 && ok;
        StatusCode st = vxDataSetSetMode(w.ds, 1);
        if (statusIs(st, VX_S_NO_MORE_DATA)) return st;
        // If the sort check does not succeed, the data set is still published, but with a warning
        // and without sort information; descriptor then writes zero and empty sort fields.
        if (!ok || st) {
            int32_t n = std::clamp<int32_t>(w.header.nameLength, 0, 32);
            vxMsgArgsSet({insText(w.header.library, 8), insInt(n), insText(w.header.name, n)});
            vxStatusIssue(0, PUB_W_QUEUE_823);
            w.sortInfo = false;
        }
    }
    return 0;
}

// Builds the descriptor message from the header and the results of survey, so it relies on the
// final version, lengths, index list and constraint flag.
std::string descriptor(DataSetWrite& w) {
    const DataSetHeaderInfo& h = w.header;
    const int32_t version = w.entry->version;
    std::string_view name(h.name, static_cast<size_t>(std::clamp<int32_t>(h.nameLength, 0, 32)));
    // Recognises a name that ends in # and three digits with at least one character before them:
    // ABC#001 qualifies, while #001 and ABC#01 do not. For such a name the member name held in the
    // entry is sent instead.
    const bool generation = name.size() >= 5 && name[name.size() - 4] == '#' &&
                            std::all_of(name.end() - 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (generation) {
        const EntryMemberName& m = w.entry->dataset.member;
        name = std::string_view(m.name, static_cast<size_t>(std::clamp<int32_t>(m.nameLength, 0, 32)));
    }
    qmsg::GrowingBody b;
    // The length of what follows the first two words is patched in at the end.
    qmsg::wire::DataSetHeadStart::write(b, 4, 1, 0, h.library, name, h.typeText,
                                        std::string_view(h.label, static_cast<size_t>(std::clamp<int32_t>(h.labelLength, 0, 256))));
    // The width of the count follows the version, and the closing message in msgputWriteDataSet
    // makes the same choice.
    if (version < kVersionWide) qmsg::wire::ObservationsNarrow::write(b, static_cast<int32_t>(h.observationCount));
    else qmsg::wire::ObservationsWide::write(b, h.observationCount);
    DataSetInfoPairs pairs{};
    vxDataSetInfoPairs(w.ds, &pairs);
    const int32_t* own[3] = {h.triple1, h.triple2, h.triple3};
    const int32_t* p[3];
    // Each triple is taken from the header when its first number is not 0, otherwise from the
    // pairs the host reports.
    for (int i = 0; i < 3; ++i) p[i] = own[i][0] != 0 ? own[i] : pairs.triple[i];
    const uint8_t mode = (h.flags & kHeaderFlagR) ? 'R' : 'E';
    qmsg::wire::DataSetHeadRest::write(
        b, static_cast<int32_t>(std::count_if(w.vars.begin(), w.vars.end(), [](auto* v) { return v != nullptr; })),
        static_cast<int32_t>(w.observationLength), w.rowLength, field(h.text3, 8), field(h.compression, 8), mode, h.word,
        p[0][0], p[0][1], p[1][0], p[1][1], p[2][0], p[2][1], w.sortInfo ? h.sortKeyCount : 0,
        w.sortInfo ? field(h.sortText, 8) : std::string_view(), w.sortInfo ? h.sortWord : int16_t{0},
        w.indexes.empty() ? 0 : 1, w.hasConstraints ? 1 : 0);
    std::string s = b.data();
    // The stored length is the full size less 8 and so includes the length word itself: a
    // descriptor of 300 bytes stores 292 at offset 8.
    const int32_t length = static_cast<int32_t>(s.size()) - 8;
    std::memcpy(s.data() + 8, &length, 4);
    return s;
}

// Builds one variable's record and adds its text bytes to textLengths, from which writeVariables
// works out the section length. Name, format and informat are trimmed; the label keeps its full
// length.
std::string variableRecord(const VariableDescriptor* v, int32_t version, int64_t& textLengths) {
    std::string_view name = field(v->name, v->nameLength), format = field(v->formatName, v->formatNameLength),
                     informat = field(v->informatName, v->informatNameLength),
                     label = std::string_view(v->label ? v->label : "", static_cast<size_t>(std::max<int16_t>(v->labelLength, 0)));
    textLengths += static_cast<int64_t>(name.size() + format.size() + informat.size() + label.size());
    qmsg::GrowingBody r;
    qmsg::wire::VariableRecord::write(r, name, format, informat, label, static_cast<uint8_t>(v->type), v->length,
                                      v->formatWidth, v->formatDecimals, v->informatWidth, v->informatDecimals,
                                      static_cast<uint8_t>(v->sortPosition));
    if (version >= kVersionFlags) qmsg::wire::VariableFlags::write(r, (v->flags & kVarRaw) ? int64_t{kVarRaw} : 0);
    return r.data();
}

// The section head states the byte length of all records, so every record is built before the head
// is written. The head goes straight into the body, which is empty because the message before was
// put.
StatusCode writeVariables(DataSetWrite& w, Cutter& c) {
    std::vector<std::string> records;
    int64_t texts = 0;
    for (const VariableDescriptor* v : w.vars)
        if (v) records.push_back(variableRecord(v, w.entry->version, texts));
    // Each record has 34 bytes besides its texts, and 8 more when the flags are present. Two
    // variables with 20 text bytes in all give 20 + 2 * 34 = 88, or 104 with flags. A change to
    // either record layout must be made here as well.
    const int64_t perRecord = 34 + (w.entry->version >= kVersionFlags ? 8 : 0);
    qmsg::wire::SectionHead::write(c.body(), qmsg::kTagVariables,
                                   static_cast<int32_t>(texts + perRecord * static_cast<int64_t>(records.size())));
    for (const std::string& r : records)
        if (StatusCode st = c.whole(r, false, 0)) return st;
    return c.put();
}

// A row longer than the buffer less 8 widens the buffer for the rest of the publish.
StatusCode widenBuffer(QueuePublishContext* ctx, int32_t rowLength, Cutter& c) {
    // A row of 40,000 bytes, for example, needs a capacity of at least 40,008; a buffer that is
    // large enough is kept.
    if (ctx->capacity >= rowLength + 8) return 0;
    auto* wider = static_cast<uint8_t*>(pubAlloc(ctx->allocator, rowLength + 8, kAllocZero));
    if (!wider) return VX_E_NOMEM;
    // The old buffer is released only once the new one exists, and with its old capacity, so this
    // must precede the assignments below. Its content is not carried over, so no unsent data may
    // be in it.
    pubFree(ctx->allocator, ctx->buffer, ctx->capacity, 0);
    ctx->buffer = wider;
    ctx->capacity = rowLength + 8;
    // The cutter's writer still points at the freed buffer until it is bound to the new one.
    c.rebind();
    return 0;
}

// Reads the data set once from start to end and sends each row whole. The section head carries no
// row count; the number of rows goes out in the closing message.
StatusCode writeObservations(DataSetWrite& w, Cutter& c) {
    // The sum is formed in 64 bits, so that a row length whose extra 8 bytes would pass the 32-bit
    // range is refused before the buffer is sized.
    if (static_cast<int64_t>(w.rowLength) + 8 > INT32_MAX) return VX_E_CONVERSION;
    if (StatusCode st = widenBuffer(w.ctx, w.rowLength, c)) return st;
    qmsg::wire::ObservationsHead::write(c.body(), qmsg::kTagObservations);
    std::string row;
    for (;;) {
        StatusCode rs = w.ds->read(w.ds, kReadNext, kReadFlagSequential);
        // A non-zero status or a pending finish is passed through vxDataIoFinish first, and only
        // the status it returns decides between end of data, failure and a usable row.
        if (rs != 0 || (w.ds->ioFlags & kIoFinishPending)) rs = vxDataIoFinish(w.ds, rs);
        if (statusIs(rs, VX_S_END_OF_DATA)) break;
        if (statusFailed(rs)) return rs;
        row.clear();
        for (const VariableDescriptor* v : w.vars) {
            // Absent variables take no bytes in the row, just as they have no variable record.
            if (!v) continue;
            const uint8_t* f = w.ds->record + v->offset;
            if (v->type == kVarNumeric) {
                // Numerics may be stored in fewer than 8 bytes; they are loaded into a double, so
                // each takes exactly 8 bytes in the row.
                double d = vxNumericFieldLoad(f, v->length);
                row.append(reinterpret_cast<const char*>(&d), 8);
            } else {
                // Character values go out at their full stored length with trailing blanks, which
                // keeps all rows equally long.
                row.append(reinterpret_cast<const char*>(f), static_cast<size_t>(std::max(v->length, 0)));
            }
        }
        if (StatusCode st = c.whole(row, false, 0)) return st;
        ++w.rows;
    }
    return c.put();
}

// The count goes out ahead of the records, so each index must yield exactly one record; any
// failure in between ends the write instead of skipping an index.
StatusCode writeIndexes(DataSetWrite& w, Cutter& c) {
    qmsg::wire::SectionHead::write(c.body(), qmsg::kTagIndexes, static_cast<int32_t>(w.indexes.size()));
    for (const IndexDesc* ix : w.indexes) {
        IndexInfo info{};
        if (StatusCode st = vxIndexDescribe(w.ds, ix, &info)) return st;
        std::vector<std::string_view> names;
        for (int32_t k = 0; k < ix->variableCount; ++k) {
            const VariableDescriptor* v = nullptr;
            // A variable that cannot be found is an error even when the status did not fail,
            // because the index record needs all its names.
            if (StatusCode st = vxVarInfoGet(w.ds, ix->variables[k].number, &v); statusFailed(st) || !v)
                return statusFailed(st) ? st : PUB_E_QUEUE_CONSTRAINT_VARIABLE;
            names.push_back(field(v->name, v->nameLength));
        }
        qmsg::GrowingBody r;
        qmsg::wire::IndexRecord::write(r, info.word, field(ix->name, std::clamp<int16_t>(ix->nameLength, 0, 32)),
                                       ix->flags, names);
        if (StatusCode st = c.whole(r.data(), false, 0)) return st;
    }
    return c.put();
}

// The variable names a check expression refers to; a reference the host cannot resolve fails.
StatusCode expressionNames(DataSetHandle* ds, const ExprNode* node, std::vector<std::string_view>& out) {
    if (!node) return 0;
    // Kinds below 36 are treated as leaves, and of these only a variable reference adds a name.
    // Nodes of other kinds are walked child by child.
    if (node->kind < 36) {
        if (node->kind != kExprVariable) return 0;
        const VariableDescriptor* v = nullptr;
        if (node->number <= 0 || statusFailed(vxVarInfoGet(ds, node->number, &v)) || !v) return PUB_E_QUEUE_CONSTRAINT_VARIABLE;
        // Names are added in the order of the walk, and a variable that is referred to twice is
        // listed twice.
        out.push_back(field(v->name, v->nameLength));
        return 0;
    }
    for (int32_t i = 0; i < node->childCount; ++i)
        if (StatusCode st = expressionNames(ds, i < kExprInlineChildren ? node->children[i] : vxExprChildGet(node, i), out))
            return st;
    return 0;
}

// Fills r with one constraint's record. The variables field of the request has two meanings: an
// expression tree for a check constraint, and an array of variable numbers for the other kinds.
StatusCode constraintRecord(DataSetWrite& w, const DataSetRequest* k, std::string& r) {
    const bool foreign = k->kind == kConstraintForeignKey;
    std::vector<std::string_view> names;
    std::string expression;
    if (k->kind == kConstraintCheck) {
        auto* tree = static_cast<const ExprNode*>(k->variables);
        if (StatusCode st = expressionNames(w.ds, tree, names)) return st;
        ExprPiece* pieces = nullptr;
        if (StatusCode st = vxExprSerialize(tree, w.ctx->allocator, &pieces)) return st;
        for (bool first = true; pieces; first = false) {
            ExprPiece* next = pieces->next;
            const char* bytes = reinterpret_cast<const char*>(pieces->bytes());
            // The first 4 bytes of the first piece are left out of the expression: a first piece
            // of 10 bytes adds 6, and one of 3 bytes adds none. Later pieces are appended whole.
            const int32_t skip = first ? std::min(pieces->length, 4) : 0;
            expression.append(bytes + skip, static_cast<size_t>(pieces->length - skip));
            // Each piece is freed once copied, with its header and data as one block; next was
            // read beforehand for this reason.
            pubFree(w.ctx->allocator, pieces, static_cast<int64_t>(sizeof(ExprPiece)) + pieces->length, 0);
            pieces = next;
        }
    } else {
        auto* numbers = static_cast<const int32_t*>(k->variables);
        for (int32_t i = 0; i < k->variableCount; ++i) {
            const VariableDescriptor* v = nullptr;
            if (!numbers || statusFailed(vxVarInfoGet(w.ds, numbers[i], &v)) || !v) return PUB_E_QUEUE_CONSTRAINT_VARIABLE;
            names.push_back(field(v->name, v->nameLength));
        }
    }
    qmsg::GrowingBody b;
    // Rules, reference name and referenced member are filled only for a foreign key; other kinds
    // send zeros and empty texts in the same places.
    qmsg::wire::ConstraintRecord::write(
        b, k->kind, field(k->name, k->nameLength), foreign ? k->rule1 : 0, foreign ? k->rule2 : 0,
        foreign && k->refName ? std::string_view(k->refName, static_cast<size_t>(std::max(k->refNameLength, 0)))
                              : std::string_view(),
        foreign ? k->refLibrary : nullptr,
        foreign ? std::string_view(k->refMember, static_cast<size_t>(std::clamp<int16_t>(k->refMemberLength, 0, 32)))
                : std::string_view(),
        foreign ? static_cast<int32_t>(k->refFlags) : 0, names, expression);
    qmsg::wire::ConstraintMessage::write(
        b, k->message ? std::string_view(k->message, static_cast<size_t>(std::max(k->messageLength, 0))) : std::string_view());
    r = b.data();
    return 0;
}

bool constraintKind(int32_t kind) {
    return kind == kConstraintNotNull || kind == kConstraintCheck || kind == kConstraintUnique ||
           kind == kConstraintPrimaryKey || kind == kConstraintForeignKey;
}

// Every record is built before the count goes out, so the count always matches the records.
StatusCode writeConstraints(DataSetWrite& w, Cutter& c) {
    std::vector<std::string> records;
    for (const DataSetRequest* k = &w.constraints; k; k = k->next) {
        // Requests of other kinds are left out of the records and so out of the count too.
        if (!constraintKind(k->kind)) continue;
        records.emplace_back();
        if (StatusCode st = constraintRecord(w, k, records.back())) return st;
    }
    qmsg::wire::SectionHead::write(c.body(), qmsg::kTagConstraints, static_cast<int32_t>(records.size()));
    for (const std::string& r : records)
        if (StatusCode st = c.whole(r, false, 0)) return st;
    return c.put();
}

}  // namespace

// Runs the whole write in the order the sections go out. Opening and survey finish before anything
// is put, so a failure there leaves no messages of this entry behind. Sequences start at 1,
// because 0 marks the closing message.
StatusCode msgputWriteDataSet(PublishEntry* entry, const uint8_t* id20, QueuePublishContext* ctx) {
    msgputStartEntry(ctx, id20, qmsg::kDataSet, 1);
    DataSetWrite w;
    w.entry = entry;
    w.ctx = ctx;
    if (StatusCode st = openDataSet(w)) return st;
    if (StatusCode st = survey(w)) return st;
    Cutter c(ctx, entry);
    if (StatusCode st = c.whole(descriptor(w), false, 0)) return st;
    // Puts the descriptor at once, so that it has a message of its own and the variables section
    // starts in an empty one.
    if (StatusCode st = c.put()) return st;
    if (StatusCode st = writeVariables(w, c)) return st;
    if (StatusCode st = writeObservations(w, c)) return st;
    // The index and constraint sections are sent only if present; the descriptor has already
    // announced each with a 1 or 0.
    if (!w.indexes.empty())
        if (StatusCode st = writeIndexes(w, c)) return st;
    if (w.hasConstraints)
        if (StatusCode st = writeConstraints(w, c)) return st;
    DataSetHandle* ds = w.ds;
    // Takes the handle away from the destructor before closing, so that the close status can be
    // checked here. A failed close ends the entry without its closing message.
    w.ds = nullptr;
    if (StatusCode st = vxDataSetClose(ds, 0); statusFailed(st)) return st;
    return c.close(w.rows, entry->version >= kVersionWide);
}
