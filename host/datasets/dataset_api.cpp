// The host layer's C++ interface to data sets, written over its own services.
#include "host/datasets/dataset_api.h"
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include "host/core/host_services_impl.h"
#include "host/libraries/data_state.h"
#include "host/datasets/dataset_engine.h"
#include "host/datasets/expr.h"
#include "host/datasets/formats.h"

namespace qelhost::data {

// Moves whole data sets between a DataSetSpec and the handle-based services, and holds the helpers
// for missing values, which are doubles carrying a code byte. A new data set is opened so that
// closing discards it; variables, constraints, indexes, sort keys and attributes follow in that
// order, then the rows, and a close with flags 0 keeps the result. A Closer and a MapGuard cover
// the early returns on the way. Reading copies the header parts into the spec first and then gives
// the observations one by one to a callback.
uint64_t bitsOf(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}
// Clearing bit 0x20 turns a small letter into its capital: 'a' (0x61) becomes 'A' (0x41). Besides
// '.' and '_' only letters make sense here, as '1' (0x31) would become 0x11, which is no letter.
double missingValue(char code) {
    uint8_t c = code == '.' ? kMissingDot : code == '_' ? kMissingUnderscore : static_cast<uint8_t>(code & ~0x20);
    uint64_t b = missingBits(c);
    double v;
    std::memcpy(&v, &b, 8);
    return v;
}
// Tests the eleven exponent bits alone: all set means missing. Every NaN therefore counts,
// whatever its code byte, and so do the infinities.
bool isMissing(double v) { return ((bitsOf(v) >> 52) & 0x7ff) == 0x7ff; }
// The code byte sits complemented in bits 40 to 47, so 'A' (0x41) is held as 0xBE. An ordinary
// number gives 0, and a missing value with an unknown code gives '?'.
char missingCode(double v) {
    if (!isMissing(v)) return 0;
    uint8_t c = static_cast<uint8_t>(~(bitsOf(v) >> 40));
    if (c == kMissingDot) return '.';
    if (c == kMissingUnderscore) return '_';
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c);
    return '?';
}

// The libref is put in upper case, but the member name keeps its case. A name of 40 characters is
// cut to 32, and nameLength then says 32 too, so that field and length agree.
DataSetOpenBlock makeBlock(std::string_view libref, std::string_view member, int32_t mode) {
    DataSetOpenBlock b{};
    padField(b.library, 8, upper(trimBlanks(libref)));
    std::string m = trimBlanks(member);
    b.nameLength = static_cast<uint16_t>(std::min<size_t>(m.size(), 32));
    padField(b.name, 32, m.substr(0, 32));
    b.mode = mode;
    b.observationLimit = -1;
    b.one = 1;
    return b;
}

