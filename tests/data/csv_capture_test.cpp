// The CSV written while a data set is stored against the export of the stored data set: the
// same bytes for every kind of value, and no CSV claimed for a data set that failed or changed.
#include <gtest/gtest.h>
#include <fstream>
#include <functional>
#include <iterator>
#include "common/csv_writer.h"
#include "data_test_util.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/datasets/dataset_engine.h"
#include "tests/support/shell_run.h"

using namespace qelhost::data;

namespace {

namespace fs = std::filesystem;

using shelltest::readFile;

// Stores data sets while a CsvCapture is alive, then compares the CSV it leaves with expected text
// or with what exportCsv makes from the stored rows. Each test has its own runtime and scratch
// folder, with the library under lib and the CSV files under csv, so a listing of csv shows any
// leftover. The capture is constructed before the store and asked with keep() after it, giving the
// data set's name and the final path. The spec builders supply the awkward values, and cases()
// pairs them with the separator and flags that capture and export must share.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class CsvCaptureTest : public ::testing::Test {
protected:
    // The runtime is created before the library is assigned. A failed ASSERT here makes the test
    // framework skip the test body, so no test runs without its library.
    void SetUp() override {
        host_ = std::make_unique<qelhost::HostRuntime>();
        dir_ = datatest::scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(assignLibrary("lib", dir_ + "/lib"), VX_OK);
        fs::create_directories(dir_ + "/csv");
    }
    // Undoes SetUp in reverse: the library is cleared while the runtime still exists, and the
    // folder goes last, once nothing of the host is using it.
    void TearDown() override {
        clearLibrary("lib");
        host_.reset();
        fs::remove_all(dir_);
    }
    std::string csv(const std::string& name) const { return dir_ + "/csv/" + name; }

    std::unique_ptr<qelhost::HostRuntime> host_;
    std::string dir_;
};

// One data set and the CSV settings to store and export it with. A zero separator gives commas, as
// kFormatsText shows; a null expected text leaves only the comparison with the export.
struct Case {
    const char* name;
    DataSetSpec spec;
    uint8_t separator = 0;
    uint32_t flags = 0;
    const char* expected = nullptr;   // the whole text where it is pinned down
};

// The code picks the kind of missing value: in kFormatsText '_' comes out as ._ and 'A' as .A.
double missing(char code) { return missingValue(code); }

DataSetSpec formats() {
    DataSetSpec s;
    s.variables = {{"d9", kVarNumeric, 8, "", "DATE", 9},      {"dt18", kVarNumeric, 8, "", "DATETIME", 18},
                   {"tm", kVarNumeric, 8, "", "TIME", 8},      {"cm", kVarNumeric, 8, "", "COMMA", 10, 2},
                   {"z8", kVarNumeric, 8, "", "Z", 8},         {"b6", kVarNumeric, 8, "", "BEST", 6},
                   {"b12", kVarNumeric, 8, "", "BEST", 12},    {"plain", kVarNumeric, 8},
                   {"foo", kVarNumeric, 8, "", "FOO", 10, 1}};
    // Each row repeats one value in all nine columns, so a format that leaked into the CSV would
    // make its column differ from the others. The values include negative zero, whose sign must
    // survive, 5e-324, the smallest positive double, and 2/3, which needs sixteen digits to read
    // back the same.
    for (double v : {12345.678, -0.0, 2.5, 1e16, 999999999999.5, 5e-324, 2.0 / 3.0, missing('_'), missing('A')})
        s.rows.push_back(Row(s.variables.size(), v));
    return s;
}

