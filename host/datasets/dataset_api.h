// The host layer's C++ interface to its data sets, for host programs (qelhost) and tests:
// create a data set with its variables, rows, indexes, constraints and attributes in one call,
// read one back whole, move data sets to and from CSV files. Modules never include this: they
// use the host services of common/services/data.def.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include "common/host_service_types.h"
#include "host/libraries/library_api.h"

namespace qelhost::data {

// A numeric value keeps its exact 8 bytes (special missing values included).
double missingValue(char code);            // '.', '_', 'A'..'Z'
bool isMissing(double value);
char missingCode(double value);            // '.', '_', 'A'..'Z', '?' for another NaN, 0 when not missing
uint64_t bitsOf(double value);

struct VariableSpec {
    VariableSpec() = default;
    VariableSpec(std::string name_, uint8_t type_ = kVarNumeric, int32_t length_ = 8, std::string label_ = {},
                 std::string format_ = {}, int16_t formatWidth_ = 0, int16_t formatDecimals_ = 0,
                 std::string informat_ = {}, int16_t informatWidth_ = 0, int16_t informatDecimals_ = 0,
                 uint32_t flags_ = 0)
        : name(std::move(name_)), type(type_), length(length_), label(std::move(label_)), format(std::move(format_)),
          formatWidth(formatWidth_), formatDecimals(formatDecimals_), informat(std::move(informat_)),
          informatWidth(informatWidth_), informatDecimals(informatDecimals_), flags(flags_) {}

