// Writing data sets: record maps, appending observations under the integrity constraints,
// indexes, constraints and extended attributes.
#include <sqlite3.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include "host/core/host_services_impl.h"
#include "host/datasets/dataset_engine.h"
#include "host/datasets/expr.h"
#include "host/datasets/formats.h"

namespace qelhost::data {
namespace {
// Implements the writing half of the data set interface on top of an SQLite file. A record map
// ties fields of the caller's record to variables: fields are added, the map is completed, each
// put moves a record into the data set's output buffer, and a separate append call filters, checks
// and inserts that buffer. Constraints, indexes and attributes are written to tables of the file
// and mirrored in lists of the data set object, which later calls read. Check constraints and
// WHERE= share one expression evaluator that fetches values out of a record by variable number.
constexpr uint64_t kMapMagic = 0x51455245434d4150ull;

// Record and variable may differ in length; vxRecordMapPut converts between the two. An index of
// -1 marks a field that KEEP= or DROP= left out.
struct MapVar {
    int32_t index;      // variable index in the data set
    int32_t offset;     // in the caller's record
    int32_t length;     // in the caller's record
};
// Extends the public struct, so a caller's RecordMap pointer leads back to this one through asMap.
// `complete` separates two phases: fields can be added until it is set, records put only
// afterwards.
struct RecordMapImpl : RecordMap {
    uint64_t magic = kMapMagic;
    DataSetImpl* ds = nullptr;
    int32_t mode = 0;
    std::vector<MapVar> vars;
    bool complete = false;
};
RecordMapImpl* asMap(RecordMap* m) {
    auto* r = static_cast<RecordMapImpl*>(m);
    return r && r->magic == kMapMagic ? r : nullptr;
}

// Tests the eleven exponent bits for all ones, which holds for every NaN and for both infinities,
// whatever the sign. The bits of 1.0 have the exponent 0x3ff and so do not count as missing.
bool isMissingBits(int64_t bits) { return ((static_cast<uint64_t>(bits) >> 52) & 0x7ff) == 0x7ff; }

// Doubles embedded quotes as SQL requires: a"b becomes "a""b".
std::string quoteIdent(const std::string& s) {
    std::string r = "\"";
    for (char c : s) { r += c; if (c == '"') r += '"'; }
    return r + "\"";
}
// The text form of variable lists in the file: {0, 2} becomes "0,2". The numbers are indexes from
// 0, and checkReference splits the same form.
std::string joinNumbers(const std::vector<int32_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

}  // namespace

// Builds the statement once and keeps it on the data set, with one parameter per variable in
// order, so parameter i + 1 belongs to variable i. The variables must be final by then, as the
// text is not built again.
StatusCode prepareInsert(DataSetImpl* ds) {
    if (ds->insertStmt) return VX_OK;
    std::string sql = "INSERT INTO obs(";
    std::string vals;
    for (size_t i = 0; i < ds->vars.size(); ++i) {
        sql += (i ? ", " : "") + column(static_cast<int32_t>(i));
        vals += i ? ", ?" : "?";
    }
    // An INSERT needs at least one column, so a data set without variables puts NULL in a
    // placeholder column and still gets one row per observation.
    if (ds->vars.empty()) { sql += "dummy"; vals = "NULL"; }
    sql += ") VALUES(" + vals + ")";
    return sqlDbStatus(ds->db, sqlite3_prepare_v2(ds->db, sql.c_str(), -1, &ds->insertStmt, nullptr));
}

namespace {

// Answers the evaluator's request for a variable, numbered from 1. Number 0, given to names that
// were not found, and any number past the last variable yield a missing value and not an error.
// Character values come at full length with their trailing blanks.
ExprValue valueOf(const DataSetImpl* ds, const uint8_t* rec, int32_t number) {
    ExprValue r;
    if (number < 1 || number > static_cast<int32_t>(ds->vars.size())) {
        uint64_t b = missingBits(kMissingDot);
        std::memcpy(&r.number, &b, 8);
        return r;
    }
    const VariableDescriptor& d = ds->vars[number - 1]->desc;
    if (d.type == kVarNumeric) {
        r.number = hostsvc::vxNumericFieldLoad(rec + d.offset, d.length);
    } else {
        r.isText = true;
        r.text.assign(reinterpret_cast<const char*>(rec + d.offset), d.length);
    }
    return r;
}

// A character field counts as missing when it is all blanks. A numeric is widened to a double
// first, since a field shorter than eight bytes cannot be tested with the bit pattern directly.
bool fieldMissing(const DataSetImpl* ds, const uint8_t* rec, int32_t index) {
    const VariableDescriptor& d = ds->vars[index]->desc;
    if (d.type == kVarNumeric) {
        double v = hostsvc::vxNumericFieldLoad(rec + d.offset, d.length);
        int64_t b;
        std::memcpy(&b, &v, 8);
        return isMissingBits(b);
    }
    for (int32_t i = 0; i < d.length; ++i)
        if (rec[d.offset + i] != ' ') return false;
    return true;
}

// Key columns of a referenced data set: its primary key, else the same names.
StatusCode checkReference(const DataSetImpl* ds, const ConstraintInfo& c, const uint8_t* rec) {
    bool allMissing = true;
    for (int32_t v : c.vars) allMissing = allMissing && fieldMissing(ds, rec, v);
    if (allMissing) return VX_OK;
    std::string path;
    // With the same-library flag the parent is sought under the libref this data set was opened
    // with, not under the stored library name.
    std::string lib = (c.refFlags & kReferenceSameLibrary) ? ds->libref : c.refLibrary;
    if (memberPath(lib, c.refMember, "qds", path)) return VX_E_CONSTRAINT;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, and it has to be closed
        // all the same.
        if (db) sqlite3_close(db);
        return VX_E_CONSTRAINT;
    }
    // Columns of the parent: its primary key variables, else the variables of the same names.
    std::vector<std::string> parentCols;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT vars FROM cons WHERE kind = 8 LIMIT 1", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        std::string s = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // Splits the stored list: "0,2" gives the columns of indexes 0 and 2, in key order.
        for (size_t p = 0; p < s.size();) {
            size_t q = s.find(',', p);
            if (q == std::string::npos) q = s.size();
            parentCols.push_back(column(std::atoi(s.substr(p, q - p).c_str())));
            p = q + 1;
        }
    }
    sqlite3_finalize(st);
    // A primary key with another number of parts cannot be paired with this one, so the columns
    // are sought by name. A name the parent lacks adds nothing, which leaves the list short and
    // keeps the query below from running.
    if (parentCols.size() != c.vars.size()) {
        parentCols.clear();
        for (int32_t v : c.vars) {
            st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT num FROM vars WHERE upper(name) = upper(?)", -1, &st, nullptr) == SQLITE_OK) {
                sqlite3_bind_text(st, 1, ds->vars[v]->name.c_str(), -1, SQLITE_STATIC);
                // `num` counts from 1 here while column() takes an index from 0.
                if (sqlite3_step(st) == SQLITE_ROW) parentCols.push_back(column(sqlite3_column_int(st, 0) - 1));
            }
            sqlite3_finalize(st);
        }
    }
    StatusCode result = VX_E_CONSTRAINT;
    bool parentShort = storesShortChars(db);   // its values are stored without trailing blanks
    if (parentCols.size() == c.vars.size()) {
        std::string sql = "SELECT 1 FROM obs WHERE ";
        for (size_t i = 0; i < parentCols.size(); ++i) sql += (i ? " AND " : "") + parentCols[i] + " = ?";
        sql += " LIMIT 1";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            for (size_t i = 0; i < c.vars.size(); ++i) {
                const VariableDescriptor& d = ds->vars[c.vars[i]]->desc;
                if (d.type == kVarNumeric) {
                    double v = hostsvc::vxNumericFieldLoad(rec + d.offset, d.length);
                    int64_t b;
                    std::memcpy(&b, &v, 8);
                    // Bound as the integer image of the double, the form in which
                    // appendCurrentOutput stores numerics. The comparison is therefore one of bit
                    // patterns.
                    sqlite3_bind_int64(st, static_cast<int>(i + 1), b);
                } else {
                    // The value must have the length the parent stored. If the parent drops
                    // trailing blanks, "AB" in a field of 5 is sought as 2 bytes, otherwise as 5,
                    // because SQLite compares blobs byte by byte with their length.
                    int32_t n = d.length;
                    while (parentShort && n > 0 && rec[d.offset + n - 1] == ' ') --n;
                    sqlite3_bind_blob(st, static_cast<int>(i + 1), rec + d.offset, n, SQLITE_STATIC);
                }
            }
            if (sqlite3_step(st) == SQLITE_ROW) result = VX_OK;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return result;
}

// Goes through the constraints in their stored order and stops at the first broken one, whose name
// goes to `broken` if the caller wants it. Uniqueness is not tested here: unique and primary keys
// have a unique index, so a duplicate shows up when the row is inserted. For a primary key this
// adds the rule that no part may be missing.
StatusCode checkConstraints(const DataSetImpl* ds, const uint8_t* rec, std::string* broken) {
    for (const auto& c : ds->constraints) {
        StatusCode st = VX_OK;
        switch (c.kind) {
        case kConstraintNotNull:
        case kConstraintPrimaryKey:
            for (int32_t v : c.vars)
                if (fieldMissing(ds, rec, v)) st = VX_E_CONSTRAINT;
            break;
        case kConstraintCheck:
            // A check without a parsed tree is passed over. The lambda binds the evaluator to this
            // record, so the same tree serves other records too.
            if (c.tree && !exprHolds(c.tree, [&](int32_t n) { return valueOf(ds, rec, n); })) st = VX_E_CONSTRAINT;
            break;
        case kConstraintForeignKey:
            // A foreign key is enforced only once it has been attached; until then it is merely
            // kept.
            if (c.active) st = checkReference(ds, c, rec);
            break;
        default:
            break;
        }
        if (st) {
            if (broken) *broken = c.name;
            return st;
        }
    }
    return VX_OK;
}

// Writes one row to the `cons` table and leaves the list in memory to the caller. Values are bound
// as SQLITE_STATIC, without a copy, so `vars` and the constraint must stay alive until the step is
// done.
StatusCode saveConstraint(DataSetImpl* ds, const ConstraintInfo& c) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(ds->db,
                           "INSERT INTO cons(kind, name, vars, expr, rule1, rule2, reflib, refmem, refname, refflags,"
                           " message, active) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
                           -1, &st, nullptr) != SQLITE_OK)
        return VX_E_IO;
    std::string vars = joinNumbers(c.vars);
    sqlite3_bind_int(st, 1, c.kind);
    sqlite3_bind_text(st, 2, c.name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, vars.c_str(), -1, SQLITE_STATIC);
    // Bound as a blob with its own size, so the bytes are stored as they are, embedded NULs
    // included.
    sqlite3_bind_blob(st, 4, c.expr.data(), static_cast<int>(c.expr.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 5, c.rule1);
    sqlite3_bind_int(st, 6, c.rule2);
    sqlite3_bind_blob(st, 7, c.refLibrary.data(), static_cast<int>(c.refLibrary.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 8, c.refMember.data(), static_cast<int>(c.refMember.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 9, c.refName.data(), static_cast<int>(c.refName.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 10, c.refFlags);
    sqlite3_bind_blob(st, 11, c.message.data(), static_cast<int>(c.message.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 12, c.active ? 1 : 0);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return sqlStatus(rc);
}

// Every stored observation must satisfy a new not-null or check constraint.
StatusCode checkExisting(DataSetImpl* ds, const ConstraintInfo& c) {
    if (c.kind != kConstraintNotNull && c.kind != kConstraintCheck && c.kind != kConstraintPrimaryKey) return VX_OK;
    if (!ds->obsTable || ds->vars.empty() || ds->count == 0) return VX_OK;
    std::string sql = "SELECT ";
    for (size_t i = 0; i < ds->vars.size(); ++i) sql += (i ? ", " : "") + column(static_cast<int32_t>(i));
    sql += " FROM obs";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(ds->db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return VX_E_IO;
    // At least one byte, so that the buffer has an address even when the record length is 0.
    std::vector<uint8_t> rec(std::max(ds->outLength, 1));
    StatusCode result = VX_OK;
    while (!result && sqlite3_step(st) == SQLITE_ROW) {
        for (size_t i = 0; i < ds->vars.size(); ++i) {
            const VariableDescriptor& d = ds->vars[i]->desc;
            if (d.type == kVarNumeric) {
                int64_t b = sqlite3_column_int64(st, static_cast<int>(i));
                double v;
                std::memcpy(&v, &b, 8);
                hostsvc::vxNumericFieldStore(v, rec.data() + d.offset, d.length);
            } else {
                // A stored text may be shorter than the field when trailing blanks were dropped: 2
                // bytes in a field of 5 are copied and 3 blanks added. Without the padding,
                // leftovers of the row before would remain in the buffer.
                int32_t n = std::min(sqlite3_column_bytes(st, static_cast<int>(i)), d.length);
                if (n) std::memcpy(rec.data() + d.offset, sqlite3_column_blob(st, static_cast<int>(i)), n);
                std::memset(rec.data() + d.offset + n, ' ', d.length - n);
            }
        }
        if (c.kind == kConstraintCheck) {
            if (c.tree && !exprHolds(c.tree, [&](int32_t n) { return valueOf(ds, rec.data(), n); })) result = VX_E_CONSTRAINT;
        } else {
            for (int32_t v : c.vars)
                if (fieldMissing(ds, rec.data(), v)) result = VX_E_CONSTRAINT;
        }
    }
    sqlite3_finalize(st);
    return result;
}

// Makes a unique or a plain index, as the last parameter says. SQLite refuses a UNIQUE index over
// rows that already hold duplicates, and this is how a new unique or primary key is tested against
// stored observations.
StatusCode makeUniqueIndex(DataSetImpl* ds, const std::string& indexName, const std::vector<int32_t>& vars, bool unique) {
    if (StatusCode st = completeVariables(ds)) return st;
    std::string sql = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " + quoteIdent(indexName) + " ON obs(";
    for (size_t i = 0; i < vars.size(); ++i) sql += (i ? ", " : "") + column(vars[i]);
    sql += ")";
    return execSql(ds->db, sql.c_str());
}

// Keeps two positions, one for attributes of the data set and one for those of variables, so the
// two passes can be mixed without disturbing each other. The data set is only pointed to and must
// outlive the cursor.
struct AttrCursorImpl {
    uint64_t magic = 0x5145415454524355ull;
    DataSetImpl* ds = nullptr;
    size_t pos[2] = {0, 0};
};
AttrCursorImpl* asCursor(AttrCursor* c) {
    auto* r = reinterpret_cast<AttrCursorImpl*>(c);
    return r && r->magic == 0x5145415454524355ull ? r : nullptr;
}
// The public item first, then the strings its pointers lead to. The item must stay the first
// member, because vxAttrItemFree gets its address and deletes the whole object through it.
struct OwnedItem {
    AttrItem item;
    std::string name, owner, value;
};

}  // namespace

// Looks the name up in upper case, so the left sides of the rename list must be in upper case as
// well. The first match wins, and a name without one comes back unchanged.
std::string renamedName(const DataSetImpl* ds, const std::string& name) {
    std::string key = upper(name);
    for (const auto& [from, to] : ds->renames)
        if (from == key) return to;
    return name;
}

// Works on names as offered, before RENAME=. An empty KEEP= list keeps everything, and DROP=
// applies on top: with KEEP= A B and DROP= B, only A is written. Both lists must hold upper-case
// names.
bool droppedOnOutput(const DataSetImpl* ds, const std::string& name) {
    std::string key = upper(name);
    auto listed = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), key) != list.end();
    };
    return (!ds->keepNames.empty() && !listed(ds->keepNames)) || listed(ds->dropNames);
}

// Can run only after the caller has offered its variables, since an option naming something that
// was not offered is refused. Names are compared with the offered ones, not with what was kept, so
// a variable that was dropped may still be named in RENAME=. WHERE= comes last.
StatusCode prepareOutputOptions(DataSetImpl* ds) {
    auto offered = [ds](const std::string& n) {
        return std::find(ds->offeredNames.begin(), ds->offeredNames.end(), n) != ds->offeredNames.end();
    };
    auto refuse = [ds](const char* option) {
        Insertion name[] = {insText(option, static_cast<int64_t>(std::strlen(option)))};
        hostsvc::vxMessageIssue(VX_E_OPTION_NOT_VALID, name, 1);
        ds->failed = true;   // never written: an earlier data set of the name stays as it was
        return VX_E_BAD_OPTIONS;
    };
    for (const auto& n : ds->keepNames)
        if (!offered(n)) return refuse("KEEP");
    for (const auto& n : ds->dropNames)
        if (!offered(n)) return refuse("DROP");
    for (const auto& r : ds->renames)
        if (!offered(r.first)) return refuse("RENAME");
    return prepareWhere(ds);
}

// Parses WHERE= once; later calls see the tree and return. Unlike a check constraint, it refuses
// unknown names, and it does so after parsing: the lookup notes the name and answers 0 so that the
// parser can go on.
StatusCode prepareWhere(DataSetImpl* ds) {
    if (ds->whereText.empty() || ds->where) return VX_OK;
    std::string error;
    bool unknown = false;   // a name that is no variable of the data set
    ds->where = parseExpr(ds->whereText, [ds, &unknown](std::string_view n, std::string& stored) -> int32_t {
        int32_t i = ds->varIndex(n);
        if (i < 0) {
            unknown = true;
            return 0;
        }
        stored = ds->vars[i]->name;
        // The tree holds numbers from 1, as valueOf expects, which leaves 0 for a name not found.
        return i + 1;
    }, &error);
    if (ds->where && !unknown) return VX_OK;
    // Reached both when the text did not parse and when it parsed but named an unknown variable.
    // In the second case there is a tree to release, and clearing the pointer keeps whereHolds
    // from using it.
    freeExpr(ds->where);
    ds->where = nullptr;
    // Marks only a data set that is being created as failed. One opened in another mode gets the
    // same error without the mark.
    ds->failed = ds->mode == kDataSetModeCreate;
    static constexpr char kWhere[] = "WHERE";
    Insertion name[] = {insText(kWhere, 5)};
    hostsvc::vxMessageIssue(VX_E_OPTION_NOT_VALID, name, 1);
    return VX_E_BAD_OPTIONS;
}

// No condition lets everything through. The record must have the data set's own offsets, as its
// output buffer has.
bool whereHolds(const DataSetImpl* ds, const uint8_t* record) {
    return !ds->where || exprHolds(ds->where, [&](int32_t n) { return valueOf(ds, record, n); });
}

// Writes what the output buffer holds at this moment and leaves the buffer as it is. A row that
// WHERE= filters out counts as success, so the caller cannot tell it from a written one, and it is
// not tested against the constraints either. The count and the CSV copy follow only after SQLite
// has taken the row.
StatusCode appendCurrentOutput(DataSetImpl* ds) {
    if (!ds->writable()) return VX_E_READ_ONLY;
    if (StatusCode st = completeVariables(ds)) return st;
    if (StatusCode st = prepareInsert(ds)) return st;
    const uint8_t* rec = ds->output.data();
    if (!whereHolds(ds, rec)) return VX_OK;   // WHERE= lets only some observations be written
    std::string broken;
    if (StatusCode st = checkConstraints(ds, rec, &broken)) {
        // Kept on the data set as well as returned, so the failure remains on record after this
        // call.
        ds->lastError = st;
        return st;
    }
    sqlite3_stmt* ins = ds->insertStmt;
    for (size_t i = 0; i < ds->vars.size(); ++i) {
        const VariableDescriptor& d = ds->vars[i]->desc;
        if (d.type == kVarNumeric) {
            double v = hostsvc::vxNumericFieldLoad(rec + d.offset, d.length);
            int64_t b;
            std::memcpy(&b, &v, 8);
            // Stored as the 64-bit image of the double. Bound as a double, a NaN would be turned
            // into NULL by SQLite and the kind of missing value would be lost.
            sqlite3_bind_int64(ins, static_cast<int>(i + 1), b);
        } else {
            // The full field width is bound, trailing blanks included. No copy is made, so the
            // output buffer must not change before the step.
            sqlite3_bind_blob(ins, static_cast<int>(i + 1), rec + d.offset, d.length, SQLITE_STATIC);
        }
    }
    int rc = sqlite3_step(ins);
    // Reset after success and failure alike, so the statement can be used for the next row.
    // Bindings survive a reset, but the loop above sets every parameter anew for each row.
    sqlite3_reset(ins);
    if (rc != SQLITE_DONE) return sqlFileStatus(rc, ds->path);
    ds->count++;
    if (ds->csvTee) teeCsvRow(ds, rec);
    return VX_OK;
}

}  // namespace qelhost::data

using namespace qelhost::data;

namespace hostsvc {

// Starts an empty map for a writable data set. The caller owns it and gives it back through
// vxRecordMapFree; the map only points to the data set, which has to outlive it.
StatusCode vxRecordMapCreate(DataSetHandle* handle, int32_t variableCount, int32_t mode, RecordMap** out) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds) return VX_E_BAD_OBJECT;
    if (!out || variableCount < 0) return VX_E_BAD_ARGUMENT;
    if (!ds->writable()) return VX_E_READ_ONLY;
    auto* m = new RecordMapImpl();
    m->ds = ds;
    m->mode = mode;
    m->variableCount = variableCount;
    m->dataSet = ds;
    m->flags = kRecordMapHasTransfer;
    // Lets holders of the public struct move a record through the pointer, without knowing
    // vxRecordMapPut. It takes the record from the map's own `record` field, which must be set
    // before the call.
    m->transfer = [](RecordMap* self) { return vxRecordMapPut(self, self->record); };
    *out = m;
    return VX_OK;
}

