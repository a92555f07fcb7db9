// The data set engine: one SQLite file per data set (<library>/<name>.qds) holding its
// header, variables, observations, indexes, constraints and extended attributes.
// Numeric values are stored as the 64-bit pattern of the double (INTEGER), so every
// special missing value comes back exactly; character values as BLOBs of their full width,
// or, in a data set loaded in one pass (its header has kShortCharsKey), without their
// trailing blanks: readers pad every value to its variable's length.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "common/services/data_types.h"
#include "host/libraries/data_state.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qelhost::data {

struct FieldValue;
struct VariableSpec;

// The header key of a data set whose character values may be stored without trailing blanks.
inline constexpr const char* kShortCharsKey = "shortchars";

struct VarInfo {
    VariableDescriptor desc{};
    std::string name, label, format, informat;
    void bind();   // points desc's texts at the strings
};

struct ConstraintInfo {
    int32_t kind = 0;
    std::string name;
    std::vector<int32_t> vars;          // 0-based variable indexes
    std::string expr;                   // check: expression text
    ExprNode* tree = nullptr;           // check: parsed
    int32_t rule1 = 0, rule2 = 0;
    std::string refLibrary, refMember, refName;
    uint32_t refFlags = 0;
    std::string message;
    bool active = true;
    std::vector<int32_t> varNumbers;    // 1-based, for listings
};

struct AttrInfo {
    std::string owner, name, value;
    uint32_t flags = 0;
};

struct IndexInfoRec {
    std::string name;
    std::vector<int32_t> vars;          // 0-based
    int16_t flags = 0, word = 0;
};

class CsvTee;

struct DataSetImpl : DataSetHandle {
    uint64_t magic = 0;
    int32_t mode = 0;
    std::string libref, member, path, tempPath;
    sqlite3* db = nullptr;
    MemberLock lock;
    std::vector<std::unique_ptr<VarInfo>> vars;
    std::vector<bool> visible;
    std::vector<uint8_t> current, output;
    int32_t outLength = 0;
    sqlite3_stmt* readStmt = nullptr;
    sqlite3_stmt* insertStmt = nullptr;
    bool obsTable = false;
    int64_t count = 0;                  // observations stored
    int64_t firstObs = 1, obsLimit = -1, delivered = 0;
    // header
    std::string label, typeText = "DATA", text2, text3, compression = "NO";
    int32_t word = 0, pairs[6] = {};
    uint32_t createFlags = 0;
    int16_t sortCheck = 0;
    std::string sortText;
    int16_t sortWord = 0;
    std::vector<int32_t> sortKeys;
    std::vector<ConstraintInfo> constraints;
    std::vector<IndexInfoRec> indexes;
    std::vector<AttrInfo> attributes;
    // listings handed out
    std::vector<void*> indexDescs;
    std::vector<std::unique_ptr<DataSetRequest>> requestChain;
    std::vector<std::unique_ptr<ExprNode, void (*)(ExprNode*)>> listedTrees;
    std::vector<int32_t> listedSortKeys;
    bool failed = false;
    bool shortChars = false;            // character values may be stored short (kShortCharsKey)
    StatusCode lastError = 0;
    // Data set options that shape what is written (create) or read: variables left out or
    // renamed, and the observations a WHERE= expression lets through.
    std::vector<std::string> keepNames, dropNames;              // upper case
    std::vector<std::pair<std::string, std::string>> renames;   // upper-case old name, new name
    std::string whereText;
    ExprNode* where = nullptr;
    std::vector<std::string> offeredNames;                      // create: every variable offered, upper case
    CsvTee* csvTee = nullptr;                                   // create: its rows also written as CSV

    bool writable() const { return mode == kDataSetModeCreate || mode == kDataSetModeUpdate; }
    int32_t varIndex(std::string_view name) const;   // -1 when absent
};

DataSetImpl* asDataSet(DataSetHandle* h);
// The observation table's column of variable i (0-based).
std::string column(int32_t i);
// The open block of a data set named by libref and member (no options, no observation limit).
DataSetOpenBlock makeBlock(std::string_view libref, std::string_view member, int32_t mode);
// Creates the observation table for the variables defined so far.
StatusCode completeVariables(DataSetImpl* ds);
StatusCode prepareInsert(DataSetImpl* ds);
StatusCode appendCurrentOutput(DataSetImpl* ds);
// A load in one pass (dataset_load.cpp): each observation's values are bound as they come,
// character values without their trailing blanks; after the last one the character variables
// take their final lengths and widths from `vars`.
StatusCode appendValues(DataSetImpl* ds, const std::vector<FieldValue>& values);
StatusCode settleLengths(DataSetImpl* ds, const std::vector<VariableSpec>& vars);
// Brings short character values to their full width (before a data set loaded in one pass is
// updated, so that stored values compare alike), and whether a data set's file holds such values.
StatusCode padShortChars(DataSetImpl* ds);
bool storesShortChars(sqlite3* db);
// The name a variable is written under (RENAME=), and whether KEEP= and DROP= leave it out.
std::string renamedName(const DataSetImpl* ds, const std::string& name);
bool droppedOnOutput(const DataSetImpl* ds, const std::string& name);
// Once the variables are known: every name KEEP=, DROP= and RENAME= list must be one of them,
// and the WHERE= expression is parsed over them.
StatusCode prepareOutputOptions(DataSetImpl* ds);
StatusCode prepareWhere(DataSetImpl* ds);
// True when the record passes the WHERE= expression (always without one).
bool whereHolds(const DataSetImpl* ds, const uint8_t* record);

// CSV captures (csv_capture.cpp). A data set opened to be written either takes the capture
// waiting for its library (a new one) or makes an earlier capture of it out of date; each row
// stored is written to the capture's CSV; closing keeps the CSV when the data set was stored,
// else drops it.
void noteCsvCapture(DataSetImpl* ds);
void teeCsvRow(DataSetImpl* ds, const uint8_t* record);
void endCsvTee(DataSetImpl* ds, bool stored);

}  // namespace qelhost::data
