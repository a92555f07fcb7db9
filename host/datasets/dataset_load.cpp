// Loading a data set in one pass: values are bound to the insert as they come, character
// values without their trailing blanks (their variables' lengths are known only after the
// last row), and the lengths are written after the rows.
#include <sqlite3.h>
#include <cstring>
#include <string>
#include "host/core/host_services_impl.h"
#include "host/datasets/dataset_api.h"
#include "host/datasets/dataset_engine.h"
#include "host/datasets/formats.h"

namespace qelhost::data {
namespace {

// A zero-length blob, never NULL: an empty value compares equal to a blank one once padded.
constexpr char kEmpty[] = "";

}  // namespace

// Values pair with `vars` by position, so the counts must match. WHERE= and constraints are
// refused because this path evaluates neither before storing a row.
StatusCode appendValues(DataSetImpl* ds, const std::vector<FieldValue>& values) {
    if (values.size() != ds->vars.size() || ds->where || !ds->constraints.empty()) return VX_E_BAD_ARGUMENT;
    if (StatusCode st = prepareInsert(ds)) return st;
    sqlite3_stmt* ins = ds->insertStmt;
    for (size_t i = 0; i < values.size(); ++i) {
        int col = static_cast<int>(i + 1);
        if (ds->vars[i]->desc.type == kVarNumeric) {
            sqlite3_bind_int64(ins, col, static_cast<sqlite3_int64>(bitsOf(values[i].number)));
            continue;
        }
        std::string_view t = rightTrimmed(values[i].text);
        // SQLITE_STATIC makes SQLite keep only the pointer, so `values` must stay unchanged until
        // the step below; the next call binds every column again. "AB" followed by three blanks is
        // bound as 2 bytes. An empty view may carry a null pointer, which SQLite would bind as
        // NULL.
        sqlite3_bind_blob(ins, col, t.empty() ? kEmpty : t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    }
    int rc = sqlite3_step(ins);
    // Reset comes before the result check, so the statement can take the next row even after a
    // failed step.
    sqlite3_reset(ins);
    if (rc != SQLITE_DONE) return sqlStatus(rc);
    ds->count++;
    return VX_OK;
}

// Run after the last row, with `vars` in the order of `ds->vars`. Numeric variables keep their
// length, but their offsets still move when a character variable before them changes length.
StatusCode settleLengths(DataSetImpl* ds, const std::vector<VariableSpec>& vars) {
    if (vars.size() != ds->vars.size()) return VX_E_BAD_ARGUMENT;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(ds->db, "UPDATE vars SET length = ?, fw = ?, iw = ? WHERE num = ?", -1, &st, nullptr) != SQLITE_OK)
        return VX_E_IO;
    StatusCode result = VX_OK;
    int32_t offset = 0;
    for (size_t i = 0; i < vars.size() && !result; ++i) {
        VariableDescriptor& d = ds->vars[i]->desc;
        const VariableSpec& v = vars[i];
        if (d.type != kVarNumeric) {
            // The same bounds as a variable defined before its rows.
            if (v.length < 1 || v.length > 32767) result = VX_E_BAD_ARGUMENT;
            d.length = v.length;
            d.formatWidth = v.formatWidth;
            d.informatWidth = v.informatWidth;
            sqlite3_bind_int(st, 1, d.length);
            sqlite3_bind_int(st, 2, d.formatWidth);
            sqlite3_bind_int(st, 3, d.informatWidth);
            sqlite3_bind_int(st, 4, d.number);
            // A length out of bounds skips the write, and the loop condition then ends the pass.
            if (!result && sqlite3_step(st) != SQLITE_DONE) result = VX_E_IO;
            sqlite3_reset(st);
        }
        // Offsets are running sums: lengths 8, 5 and 8 give offsets 0, 8 and 13, and an
        // `outLength` of 21.
        d.offset = offset;
        offset += d.length;
    }
    sqlite3_finalize(st);
    ds->outLength = offset;
    if (result) return result;
    // The mark is set only once every length has been written.
    std::string mark = std::string("INSERT OR REPLACE INTO header(k, v) VALUES('") + kShortCharsKey + "', 1)";
    if (StatusCode s = execSql(ds->db, mark.c_str())) return s;
    ds->shortChars = true;
    return VX_OK;
}

StatusCode padShortChars(DataSetImpl* ds) {
    for (size_t i = 0; i < ds->vars.size(); ++i) {
        const VariableDescriptor& d = ds->vars[i]->desc;
        if (d.type == kVarNumeric) continue;
        std::string c = column(static_cast<int32_t>(i)), n = std::to_string(d.length);
        // length() counts the bytes of a BLOB, and printf repeats the blank: "AB" in a variable of
        // length 5 gains 3. Concatenation yields text, hence the cast back to BLOB. The WHERE
        // clause skips values already at full width, so a repeated run pads nothing twice.
        std::string sql = "UPDATE obs SET " + c + " = CAST(" + c + " || printf('%.*c', " + n + " - length(" + c +
                          "), ' ') AS BLOB) WHERE length(" + c + ") < " + n;
        if (StatusCode st = execSql(ds->db, sql.c_str())) return st;
    }
    // The mark goes last: if padding fails midway, the data set still counts as holding short
    // values.
    std::string unmark = std::string("DELETE FROM header WHERE k = '") + kShortCharsKey + "'";
    if (StatusCode st = execSql(ds->db, unmark.c_str())) return st;
    ds->shortChars = false;
    return VX_OK;
}

bool storesShortChars(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT v FROM header WHERE k = ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, kShortCharsKey, -1, SQLITE_STATIC);
        found = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) != 0;
    }
    // A failed prepare leaves `st` null, which finalize accepts, and the answer is then false, as
    // for an absent or zero mark.
    sqlite3_finalize(st);
    return found;
}

}  // namespace qelhost::data