namespace {

// Closes on early return; a writer's early return drops what it was making.
struct Closer {
    // Null means there is nothing to close. Successful paths clear it before they close the handle
    // themselves, which avoids a second close and lets them return the status of the close.
    DataSetHandle* ds = nullptr;
    int32_t flags = 0;
    ~Closer() { if (ds) hostsvc::vxDataSetClose(ds, flags); }
};

// The source keeps a reference to the rows and not a copy, so the vector must outlive it. With two
// rows, the first two calls deliver them and the third reports the end of data.
RowSource rowsOf(const std::vector<Row>& rows) {
    return [&rows, k = size_t{0}](Row& row) mutable -> StatusCode {
        if (k == rows.size()) return VX_S_END_OF_DATA;
        row = rows[k++];
        return VX_OK;
    };
}

// Builds each record in one reused buffer, placing values by desc.offset, so the map has to be
// defined with the same offsets. Values match variables by position; surplus values in a row are
// ignored.
StatusCode writeRows(DataSetImpl* ds, RecordMap* map, const RowSource& next) {
    // At least one byte, so that rec.data() points to real storage even when outLength is 0.
    std::vector<uint8_t> rec(std::max(ds->outLength, 1));
    Row row;
    for (;;) {
        StatusCode got = next(row);
        if (statusIs(got, VX_S_END_OF_DATA)) break;
        if (got) return got;
        for (size_t i = 0; i < ds->vars.size(); ++i) {
            const VariableDescriptor& d = ds->vars[i]->desc;
            uint8_t* f = rec.data() + d.offset;
            if (d.type == kVarNumeric) {
                // Stays in force when the row is too short or holds text at this position, so a
                // numeric field never keeps the value of the row before.
                double v = missingValue('.');
                if (i < row.size() && std::holds_alternative<double>(row[i])) v = std::get<double>(row[i]);
                hostsvc::vxNumericFieldStore(v, f, d.length);
            } else {
                std::string s = i < row.size() && std::holds_alternative<std::string>(row[i]) ? std::get<std::string>(row[i]) : "";
                // Cuts or pads to the width of the field: "abc" becomes "ab" at length 2 and "abc
                // " at length 5. The copy below relies on exactly d.length bytes.
                s.resize(d.length, ' ');
                std::memcpy(f, s.data(), d.length);
            }
        }
        // The append is given no record, so the map must have put this one in place first.
        if (StatusCode st = hostsvc::vxRecordMapPut(map, rec.data())) return st;
        if (StatusCode st = hostsvc::vxDataSetAppendObs(ds)) return st;
    }
    return VX_OK;
}

using MapGuard = std::unique_ptr<RecordMap, StatusCode (*)(RecordMap*)>;

// Writes the rows and closes the data set; nothing half-made stays: a failed write drops the
// new file instead of publishing it.
StatusCode writeRowsAndClose(Closer& c, DataSetImpl* ds, MapGuard& mapGuard, const RowSource& rows) {
    StatusCode st = writeRows(ds, mapGuard.get(), rows);
    // The map was made on this handle, so it is freed before either close below.
    mapGuard.reset();
    DataSetHandle* h = c.ds;
    c.ds = nullptr;
    if (st) {
        // The caller gets the status of the failed write; that of the discarding close is dropped.
        hostsvc::vxDataSetClose(h, kDataSetCloseDiscard);
        return st;
    }
    // A failure can still show up in the close, so its status is the result of the whole write.
    return hostsvc::vxDataSetClose(h, 0);
}

// Opens a new data set with the header of `spec` and defines its variables on a record map.
StatusCode openForCreate(std::string_view libref, std::string_view member, const DataSetSpec& spec, Closer& c,
                         MapGuard& mapGuard) {
    DataSetOpenBlock block = makeBlock(libref, member, kDataSetModeCreate);
    block.labelLength = static_cast<uint16_t>(std::min<size_t>(spec.label.size(), 256));
    std::memcpy(block.label, spec.label.data(), block.labelLength);
    // An empty text leaves the field as makeBlock zeroed it, instead of filling it with blanks.
    if (!spec.typeText.empty()) padField(block.text2, 8, spec.typeText.substr(0, 8));
    block.createFlags = spec.createFlags;
    if (!spec.headerText.empty()) padField(block.typeText, 8, spec.headerText.substr(0, 8));
    if (!spec.compression.empty()) padField(block.compression, 8, spec.compression.substr(0, 8));
    // Set before the open, so that every early return from here on discards the new data set.
    c.flags = kDataSetCloseDiscard;
    if (StatusCode st = hostsvc::vxDataSetOpen(&c.ds, &block)) return st;
    RecordMap* map = nullptr;
    if (StatusCode st = hostsvc::vxRecordMapCreate(c.ds, static_cast<int32_t>(spec.variables.size()), kRecordMapModeDefault, &map))
        return st;
    // The guard owns the map before the first variable is added, so a refused variable does not
    // leak it.
    mapGuard.reset(map);
    // Fields are packed without alignment gaps: lengths 8, 3 and 8 give offsets 0, 8 and 11.
    int32_t offset = 0;
    for (const auto& v : spec.variables) {
        VariableDef def;
        hostsvc::vxVarDefInit(map, &def);
        def.name = v.name.c_str();
        def.nameLength = static_cast<int16_t>(v.name.size());
        def.label = v.label.c_str();
        def.labelLength = static_cast<int16_t>(v.label.size());
        def.formatName = v.format.c_str();
        def.formatNameLength = static_cast<int16_t>(v.format.size());
        def.informatName = v.informat.c_str();
        def.informatNameLength = static_cast<int16_t>(v.informat.size());
        def.type = v.type;
        def.length = v.length;
        def.formatWidth = v.formatWidth;
        def.formatDecimals = v.formatDecimals;
        def.informatWidth = v.informatWidth;
        def.informatDecimals = v.informatDecimals;
        def.flags = v.flags;
        if (StatusCode st = hostsvc::vxRecordMapAddVar(map, &def, offset, 0, v.length, nullptr)) return st;
        offset += v.length;
    }
    return hostsvc::vxRecordMapComplete(map);
}

}  // namespace

// Only this overload takes the rows from spec.rows; the other one reads just its row source.
StatusCode createDataSet(std::string_view libref, std::string_view member, const DataSetSpec& spec) {
    return createDataSet(libref, member, spec, rowsOf(spec.rows));
}