// Zeroes the definition and presets an eight-byte numeric, so a caller fills in just what differs.
// The map is not looked at.
StatusCode vxVarDefInit(RecordMap*, VariableDef* def) {
    if (!def) return VX_E_BAD_ARGUMENT;
    std::memset(def, 0, sizeof *def);
    def->type = kVarNumeric;
    def->length = 8;
    return VX_OK;
}

// Ties one field to a variable. While no observation table exists this also defines the variable;
// afterwards it only looks for one of that name. `offset` and `length` describe the caller's
// record, the definition describes what is stored.
StatusCode vxRecordMapAddVar(RecordMap* map, const VariableDef* def, int32_t offset, int32_t, int32_t length,
                             int32_t* outNumber) {
    RecordMapImpl* m = asMap(map);
    if (!m) return VX_E_BAD_OBJECT;
    if (!def || offset < 0 || m->complete) return VX_E_BAD_ARGUMENT;
    DataSetImpl* ds = m->ds;
    if (!def->name || def->nameLength <= 0) return VX_E_BAD_NAME;
    std::string name = trimBlanks(std::string_view(def->name, def->nameLength));
    // Maps in V6 mode accept names of at most 8 characters, tested on the trimmed name before
    // RENAME= is applied.
    if (!validName(name) || (m->mode == kRecordMapModeV6 && name.size() > 8)) return VX_E_BAD_NAME;
    if (!ds->obsTable) {
        // A new data set: KEEP= and DROP= leave variables out, RENAME= names them anew.
        ds->offeredNames.push_back(upper(name));
        // The field is still entered, with index -1, and the caller gets number 0 and success. So
        // KEEP= and DROP= need no special care in the calling code. The name was noted as offered
        // beforehand, or else DROP= would be refused later for naming an unknown variable.
        if (droppedOnOutput(ds, name)) {
            m->vars.push_back({-1, offset, length});
            if (outNumber) *outNumber = 0;
            return VX_OK;
        }
        name = renamedName(ds, name);
    }
    // Each length stands in for the other when not given. A definition of 4 with a field length of
    // 8 stores 4 bytes from an 8-byte field; with a field length of 0 both are 4.
    int32_t varLength = def->length > 0 ? def->length : length;
    if (length <= 0) length = varLength;
    int32_t index = ds->varIndex(name);
    if (ds->obsTable) {
        // Appending to an existing data set: the map names its variables.
        if (index < 0) return VX_W_VAR_ABSENT;
        if (ds->vars[index]->desc.type != (def->type == kVarNumeric ? kVarNumeric : kVarCharacter)) return VX_E_BAD_ARGUMENT;
    } else {
        // The test uses the name after RENAME=, so two fields that end up with one name are
        // refused as well.
        if (index >= 0) return VX_E_EXISTS;
        if (def->type != kVarNumeric && def->type != kVarCharacter) return VX_E_BAD_ARGUMENT;
        if (def->type == kVarNumeric ? (varLength < 2 || varLength > 8) : (varLength < 1 || varLength > 32767))
            return VX_E_BAD_ARGUMENT;
        auto v = std::make_unique<VarInfo>();
        v->name = name;
        if (def->label && def->labelLength > 0) v->label.assign(def->label, std::min<int>(def->labelLength, 256));
        if (def->formatName && def->formatNameLength > 0)
            v->format = upper(trimBlanks(std::string_view(def->formatName, def->formatNameLength)));
        if (def->informatName && def->informatNameLength > 0)
            v->informat = upper(trimBlanks(std::string_view(def->informatName, def->informatNameLength)));
        v->desc.type = def->type;
        v->desc.length = varLength;
        v->desc.formatWidth = def->formatWidth;
        v->desc.formatDecimals = def->formatDecimals;
        v->desc.informatWidth = def->informatWidth;
        v->desc.informatDecimals = def->informatDecimals;
        v->desc.flags = def->flags & kVarFlagRaw;
        v->desc.number = static_cast<int32_t>(ds->vars.size() + 1);
        // Variables are laid out without gaps in the order they are added. An eight-byte numeric
        // followed by a text of 20 gets offsets 0 and 8, and the record length becomes 28. No
        // alignment is kept, which is why numerics are loaded and stored through helpers or
        // memcpy.
        v->desc.offset = ds->outLength;
        ds->outLength += varLength;
        v->bind();
        ds->vars.push_back(std::move(v));
        index = static_cast<int32_t>(ds->vars.size() - 1);
    }
    m->vars.push_back({index, offset, length});
    // The caller sees numbers from 1, the map keeps indexes from 0.
    if (outNumber) *outNumber = index + 1;
    return VX_OK;
}

