// The CSV text of a data set: quoting, numbers, missing values, header rows, encodings,
// checked byte for byte and by Python's csv module.
#include <fstream>
#include "common/csv_writer.h"
#include "data_test_util.h"
#include "host/core/host_services_impl.h"
#include "tests/support/host_fixture.h"

using namespace qelhost::data;

namespace {

// Builds the text the Python checker is expected to print for a table of strings. The test
// compares it as one whole string, so the ", " between elements and the spelling of the escapes
// have to match exactly. Only quotes, backslashes, CR and LF are escaped here; expected values
// with other control characters would need another branch.
std::string jsonRows(const std::vector<std::vector<std::string>>& rows) {
    std::string out = "[";
    for (size_t r = 0; r < rows.size(); ++r) {
        out += r ? ", [" : "[";
        for (size_t i = 0; i < rows[r].size(); ++i) {
            out += i ? ", \"" : "\"";
            for (char c : rows[r][i]) {
                // The comma operator keeps both appends inside the one if, so the else chain below
                // still belongs to it.
                if (c == '"' || c == '\\') out += '\\', out += c;
                else if (c == '\n') out += "\\n";
                else if (c == '\r') out += "\\r";
                else out += c;
            }
            out += "\"";
        }
        out += "]";
    }
    return out + "]";
}

// Travels as the void* context through pubWriteDataSetCsv to the three callbacks, which collect
// the output in it. The field rows counts calls of onWrite, so header rows are counted too unless
// the flags leave them out.
struct Capture {
    std::string text;
    int begins = 0, ends = 0, rows = 0;
    StatusCode failBegin = 0;
};
StatusCode onBegin(void* c) {
    auto* cap = static_cast<Capture*>(c);
    cap->begins++;
    // The default 0 lets the writer go on. FailuresStillCallEnd sets another status here and
    // expects the writer to stop and answer with it.
    return cap->failBegin;
}
StatusCode onWrite(const char* text, int32_t length, void* c) {
    auto* cap = static_cast<Capture*>(c);
    // The length bounds the text, so the callback doesn't rely on a terminating zero.
    cap->text.append(text, length);
    cap->rows++;
    return VX_OK;
}
StatusCode onEnd(void* c) {
    static_cast<Capture*>(c)->ends++;
    return VX_OK;
}

class CsvWriter : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // The running test's name becomes part of the folder name, so tests of this fixture don't
        // share a library.
        dir_ = datatest::scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(assignLibrary("lib", dir_), VX_OK);
    }
    void TearDown() override {
        // The base fixture goes first, so the library folder still exists while it is torn down.
        HostTest::TearDown();
        std::filesystem::remove_all(dir_);
    }
    StatusCode write(const char* member, uint8_t sep, uint32_t flags, Capture& cap, const char* options = nullptr) {
        // The name field is 32 bytes padded with blanks, and the real length is passed beside it.
        // A member name given here must therefore not be longer than 32 characters.
        DataSetMemberName name{};
        name.length = static_cast<uint16_t>(std::strlen(member));
        std::memset(name.name, ' ', 32);
        std::memcpy(name.name, member, name.length);
        // The library assigned as "lib" is addressed by its upper-case name, padded to 8
        // characters. The expected texts in the tests show that a separator of 0 gives commas.
        return pubWriteDataSetCsv(host().session(), "LIB     ", &name, options, sep, flags, &cap, onBegin, onWrite, onEnd,
                                  control()->requestAllocator);
    }
    std::string dir_;
};

// One row for each quoting case. The variable c is 5 bytes wide, so shorter values come out with
// padding: "a;b" as "a;b  ", and the 4 characters of "x\r\ny" with one blank. The numbers cover a
// fraction, whole values and three kinds of missing value.
DataSetSpec mixed() {
    DataSetSpec s;
    s.variables = {{"c", kVarCharacter, 5, "Text value"}, {"n", kVarNumeric, 8, "A number"}};
    s.rows = {{std::string("a;b"), -1.5},
              {std::string("q\"q"), 3.0},
              {std::string("x\r\ny"), 0.0},
              {std::string("plain"), missingValue('B')},
              {std::string(""), missingValue('.')},
              {std::string(" lead"), missingValue('_')},
              {std::string("e,f"), 2.5}};
    return s;
}

