// The CSV loader: column decisions, quoting, widening, the faults mended (last line without
// a line end, header-only texts, split characters), Python-written text, pathological chunks,
// and write-then-load identity.
#include <fstream>
#include <sstream>
#include "common/csv_writer.h"
#include "data_test_util.h"
#include "host/core/host_services_impl.h"
#include "tests/support/host_fixture.h"
#include "pkgio/csv_loader.h"

using namespace qelhost::data;

namespace {

// Hands the text out in pieces of the planned sizes (the last size repeats).
struct ChunkSource {
    std::string text;
    // With the default plan a text of up to 1,048,576 bytes goes out in a single read. The plan
    // must hold at least one size, since srcRead indexes it with size() - 1, and no size may be 0:
    // a last size of 0 would repeat without moving pos, and the text would never end.
    std::vector<size_t> plan{1u << 20};
    size_t pos = 0, step = 0;
    // Counted over the life of the source and not reset by srcOpen, so a test can tell how many
    // passes a load made and whether each open was paired with a close.
    int opens = 0, closes = 0;
};
// Rewinds both the text and the plan, because a load that has to widen a column opens the source
// again and must meet the same pieces from the first byte on.
StatusCode srcOpen(void* c) {
    auto* s = static_cast<ChunkSource*>(c);
    s->opens++;
    s->pos = 0;
    s->step = 0;
    return VX_OK;
}
// Lends a pointer into text instead of copying, so text must stay unchanged while a load runs. The
// end is told by the status alone; data and length are then left as they were.
StatusCode srcRead(const void** data, int32_t* length, void* c) {
    auto* s = static_cast<ChunkSource*>(c);
    if (s->pos >= s->text.size()) return VX_S_END_OF_DATA;
    // Past the end of the plan the index stays on its last entry: {5, 1} gives 5 bytes, then 1
    // byte at a time.
    size_t n = s->plan[std::min(s->step, s->plan.size() - 1)];
    s->step++;
    // The last piece is cut to what is left: 16 bytes under the plan {7} go out as 7, 7 and 2.
    n = std::min(n, s->text.size() - s->pos);
    *data = s->text.data() + s->pos;
    *length = static_cast<int32_t>(n);
    s->pos += n;
    return VX_OK;
}
StatusCode srcClose(void* c) {
    static_cast<ChunkSource*>(c)->closes++;
    return VX_OK;
}

class CsvLoader : public HostTest {
protected:
    // The host has to be up before a library can be assigned. The directory is named after the
    // running test, so tests of this fixture do not share files.
    void SetUp() override {
        HostTest::SetUp();
        dir_ = datatest::scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(assignLibrary("lib", dir_), VX_OK);
    }
    // The host goes down first, so the directory is removed only once the session has finished
    // with its files.
    void TearDown() override {
        HostTest::TearDown();
        std::filesystem::remove_all(dir_);
    }
    // The member name travels as a length and a 32-byte field padded with blanks, so the blanks
    // must be set before the name is copied over them, and a member longer than 32 characters
    // would overrun the field. The status comes back unchecked, as several tests expect a warning
    // or a failure.
    StatusCode load(ChunkSource& src, const char* member, uint32_t flags, uint8_t sep = 0) {
        DataSetMemberName name{};
        name.length = static_cast<uint16_t>(std::strlen(member));
        std::memset(name.name, ' ', 32);
        std::memcpy(name.name, member, name.length);
        return pkgLoadCsvDataSet(host().session(), "LIB     ", &name, nullptr, sep, flags, &src, srcOpen, srcRead,
                                    srcClose, control()->requestAllocator);
    }
    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; after
    // a failed read the caller goes on with whatever the specification holds.
    DataSetSpec read(const char* member) {
        DataSetSpec s;
        EXPECT_EQ(readDataSet("lib", member, s), VX_OK);
        return s;
    }
    std::string dir_;
};

TEST_F(CsvLoader, ColumnsComeFromTheFirstDataRow) {
    ChunkSource src{"a,b\r\n1,x\r\n2,yy\r\n"};
    // The row "1,x" fixes column b at width 1, so "yy" in the next row is cut to "y" and the load
    // answers with a warning instead of VX_OK.
    EXPECT_EQ(load(src, "cut", kCsvLoadNoLabels), PUB_W_CSV_8B9);
    DataSetSpec s = read("cut");
    ASSERT_EQ(s.variables.size(), 2u);
    EXPECT_EQ(s.variables[0].type, kVarNumeric);
    EXPECT_EQ(s.variables[0].length, 8);
    EXPECT_EQ(s.variables[0].format, "BEST");
    EXPECT_EQ(s.variables[0].formatWidth, 12);
    EXPECT_EQ(s.variables[1].type, kVarCharacter);
    EXPECT_EQ(s.variables[1].length, 1);
    EXPECT_EQ(std::get<std::string>(s.rows[1][1]), "y");
    EXPECT_EQ(src.closes, 1);
    // No truncation: the column widens and the load starts again.
    ChunkSource again{"a,b\r\n1,x\r\n2,yy\r\n"};
    EXPECT_EQ(load(again, "wide", kCsvLoadNoLabels | kCsvLoadNoTruncation), VX_OK);
    s = read("wide");
    EXPECT_EQ(s.variables[1].length, 2);
    ASSERT_EQ(s.rows.size(), 2u);
    EXPECT_EQ(std::get<std::string>(s.rows[1][1]), "yy");
    // The second open is the proof of the restart: one pass meets "yy" and learns the width 2, the
    // next loads every row with it.
    EXPECT_EQ(again.opens, 2);
    EXPECT_EQ(again.closes, 2);
}

TEST_F(CsvLoader, EdgeCasesOfTheText) {
    struct Case {
        const char* what;
        std::string text;
        uint32_t flags;
        StatusCode status;
        // Compared only when a data set is expected, so the refused texts and the empty one carry
        // zeros here.
        size_t vars, rows;
    } cases[] = {
        {"no header rows", "1,x\r\n2,y\r\n", kCsvLoadNoNames | kCsvLoadNoLabels, VX_OK, 2, 2},
        {"labels row", "a,b\r\nLabel A,\"Label, B\"\r\n1,x\r\n", 0, VX_OK, 2, 1},
        {"last line without line end", "a,b\r\n1,x\r\n2,y", kCsvLoadNoLabels, VX_OK, 2, 2},
        {"bare LF line ends", "a,b\n1,x\n2,y\n", kCsvLoadNoLabels, VX_OK, 2, 2},
        {"header only", "a,b\r\n", kCsvLoadNoLabels, VX_OK, 2, 0},
        {"extra fields dropped", "a\r\n1,2,3\r\n4\r\n", kCsvLoadNoLabels, VX_OK, 1, 2},
        {"unclosed quote", "a,b\r\n1,\"x\r\n", kCsvLoadNoLabels, PUB_E_CSV_QUOTING, 0, 0},
        {"text after closing quote", "a,b\r\n1,\"x\"y\r\n", kCsvLoadNoLabels, PUB_E_CSV_QUOTING, 0, 0},
        {"empty text", "", kCsvLoadNoLabels, VX_S_END_OF_DATA, 0, 0},
    };
    // Numbers the members t0, t1 and so on in table order. The checks after the loop read t0 and
    // t1 by name, so the first two cases must keep their places.
    int n = 0;
    for (auto& c : cases) {
        std::string member = "t" + std::to_string(n++);
        ChunkSource src{c.text};
        EXPECT_EQ(load(src, member.c_str(), c.flags), c.status) << c.what;
        // Holds for the refused texts too: a load that fails midway still has to close the source
        // it opened.
        EXPECT_EQ(src.opens, src.closes) << c.what;
        // The empty text ends with VX_S_END_OF_DATA and, like a refusal, must leave no data set
        // behind.
        if (statusFailed(c.status) || c.status == VX_S_END_OF_DATA) {
            EXPECT_FALSE(dataSetExists("lib", member)) << c.what;
            continue;
        }
        DataSetSpec s = read(member.c_str());
        EXPECT_EQ(s.variables.size(), c.vars) << c.what;
        EXPECT_EQ(s.rows.size(), c.rows) << c.what;
    }
    DataSetSpec generated = read("t0");
    EXPECT_EQ(generated.variables[0].name, "var0");
    EXPECT_EQ(generated.variables[1].name, "var1");
    DataSetSpec labelled = read("t1");
    EXPECT_EQ(labelled.variables[1].label, "Label, B");
}

TEST_F(CsvLoader, ValuesAndTypes) {
    ChunkSource src{"n,c,m\r\n"
                    "1.5,.,7\r\n"
                    "oops,\"x,\"\"\"\"y\"\"\"  , .A\r\n"
                    "  -2 ,  lead,\r\n"
                    "n/a,z,1\r\n"};
    // The list may already hold statuses issued earlier, so only entries from this index on are
    // looked at.
    const size_t before = qelhost::issuedStatuses().size();
    // The types stay those of the first data row; text in a numeric column is counted and
    // named once at the end, with the first such value.
    ASSERT_EQ(load(src, "vals", kCsvLoadNoLabels | kCsvLoadNoTruncation), PUB_W_CSV_NOT_NUMBER);
    std::vector<std::vector<std::string>> warned;
    const auto issued = qelhost::issuedStatuses();
    for (size_t k = before; k < issued.size(); ++k)
        if (issued[k].code == PUB_W_CSV_NOT_NUMBER) warned.push_back(issued[k].insertions);
    ASSERT_EQ(warned, (std::vector<std::vector<std::string>>{{"n", "1", "2", "2", "oops"}}));
    DataSetSpec s = read("vals");
    ASSERT_EQ(s.rows.size(), 4u);
    EXPECT_EQ(s.variables[1].type, kVarCharacter);   // a missing value in the first row: character
    EXPECT_EQ(missingCode(std::get<double>(s.rows[1][0])), '.');   // not a number: missing
    // Inside the quotes the four quote characters give two, and of the three after y two give one
    // and the last closes the value. The blanks between the closing quote and the separator are
    // dropped, where other text there would be refused.
    EXPECT_EQ(std::get<std::string>(s.rows[1][1]), "x,\"\"y\"");
    // The field is " .A": the blank before a missing value code does not matter.
    EXPECT_EQ(missingCode(std::get<double>(s.rows[1][2])), 'A');
    EXPECT_EQ(std::get<double>(s.rows[2][0]), -2.0);
    EXPECT_EQ(std::get<std::string>(s.rows[2][1]).substr(0, 6), "  lead");   // leading blanks kept
    EXPECT_EQ(missingCode(std::get<double>(s.rows[2][2])), '.');
}

// The same text is loaded once in one piece and then under several plans, and the dumps must be
// equal, so whatever the loader carries from one chunk to the next is put to the test.
TEST_F(CsvLoader, PathologicalChunksGiveTheSameDataSet) {
    // Quotes, CR LF and a UTF-8 character at every possible chunk boundary.
    std::string text = "name,note,n\r\n"
                       "\"Zo\xc3\xab\",\"a,\"\"b\"\"\r\nc\",1\r\n"
                       "\xe2\x82\xac uro,plain,2\r\n"
                       "last,\"x\",3";
    ChunkSource whole{text};
    ASSERT_EQ(load(whole, "whole", kCsvLoadNoLabels | kCsvLoadUtf8 | kCsvLoadNoTruncation), VX_OK);
    std::string expect = datatest::dump(read("whole"));
    // The reference is checked by itself first; otherwise a fault common to all plans would make
    // equal dumps and pass.
    EXPECT_NE(expect.find("[Zo\xc3\xab"), std::string::npos);
    EXPECT_NE(expect.find("a,\"b\"\r\nc"), std::string::npos);
    // Size 1 parts every pair of bytes. The header row with its line end is 13 bytes, so {13, 7}
    // ends the first chunk exactly there, and 17 ends it between the two bytes of the first
    // accented character.
    for (std::vector<size_t> plan : {std::vector<size_t>{1}, {2}, {3}, {5, 1}, {13, 7}, {17}}) {
        ChunkSource src{text, plan};
        ASSERT_EQ(load(src, "pieces", kCsvLoadNoLabels | kCsvLoadUtf8 | kCsvLoadNoTruncation), VX_OK) << plan[0];
        EXPECT_EQ(datatest::dump(read("pieces")), expect) << plan[0];
    }
}

// Builds its own host instead of using the fixture, because the session encoding is part of the
// configuration the runtime is constructed with.
TEST(CsvLoaderLatin1, Utf8TextSplitInsideCharactersLoadsIntoALatin1Session) {
    qelhost::HostConfig config;
    config.sessionEncoding = kEncodingLatin1;
    auto host = std::make_unique<qelhost::HostRuntime>(config);
    hmx_main(host->control(), nullptr);
    std::string dir = datatest::scratchDir("latin1-load");
    ASSERT_EQ(assignLibrary("lib", dir), VX_OK);
    // The literal is broken before the last "a" because a hex escape takes in every hex digit that
    // follows it. The second value is 10 bytes in UTF-8 but 8 characters, which gives the column
    // length expected below.
    std::string text = "w,n\r\n\xc3\xa9t\xc3\xa9,1\r\n\"\xc3\xa0 la, \xc3\xa7" "a\",2";
    // The text is 28 bytes, so 100 hands it over whole, while 1, 2 and 3 each cut at least one
    // two-byte character in half.
    for (size_t size : {1u, 2u, 3u, 100u}) {
        ChunkSource src{text, {size}};
        DataSetMemberName name{3, {}};
        std::memset(name.name, ' ', 32);
        std::memcpy(name.name, "lat", 3);
        ASSERT_EQ(pkgLoadCsvDataSet(host->session(), "LIB     ", &name, nullptr, 0,
                                       kCsvLoadNoLabels | kCsvLoadUtf8 | kCsvLoadNoTruncation, &src, srcOpen, srcRead,
                                       srcClose, host->control()->requestAllocator),
                  VX_OK) << size;
        DataSetSpec s;
        ASSERT_EQ(readDataSet("lib", "lat", s), VX_OK);
        ASSERT_EQ(s.rows.size(), 2u);
        EXPECT_EQ(s.variables[0].length, 8);   // Latin-1 bytes: one per character
        EXPECT_EQ(std::get<std::string>(s.rows[0][0]), "\xe9t\xe9     ");
        EXPECT_EQ(std::get<std::string>(s.rows[1][0]), "\xe0 la, \xe7" "a");
    }
    // The session is ended before its problems are read, and the host is destroyed before the
    // directory is removed.
    host->endSession();
    EXPECT_TRUE(host->problems().empty());
    host.reset();
    std::filesystem::remove_all(dir);
}

TEST_F(CsvLoader, PythonWrittenText) {
    std::string path = dir_ + "/py.csv";
    std::string json = R"([["id","text","amount"],["1","plain","2.5"],["2","with, comma","-7"],)"
                       R"(["3","say \"hi\"","0"],["4","two\r\nlines","1e3"],["5","caf\u00e9","0.125"]])";
    // Starts as a failure, so a run that never sets it cannot pass the check below.
    int rc = -1;
    // The JSON is an argument to '%s', not the format, so printf leaves its backslash escapes
    // alone. It sits in single quotes for the shell and therefore must not contain one.
    std::string out = datatest::run("printf '%s' '" + json + "' | /usr/bin/python3 " QEL_DATA_TEST_DIR "/csv_check.py write " + path + " , noend", &rc);
    ASSERT_EQ(rc, 0) << out;
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    for (std::vector<size_t> plan : {std::vector<size_t>{1u << 20}, {1}}) {
        ChunkSource src{ss.str(), plan};
        ASSERT_EQ(load(src, "py", kCsvLoadNoLabels | kCsvLoadUtf8 | kCsvLoadNoTruncation), VX_OK);
        DataSetSpec s = read("py");
        ASSERT_EQ(s.rows.size(), 5u);   // the last row has no line end and still loads
        // The widest value is "with, comma" with 11 bytes; the one with the line end has 10.
        EXPECT_EQ(s.variables[1].length, 11);
        // Cuts the blanks that pad a value to the column length. For a value of blanks only, npos
        // + 1 wraps to 0 and the result is empty.
        auto text = [&](size_t r) {
            std::string v = std::get<std::string>(s.rows[r][1]);
            return v.substr(0, v.find_last_not_of(' ') + 1);
        };
        EXPECT_EQ(text(1), "with, comma");
        EXPECT_EQ(text(2), "say \"hi\"");
        EXPECT_EQ(text(3), "two\r\nlines");
        EXPECT_EQ(text(4), "caf\xc3\xa9");
        EXPECT_EQ(std::get<double>(s.rows[3][2]), 1000.0);
        EXPECT_EQ(std::get<double>(s.rows[4][2]), 0.125);
    }
}