    std::string name;
    uint8_t type = kVarNumeric;            // kVarNumeric / kVarCharacter
    int32_t length = 8;
    std::string label;
    std::string format;                    // name only: "BEST", "$", "DATE", ...
    int16_t formatWidth = 0;
    int16_t formatDecimals = 0;
    std::string informat;
    int16_t informatWidth = 0;
    int16_t informatDecimals = 0;
    uint32_t flags = 0;                    // kVarFlagRaw
    uint8_t sortPosition = 0;              // as in VariableDescriptor
};

// A numeric value or the bytes of a character value (shorter values are blank-padded).
using Value = std::variant<double, std::string>;
using Row = std::vector<Value>;

struct IndexSpec {
    std::string name;
    std::vector<std::string> variables;
    bool unique = false;
    int16_t word = 0;
};

struct ConstraintSpec {
    int32_t kind = kConstraintNotNull;     // kConstraint...
    std::string name;
    std::vector<std::string> variables;    // not null, unique, primary key, foreign key
    std::string check;                     // check: an expression such as "x > 0 and y ne 'A'"
    std::string refLibrary;                // foreign key: referenced data set ...
    std::string refMember;
    std::string refName;
    uint32_t refFlags = 0;                 // kReferenceSameLibrary
    int32_t rule1 = 0, rule2 = 0;
    std::string message;
    bool active = true;                    // read back: a foreign key that is attached
};

struct AttributeSpec {
    std::string owner;                     // empty: the data set; else a variable name
    std::string name;
    bool numeric = false;
    double number = 0;
    std::string text;
    uint32_t flags = 0;                    // further bits as given
};

struct DataSetSpec {
    std::string label;
    std::string typeText;                  // 8 characters at most
    std::vector<VariableSpec> variables;
    std::vector<Row> rows;
    std::vector<IndexSpec> indexes;
    std::vector<ConstraintSpec> constraints;
    std::vector<AttributeSpec> attributes;
    std::vector<int32_t> sortKeys;         // variable numbers, negative for descending
    uint32_t createFlags = 0;              // kDataSetFormR / kDataSetFormE
    std::string headerText;                // 8 characters at most
    std::string compression;               // 8 characters at most; empty: "NO"
};

// Data sets. createDataSet replaces a data set of that name; an observation that breaks a
// constraint fails the call with VX_E_CONSTRAINT (or VX_E_DUPLICATE_KEY) and leaves nothing.
StatusCode createDataSet(std::string_view libref, std::string_view member, const DataSetSpec& spec);
// The same with the rows from `next` (the rows of the description unused), one at a time: it fills its row and
// answers VX_OK, VX_S_END_OF_DATA after the last, or a failure that drops the data set.
using RowSource = std::function<StatusCode(Row& row)>;
StatusCode createDataSet(std::string_view libref, std::string_view member, const DataSetSpec& spec,
                         const RowSource& next);
// One value of a row handed over without a copy: a numeric variable's number, a character
// variable's text (its trailing blanks are not kept).
struct FieldValue {
    double number = 0;
    std::string_view text;
};
using FieldRowSource = std::function<StatusCode(std::vector<FieldValue>& row)>;
// A data set read in one pass whose character lengths are settled by its rows: `next` fills one
// value per variable (answering as RowSource does) and may lengthen the character variables of
// `spec` (length and widths) up to its last row; the variables are stored as `spec` then holds
// them. Only variables and the header texts: indexes, constraints, sort keys or attributes are
// refused (VX_E_NOT_SUPPORTED).
StatusCode createDataSetSizedByRows(std::string_view libref, std::string_view member, DataSetSpec& spec,
                                    const FieldRowSource& next);
StatusCode appendRows(std::string_view libref, std::string_view member, const std::vector<Row>& rows);
StatusCode readDataSet(std::string_view libref, std::string_view member, DataSetSpec& out);
// The same with each row handed to `take` in order instead of kept (out.rows stays empty); a
// failure from `take` ends the read with that status.
StatusCode readDataSet(std::string_view libref, std::string_view member, DataSetSpec& out,
                       const std::function<StatusCode(const Row& row)>& take);
bool dataSetExists(std::string_view libref, std::string_view member);
StatusCode deleteDataSet(std::string_view libref, std::string_view member);

// A data set holds at most this many variables (one column of its SQLite table each, SQLite's
// own limit); more are refused with VX_E_TOO_MANY_VARIABLES.
constexpr size_t kMostVariables = 2000;

// CSV files, host side (for people and scripts): the same text rules as the modules' writer
// and loader. flags: kCsvNoNames 1, no labels row 2, full precision 8; separator 0 is ','.
StatusCode exportCsv(std::string_view libref, std::string_view member, std::string_view path,
                     uint8_t separator = 0, uint32_t flags = 0);
// The CSV of a data set written while the data set is stored, in the same pass over its rows:
// the first data set created in `libref` while this object lives is also written to `path`,
// byte for byte as exportCsv would write it. The file is the caller's only through keep().
struct CsvCaptureState;
class CsvCapture {
public:
    CsvCapture(std::string_view libref, std::string path, uint8_t separator = 0, uint32_t flags = 0);
    ~CsvCapture();   // a file not kept is removed
    CsvCapture(const CsvCapture&) = delete;
    CsvCapture& operator=(const CsvCapture&) = delete;
    // Renames the CSV to `target` when it holds `member` whole as stored now; false when there
    // is none (no data set was created, another one was, it failed, a write failed, or it was
    // written again since): the caller exports it instead.
    bool keep(std::string_view member, const std::string& target);
    uint8_t separator() const;
    uint32_t flags() const;

private:
    std::shared_ptr<CsvCaptureState> state_;
};
// exportCsv (with the capture's separator and flags), unless the capture already holds that CSV.
StatusCode exportCsv(CsvCapture& capture, std::string_view libref, std::string_view member, std::string_view path);
// What a load changed in a way the data set does not show, said once for each column (or the
// file): numbers its doubles do not keep as given (beyond the largest number, or more precise
// than a double), numbers given with leading zeros, and empty lines passed over in a file of
// more than one column. How many, and the first of them.
struct CsvLoadNote {
    // kControlChars: text values holding U+0080-U+009F (kControlCharsNotWindows: one of them
    // U+0081, U+008D, U+008F, U+0090 or U+009D, which windows-1252 has no byte for);
    // kTrimmedNames: names row values given with blanks around them (firstText: the first as given).
    enum Kind { kNotKept, kLeadingZeros, kEmptyLines, kControlChars, kTrimmedNames, kControlCharsNotWindows };
    Kind kind = kNotKept;
    std::string name;         // the column's variable (empty lines: none)
    int64_t column = 0;       // its number, from 1 (empty lines: 0)
    int64_t count = 0;
    int64_t firstLine = 0;    // the line of the file the first one is on
    std::string firstText;    // as the file gives it, without blanks around it
    std::string storedAs;     // what the data set holds (as a CSV file written from it shows it)
};
// encoding: the file's (iconv names); empty: the session's, checked when that is UTF-8. A
// leading UTF-8 byte-order mark is skipped. A column is numeric when it holds a value and every
// value in it is a number (or a missing value code), unless `textColumns` names it (in any
// case; a name the file has no column of is refused). An empty line is a missing value in a file
// of one column and passed over in any other. `notes` gets the notes, in the order of their
// columns (empty lines first).
StatusCode importCsv(std::string_view libref, std::string_view member, std::string_view path,
                     uint8_t separator = 0, uint32_t flags = 0, std::string_view encoding = {},
                     std::vector<CsvLoadNote>* notes = nullptr, const std::vector<std::string>& textColumns = {});

}  // namespace qelhost::data