TEST_F(CsvWriter, QuotingNumbersAndMissingValues) {
    ASSERT_EQ(createDataSet("lib", "mixed", mixed()), VX_OK);
    Capture cap;
    // With flags 0 two header rows come first, names and then labels. Because the separator is a
    // semicolon, "a;b  " is quoted and "e,f  " is not.
    ASSERT_EQ(write("mixed", ';', 0, cap), VX_OK);
    EXPECT_EQ(cap.text,
              "c;n\r\n"
              "Text value;A number\r\n"
              "\"a;b  \";-1.5\r\n"
              "\"q\"\"q  \";3\r\n"
              "\"x\r\ny \";0\r\n"      // line breaks are quoted, or the row would split
              "plain;.B\r\n"
              "     ;.\r\n"
              " lead;._\r\n"
              "e,f  ;2.5\r\n");
    // Begin and end frame the whole output, once each, however many rows are written.
    EXPECT_EQ(cap.begins, 1);
    EXPECT_EQ(cap.ends, 1);
    Capture full;
    // The same data with a comma reverses the quoting: "a;b  " is now bare and "e,f  " is quoted.
    ASSERT_EQ(write("mixed", 0, kCsvNoNames | kCsvNoLabelsRow | kCsvFullPrecision, full), VX_OK);
    EXPECT_EQ(full.text.substr(0, full.text.find("\r\n")), "a;b  ,-1.5");   // the first row is an observation
    EXPECT_NE(full.text.find("\"q\"\"q  \",3\r\n"), std::string::npos);
    EXPECT_NE(full.text.find("\"e,f  \",2.5\r\n"), std::string::npos);
}

TEST_F(CsvWriter, BlankSeparatorQuotesShortValues) {
    ASSERT_EQ(createDataSet("lib", "mixed", mixed()), VX_OK);
    Capture cap;
    ASSERT_EQ(write("mixed", ' ', kCsvNoLabelsRow, cap), VX_OK);
    // The value itself holds no blank, but its padding to 5 bytes adds two, and a blank is the
    // separator here.
    EXPECT_NE(cap.text.find("\"a;b  \" -1.5\r\n"), std::string::npos);
    EXPECT_NE(cap.text.find("plain .B\r\n"), std::string::npos);   // full width: no blank inside
}

TEST_F(CsvWriter, FormattedValuesAndFullPrecision) {
    DataSetSpec s;
    // DATE9. counts days from 1 January 1960, so 0 is 01JAN1960 and -1 is 31DEC1959. The variable
    // f has a width and decimals but no format name: 1234.5 becomes " 1234.50", filled to 8
    // characters, and a missing value becomes seven blanks and a dot.
    s.variables = {{"d", kVarNumeric, 8, "", "DATE", 9}, {"x", kVarNumeric, 8}, {"f", kVarNumeric, 8, "", "", 8}};
    s.variables[2].formatDecimals = 2;
    s.rows = {{0.0, 1.0 / 3, 1234.5}, {-1.0, 123456789.125, missingValue('.')}};
    ASSERT_EQ(createDataSet("lib", "fmt", s), VX_OK);
    Capture cap;
    // Full precision changes only x, which has no format. One third shows 32 digits of its stored
    // binary value, while 123456789.125 is exact in binary and ends early.
    ASSERT_EQ(write("fmt", 0, kCsvNoNames | kCsvNoLabelsRow | kCsvFullPrecision, cap), VX_OK);
    EXPECT_EQ(cap.text,
              "01JAN1960,0.33333333333333331482961625624739,"
              " 1234.50\r\n"
              "31DEC1959,123456789.125,       .\r\n");
    Capture standard;
    // Without the flag x is held to 12 characters, so 123456789.125 loses its last digit. The
    // formatted d and f come out the same in both runs.
    ASSERT_EQ(write("fmt", 0, kCsvNoNames | kCsvNoLabelsRow, standard), VX_OK);
    EXPECT_EQ(standard.text, "01JAN1960,0.3333333333, 1234.50\r\n31DEC1959,123456789.12,       .\r\n");
}

TEST_F(CsvWriter, RawVariablesAreLeftOutWithANote) {
    DataSetSpec s;
    s.variables = {{"a", kVarNumeric, 8}, {"raw", kVarCharacter, 4}, {"b", kVarCharacter, 2}};
    s.variables[1].flags = kVarFlagRaw;
    s.rows = {{1.0, std::string("\x01\x02\x03\x04"), std::string("ok")}};
    ASSERT_EQ(createDataSet("lib", "raw", s), VX_OK);
    Capture cap;
    // Earlier messages are dropped, so the count of one below covers just the note from this
    // write.
    host().clearIssuedMessages();
    ASSERT_EQ(write("raw", 0, 0, cap), VX_OK);
    // The raw variable leaves no empty column behind. The second line is the label row, a lone
    // comma because neither remaining variable has a label.
    EXPECT_EQ(cap.text, "a,b\r\n,\r\n1,ok\r\n");
    auto msgs = host().issuedMessages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].find("raw"), std::string::npos);
}

TEST_F(CsvWriter, NoVariablesGiveBareLineEnds) {
    DataSetSpec s;
    s.rows = {{}, {}};
    ASSERT_EQ(createDataSet("lib", "empty", s), VX_OK);
    Capture cap;
    ASSERT_EQ(write("empty", 0, 0, cap), VX_OK);
    // Two header rows and two observations, each without any values, make four line ends.
    EXPECT_EQ(cap.text, "\r\n\r\n\r\n\r\n");
}