// Formats are for people: the CSV holds each stored value exactly, whatever its format.
constexpr const char* kFormatsText =
    "d9,dt18,tm,cm,z8,b6,b12,plain,foo\r\n"
    ",,,,,,,,\r\n"
    "12345.678,12345.678,12345.678,12345.678,12345.678,12345.678,12345.678,12345.678,12345.678\r\n"
    "-0,-0,-0,-0,-0,-0,-0,-0,-0\r\n"
    "2.5,2.5,2.5,2.5,2.5,2.5,2.5,2.5,2.5\r\n"
    "1e+16,1e+16,1e+16,1e+16,1e+16,1e+16,1e+16,1e+16,1e+16\r\n"
    "999999999999.5,999999999999.5,999999999999.5,999999999999.5,999999999999.5,999999999999.5,999999999999.5,999999999999.5,999999999999.5\r\n"
    "5e-324,5e-324,5e-324,5e-324,5e-324,5e-324,5e-324,5e-324,5e-324\r\n"
    "0.6666666666666666,0.6666666666666666,0.6666666666666666,0.6666666666666666,0.6666666666666666,0.6666666666666666,0.6666666666666666,0.6666666666666666,0.6666666666666666\r\n"
    "._,._,._,._,._,._,._,._,._\r\n"
    ".A,.A,.A,.A,.A,.A,.A,.A,.A\r\n";

DataSetSpec texts() {
    DataSetSpec s;
    // The first label holds a comma, quotes and a line feed, so the labels row needs quoting as
    // much as the data does. The second column is only 3 long and gets the same texts as the
    // first, many of them longer than it can hold.
    s.variables = {{"t", kVarCharacter, 24, "Text, \"quoted\"\nlabel"}, {"short", kVarCharacter, 3, "ünï"},
                   {"n", kVarNumeric, 8}};
    // The emoji takes 4 bytes in UTF-8, one more than the short column's length. "a;b" matters
    // when the separator is a semicolon.
    for (const char* t : {"plain", "with,comma", "with \"quote\"", "line\nfeed", "cr\rhere", "  lead", "trail   ", "",
                          "ünïcödé ∑ 漢字", "a;b", "\"", "🙂"})
        s.rows.push_back({std::string(t), std::string(t), 1.0});
    return s;
}

DataSetSpec longText() {
    DataSetSpec s;
    s.variables = {{"big", kVarCharacter, 32767, "", "$", 32767}, {"k", kVarNumeric, 8}};
    // The first value has 25002 characters, with the comma and quote that force quoting only after
    // 5000 of them; the second fills the variable's 32767 exactly.
    s.rows = {{std::string(5000, 'x') + ",\"" + std::string(20000, 'y'), 1.0}, {std::string(32767, 'z'), 2.0}};
    return s;
}

// A double such as 1/3 does not fit in 3 or 5 bytes, so the stored value differs from the one
// handed in. The capture must write the stored one, or it would not match the export.
DataSetSpec shortNumbers() {
    DataSetSpec s;
    s.variables = {{"n3", kVarNumeric, 3}, {"n5", kVarNumeric, 5, "", "BEST", 12}, {"n8", kVarNumeric, 8}};
    for (double v : {1.0 / 3, 123.456, -7.25, 1e10 / 7, 0.0, missing('.')}) s.rows.push_back({v, v, v});
    return s;
}

// Enough rows for several batches of the writer thread and several writes of the file.
DataSetSpec manyRows() {
    DataSetSpec s;
    s.variables = {{"i", kVarNumeric, 8}, {"x", kVarNumeric, 8, "", "BEST", 12}, {"c", kVarCharacter, 12},
                   {"d", kVarNumeric, 8, "", "DATE", 9}};
    // All values follow from i, so each run gives the same rows. x runs within -5000 to 9286 with
    // fractions of sevenths, and c and d repeat after 977 and 30000 rows.
    for (int i = 0; i < 40000; ++i)
        s.rows.push_back({double(i), (i * 7919 % 100003) / 7.0 - 5000.0, "r" + std::to_string(i % 977), double(i % 30000)});
    return s;
}

DataSetSpec noRows() {
    DataSetSpec s;
    s.variables = {{"a", kVarNumeric, 8, "A label", "BEST", 12}, {"b", kVarCharacter, 4}};
    return s;
}

// Rows without fields still make lines: three rows plus the names and labels rows give the five
// bare line ends that cases() expects.
DataSetSpec noVariables() {
    DataSetSpec s;
    s.rows = {{}, {}, {}};
    return s;
}

std::vector<Case> cases() {
    return {
        {"formats", formats(), 0, 0, kFormatsText},
        {"texts", texts()},
        {"semicolons", texts(), ';', kCsvNoLabelsRow},
        {"nonames", texts(), 0, kCsvNoNames | kCsvNoLabelsRow},
        {"longtext", longText()},
        {"shortnum", shortNumbers()},
        {"fullprec", shortNumbers(), 0, kCsvFullPrecision},
        {"many", manyRows()},
        {"norows", noRows(), 0, 0, "a,b\r\nA label,\r\n"},
        {"novars", noVariables(), 0, 0, "\r\n\r\n\r\n\r\n\r\n"},
    };
}

// Each data set is stored under a capture; the CSV it leaves is what exporting the stored data
// set gives, and where the text is pinned down, that text.
TEST_F(CsvCaptureTest, CsvWrittenWhileStoringIsTheExportedCsv) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        {
            // The capture lives in an inner scope, so it is gone before the export below runs and
            // cannot take part in it.
            CsvCapture capture("lib", csv(".capture"), c.separator, c.flags);
            ASSERT_EQ(createDataSet("lib", c.name, c.spec), VX_OK);
            ASSERT_TRUE(capture.keep(c.name, csv(std::string(c.name) + ".csv")));
        }
        ASSERT_EQ(exportCsv("lib", c.name, csv(std::string(c.name) + ".export"), c.separator, c.flags), VX_OK);
        std::string written = readFile(csv(std::string(c.name) + ".csv"));
        EXPECT_EQ(written, readFile(csv(std::string(c.name) + ".export")));
        if (c.expected) {
            // The text just matched the export, so this one comparison pins down both.
            EXPECT_EQ(written, c.expected);
        }
    }
    EXPECT_FALSE(fs::exists(csv(".capture")));
}

// Rows a WHERE= option turns away are not stored and not in the CSV; KEEP= and RENAME= shape
// both alike.
TEST_F(CsvCaptureTest, CreateOptionsShapeTheCsvAsTheDataSet) {
    DataSetOpenBlock block = makeBlock("lib", "opts", kDataSetModeCreate);
    // KEEP= uses the old names and WHERE= the new one, key. The options go into the block before
    // the open, which takes the block as its input.
    ASSERT_EQ(hostsvc::vxDataSetApplyOptions(kOptionsForCreate, "where=(key > 1) keep=k t rename=(k=key)", &block, 1), VX_OK);
    CsvCapture capture("lib", csv(".capture"));
    DataSetHandle* ds = nullptr;
    ASSERT_EQ(hostsvc::vxDataSetOpen(&ds, &block), VX_OK);
    RecordMap* map = nullptr;
    ASSERT_EQ(hostsvc::vxRecordMapCreate(ds, 3, kRecordMapModeDefault, &map), VX_OK);
    const char* names[] = {"k", "t", "gone"};
    for (int i = 0; i < 3; ++i) {
        VariableDef def;
        hostsvc::vxVarDefInit(map, &def);
        def.name = names[i];
        def.nameLength = static_cast<int16_t>(std::strlen(names[i]));
        def.type = i == 1 ? kVarCharacter : kVarNumeric;
        def.length = 8;
        // Three fields of 8 bytes at offsets 0, 8 and 16 make up the 24-byte record filled below.
        ASSERT_EQ(hostsvc::vxRecordMapAddVar(map, &def, i * 8, 0, 8, nullptr), VX_OK);
    }
    ASSERT_EQ(hostsvc::vxRecordMapComplete(map), VX_OK);
    for (double k : {1.0, 2.0, 3.0}) {
        uint8_t rec[24];
        hostsvc::vxNumericFieldStore(k, rec, 8);
        // Exactly eight bytes are copied, without a terminator. The two trailing blanks are absent
        // from the CSV, and the comma makes it quote the text.
        std::memcpy(rec + 8, "text,x  ", 8);
        hostsvc::vxNumericFieldStore(k * 10, rec + 16, 8);
        ASSERT_EQ(hostsvc::vxRecordMapPut(map, rec), VX_OK);
        // The append returns VX_OK for k = 1 too, though WHERE= turns that row away: a rejected
        // row is not an error to the caller.
        ASSERT_EQ(hostsvc::vxDataSetAppendObs(ds), VX_OK);
    }
    hostsvc::vxRecordMapFree(map);
    ASSERT_EQ(hostsvc::vxDataSetClose(ds, 0), VX_OK);
    // The data set was opened as "opts", so keep() has to match names without regard to case.
    ASSERT_TRUE(capture.keep("OPTS", csv("opts.csv")));
    // The line with a lone comma is the labels row, as neither variable has a label. The variable
    // gone appears nowhere, since KEEP= leaves it out.
    EXPECT_EQ(readFile(csv("opts.csv")), "key,t\r\n,\r\n2,\"text,x\"\r\n3,\"text,x\"\r\n");
}

// A data set that failed, was written again, or is not the one asked for leaves no CSV to
// keep; the capture's file is gone afterwards and the export still gives the stored rows.
TEST_F(CsvCaptureTest, NoCsvIsKeptForAFailedChangedOrOtherDataSet) {
    DataSetSpec spec = noRows();
    spec.rows = {{1.0, std::string("a")}, {2.0, std::string("b")}};
    // keepAs is the name keep() is asked for; it differs from the data set stored only in the
    // "other" step.
    struct Step {
        const char* name;
        std::function<void()> run;
        const char* keepAs;
    };
    const std::vector<Step> steps = {
        {"failed", [&] {
             int n = 0;
             EXPECT_EQ(createDataSet("lib", "failed", spec, [&](Row& row) -> StatusCode {
                           // The first call supplies a row and the second fails, so the store
                           // breaks off with one row already delivered.
                           if (++n > 1) return VX_E_IO;
                           row = spec.rows[0];
                           return VX_OK;
                       }),
                       VX_E_IO);
         }, "failed"},
        {"appended", [&] {
             ASSERT_EQ(createDataSet("lib", "appended", spec), VX_OK);
             // The create alone would have left a good CSV, but it would lack row 3, so the append
             // must make it unusable.
             ASSERT_EQ(appendRows("lib", "appended", {{3.0, std::string("c")}}), VX_OK);
         }, "appended"},
        {"other", [&] { ASSERT_EQ(createDataSet("lib", "first", spec), VX_OK); }, "second"},
        {"none", [] {}, "none"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        {
            CsvCapture capture("lib", csv(".capture"));
            s.run();
            EXPECT_FALSE(capture.keep(s.keepAs, csv(std::string(s.keepAs) + ".csv")));
        }
        // Checked after the capture is destroyed: neither its working file nor a file under the
        // final name may remain. The folder must also be empty for the next step's check to mean
        // anything.
        EXPECT_EQ(filesIn(dir_ + "/csv"), std::vector<std::string>{});
    }
    ASSERT_EQ(exportCsv("lib", "appended", csv("appended.csv")), VX_OK);
    EXPECT_EQ(readFile(csv("appended.csv")), "a,b\r\nA label,\r\n1,a\r\n2,b\r\n3,c\r\n");
}

// A CSV that cannot be written does not stop the data set; exporting then reports the folder.
TEST_F(CsvCaptureTest, AnUnwritableCsvLeavesTheDataSetStored) {
    DataSetSpec spec = manyRows();
    // The folder absent is never created, so the file cannot be opened. The constructor gives no
    // sign of it; the failure shows when keep() returns false.
    CsvCapture capture("lib", dir_ + "/absent/.capture");
    ASSERT_EQ(createDataSet("lib", "many", spec), VX_OK);
    EXPECT_FALSE(capture.keep("many", dir_ + "/absent/many.csv"));
    DataSetSpec back;
    ASSERT_EQ(readDataSet("lib", "many", back), VX_OK);
    // All 40000 rows must be there, so the store did not stop early when the CSV could not be
    // written.
    EXPECT_EQ(back.rows.size(), spec.rows.size());
    // This overload takes the capture as well. It runs after keep() has failed and must return the
    // error for the same path.
    EXPECT_EQ(exportCsv(capture, "lib", "many", dir_ + "/absent/many.csv"), VX_E_IO);
    // The text for VX_E_IO includes the path of the failed export, so it is read right after that
    // call.
    EXPECT_NE(qelhost::statusText(VX_E_IO).find(dir_ + "/absent/many.csv"), std::string::npos);
}

}  // namespace