// Ends the adding of fields, settles the output options and sets up the buffers. Only after this
// call do puts succeed.
StatusCode vxRecordMapComplete(RecordMap* map) {
    RecordMapImpl* m = asMap(map);
    if (!m) return VX_E_BAD_OBJECT;
    DataSetImpl* ds = m->ds;
    // Noted before completeVariables runs, to record whether the observation table was absent on
    // entry. The options are settled just for that case, because names are collected as offered
    // only while there is no table.
    bool created = !ds->obsTable;
    if (StatusCode st = completeVariables(ds)) return st;
    if (created)
        if (StatusCode st = prepareOutputOptions(ds)) return st;
    // Variables that no field of the map supplies keep these starting values in each row, since a
    // put touches mapped fields only.
    ds->output.assign(std::max(ds->outLength, 1), ' ');
    // Numeric fields start missing, character fields blank.
    for (auto& v : ds->vars)
        if (v->desc.type == kVarNumeric) {
            uint64_t b = missingBits(kMissingDot);
            double d;
            std::memcpy(&d, &b, 8);
            vxNumericFieldStore(d, ds->output.data() + v->desc.offset, v->desc.length);
        }
    ds->current.assign(ds->output.size(), ' ');
    ds->record = ds->current.data();
    ds->recordLength = ds->outLength;
    m->complete = true;
    return VX_OK;
}