StatusCode createDataSet(std::string_view libref, std::string_view member, const DataSetSpec& spec,
                         const RowSource& next) {
    // Declared before the guard and so destroyed after it: on an early return the map is freed
    // while the handle is still open.
    Closer c;
    MapGuard mapGuard(nullptr, hostsvc::vxRecordMapFree);
    if (StatusCode st = openForCreate(libref, member, spec, c, mapGuard)) return st;
    DataSetImpl* ds = asDataSet(c.ds);
    // Turns names into variable numbers, appending to out; the first unknown name ends it with the
    // status of the search.
    auto numbersOf = [&](const std::vector<std::string>& names, std::vector<int32_t>& out) -> StatusCode {
        for (auto& n : names) {
            int32_t k = 0;
            if (StatusCode st = hostsvc::vxDataSetFindVar(c.ds, n.c_str(), static_cast<int32_t>(n.size()), &k, 0)) return st;
            out.push_back(k);
        }
        return VX_OK;
    };
    // Constraints first, so the rows are checked as they go in.
    for (const auto& cs : spec.constraints) {
        DataSetRequest r{};
        r.kind = cs.kind;
        r.name = cs.name.c_str();
        r.nameLength = static_cast<int16_t>(cs.name.size());
        // Declared outside the branches because r.variables points into it until the last request
        // for this constraint.
        std::vector<int32_t> nums;
        ExprNode* tree = nullptr;
        if (cs.kind == kConstraintCheck) {
            std::string err;
            // The resolver answers with numbers from 1, so varIndex's -1 for an unknown name
            // becomes 0. It also passes back the name as the data set spells it.
            tree = parseExpr(cs.check, [ds](std::string_view n, std::string& stored) {
                int32_t i = ds->varIndex(n);
                if (i >= 0) stored = ds->vars[i]->name;
                return i + 1;
            }, &err);
            if (!tree) return VX_E_BAD_EXPRESSION;
            r.variables = tree;
        } else {
            if (StatusCode st = numbersOf(cs.variables, nums)) return st;
            r.variables = nums.data();
            r.variableCount = static_cast<int32_t>(nums.size());
        }
        r.rule1 = cs.rule1;
        r.rule2 = cs.rule2;
        padField(r.refLibrary, 8, upper(cs.refLibrary));
        r.refMemberLength = static_cast<int16_t>(std::min<size_t>(cs.refMember.size(), 32));
        padField(r.refMember, 32, upper(cs.refMember));
        r.refName = cs.refName.c_str();
        r.refNameLength = static_cast<int32_t>(cs.refName.size());
        r.refFlags = cs.refFlags;
        r.message = cs.message.c_str();
        r.messageLength = static_cast<int32_t>(cs.message.size());
        StatusCode st = hostsvc::vxDataSetRequest(&r, kRequestAddConstraint, c.ds);
        // Freed before the status is looked at, so a refused constraint does not leak its tree.
        // The link request below still finds its variables, since a foreign key uses nums and has
        // no tree.
        freeExpr(tree);
        if (st) return st;
        if (cs.kind == kConstraintForeignKey && cs.active) {
            if (StatusCode s2 = hostsvc::vxDataSetRequest(&r, kRequestLinkReference, c.ds)) return s2;
        }
    }
    for (const auto& ix : spec.indexes) {
        std::vector<int32_t> nums;
        if (StatusCode st = numbersOf(ix.variables, nums)) return st;
        IndexDef d{};
        d.name = ix.name.c_str();
        d.nameLength = static_cast<int16_t>(ix.name.size());
        d.word = ix.word;
        d.flags = ix.unique ? kIndexUnique : 0;
        d.variableCount = static_cast<int32_t>(nums.size());
        d.variables = nums.data();
        if (StatusCode st = hostsvc::vxIndexCreate(c.ds, &d, 0)) return st;
    }
    // Sort keys are already numbers in the spec, so they skip the name lookup that indexes and
    // constraints go through.
    if (!spec.sortKeys.empty()) {
        std::vector<int32_t> keys = spec.sortKeys;
        SortInfo s{};
        padField(s.text, 8, "");
        s.keyCount = static_cast<int32_t>(keys.size());
        s.keys = keys.data();
        if (StatusCode st = hostsvc::vxDataSetAttr(c.ds, kAttrSortInfo, &s)) return st;
    }
    if (!spec.attributes.empty()) {
        AttrCursor* cur = nullptr;
        if (StatusCode st = hostsvc::vxAttrCursorOpen(c.ds, 1, 0, &cur, nullptr, nullptr)) return st;
        StatusCode st = VX_OK;
        for (const auto& a : spec.attributes) {
            AttrItem it{};
            it.name = a.name.c_str();
            it.nameLength = static_cast<int32_t>(a.name.size());
            it.owner = a.owner.c_str();
            it.ownerLength = static_cast<int32_t>(a.owner.size());
            double num = a.number;
            // A number travels as the eight raw bytes of num, which therefore has to live until
            // the add returns.
            it.value = a.numeric ? reinterpret_cast<const char*>(&num) : a.text.data();
            it.valueLength = a.numeric ? 8 : static_cast<int32_t>(a.text.size());
            it.flags = a.flags | (a.numeric ? kAttrNumeric : 0) | (a.owner.empty() ? kAttrPassDataSet : kAttrPassVariable);
            // Leaves the loop instead of returning, so that the cursor is closed on failure too.
            if ((st = hostsvc::vxAttrCursorAdd(cur, &it))) break;
        }
        hostsvc::vxAttrCursorClose(cur);
        if (st) return st;
    }
    return writeRowsAndClose(c, ds, mapGuard, next);
}

StatusCode createDataSetSizedByRows(std::string_view libref, std::string_view member, DataSetSpec& spec,
                                    const FieldRowSource& next) {
    // Nothing below handles these parts, so a spec that has them is refused rather than stored
    // without them.
    if (!spec.indexes.empty() || !spec.constraints.empty() || !spec.sortKeys.empty() || !spec.attributes.empty())
        return VX_E_NOT_SUPPORTED;
    Closer c;
    MapGuard mapGuard(nullptr, hostsvc::vxRecordMapFree);
    if (StatusCode st = openForCreate(libref, member, spec, c, mapGuard)) return st;
    // The map served only to define the variables; rows go in through appendValues, which takes
    // the data set itself.
    mapGuard.reset();
    DataSetImpl* ds = asDataSet(c.ds);
    std::vector<FieldValue> row(spec.variables.size());
    for (;;) {
        StatusCode got = next(row);
        if (statusIs(got, VX_S_END_OF_DATA)) break;
        if (got) return got;   // the Closer drops what was loaded
        if (StatusCode st = appendValues(ds, row)) return st;
    }
    // Runs once all rows are in, and before the close, as it still needs the open data set. If it
    // fails, the Closer discards everything.
    if (StatusCode st = settleLengths(ds, spec.variables)) return st;
    DataSetHandle* h = c.ds;
    c.ds = nullptr;
    return hostsvc::vxDataSetClose(h, 0);
}

StatusCode appendRows(std::string_view libref, std::string_view member, const std::vector<Row>& rows) {
    DataSetOpenBlock block = makeBlock(libref, member, kDataSetModeUpdate);
    Closer c;
    c.flags = kDataSetCloseDiscard;
    if (StatusCode st = hostsvc::vxDataSetOpen(&c.ds, &block)) return st;
    DataSetImpl* ds = asDataSet(c.ds);
    RecordMap* map = nullptr;
    if (StatusCode st = hostsvc::vxRecordMapCreate(c.ds, ds->variableCount, kRecordMapModeDefault, &map)) return st;
    MapGuard mapGuard(map, hostsvc::vxRecordMapFree);
    for (auto& v : ds->vars) {
        VariableDef def;
        hostsvc::vxVarDefInit(map, &def);
        def.name = v->name.c_str();
        def.nameLength = static_cast<int16_t>(v->name.size());
        def.type = v->desc.type;
        def.length = v->desc.length;
        // Uses the variable's stored offset and not a packed one, because writeRows lays out its
        // record by desc.offset.
        if (StatusCode st = hostsvc::vxRecordMapAddVar(map, &def, v->desc.offset, 0, v->desc.length, nullptr)) return st;
    }
    if (StatusCode st = hostsvc::vxRecordMapComplete(map)) return st;
    return writeRowsAndClose(c, ds, mapGuard, rowsOf(rows));
}

// Rows are collected in out.rows. The other overload resets out before its first callback, so rows
// from an earlier use do not remain.
StatusCode readDataSet(std::string_view libref, std::string_view member, DataSetSpec& out) {
    return readDataSet(libref, member, out, [&out](const Row& row) {
        out.rows.push_back(row);
        return VX_OK;
    });
}

