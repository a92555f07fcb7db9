// Host CSV import: a column is numeric only when every value in it is a number, so the cases
// below are those where deciding from the first rows would go wrong (a column that turns to
// text late, one whose first value is empty, a width that grows at the last row), numbers a
// double does not keep as given or given with leading zeros, empty lines, columns named as text,
// failures met after rows were stored, and data sets loaded this way being updated and referenced.
#include <gtest/gtest.h>
#include <cmath>
#include <fstream>
#include "common/csv_writer.h"
#include "library_fixture.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/datasets/dataset_api.h"

using namespace qelhost::data;

namespace {

class CsvImport : public datatest::LibraryTest {
protected:
    StatusCode load(const std::string& member, const std::string& text) {
        std::string path = dir_ + "/" + member + ".csv";
        std::ofstream(path, std::ios::binary) << text;
        return importCsv("lib", member, path, 0, kCsvNoLabelsRow);
    }
};

// A cell as the reader hands it back: "n:<number>", "n:." for missing, "c:<text>" padded.
std::string cell(const Value& v) {
    if (std::holds_alternative<double>(v)) {
        double d = std::get<double>(v);
        if (isMissing(d)) return std::string("n:") + missingCode(d);
        char buf[64];
        std::snprintf(buf, sizeof buf, "n:%g", d);
        return buf;
    }
    return "c:" + std::get<std::string>(v);
}

struct ImportCase {
    const char* what;
    std::string csv;
    std::string types;                   // one letter a column: n or c
    std::vector<int32_t> lengths;
    std::vector<std::vector<std::string>> rows;
};

TEST_F(CsvImport, TypesAndWidthsFromEveryRow) {
    std::string wide(300, 'w');
    std::string lateRows = "a,b\n";
    for (int i = 1; i <= 1500; ++i) lateRows += std::to_string(i) + ",x\n";
    lateRows += "late,xyzzy   \n";
    const ImportCase cases[] = {
        {"text in the last row makes the column text, every value as given", "a,b\n1.50,x\n2,y\nhello,zz\n", "cc",
         {5, 2}, {{"c:1.50 ", "c:x "}, {"c:2    ", "c:y "}, {"c:hello", "c:zz"}}},
        {"the issue's column: a number, text, a quoted separator, an overflow", "a\n1\nn/a\n\"1,000\"\n1e309\n", "c",
         {5}, {{"c:1    "}, {"c:n/a  "}, {"c:1,000"}, {"c:1e309"}}},
        {"text first keeps the column character", "a\nx\n12345\n", "c", {5}, {{"c:x    "}, {"c:12345"}}},
        {"an empty first value: the numbers after it decide", "a,b\n,1\n22,2\n", "nn", {8, 8},
         {{"n:.", "n:1"}, {"n:22", "n:2"}}},
        {"missing value codes are numbers", "a,b\n.,x\n7,y\n.A,z\n", "nc", {8, 1}, {{"n:.", "c:x"}, {"n:7", "c:y"}, {"n:A", "c:z"}}},
        {"a column of empty values only is text", "a,b\n1,\n2,  \n", "nc", {8, 1}, {{"n:1", "c: "}, {"n:2", "c: "}}},
        {"leading zeros are numbers", "a\n007\n0010\n", "n", {8}, {{"n:7"}, {"n:10"}}},
        {"a width that grows at the last row", "a\nx\nyy\n" + wide + "\n", "c", {300},
         {{"c:x" + std::string(299, ' ')}, {"c:yy" + std::string(298, ' ')}, {"c:" + wide}}},
        {"trailing blanks widen nothing", "a\n  ab   \n   \n", "c", {4}, {{"c:  ab"}, {"c:    "}}},
        {"quoted separators and line ends", "a,b\n\"x, y\",\"1\n2\"\n", "cc", {4, 3}, {{"c:x, y", "c:1\n2"}}},
        {"an empty line of a one-column file is a missing value", "a\n\n1\n\n\n2\n\n", "n", {8},
         {{"n:."}, {"n:1"}, {"n:."}, {"n:."}, {"n:2"}, {"n:."}}},
        {"an empty line of a one-column text file is an empty value", "s\nx\n\r\n  \ny\n", "c", {1},
         {{"c:x"}, {"c: "}, {"c: "}, {"c:y"}}},
        {"empty and blank lines of a wider file are passed over", "a,b\n\n1,2\n  \n\t\n3,4\n\n", "nn", {8, 8},
         {{"n:1", "n:2"}, {"n:3", "n:4"}}},
        {"no rows: every column is text of width 1", "a,b\n", "cc", {1, 1}, {}},
    };
    for (const ImportCase& c : cases) {
        ASSERT_EQ(load("t", c.csv), VX_OK) << c.what;
        DataSetSpec s;
        ASSERT_EQ(readDataSet("lib", "t", s), VX_OK) << c.what;
        ASSERT_EQ(s.variables.size(), c.types.size()) << c.what;
        for (size_t i = 0; i < c.types.size(); ++i) {
            const VariableSpec& v = s.variables[i];
            bool numeric = c.types[i] == 'n';
            EXPECT_EQ(v.type, numeric ? kVarNumeric : kVarCharacter) << c.what << " column " << i;
            EXPECT_EQ(v.length, c.lengths[i]) << c.what << " column " << i;
            EXPECT_EQ(v.format, numeric ? "BEST" : "$") << c.what;
            EXPECT_EQ(v.formatWidth, numeric ? 12 : c.lengths[i]) << c.what;
            EXPECT_EQ(v.informatWidth, numeric ? 32 : c.lengths[i]) << c.what;
        }
        ASSERT_EQ(s.rows.size(), c.rows.size()) << c.what;
        for (size_t r = 0; r < c.rows.size(); ++r)
            for (size_t i = 0; i < c.rows[r].size(); ++i) EXPECT_EQ(cell(s.rows[r][i]), c.rows[r][i]) << c.what;
    }
    // Many rows stored before the column turns to text and before its width grows: the load
    // starts again, and every value is the file's text.
    ASSERT_EQ(load("late", lateRows), VX_OK);
    DataSetSpec s;
    ASSERT_EQ(readDataSet("lib", "late", s), VX_OK);
    EXPECT_EQ(s.variables[0].type, kVarCharacter);
    EXPECT_EQ(s.variables[0].length, 4);
    EXPECT_EQ(s.variables[1].length, 5);
    ASSERT_EQ(s.rows.size(), 1501u);
    EXPECT_EQ(cell(s.rows[0][0]), "c:1   ");
    EXPECT_EQ(cell(s.rows[1500][0]), "c:late");
    EXPECT_EQ(cell(s.rows[1500][1]), "c:xyzzy");
    EXPECT_EQ(cell(s.rows[0][1]), "c:x    ");
}

// A number its double does not keep as the file gives it is stored as the nearest one (beyond
// the largest: missing), and named once per column with the first of them; numbers that are
// only written another way ("1.50", "+5", "1e5", "-0") are kept and need no word, but leading
// zeros ("007") are named: a column of codes loses them.
TEST_F(CsvImport, NumbersNotKeptAsGivenAreNamed) {
    const std::string text = "id,v,w,x\n"
                             "1,0.1,1e309,007\n"
                             "2,9007199254740993,2,1.50\n"
                             "3, 12345678901234567890 ,3,+5\n"
                             "4,1e-400,-1e400,1e5\n"
                             "5,0.30000000000000004,5,-0\n";
    std::vector<CsvLoadNote> notes;
    std::ofstream(dir_ + "/n.csv", std::ios::binary) << text;
    ASSERT_EQ(importCsv("lib", "n", dir_ + "/n.csv", 0, kCsvNoLabelsRow, {}, &notes), VX_OK);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].kind, CsvLoadNote::kNotKept);
    EXPECT_EQ(notes[0].name, "v");
    EXPECT_EQ(notes[0].column, 2);
    EXPECT_EQ(notes[0].count, 3);   // not 0.1 nor 0.30000000000000004: their shortest text is given
    EXPECT_EQ(notes[0].firstLine, 3);
    EXPECT_EQ(notes[0].firstText, "9007199254740993");
    EXPECT_EQ(notes[0].storedAs, "9007199254740992");
    EXPECT_EQ(notes[1].name, "w");
    EXPECT_EQ(notes[1].count, 2);
    EXPECT_EQ(notes[1].firstLine, 2);
    EXPECT_EQ(notes[1].firstText, "1e309");
    EXPECT_EQ(notes[1].storedAs, ".");
    EXPECT_EQ(notes[2].kind, CsvLoadNote::kLeadingZeros);
    EXPECT_EQ(notes[2].name, "x");
    EXPECT_EQ(notes[2].count, 1);
    EXPECT_EQ(notes[2].firstText, "007");
    EXPECT_EQ(notes[2].storedAs, "7");
    DataSetSpec s;
    ASSERT_EQ(readDataSet("lib", "n", s), VX_OK);
    EXPECT_EQ(cell(s.rows[0][2]), "n:.");
    EXPECT_EQ(cell(s.rows[3][1]), "n:0");
    EXPECT_EQ(std::get<double>(s.rows[4][1]), 0.30000000000000004);
    EXPECT_TRUE(std::signbit(std::get<double>(s.rows[4][3])));
}