// Moves one record into the output buffer and writes nothing to the file; vxDataSetAppendObs does
// that. A second put before the append overwrites the mapped fields of the first.
StatusCode vxRecordMapPut(RecordMap* map, const void* record) {
    RecordMapImpl* m = asMap(map);
    if (!m) return VX_E_BAD_OBJECT;
    if (!record || !m->complete) return VX_E_BAD_ARGUMENT;
    DataSetImpl* ds = m->ds;
    auto* src = static_cast<const uint8_t*>(record);
    uint8_t* dst = ds->output.data();
    for (const MapVar& mv : m->vars) {
        if (mv.index < 0) continue;   // left out by KEEP= or DROP=
        const VariableDescriptor& d = ds->vars[mv.index]->desc;
        if (d.type == kVarNumeric) {
            // Equal lengths are copied byte for byte, which preserves the value exactly. Unequal
            // ones go through a double: a field of 8 put into a variable of 4 is loaded in full
            // and stored shortened.
            if (mv.length == d.length) std::memcpy(dst + d.offset, src + mv.offset, d.length);
            else vxNumericFieldStore(vxNumericFieldLoad(src + mv.offset, mv.length), dst + d.offset, d.length);
        } else {
            // Text is cut or padded to the variable's length: 5 bytes into 8 leave 3 blanks at the
            // end, and 10 bytes into 8 lose the last 2. The padding also wipes what a longer
            // earlier value left there.
            int32_t n = std::min(mv.length, d.length);
            std::memcpy(dst + d.offset, src + mv.offset, n);
            if (n < d.length) std::memset(dst + d.offset + n, ' ', d.length - n);
        }
    }
    return VX_OK;
}