// A nonzero status from take ends the reading and is returned as it is. On failure, out keeps
// whatever had been filled in by then.
StatusCode readDataSet(std::string_view libref, std::string_view member, DataSetSpec& out,
                       const std::function<StatusCode(const Row& row)>& take) {
    out = DataSetSpec{};
    DataSetOpenBlock block = makeBlock(libref, member, kDataSetModeRead);
    Closer c;
    if (StatusCode st = hostsvc::vxDataSetOpen(&c.ds, &block)) return st;
    DataSetImpl* ds = asDataSet(c.ds);
    out.label = ds->label;
    out.typeText = ds->typeText;
    out.createFlags = ds->createFlags;
    out.headerText = ds->text3;
    out.compression = ds->compression;
    for (auto& v : ds->vars) {
        VariableSpec s;
        s.name = v->name;
        s.type = v->desc.type;
        s.length = v->desc.length;
        s.label = v->label;
        s.format = v->format;
        s.formatWidth = v->desc.formatWidth;
        s.formatDecimals = v->desc.formatDecimals;
        s.informat = v->informat;
        s.informatWidth = v->desc.informatWidth;
        s.informatDecimals = v->desc.informatDecimals;
        s.flags = v->desc.flags;
        s.sortPosition = v->desc.sortPosition;
        out.variables.push_back(std::move(s));
    }
    out.sortKeys = ds->sortKeys;
    for (auto& ix : ds->indexes) {
        IndexSpec s;
        s.name = ix.name;
        s.unique = (ix.flags & kIndexUnique) != 0;
        s.word = ix.word;
        // The stored positions count from 0 and index ds->vars directly; the spec gets names,
        // which createDataSet looks up again.
        for (int32_t v : ix.vars) s.variables.push_back(ds->vars[v]->name);
        out.indexes.push_back(std::move(s));
    }
    for (auto& cs : ds->constraints) {
        ConstraintSpec s;
        s.kind = cs.kind;
        s.name = cs.name;
        for (int32_t v : cs.vars) s.variables.push_back(ds->vars[v]->name);
        s.check = cs.expr;
        s.refLibrary = cs.refLibrary;
        s.refMember = cs.refMember;
        s.refName = cs.refName;
        s.refFlags = cs.refFlags;
        s.rule1 = cs.rule1;
        s.rule2 = cs.rule2;
        s.message = cs.message;
        s.active = cs.active;
        out.constraints.push_back(std::move(s));
    }
    for (auto& a : ds->attributes) {
        AttributeSpec s;
        s.owner = a.owner;
        s.name = a.name;
        s.numeric = (a.flags & kAttrNumeric) != 0;
        // Only a value of exactly 8 bytes is read as a double; one of another size is kept in
        // text, with numeric still set.
        if (s.numeric && a.value.size() == 8) std::memcpy(&s.number, a.value.data(), 8);
        else s.text = a.value;
        // The numeric bit lives in s.numeric alone; createDataSet adds it back to the flags.
        s.flags = a.flags & ~kAttrNumeric;
        out.attributes.push_back(std::move(s));
    }
    Row row;
    for (;;) {
        StatusCode st = c.ds->read(c.ds, kReadNext, kReadFlagSequential);
        // A read may succeed and still have work pending, so the finish call depends on the flag
        // as well as on the status, and its result replaces that of the read.
        if (st || (c.ds->ioFlags & kIoFinishPending)) st = hostsvc::vxDataIoFinish(c.ds, st);
        if (statusIs(st, VX_S_END_OF_DATA)) break;
        if (st) return st;
        // One Row serves all observations, so a callback that wants to keep the values must copy
        // them.
        row.clear();
        for (auto& v : ds->vars) {
            const uint8_t* f = ds->current.data() + v->desc.offset;
            if (v->desc.type == kVarNumeric) row.emplace_back(hostsvc::vxNumericFieldLoad(f, v->desc.length));
            else row.emplace_back(std::string(reinterpret_cast<const char*>(f), v->desc.length));
        }
        if (StatusCode taken = take(row)) return taken;
    }
    DataSetHandle* h = c.ds;
    c.ds = nullptr;
    return hostsvc::vxDataSetClose(h, 0);
}

bool dataSetExists(std::string_view libref, std::string_view member) {
    std::string path;
    // memberPath returns zero on success, hence the negation; a name it cannot resolve counts as
    // not existing.
    return !memberPath(libref, member, "qds", path) && std::filesystem::exists(path);
}

StatusCode deleteDataSet(std::string_view libref, std::string_view member) {
    std::string path;
    if (StatusCode st = memberPath(libref, member, "qds", path)) return st;
    // Taken before the file is removed and in scope until the function returns, so the removal
    // happens under the lock.
    MemberLock lock;
    if (StatusCode st = lock.acquire(path, true)) return st;
    std::error_code ec;
    if (!std::filesystem::remove(path, ec)) return VX_E_NOT_FOUND;
    return VX_OK;
}

}  // namespace qelhost::data