StatusCode capBegin(void*) { return VX_OK; }
// The piece comes with its length, so it is appended by count and needs no terminating zero. The
// context must be a std::string.
StatusCode capWrite(const char* t, int32_t n, void* c) {
    static_cast<std::string*>(c)->append(t, n);
    return VX_OK;
}
StatusCode capEnd(void*) { return VX_OK; }

TEST_F(CsvLoader, WriteThenLoadIsTheIdentity) {
    DataSetSpec s;
    s.variables = {{"num", kVarNumeric, 8, "A number"}, {"txt", kVarCharacter, 6, "Some text"}, {"big", kVarNumeric, 8}};
    // The first row holds plain numbers in both numeric columns on purpose: a missing value there
    // would make the column load as character. The last text is 5 bytes in UTF-8 and so fits the
    // length of 6.
    s.rows = {{0.1, std::string("a"), 1e300},
              {-1234.5678, std::string("b,c"), missingValue('A')},
              {missingValue('_'), std::string("q\"q"), 0.0},
              {3.0, std::string("\xc3\xa9t\xc3\xa9"), -2.5e-7}};
    ASSERT_EQ(createDataSet("lib", "orig", s), VX_OK);
    // Full precision is set in both rounds, since the numbers are compared bit by bit; only the
    // UTF-8 flag changes.
    for (uint32_t flags : {kCsvFullPrecision | kCsvUtf8Output, kCsvFullPrecision}) {
        // Must be fresh for each round, as capWrite only appends.
        std::string text;
        DataSetMemberName name{4, {}};
        std::memset(name.name, ' ', 32);
        std::memcpy(name.name, "orig", 4);
        ASSERT_EQ(pubWriteDataSetCsv(host().session(), "LIB     ", &name, nullptr, 0, flags, &text, capBegin, capWrite,
                                     capEnd, control()->requestAllocator),
                  VX_OK);
        ChunkSource src{text, {7}};
        // as publishers mark it: UTF-8 whenever the session is
        ASSERT_EQ(load(src, "back", pubCsvWritesUtf8(flags) ? kCsvLoadUtf8 : 0), VX_OK) << text;
        DataSetSpec b = read("back");
        ASSERT_EQ(b.variables.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(b.variables[i].name, s.variables[i].name);
            EXPECT_EQ(b.variables[i].label, s.variables[i].label);
            EXPECT_EQ(b.variables[i].type, s.variables[i].type);
            // The length must come back as 6, although the first value is a single character and
            // the load does not ask for widening.
            EXPECT_EQ(b.variables[i].length, s.variables[i].length);
        }
        ASSERT_EQ(b.rows.size(), s.rows.size());
        for (size_t r = 0; r < s.rows.size(); ++r)
            for (size_t i = 0; i < 3; ++i) {
                // Comparing bits also tells one missing value code from another, which comparing
                // by value might not.
                if (std::holds_alternative<double>(s.rows[r][i]))
                    EXPECT_EQ(bitsOf(std::get<double>(b.rows[r][i])), bitsOf(std::get<double>(s.rows[r][i]))) << r << i;
                else {
                    std::string want = std::get<std::string>(s.rows[r][i]);
                    // Stored values are padded to the column length in bytes, so "a" is expected
                    // with five blanks after it.
                    want.resize(6, ' ');
                    EXPECT_EQ(std::get<std::string>(b.rows[r][i]), want) << r;
                }
            }
    }
}

}  // namespace