StatusCode vxRecordMapFree(RecordMap* map) {
    RecordMapImpl* m = asMap(map);
    if (!m) return VX_E_BAD_OBJECT;
    m->magic = 0;
    delete m;
    return VX_OK;
}

StatusCode vxDataSetAppendObs(DataSetHandle* handle) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds) return VX_E_BAD_OBJECT;
    return appendCurrentOutput(ds);
}

// Creates the SQLite index, then its row in `idx`, then the entry in memory, so the list names
// only indexes that got through the steps before. Names are unique without regard to case, and
// variable numbers arrive counting from 1.
StatusCode vxIndexCreate(DataSetHandle* handle, const IndexDef* index, int32_t) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds) return VX_E_BAD_OBJECT;
    if (!index || !index->name || index->variableCount <= 0 || !index->variables) return VX_E_BAD_ARGUMENT;
    if (!ds->writable()) return VX_E_READ_ONLY;
    std::string name = trimBlanks(std::string_view(index->name, std::max<int16_t>(index->nameLength, 0)));
    if (!validName(name)) return VX_E_BAD_NAME;
    for (auto& ix : ds->indexes)
        if (equalNoCase(ix.name, name)) return VX_E_EXISTS;
    IndexInfoRec rec;
    rec.name = name;
    rec.flags = static_cast<int16_t>(index->flags | kIndexUsable);
    rec.word = index->word;
    for (int32_t i = 0; i < index->variableCount; ++i) {
        int32_t n = index->variables[i];
        if (n < 1 || n > static_cast<int32_t>(ds->vars.size())) return VX_W_VAR_ABSENT;
        rec.vars.push_back(n - 1);
    }
    // The prefix "i_" keeps this name apart from the "k_" indexes behind unique and primary keys,
    // so an index and a constraint may share a name. Lower case matches the comparison without
    // regard to case.
    if (StatusCode st = makeUniqueIndex(ds, "i_" + lower(name), rec.vars, (index->flags & kIndexUnique) != 0)) return st;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(ds->db, "INSERT INTO idx(name, flags, word, vars) VALUES(?,?,?,?)", -1, &st, nullptr) != SQLITE_OK)
        return VX_E_IO;
    std::string vars = joinNumbers(rec.vars);
    sqlite3_bind_text(st, 1, rec.name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 2, rec.flags);
    sqlite3_bind_int(st, 3, rec.word);
    sqlite3_bind_text(st, 4, vars.c_str(), -1, SQLITE_STATIC);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return sqlStatus(rc);
    ds->indexes.push_back(std::move(rec));
    return VX_OK;
}

// Builds a linked list of descriptions that belongs to the data set. A further call frees the list
// made before, so callers must not keep pointers across calls. With no indexes the answer is
// VX_S_NOT_AVAILABLE and a null list.
StatusCode vxDataSetListIndexes(DataSetHandle* handle, const IndexDesc** outFirst) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds) return VX_E_BAD_OBJECT;
    if (!outFirst) return VX_E_BAD_ARGUMENT;
    *outFirst = nullptr;
    for (void* p : ds->indexDescs) std::free(p);
    ds->indexDescs.clear();
    IndexDesc* prev = nullptr;
    for (auto& ix : ds->indexes) {
        // The description ends in an array of variable slots, so its size depends on the index. At
        // least one slot is allowed for, even if an index had no variables.
        size_t size = offsetof(IndexDesc, variables) + sizeof(IndexVarSlot) * std::max<size_t>(ix.vars.size(), 1);
        auto* d = static_cast<IndexDesc*>(std::calloc(1, size));
        if (!d) return VX_E_NOMEM;
        padField(d->name, 32, ix.name);
        d->nameLength = static_cast<int16_t>(ix.name.size());
        d->flags = ix.flags;
        d->variableCount = static_cast<int32_t>(ix.vars.size());
        for (size_t i = 0; i < ix.vars.size(); ++i) d->variables[i].number = ix.vars[i] + 1;
        // Recorded at once, so that a later failure to allocate leaves this block where the next
        // call will free it.
        ds->indexDescs.push_back(d);
        if (prev) prev->next = d;
        else *outFirst = d;
        prev = d;
    }
    return *outFirst ? VX_OK : VX_S_NOT_AVAILABLE;
}

// Finds the index by the name in the description, not by its address, so a copy of a description
// serves as well. The name length is held to 0 through 32, the width of the field, before it is
// used.
StatusCode vxIndexDescribe(DataSetHandle* handle, const IndexDesc* index, IndexInfo* out) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds) return VX_E_BAD_OBJECT;
    if (!index || !out) return VX_E_BAD_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    std::string name = trimBlanks(std::string_view(index->name, std::clamp<int>(index->nameLength, 0, 32)));
    for (auto& ix : ds->indexes)
        if (equalNoCase(ix.name, name)) {
            out->word = ix.word;
            return VX_OK;
        }
    return VX_E_NOT_FOUND;
}

// One entry point for three operations on constraints. An operation other than 0 and a handle
// other than null are written into the request first, so a caller may pass them either way.
StatusCode vxDataSetRequest(DataSetRequest* request, int32_t operation, DataSetHandle* handle) {
    if (!request) return VX_E_BAD_ARGUMENT;
    if (operation) request->operation = operation;
    if (handle) request->dataSet = handle;
    DataSetImpl* ds = asDataSet(request->dataSet);
    if (!ds) return VX_E_BAD_OBJECT;
    switch (request->operation) {
    case kRequestListConstraints: {
        // Releases the chain of the previous listing, whose nodes must no longer be in use.
        ds->requestChain.clear();
        if (ds->constraints.empty()) return VX_S_NOT_AVAILABLE;
        DataSetRequest* prev = nullptr;
        for (size_t i = 0; i < ds->constraints.size(); ++i) {
            ConstraintInfo& c = ds->constraints[i];
            DataSetRequest* r = request;
            // The caller's request becomes the first node and the data set owns the rest. Three
            // constraints fill the request and two nodes of the chain.
            if (i > 0) {
                ds->requestChain.push_back(std::make_unique<DataSetRequest>());
                r = ds->requestChain.back().get();
            }
            // Clears what the caller had put in the request, so the operation and the data set are
            // set again below. It also leaves `next` null for the last node.
            std::memset(r, 0, sizeof *r);
            r->kind = c.kind;
            r->operation = kRequestListConstraints;
            r->dataSet = ds;
            // The texts and number lists are borrowed from the constraint and not copied, so they
            // hold only while the data set keeps that constraint unchanged.
            r->name = c.name.c_str();
            r->nameLength = static_cast<int16_t>(c.name.size());
            c.varNumbers.clear();
            for (int32_t v : c.vars) c.varNumbers.push_back(v + 1);
            if (c.kind == kConstraintCheck) {
                // A check hands out its expression tree where the other kinds hand out variable
                // numbers, so the receiver must look at the kind before using this pointer.
                r->variables = c.tree;
                r->variableCount = 0;
            } else {
                r->variables = c.varNumbers.data();
                r->variableCount = static_cast<int32_t>(c.varNumbers.size());
            }
            r->rule1 = c.rule1;
            r->rule2 = c.rule2;
            padField(r->refLibrary, 8, c.refLibrary);
            padField(r->refMemberType, 8, "DATA");
            r->refMemberLength = static_cast<int16_t>(std::min<size_t>(c.refMember.size(), 32));
            padField(r->refMember, 32, c.refMember);
            r->refName = c.refName.c_str();
            r->refNameLength = static_cast<int32_t>(c.refName.size());
            r->refFlags = c.refFlags;
            r->message = c.message.c_str();
            r->messageLength = static_cast<int32_t>(c.message.size());
            if (prev) prev->next = r;
            prev = r;
        }
        return VX_OK;
    }
    case kRequestAddConstraint: {
        if (!ds->writable()) return VX_E_READ_ONLY;
        ConstraintInfo c;
        c.kind = request->kind;
        if (c.kind != kConstraintNotNull && c.kind != kConstraintCheck && c.kind != kConstraintUnique &&
            c.kind != kConstraintPrimaryKey && c.kind != kConstraintForeignKey)
            return VX_E_NOT_SUPPORTED;
        if (request->name && request->nameLength > 0)
            c.name = trimBlanks(std::string_view(request->name, request->nameLength));
        // A constraint without a name gets one from its position: with two already present the
        // third becomes _C3_. It goes through the same test for duplicates as a given name.
        if (c.name.empty()) c.name = "_C" + std::to_string(ds->constraints.size() + 1) + "_";
        if (!validName(c.name)) return VX_E_BAD_NAME;
        for (auto& o : ds->constraints)
            if (equalNoCase(o.name, c.name)) return VX_E_EXISTS;
        if (c.kind == kConstraintCheck) {
            auto* tree = static_cast<const ExprNode*>(request->variables);
            if (!tree) return VX_E_BAD_EXPRESSION;
            // The caller's tree is turned into text and parsed again, which gives the constraint a
            // tree of its own with numbers that belong to this data set. The text is what the file
            // keeps.
            c.expr = exprText(tree);
            c.tree = parseExpr(c.expr, [ds](std::string_view n, std::string& stored) {
                int32_t i = ds->varIndex(n);
                if (i >= 0) stored = ds->vars[i]->name;
                // An unknown name gives index -1 and so number 0, which valueOf evaluates as
                // missing.
                return i + 1;
            }, nullptr);
            if (!c.tree) return VX_E_BAD_EXPRESSION;
        } else {
            auto* nums = static_cast<const int32_t*>(request->variables);
            if (request->variableCount <= 0 || !nums) return VX_E_BAD_ARGUMENT;
            for (int32_t i = 0; i < request->variableCount; ++i) {
                if (nums[i] < 1 || nums[i] > static_cast<int32_t>(ds->vars.size())) return VX_W_VAR_ABSENT;
                c.vars.push_back(nums[i] - 1);
            }
        }
        c.rule1 = request->rule1;
        c.rule2 = request->rule2;
        if (c.kind == kConstraintForeignKey) {
            // The library field need not end in a NUL when all 8 characters are used, hence the
            // bounded length.
            c.refLibrary = upper(trimBlanks(std::string_view(request->refLibrary, strnlen(request->refLibrary, 8))));
            c.refMember = upper(trimBlanks(std::string_view(request->refMember, std::clamp<int>(request->refMemberLength, 0, 32))));
            if (!validName(c.refMember)) return VX_E_BAD_NAME;
            if (request->refName && request->refNameLength > 0) c.refName.assign(request->refName, request->refNameLength);
            c.refFlags = request->refFlags;
            c.active = false;   // attached by the link request
        }
        if (request->message && request->messageLength > 0) c.message.assign(request->message, request->messageLength);
        // From here on the parsed tree must be released on each way out, until the list takes it
        // over. The order counts: stored rows are tested before anything is saved, a key's index
        // is built before the constraint's row, and the list in memory is extended last.
        if (StatusCode st = completeVariables(ds)) { freeExpr(c.tree); return st; }
        if (StatusCode st = checkExisting(ds, c)) { freeExpr(c.tree); return st; }
        if (c.kind == kConstraintUnique || c.kind == kConstraintPrimaryKey) {
            if (StatusCode st = makeUniqueIndex(ds, "k_" + lower(c.name), c.vars, true)) { freeExpr(c.tree); return st; }
        }
        if (StatusCode st = saveConstraint(ds, c)) { freeExpr(c.tree); return st; }
        ds->constraints.push_back(std::move(c));
        return VX_OK;
    }
    // Turns an unattached foreign key into an enforced one, here and in the file. Once active,
    // checkConstraints looks up the parent for every observation appended.
    case kRequestLinkReference: {
        if (!ds->writable()) return VX_E_READ_ONLY;
        std::string name = request->name ? trimBlanks(std::string_view(request->name, std::max<int16_t>(request->nameLength, 0))) : "";
        for (auto& c : ds->constraints) {
            if (c.kind != kConstraintForeignKey || !equalNoCase(c.name, name)) continue;
            std::string lib = (c.refFlags & kReferenceSameLibrary) ? ds->libref : c.refLibrary;
            std::string path;
            if (StatusCode st = memberPath(lib, c.refMember, "qds", path)) return st;
            // The referenced data set must exist and be free of other holders to be attached.
            if (!std::filesystem::exists(path) || MemberLock::heldByOther(path)) return VX_E_LOCKED;
            c.active = true;
            std::string sql = "UPDATE cons SET active = 1 WHERE name = ?";
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(ds->db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
                sqlite3_bind_text(st, 1, c.name.c_str(), -1, SQLITE_STATIC);
                sqlite3_step(st);
            }
            sqlite3_finalize(st);
            return VX_OK;
        }
        return VX_E_NOT_FOUND;
    }
    }
    return VX_E_NOT_SUPPORTED;
}

// Passes straight on to the expression module.
ExprNode* vxExprChildGet(const ExprNode* node, int32_t index) { return exprChild(node, index); }

// Makes one piece from the caller's allocator: a header, a four-byte count and the text. The count
// includes its own four bytes, so a text of 10 characters gives 14.
StatusCode vxExprSerialize(const ExprNode* expression, HostAllocator* allocator, ExprPiece** out) {
    if (!expression || !allocator || !out) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    std::string text = exprText(expression);
    int32_t total = static_cast<int32_t>(text.size() + 4);
    auto* piece = static_cast<ExprPiece*>(allocator->alloc(allocator, sizeof(ExprPiece) + total, 0));
    if (!piece) return VX_E_NOMEM;
    piece->next = nullptr;
    piece->length = total;
    piece->reserved = 0;
    vxPortableIntStore(total, 4, piece->bytes());
    std::memcpy(piece->bytes() + 4, text.data(), text.size());
    *out = piece;
    return VX_OK;
}

// Parsing starts at the first byte given, so the caller passes the expression text itself, past
// the count that vxExprSerialize puts in front. Without a valid data set the text is still parsed,
// and its names get number 0.
StatusCode vxExprDeserialize(DataSetHandle* handle, const void* bytes, int32_t length, ExprNode** out) {
    if (!bytes || length < 0 || !out) return VX_E_BAD_ARGUMENT;
    DataSetImpl* ds = asDataSet(handle);
    // Trailing NULs are padding of the carrier and would not parse, so they are cut off first.
    // NULs inside the text stay.
    std::string_view text(static_cast<const char*>(bytes), length);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    std::string error;
    *out = parseExpr(text, [ds](std::string_view n, std::string& stored) -> int32_t {
        if (!ds) return 0;
        int32_t i = ds->varIndex(n);
        if (i >= 0) stored = ds->vars[i]->name;
        return i + 1;
    }, &error);
    return *out ? VX_OK : VX_E_BAD_EXPRESSION;
}