// Columns named as text keep every value as given, leading zeros and all, and need no note; the
// lines a wider file passes over are counted in one note; a name the file has no column of is
// refused before anything is stored.
TEST_F(CsvImport, ColumnsNamedAsTextAndEmptyLinesPassedOver) {
    const std::string path = dir_ + "/codes.csv";
    std::ofstream(path, std::ios::binary) << "zip,n,code\n00501,01,7\n\n02134,2,0010\n \n";
    std::vector<CsvLoadNote> notes;
    ASSERT_EQ(importCsv("lib", "codes", path, 0, kCsvNoLabelsRow, {}, &notes, {"ZIP"}), VX_OK);
    DataSetSpec s;
    ASSERT_EQ(readDataSet("lib", "codes", s), VX_OK);
    ASSERT_EQ(s.rows.size(), 2u);
    EXPECT_EQ(s.variables[0].type, kVarCharacter);
    EXPECT_EQ(cell(s.rows[1][0]), "c:02134");
    EXPECT_EQ(cell(s.rows[1][2]), "n:10");
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].kind, CsvLoadNote::kEmptyLines);
    EXPECT_EQ(notes[0].count, 2);
    EXPECT_EQ(notes[0].firstLine, 3);
    EXPECT_EQ(notes[1].kind, CsvLoadNote::kLeadingZeros);
    EXPECT_EQ(notes[1].column, 2);
    EXPECT_EQ(notes[1].firstText, "01");
    EXPECT_EQ(notes[2].column, 3);
    EXPECT_EQ(notes[2].firstLine, 4);

    EXPECT_EQ(importCsv("lib", "other", path, 0, kCsvNoLabelsRow, {}, &notes, {"zip", "postcode"}), VX_E_CSV_NO_COLUMN);
    EXPECT_EQ(qelhost::formatMessage(VX_E_CSV_NO_COLUMN, {}),
              "The names row (line 1) of the CSV file has no column named postcode to be read as text; its columns are "
              "zip, n and code.");
    EXPECT_FALSE(dataSetExists("lib", "other"));
}

// Faults met after rows were stored leave nothing, and an earlier data set of the name stays.
TEST_F(CsvImport, ALateFaultKeepsTheEarlierDataSet) {
    ASSERT_EQ(load("t", "a\nkept\n"), VX_OK);
    std::string rows = "a,b\n";
    for (int i = 0; i < 1000; ++i) rows += "1,x\n";
    const std::pair<std::string, StatusCode> faults[] = {
        {rows + "1\n", VX_E_CSV_ROW_WIDTH},
        {rows + "1,\"open\n", VX_E_CSV_QUOTE},
        {"a\nx\n" + std::string(40000, 'T') + "\n", VX_E_CSV_VALUE_LONG},   // wider than a variable can be
    };
    for (const auto& [text, status] : faults) {
        EXPECT_EQ(load("t", text), status);
        DataSetSpec s;
        ASSERT_EQ(readDataSet("lib", "t", s), VX_OK);
        ASSERT_EQ(s.rows.size(), 1u);
        EXPECT_EQ(cell(s.rows[0][0]), "c:kept");
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        if (e.path().filename().string()[0] != '.') left.push_back(e.path().filename().string());   // not .locks
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"t.csv", "t.qds"}));
}

// Values loaded short compare like full-width ones: appended rows, a unique index made later,
// and a foreign key from another data set all see the padded value.
TEST_F(CsvImport, ShortStoredValuesCompareAsPadded) {
    ASSERT_EQ(load("parent", "code,n\nab,1\nabcd,2\n"), VX_OK);
    DataSetSpec child;
    child.variables = {{"code", kVarCharacter, 4}};
    ConstraintSpec fk{kConstraintForeignKey, "fk_code", {"code"}};
    fk.refMember = "parent";
    fk.refFlags = kReferenceSameLibrary;
    child.constraints = {fk};
    child.rows = {{std::string("ab")}, {std::string("abcd")}};
    EXPECT_EQ(createDataSet("lib", "child", child), VX_OK);
    EXPECT_EQ(appendRows("lib", "child", {{std::string("abc")}}), VX_E_CONSTRAINT);

    ASSERT_EQ(appendRows("lib", "parent", {{std::string("ab"), 3.0}}), VX_OK);
    DataSetSpec s;
    ASSERT_EQ(readDataSet("lib", "parent", s), VX_OK);
    ASSERT_EQ(s.rows.size(), 3u);
    EXPECT_EQ(cell(s.rows[0][0]), "c:ab  ");
    EXPECT_EQ(cell(s.rows[2][0]), "c:ab  ");
    DataSetOpenBlock b{};
    std::memcpy(b.library, "LIB     ", 8);
    b.nameLength = 6;
    std::memset(b.name, ' ', 32);
    std::memcpy(b.name, "parent", 6);
    b.mode = kDataSetModeUpdate;
    b.observationLimit = -1;
    b.one = 1;
    DataSetHandle* h = nullptr;
    ASSERT_EQ(hostsvc::vxDataSetOpen(&h, &b), VX_OK);
    int32_t var = 1;
    IndexDef ix{};
    ix.name = "code";
    ix.nameLength = 4;
    ix.flags = kIndexUnique;
    ix.variableCount = 1;
    ix.variables = &var;
    EXPECT_NE(hostsvc::vxIndexCreate(h, &ix, 0), VX_OK);   // "ab" twice
    ASSERT_EQ(hostsvc::vxDataSetClose(h, kDataSetCloseDiscard), VX_OK);
}

}  // namespace
