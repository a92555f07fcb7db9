// The host's CSV files: every stored number is written exactly and read back to the same bits,
// whatever format its variable carries; spreadsheet files (byte-order mark, CR LF, quoted line
// ends, doubled quotes, other encodings) load; every refusal names its line, column and text.
#include <gtest/gtest.h>
#include <cmath>
#include <fstream>
#include "common/csv_writer.h"
#include "library_fixture.h"
#include "host/datasets/dataset_api.h"
#include "tests/support/shell_run.h"

using namespace qelhost::data;

namespace {

class CsvFidelity : public datatest::LibraryTest {
protected:
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The status of loading `text` and the message it carries.
    std::pair<StatusCode, std::string> load(const std::string& text, std::string_view encoding = {}) {
        StatusCode st = importCsv("lib", "t", write("t.csv", text), 0, kCsvNoLabelsRow, encoding);
        return {st, st ? qelhost::statusText(st) : std::string()};
    }
};

struct NumberCase {
    double value;
    const char* text;
};

TEST_F(CsvFidelity, EveryStoredNumberIsWrittenExactlyAndReadBack) {
    const NumberCase cases[] = {
        {1702641600123.0, "1702641600123"},
        {1702641600999.0, "1702641600999"},
        {4111111111111111.0, "4111111111111111"},
        {0.3333333333333333, "0.3333333333333333"},
        {1.0000000000000002, "1.0000000000000002"},
        {-0.0, "-0"},
        {0.0, "0"},
        {-1.5, "-1.5"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {123456789012345678.0, "123456789012345680"},
        {missingValue('.'), "."},
        {missingValue('_'), "._"},
        {missingValue('A'), ".A"},
        {missingValue('Z'), ".Z"},
    };
    // The same value under no format, BEST12., a COMMA format and a DATE format: all exact.
    DataSetSpec s;
    s.variables = {{"plain", kVarNumeric, 8},
                   {"best", kVarNumeric, 8, "", "BEST", 12},
                   {"comma", kVarNumeric, 8, "", "COMMA", 10, 2},
                   {"date", kVarNumeric, 8, "", "DATE", 9}};
    s.rows.push_back({1.0, 1.0, 1.0, 1.0});   // a number first: the columns load as numbers
    for (const NumberCase& c : cases) s.rows.push_back({c.value, c.value, c.value, c.value});
    ASSERT_EQ(createDataSet("lib", "nums", s), VX_OK);
    const std::string path = dir_ + "/nums.csv";
    ASSERT_EQ(exportCsv("lib", "nums", path, 0, kCsvNoLabelsRow), VX_OK);
    std::string expected = "plain,best,comma,date\r\n1,1,1,1\r\n";
    for (const NumberCase& c : cases)
        expected += std::string(c.text) + "," + c.text + "," + c.text + "," + c.text + "\r\n";
    EXPECT_EQ(shelltest::readFile(path), expected);

    ASSERT_EQ(importCsv("lib", "back", path, 0, kCsvNoLabelsRow), VX_OK);
    DataSetSpec b;
    ASSERT_EQ(readDataSet("lib", "back", b), VX_OK);
    ASSERT_EQ(b.rows.size(), std::size(cases) + 1);
    for (size_t r = 0; r < std::size(cases); ++r)
        for (size_t v = 0; v < 4; ++v)
            EXPECT_EQ(bitsOf(std::get<double>(b.rows[r + 1][v])), bitsOf(cases[r].value)) << cases[r].text << " column " << v;
}

// Files as spreadsheets save them load as the same data set.
TEST_F(CsvFidelity, SpreadsheetFilesLoad) {
    const std::string fixtures = std::string(QEL_DATA_TEST_DIR) + "/spreadsheets/";
    struct Case {
        const char* file;
        const char* encoding;
        std::vector<std::string> names;
        std::vector<std::vector<std::string>> rows;   // character values as stored, trailing blanks cut
    };
    const Case cases[] = {
        {"excel_utf8_bom.csv", "", {"name", "city"}, {{"Jos\xC3\xA9", "Z\xC3\xBCrich"}, {"Ann", "Oslo"}}},
        {"quoted_lines.csv", "", {"id", "note"}, {{"1", "two\nlines"}, {"2", "say \"hi\", then go"}, {"3", ""}}},
        {"excel_windows_1252.csv", "windows-1252", {"name", "price"},
         {{"Jos\xC3\xA9", "\xE2\x82\xAC" "5"}, {"M\xC3\xBCller", "\xC2\xA3" "3"}}},
        {"utf16_bom.csv", "UTF-16", {"name", "city"}, {{"Jos\xC3\xA9", "\xE6\x9D\xB1\xE4\xBA\xAC"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        StatusCode st = importCsv("lib", "t", fixtures + c.file, 0, kCsvNoLabelsRow, c.encoding);
        ASSERT_EQ(st, VX_OK) << qelhost::statusText(st);
        DataSetSpec b;
        ASSERT_EQ(readDataSet("lib", "t", b), VX_OK);
        ASSERT_EQ(b.variables.size(), c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(b.variables[i].name, c.names[i]);
        ASSERT_EQ(b.rows.size(), c.rows.size());
        for (size_t r = 0; r < c.rows.size(); ++r)
            for (size_t i = 0; i < c.rows[r].size(); ++i) {
                std::string got;
                if (std::holds_alternative<double>(b.rows[r][i])) {
                    char n[32];
                    std::snprintf(n, sizeof n, "%g", std::get<double>(b.rows[r][i]));
                    got = n;
                } else {
                    got = std::get<std::string>(b.rows[r][i]);
                    got.erase(got.find_last_not_of(' ') + 1);
                }
                EXPECT_EQ(got, c.rows[r][i]) << "row " << r << " column " << i;
            }
    }
}

// Each refusal says what is wrong and where: the line, the column, the text and the limit.
TEST_F(CsvFidelity, RefusalsNameTheirLineColumnAndText) {
    const std::string long33(33, 'c');
    struct Case {
        const char* what;
        std::string text;
        const char* encoding;
        StatusCode status;
        std::string message;
    };
    const Case cases[] = {
        {"empty name (an index column)", ",a,b\n0,1,2\n", "", VX_E_CSV_NAME_EMPTY, "Column 1 of the names row (line 1) has no name"},
        {"trailing comma", "a,b,\n1,2,\n", "", VX_E_CSV_NAME_TRAILING,
         "The names row (line 1) ends with the separator ,, which opens a column 3 without a name."},
        {"33 characters", "a," + long33 + "\n1,2\n", "", VX_E_CSV_NAME_LONG,
         "Column 2 of the names row (line 1) is named " + long33 + ", which is 33 characters long; a column name has at most 32."},
        {"not a name", "ok,my col\n1,2\n", "", VX_E_CSV_NAME_BAD, "Column 2 of the names row (line 1) is named my col"},
        {"duplicate", "a,b,a\n1,2,3\n", "", VX_E_CSV_NAME_TWICE, "Columns 1 and 3 of the names row (line 1) are both named a"},
        {"duplicate in another case", "a,A\n1,2\n", "", VX_E_CSV_NAME_TWICE, "Columns 1 and 2 of the names row (line 1) are both named A"},
        {"CR-only line ends", "a,b\r1,2\r3,4\r", "", VX_E_CSV_CR_ONLY, "Line 1 of the CSV file holds carriage returns that end lines alone"},
        {"a value over 32,767", "a,b\n1,x\n2," + std::string(40000, 'v') + "\n", "", VX_E_CSV_VALUE_LONG,
         "Line 3, column 2 of the CSV file holds a value of 40000 bytes; a character value holds at most 32,767."},
        {"unclosed quote", "a\n1\n\"open\n", "", VX_E_CSV_QUOTE, "Line 3 of the CSV file has a quoted value"},
        {"Latin-1 bytes in a UTF-8 session", "name\nann\nJos\xE9\n", "", VX_E_CSV_TEXT,
         "Line 3 of the CSV file is not valid UTF-8 text"},
        {"bytes no encoding has", "name\n\x81\n", "utf-8", VX_E_CSV_TEXT, "Line 2 of the CSV file is not valid utf-8 text"},
        {"unknown encoding", "a\n1\n", "nonsense-enc", VX_E_CSV_ENCODING, "The encoding nonsense-enc is not known."},
        {"ragged row", "a,b\n1,2\n3\n", "", VX_E_CSV_ROW_WIDTH, "Line 3 of the CSV file has 1 values where the names row has 2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [status, message] = load(c.text, c.encoding);
        EXPECT_EQ(status, c.status);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_FALSE(dataSetExists("lib", "t"));
    }
}

// In a single-byte session a file read as windows-1252 can still fail: Latin-1 has no euro sign
// or curly quotes. The advice then never names the encoding the user already gave.
class CsvLatin1Session : public CsvFidelity {
protected:
    qelhost::HostConfig config() const override {
        qelhost::HostConfig c;
        c.sessionEncoding = kEncodingLatin1;
        return c;
    }
};

TEST_F(CsvLatin1Session, WindowsAdviceOnlyWhenWindowsWasNotGiven) {
    const std::string windows = "who,says\r\nann,\x93smart\x94 \x96 \x80\r\n";
    struct Case {
        const char* encoding;
        StatusCode status;
        bool windowsAdvice;
    };
    const Case cases[] = {
        {"", VX_OK, false},   // the session's own encoding: every byte is text
        // Text of the file the session has no character for: said so, not called bad bytes.
        {"windows-1252", VX_E_CSV_UNHELD, false},
        {"CP1252", VX_E_CSV_UNHELD, false},
        {"utf-8", VX_E_CSV_TEXT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        auto [status, message] = load(windows, c.encoding);
        ASSERT_EQ(status, c.status) << message;
        if (status == VX_OK) {
            DataSetSpec s;
            ASSERT_EQ(readDataSet("lib", "t", s), VX_OK);
            ASSERT_EQ(s.rows.size(), 1u);
            EXPECT_EQ(std::get<std::string>(s.rows[0][1]), "\x93smart\x94 \x96 \x80");
            ASSERT_EQ(deleteDataSet("lib", "t"), VX_OK);
            continue;
        }
        EXPECT_EQ(message.find("Line 2 of the CSV file"), 0u) << message;
        EXPECT_EQ(message.find("read it with --encoding windows-1252") != std::string::npos, c.windowsAdvice) << message;
        EXPECT_EQ(message.find("is not valid") == std::string::npos, c.status == VX_E_CSV_UNHELD) << message;
        if (c.status == VX_E_CSV_UNHELD)
            EXPECT_NE(message.find("holds a " + std::string(c.encoding) + " character that the session's encoding "
                                   "ISO-8859-1 has no character for"),
                      std::string::npos)
                << message;
        EXPECT_FALSE(dataSetExists("lib", "t"));
    }
    // A byte windows-1252 has no character for is still bad bytes of the file.
    auto [status, message] = load("who\r\n\x81\r\n", "windows-1252");
    EXPECT_EQ(status, VX_E_CSV_TEXT) << message;
    EXPECT_NE(message.find("is not valid windows-1252 text"), std::string::npos) << message;
}

}  // namespace