// Ends the life of a tree from vxExprDeserialize.
void vxExprRelease(ExprNode* expression) { freeExpr(expression); }

// Besides the cursor it can report how many attributes there are and how large one can get. The
// size is the greatest sum of name, owner and value lengths over single attributes, enough for a
// buffer that holds any one of them.
StatusCode vxAttrCursorOpen(DataSetHandle* handle, int32_t, int64_t, AttrCursor** out, int64_t* outCount,
                            int64_t* outItemSize) {
    DataSetImpl* ds = asDataSet(handle);
    if (!ds) return VX_E_BAD_OBJECT;
    if (!out) return VX_E_BAD_ARGUMENT;
    auto* c = new AttrCursorImpl();
    c->ds = ds;
    int64_t size = 0;
    for (auto& a : ds->attributes)
        size = std::max<int64_t>(size, static_cast<int64_t>(a.name.size() + a.owner.size() + a.value.size()));
    if (outCount) *outCount = static_cast<int64_t>(ds->attributes.size());
    if (outItemSize) *outItemSize = size;
    *out = reinterpret_cast<AttrCursor*>(c);
    return VX_OK;
}

// Hands out the next attribute of the kind the pass asks for. One without an owner belongs to the
// data set, one with an owner to that variable. With owners "", "X", "" the variable pass gives
// the second and the data set pass the first and third. Each item is a copy the caller releases
// with vxAttrItemFree.
StatusCode vxAttrCursorNext(AttrCursor* cursor, uint32_t pass, AttrItem** out) {
    AttrCursorImpl* c = asCursor(cursor);
    if (!c) return VX_E_BAD_OBJECT;
    if (!out) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    bool variablePass = (pass & kAttrPassVariable) != 0;
    // A reference, so that advancing it below moves the cursor for this kind alone.
    size_t& pos = c->pos[variablePass ? 1 : 0];
    auto& list = c->ds->attributes;
    while (pos < list.size() && list[pos].owner.empty() == variablePass) ++pos;
    if (pos >= list.size()) return VX_S_END_OF_DATA;
    const AttrInfo& a = list[pos++];
    auto* o = new OwnedItem{};
    o->name = a.name;
    o->owner = a.owner;
    o->value = a.value;
    // The pointers are taken after the strings have reached their final place in the heap object.
    // A short string keeps its characters inside itself, so an address taken before a move would
    // not hold.
    o->item.name = o->name.c_str();
    o->item.nameLength = static_cast<int32_t>(o->name.size());
    o->item.owner = o->owner.c_str();
    o->item.ownerLength = static_cast<int32_t>(o->owner.size());
    o->item.value = o->value.data();
    o->item.valueLength = static_cast<int32_t>(o->value.size());
    // The pass bits say which kind the item is and are set from the pass; the other flags come
    // through as stored.
    o->item.flags = (a.flags & ~(kAttrPassDataSet | kAttrPassVariable)) | (variablePass ? kAttrPassVariable : kAttrPassDataSet);
    static_assert(offsetof(OwnedItem, item) == 0);
    *out = &o->item;
    return VX_OK;
}

// Deletes the whole OwnedItem and with it the strings the item points to. It must get the address
// vxAttrCursorNext returned, not that of a copy.
void vxAttrItemFree(AttrCursor*, AttrItem* item) { delete reinterpret_cast<OwnedItem*>(item); }

// Adds through an open cursor, which stays usable because it holds positions and not iterators. A
// pass that has already reached the end will find the new attribute if it is of its kind. Names
// are not compared with those already present.
StatusCode vxAttrCursorAdd(AttrCursor* cursor, const AttrItem* item) {
    AttrCursorImpl* c = asCursor(cursor);
    if (!c) return VX_E_BAD_OBJECT;
    if (!item || !item->name || item->nameLength <= 0 || item->valueLength < 0) return VX_E_BAD_ARGUMENT;
    DataSetImpl* ds = c->ds;
    if (!ds->writable()) return VX_E_READ_ONLY;
    AttrInfo a;
    a.name.assign(item->name, item->nameLength);
    if (item->owner && item->ownerLength > 0) a.owner.assign(item->owner, item->ownerLength);
    if (item->valueLength > 0) {
        if (!item->value) return VX_E_BAD_ARGUMENT;
        a.value.assign(item->value, item->valueLength);
    }
    // A numeric attribute is carried as the eight bytes of a double, so any other size is refused.
    if ((item->flags & kAttrNumeric) && a.value.size() != 8) return VX_E_BAD_ARGUMENT;
    if (!a.owner.empty() && ds->varIndex(a.owner) < 0) return VX_W_VAR_ABSENT;
    // The pass bits are left out of what is stored, since the owner alone tells the kind and
    // vxAttrCursorNext sets them afresh.
    a.flags = item->flags & ~(kAttrPassDataSet | kAttrPassVariable);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(ds->db, "INSERT INTO attrs(owner, name, flags, value) VALUES(?,?,?,?)", -1, &st, nullptr) != SQLITE_OK)
        return VX_E_IO;
    sqlite3_bind_blob(st, 1, a.owner.data(), static_cast<int>(a.owner.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, a.name.data(), static_cast<int>(a.name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, a.flags);
    sqlite3_bind_blob(st, 4, a.value.data(), static_cast<int>(a.value.size()), SQLITE_STATIC);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return sqlStatus(rc);
    // Added to the list only after the row is in the file, so a failed insert leaves memory and
    // file in agreement.
    ds->attributes.push_back(std::move(a));
    return VX_OK;
}

// Releases the cursor alone. Items it handed out are separate objects and still have to be freed
// by the caller.
StatusCode vxAttrCursorClose(AttrCursor* cursor) {
    AttrCursorImpl* c = asCursor(cursor);
    if (!c) return VX_E_BAD_OBJECT;
    c->magic = 0;
    delete c;
    return VX_OK;
}

}  // namespace hostsvc