TEST_F(CsvWriter, FailuresStillCallEnd) {
    Capture absent;
    EXPECT_EQ(write("nosuch", 0, 0, absent), VX_E_NOT_FOUND);
    EXPECT_EQ(absent.ends, 1);
    ASSERT_EQ(createDataSet("lib", "mixed", mixed()), VX_OK);
    Capture refused;
    refused.failBegin = VX_E_IO;
    EXPECT_EQ(write("mixed", 0, 0, refused), VX_E_IO);
    EXPECT_EQ(refused.ends, 1);
    // A refused begin means nothing is written, yet end has still been called once so that the
    // caller can clean up.
    EXPECT_EQ(refused.rows, 0);
    Capture badOptions;
    EXPECT_EQ(write("mixed", 0, 0, badOptions, "nonsense=1"), VX_E_BAD_OPTIONS);
    Capture firstTwo;
    ASSERT_EQ(write("mixed", 0, kCsvNoNames | kCsvNoLabelsRow, firstTwo, "obs=2"), VX_OK);
    // With both header rows switched off, each write call is an observation, so obs=2 gives
    // exactly two.
    EXPECT_EQ(firstTwo.rows, 2);
}

TEST_F(CsvWriter, PythonReadsTheSameValues) {
    ASSERT_EQ(createDataSet("lib", "mixed", mixed()), VX_OK);
    for (char sep : {',', ';', '\t'}) {
        Capture cap;
        ASSERT_EQ(write("mixed", static_cast<uint8_t>(sep), kCsvUtf8Output, cap), VX_OK);
        std::string path = dir_ + "/out.csv";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before Python opens it. Binary mode keeps the CR LF pairs as they are.
        std::ofstream(path, std::ios::binary) << cap.text;
        // The quotes are for the shell: a bare semicolon would end the command and a bare tab
        // would vanish between arguments.
        std::string sepArg = sep == '\t' ? "'\t'" : std::string("'") + sep + "'";
        int rc = -1;
        std::string got = datatest::run("/usr/bin/python3 " QEL_DATA_TEST_DIR "/csv_check.py read " + path + " " + sepArg + " utf-8", &rc);
        ASSERT_EQ(rc, 0) << got;
        // CSV carries no types, so numbers and missing values come back as text, and the padding
        // blanks of c survive.
        EXPECT_EQ(got, jsonRows({{"c", "n"},
                                 {"Text value", "A number"},
                                 {"a;b  ", "-1.5"},
                                 {"q\"q  ", "3"},
                                 {"x\r\ny ", "0"},
                                 {"plain", ".B"},
                                 {"     ", "."},
                                 {" lead", "._"},
                                 {"e,f  ", "2.5"}}))
            << "separator " << sep;
    }
}

TEST(CsvWriterEncoding, Utf8OutputFromALatin1SessionGrowsTheRow) {
    // A Latin-1 session: each e-acute takes one byte in the data set and two in UTF-8 text,
    // so the converted row outgrows the row buffer and must be converted again, larger.
    qelhost::HostConfig config;
    // The session encoding is set before the host is built, so this test makes its own host
    // instead of using the fixture. It therefore has to start it, end its session and remove the
    // folder itself.
    config.sessionEncoding = kEncodingLatin1;
    auto host = std::make_unique<qelhost::HostRuntime>(config);
    hmx_main(host->control(), nullptr);
    std::string dir = datatest::scratchDir("latin1");
    ASSERT_EQ(assignLibrary("lib", dir), VX_OK);
    DataSetSpec s;
    s.variables = {{"t", kVarCharacter, 600}};
    s.rows = {{std::string(600, '\xe9')}};
    ASSERT_EQ(createDataSet("lib", "wide", s), VX_OK);
    Capture cap;
    DataSetMemberName name{4, {}};
    std::memset(name.name, ' ', 32);
    std::memcpy(name.name, "wide", 4);
    ASSERT_EQ(pubWriteDataSetCsv(host->session(), "LIB     ", &name, nullptr, 0, kCsvNoLabelsRow | kCsvUtf8Output, &cap,
                                 onBegin, onWrite, onEnd, host->control()->requestAllocator),
              VX_OK);
    // 600 characters of two bytes each make a row of 1200 bytes, after a header with the name
    // only.
    std::string expected = "t\r\n";
    for (int i = 0; i < 600; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(cap.text, expected + "\r\n");
    // Without the UTF-8 flag a Latin-1 session writes Latin-1.
    Capture latin;
    ASSERT_EQ(pubWriteDataSetCsv(host->session(), "LIB     ", &name, nullptr, 0, kCsvNoNames | kCsvNoLabelsRow, &latin,
                                 onBegin, onWrite, onEnd, host->control()->requestAllocator),
              VX_OK);
    EXPECT_EQ(latin.text, std::string(600, '\xe9') + "\r\n");
    host->endSession();
    EXPECT_TRUE(host->problems().empty());
    host.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace
