// The viewer template engine, rendered through host files whose records the test chooses:
// golden templates of every construct for both viewer kinds, tables over a host data set,
// references, echoes and malformed templates.
#include <fstream>
#include <sstream>
#include "viewer/viewer_engine.h"
#include "host/datasets/dataset_api.h"
#include "tests/viewer/record_source.h"
#include "tests/viewer/viewer_fixture.h"

namespace {

using qelhost::data::Row;
using qelhost::data::VariableSpec;

// Renders template texts through pubRenderViewer against one package tree and checks the output,
// the status and the issued messages. The fixture writes files and data sets, builds the tree over
// them and offers a helper that stores a template in memory, runs the engine with capturing
// callbacks and checks what must hold after a run, such as a single close and no parsed pairs left
// behind. Most tests feed that helper, many from tables of cases; two call the engine directly to
// watch how an output is opened and closed.
VariableSpec var(const char* name, uint8_t type, int32_t length, const char* format = "", int16_t width = 0) {
    VariableSpec v;
    v.name = name;
    v.type = type;
    v.length = length;
    v.format = format;
    v.formatWidth = width;
    return v;
}

// Collects one rendering: the three callbacks below get it as their untyped pointer. Each write
// stays a record of its own, so a test can compare the bare text with joined, or one line per
// record with lines.
struct Capture {
    std::vector<std::string> records;
    int opens = 0;
    int closes = 0;
    std::string joined() const {
        std::string s;
        for (const auto& r : records) s += r;
        return s;
    }
    std::string lines() const {
        std::string s;
        for (const auto& r : records) s += r + "\n";
        return s;
    }
};
StatusCode captureOpen(void* o) {
    ++static_cast<Capture*>(o)->opens;
    return 0;
}
// Copies the text by its length, so a record stays valid after the callback returns, whatever the
// engine then does with its buffer.
StatusCode captureWrite(const char* text, int32_t length, void* o) {
    static_cast<Capture*>(o)->records.emplace_back(text, static_cast<size_t>(length));
    return 0;
}
StatusCode captureClose(void* o) {
    ++static_cast<Capture*>(o)->closes;
    return 0;
}

// A file that cannot be opened reads as empty text, which is why the HTML golden test first
// asserts that its template is not empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ViewerRenderTest : public HostTest {
protected:
    // The base SetUp has to run first, since the work folder, the library and the data sets need
    // the host it starts. The files and data sets come before buildPackage, whose entries refer to
    // them.
    void SetUp() override {
        HostTest::SetUp();
        work = host().workDir();
        writeText(work + "/notes.txt", "line one\nline two\n");
        writeText(work + "/my pic.gif", "GIF89a");
        writeText(work + "/inner.txt", "inner\n");
        ASSERT_EQ(qelhost::data::assignLibrary("CLASSLIB", work + "/classlib"), 0u);
        qelhost::data::DataSetSpec cls;
        cls.variables = {var("NAME", kVarCharacter, 8), var("AGE", kVarNumeric, 8)};
        // AGE takes a missing value, a zero, a whole number and a fraction, while NAME gives each
        // row a text that tells it apart in the output.
        cls.rows = {Row{std::string("Alice"), 12.0}, Row{std::string("Bob"), qelhost::data::missingValue('.')},
                    Row{std::string("Carol"), 0.0}, Row{std::string("Dan"), 13.5}};
        ASSERT_EQ(qelhost::data::createDataSet("CLASSLIB", "CLASS", cls), 0u);
        qelhost::data::DataSetSpec small;
        small.variables = {var("NAME", kVarCharacter, 8)};
        small.rows = {Row{std::string("s1")}, Row{std::string("s2")}};
        ASSERT_EQ(qelhost::data::createDataSet("CLASSLIB", "SMALL", small), 0u);
        buildPackage();
    }
    // The template store is a static map that outlives the host, so it is emptied here to keep one
    // test's templates from the next.
    void TearDown() override {
        viewertest::templates().clear();
        HostTest::TearDown();
    }

    static void writeText(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // The order of the calls gives the entry numbers the templates use: 1 Notes, 2 Class list, 3
    // Picture, 4 Link, then the nested package and Small. Putting an entry in between changes what
    // ENTRY=n means in the cases below. KIND is the pair by which the filters choose.
    void buildPackage() {
        root = b.package("Quarterly package", "AUTHOR=Ann TEAM=(red blue)", "Sales & costs");
        root->number = 1;
        b.setText(root->locationPrefix, root->locationPrefixLength, "/dav/pkg/");
        std::memcpy(root->uuid, "11111111-2222-3333-4444-555555555555", 36);
        PublishEntry* e1 = b.textFile(root, work + "/notes.txt", "Notes");
        b.setText(e1->nameValue, e1->nameValueLength, "KIND=doc AUTHOR=Bob");
        // Copies the 36 characters without a closing null. Entries that skip this step keep a
        // zeroed UUID, and the case that asks for the UUID of entry 2 relies on that.
        std::memcpy(e1->uuid, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", 36);
        b.dataSet(root, "CLASSLIB", "CLASS", "Class list", "KIND=data");
        PublishEntry* e3 = b.textFile(root, work + "/my pic.gif", "Picture", "image/gif", ENTRY_BINARY_FILE);
        b.setText(e3->nameValue, e3->nameValueLength, "KIND=doc");
        PublishEntry* e4 = b.entry(root, ENTRY_REFERENCE, "Link", "KIND=link");
        b.setText(e4->reference.text, e4->reference.textLength, "http://example.com/x");
        inner = b.nested(root, "Inner package", "LEVEL=2", "Inner abstract");
        b.setText(inner->locationPrefix, inner->locationPrefixLength, "/dav/pkg/inner/");
        PublishEntry* n1 = b.textFile(inner, work + "/inner.txt", "Inner notes");
        b.setText(n1->nameValue, n1->nameValueLength, "KIND=doc");
        b.dataSet(root, "CLASSLIB", "SMALL", "Small", "KIND=data");
    }

    struct Result {
        StatusCode status;
        Capture out;
        std::vector<PublishEntry*> references;
        int32_t readsAfterEnd;
    };

    // Runs one template from storing it to clearing its fileref. The flag collect decides more
    // than whether a list is answered: in the tests below, references are written as locations
    // under the package's prefix without it, and as generated names with it. Then the caller must
    // also free those names, which stay on the entries.
    Result render(const std::string& text, int32_t kind, std::vector<int32_t> pieces = {}, bool collect = false) {
        std::string fileref = viewertest::assignTemplate(host().session(), "tpl", text, std::move(pieces));
        EXPECT_EQ(fileref.size(), 8u);
        Result r{};
        PublishEntry** refs = nullptr;
        int32_t count = -1;
        // Null for both reference outputs is how a caller says that it wants no list.
        r.status = pubRenderViewer(host().session(), fileref.data(), root, &r.out, &captureOpen, &captureWrite,
                                &captureClose, collect ? &refs : nullptr, collect ? &count : nullptr,
                                control()->hostAllocator, kind);
        // One close is expected of failed renderings too, so this holds for the malformed
        // templates as well.
        EXPECT_EQ(r.out.closes, 1);
        if (collect) {
            // The references are copied out because the array is freed next; the entries
            // themselves belong to the builder. A count still at -1 makes the loop take nothing.
            for (int32_t i = 0; i < count; ++i) r.references.push_back(refs[i]);
            if (refs) control()->hostAllocator->free(control()->hostAllocator, refs, int64_t{count} * 8, 0);
            if (count == 0) {
                EXPECT_EQ(refs, nullptr);
            }
        }
        // Has to be read before the next call of this helper, which stores a new template under
        // the same name and so starts the counter at 0 again.
        r.readsAfterEnd = viewertest::templates()["tpl"].readsAfterEnd;
        vxExtFilerefClear(fileref.data(), host().session());
        // parsed name/value lists do not outlive the rendering
        EXPECT_EQ(root->parsedPairs, nullptr);
        EXPECT_EQ(root->firstEntry->parsedPairs, nullptr);
        return r;
    }

    // Joins all messages issued since the last clearing, each ended by a newline, so a search for
    // text followed by a newline also proves where a message ends.
    std::string messages() {
        std::string all;
        for (const auto& m : host().issuedMessages()) all += m + "\n";
        return all;
    }

    std::string work;
    PackageBuilder b;
    PublishPackage* root = nullptr;
    PublishPackage* inner = nullptr;
};

std::string golden(const std::string& name) { return std::string(QEL_SOURCE_DIR) + "/tests/viewer/golden/" + name; }

TEST_F(ViewerRenderTest, HtmlGoldenOutputDoesNotDependOnRecordSplits) {
    for (const char* name : {"g01_copy.html", "g02_attributes.html", "g03_repeat.html", "g04_table.html",
                             "g05_stream.html"}) {
        SCOPED_TRACE(name);
        const std::string tpl = readFile(golden(name));
        const std::string expected = readFile(golden(std::string(name) + ".out"));
        ASSERT_FALSE(tpl.empty());
        // The lengths repeat until the text is used up: {5, 1, 9} cuts after 5, 6, 15, 20, 21 and
        // 30 characters, and the empty list gives one record.
        std::vector<std::vector<int32_t>> splits = {{}, {1}, {2}, {3}, {7}, {5, 1, 9}};
        // A template of n characters gets n - 1 further splits. The second length is the full n,
        // more than what is left, and the record source shortens it to the rest.
        for (int32_t k = 1; k < static_cast<int32_t>(tpl.size()); ++k)   // two records, split anywhere
            splits.push_back({k, static_cast<int32_t>(tpl.size())});
        for (const auto& pieces : splits) {
            Result r = render(tpl, VIEWER_HTML, pieces);
            ASSERT_EQ(r.status, 0u) << "pieces " << (pieces.empty() ? 0 : pieces[0]) << "\n" << messages();
            ASSERT_EQ(r.out.joined(), expected) << "pieces " << (pieces.empty() ? 0 : pieces[0]);
            // The counter rises only when the engine reads again after it was told of the end, so
            // 0 means that it stopped there.
            EXPECT_EQ(r.readsAfterEnd, 0);
        }
    }
}

TEST_F(ViewerRenderTest, TextGoldenOutputKeepsLines) {
    for (const char* name : {"t01_copy.txt", "t02_insert.txt", "t03_table.txt", "t04_stream.txt", "t05_repeat_lines.txt"}) {
        SCOPED_TRACE(name);
        Result r = render(readFile(golden(name)), VIEWER_TEXT);
        ASSERT_EQ(r.status, 0u) << messages();
        // Text output is compared record by record: lines ends each record with a newline, so a
        // line split over two writes or two lines in one write would show.
        EXPECT_EQ(r.out.lines(), readFile(golden(std::string(name) + ".out")));
    }
}

TEST_F(ViewerRenderTest, TemplateWithoutInsertBlockIsCopiedWithNote) {
    Result r = render("<p>plain</p>", VIEWER_HTML);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.out.joined(), "<p>plain</p>");
    EXPECT_NE(messages().find("NOTE: The viewer template holds no QELINSERT block"), std::string::npos) << messages();
    // Messages pile up in the host, so without this the note of the first rendering would still be
    // found after the second.
    host().clearIssuedMessages();
    r = render("<QELINSERT>x</QELINSERT>", VIEWER_HTML);
    EXPECT_EQ(messages().find("holds no QELINSERT block"), std::string::npos);
}

TEST_F(ViewerRenderTest, ReferencesAreCollectedOnceInOrderOfFirstUse) {
    // Entry 1 is used twice but gets one name and one place in the list, ahead of entry 3.
    Result r = render("<QELINSERT>$(ATTRIBUTE=REFERENCE ENTRY=1) $(ATTRIBUTE=REFERENCE ENTRY=3) "
                      "$(ATTRIBUTE=REFERENCE ENTRY=1)</QELINSERT>",
                      VIEWER_HTML, {}, true);
    ASSERT_EQ(r.status, 0u) << messages();
    EXPECT_EQ(r.out.joined(), "e0010000.txt e0010001.gif e0010000.txt");   // generated names
    ASSERT_EQ(r.references.size(), 2u);
    EXPECT_EQ(r.references[0], root->firstEntry);
    EXPECT_EQ(std::string(r.references[1]->description, 7), "Picture");
    EXPECT_EQ(root->generatedNames, 2);
    for (PublishEntry* e : r.references) {   // generated names stay with the entries: the caller's
        EXPECT_EQ(e->name[e->nameLength], '\0');
        // The name was allocated with its closing null, checked just above, so its size is
        // nameLength + 1. Setting the pointer to null keeps the next rendering from meeting a
        // freed name.
        control()->hostAllocator->free(control()->hostAllocator, e->name, e->nameLength + 1, 0);
        e->name = nullptr;
    }

    // With collect set but no reference used, the helper also checks that a count of 0 comes with
    // a null list.
    Result none = render("<QELINSERT>$(ATTRIBUTE=DESCRIPTION)</QELINSERT>", VIEWER_HTML, {}, true);
    EXPECT_EQ(none.status, 0u);
    EXPECT_TRUE(none.references.empty());
}

TEST_F(ViewerRenderTest, ReferenceUsesDestinationFileNameEscaped) {
    PublishEntry* e1 = root->firstEntry;
    b.setText(e1->file.destinationName, e1->file.destinationNameLength, "report #1.txt");
    Result r = render("<QELINSERT>$(ATTRIBUTE=REFERENCE ENTRY=1)</QELINSERT>", VIEWER_HTML);
    ASSERT_EQ(r.status, 0u) << messages();
    // The destination name is put behind the package's prefix with the blank as %20 and # as %23;
    // left as it is, # would begin a URL fragment.
    EXPECT_EQ(r.out.joined(), "/dav/pkg/report%20%231.txt");
}

TEST_F(ViewerRenderTest, HtmlSetReferenceAndGeneratedName) {
    HtmlPiece body{};
    std::string path = work + "/site/index page.html";
    body.path = path.data();
    body.pathLength = static_cast<int32_t>(path.size());
    body.sourceKind = kSourcePhysicalPath;
    // The record will point at this array and at body, both on the test's stack, so neither may be
    // used through the tree once the test has returned.
    HtmlPiece* bodies[1] = {&body};
    PublishEntry* set = b.entry(root, ENTRY_HTML, "Site", "KIND=site", "text/html");
    set->html.bodyCount = 1;
    set->html.bodies = bodies;
    b.setText(set->html.setName, set->html.setNameLength, "set 1");
    Result r = render("<QELINSERT>$(ATTRIBUTE=REFERENCE ENTRY='(KIND=site)')</QELINSERT>", VIEWER_HTML);
    ASSERT_EQ(r.status, 0u) << messages();
    // The location is built from the prefix, the set's name and the last part of the body's path,
    // the latter two escaped; the folders before the page are left out.
    EXPECT_EQ(r.out.joined(), "/dav/pkg/set%201/index%20page.html");
    Result named = render("<QELINSERT>$(ATTRIBUTE=REFERENCE ENTRY='(KIND=site)')</QELINSERT>", VIEWER_HTML, {}, true);
    ASSERT_EQ(named.status, 0u) << messages();
    EXPECT_EQ(named.out.joined(), "index page.html");   // an HTML set is named after its page
    ASSERT_EQ(named.references.size(), 1u);
    control()->hostAllocator->free(control()->hostAllocator, set->name, set->nameLength + 1, 0);
    set->name = nullptr;
    // A set without a body has no page to refer to, so the next rendering must fail. This also
    // takes the stack array out of the record.
    set->html.bodies = nullptr;
    set->html.bodyCount = 0;
    host().clearIssuedMessages();
    Result none = render("<QELINSERT>$(ATTRIBUTE=REFERENCE ENTRY='(KIND=site)')</QELINSERT>", VIEWER_HTML);
    EXPECT_EQ(none.status, PUB_E_VIEWER_236);
    EXPECT_NE(messages().find("no body piece"), std::string::npos) << messages();
}

TEST_F(ViewerRenderTest, EchoIssuesNotes) {
    // Rendered in records of 4 characters, so the tags and the entities in them cross record
    // boundaries. The echoes also vary the case of the tag, the blanks around = and the quoting.
    Result r = render("<QELINSERT><QELECHO text=a&LT;b&GT;c>x<QELECHO TEXT = 'two words'>"
                      "<qelecho text=a&amp;b&LT;><QELECHO text=></QELINSERT>",
                      VIEWER_HTML, {4});
    ASSERT_EQ(r.status, 0u) << messages();
    // Echo tags leave nothing in the output; only the x between them is written.
    EXPECT_EQ(r.out.joined(), "x");
    std::string m = messages();
    // a note, as its status says, not a warning
    EXPECT_NE(m.find("NOTE: a<b>c\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("WARNING"), std::string::npos) << m;
    EXPECT_NE(m.find(": two words\n"), std::string::npos) << m;
    // Unlike the first echo, this text arrives as it was written: neither &amp; nor the &LT;
    // behind it is turned into a character.
    EXPECT_NE(m.find(": a&amp;b&LT;\n"), std::string::npos) << m;
    // An empty text still issues a message: the first blank is the separator after the colon, the
    // second stands for the text.
    EXPECT_NE(m.find(":  \n"), std::string::npos) << m;
}

TEST_F(ViewerRenderTest, RepeatListsSelectionsAndTablesPerIteration) {
    // the table at the outer level shows the first data set; in a repeat, one per iteration
    Result r = render("<QELINSERT><QELTABLE ENTRY='(KIND=data)' N=1>$(VARIABLE=NAME);</QELTABLE>|"
                      "<QELREPEAT><QELTABLE ENTRY='(KIND=data | KIND=doc)' N=1>$(VARIABLE=NAME);</QELTABLE>"
                      "</QELREPEAT></QELINSERT>",
                      VIEWER_HTML);
    ASSERT_EQ(r.status, 0u) << messages();
    // Before the bar, the first data set gives its first row, Alice. In the repeat, CLASS gives
    // Alice and SMALL gives s1, while the doc entries pass the filter but add no iteration.
    EXPECT_EQ(r.out.joined(), "Alice;|Alice;s1;");   // only data sets are tables
}

// Here text is a whole template, insert block included, because several cases are about that block
// itself.
struct MalformedCase {
    const char* name;
    const char* text;
    const char* message;   // text the issued messages must hold
};

// In the unbalanced case, (x) uses up the only closing parenthesis, so the substitution runs on to
// the end of the template. The overlong variable name has 26 letters and 7 digits, 33 characters
// in all.
const MalformedCase kMalformed[] = {
    {"unterminated insert", "<QELINSERT>abc", "ended before the closing tag </QELINSERT"},
    {"unterminated repeat", "<QELINSERT><QELREPEAT>abc</QELINSERT>", "closing tag </QELREPEAT"},
    {"insert tag attributes", "<QELINSERT x=1>", "takes no attributes"},
    {"closing tag text", "<QELINSERT></QELINSERT x>", "between the closing tag </QELINSERT"},
    {"unknown keyword", "<QELINSERT>$(FOO=1)</QELINSERT>", "$(FOO=1) failed"},
    {"bad attribute", "<QELINSERT>$(ATTRIBUTE=NAME)</QELINSERT>", "ATTRIBUTE=NAME"},
    {"unbalanced parenthesis", "<QELINSERT>$(ATTRIBUTE=DESCRIPTION (x)</QELINSERT>", "ended inside a substitution"},
    {"substitution at end", "<QELINSERT>$(", "ended inside a substitution"},
    {"entry beyond", "<QELINSERT>$(ATTRIBUTE=DESCRIPTION ENTRY=9)</QELINSERT>", "fewer entries"},
    {"stream of package", "<QELINSERT>$(ATTRIBUTE=STREAM)</QELINSERT>", "does not name"},
    {"abstract with entry", "<QELINSERT>$(ENTRY=1 ATTRIBUTE=ABSTRACT)</QELINSERT>", "ABSTRACT"},
    {"no nested package", "<QELINSERT>$(ATTRIBUTE=ABSTRACT NESTED=2)</QELINSERT>", "ABSTRACT NESTED=2"},
    {"variable outside table", "<QELINSERT>$(VARIABLE=AGE)</QELINSERT>", "VARIABLE=AGE"},
    {"variable too long", "<QELINSERT>$(VARIABLE=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456)</QELINSERT>", "failed"},
    {"table without attributes", "<QELINSERT><QELTABLE></QELTABLE></QELINSERT>", "QELTABLE"},
    {"table not a data set", "<QELINSERT><QELTABLE ENTRY=1>x</QELTABLE></QELINSERT>", "ENTRY=1>"},
    {"table at end", "<QELINSERT><QELTABLE ENTRY=2", "</QELINSERT"},
    {"echo without text", "<QELINSERT><QELECHO></QELINSERT>", "no text"},
    {"echo quote", "<QELINSERT><QELECHO text='abc></QELINSERT>", "no closing quote"},
    {"echo two words", "<QELINSERT><QELECHO text=a b></QELINSERT>", "one word"},
    {"echo at end", "<QELINSERT><QELECHO text", "inside a QELECHO"},
    {"echo no text=", "<QELINSERT><QELECHO =x></QELINSERT>", "form text=value"},
};

TEST_F(ViewerRenderTest, MalformedTemplatesFailWithTheirMessage) {
    for (const auto& c : kMalformed) {
        SCOPED_TRACE(c.name);
        host().clearIssuedMessages();
        // Runs each template as one record and in records of 3 characters, since the fault has to
        // be noticed wherever a boundary falls.
        for (std::vector<int32_t> pieces : {std::vector<int32_t>{}, std::vector<int32_t>{3}}) {
            Result r = render(c.text, VIEWER_HTML, pieces);
            EXPECT_EQ(r.status, PUB_E_VIEWER_236);
            EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
            EXPECT_EQ(r.readsAfterEnd, 0);
        }
    }
}

TEST_F(ViewerRenderTest, AFailingSubstitutionIsReportedOnceWithItsCauseChained) {
    host().clearIssuedMessages();
    Result r = render("<QELINSERT>$(ATTRIBUTE=DESCRIPTION ENTRY=9)</QELINSERT>", VIEWER_HTML, {});
    EXPECT_EQ(r.status, PUB_E_VIEWER_236);
    // The substitution's failure is reported, then the cause chained to it; each once.
    const auto& m = host().issuedMessages();
    // Answers the positions of the messages that hold a piece, so the same result shows how often
    // it was issued and where.
    auto at = [&](const std::string& part) {
        std::vector<size_t> found;
        for (size_t i = 0; i < m.size(); ++i)
            if (m[i].find(part) != std::string::npos) found.push_back(i);
        return found;
    };
    auto wrapper = at("$(ATTRIBUTE=DESCRIPTION ENTRY=9) failed"), cause = at("fewer entries");
    ASSERT_EQ(wrapper.size(), 1u) << messages();
    ASSERT_EQ(cause.size(), 1u) << messages();
    // The cause has to follow directly: with the failed substitution at position i, it stands at i
    // + 1.
    EXPECT_EQ(cause[0], wrapper[0] + 1) << messages();
}

TEST_F(ViewerRenderTest, TemplateThatCannotBeOpenedStillClosesOutput) {
    Capture out;
    // Eight characters padded with blanks, as filerefs are, and a closing null. Nothing was
    // assigned under this name.
    char fileref[9] = "NOSUCH  ";
    StatusCode s = pubRenderViewer(host().session(), fileref, root, &out, &captureOpen, &captureWrite, &captureClose,
                                nullptr, nullptr, control()->hostAllocator, VIEWER_HTML);
    EXPECT_EQ(s, PUB_E_VIEWER_236);
    // The output is not opened when the template cannot be, yet it is closed. A close callback
    // must therefore cope with an output that was never opened.
    EXPECT_EQ(out.opens, 0);
    EXPECT_EQ(out.closes, 1);
}

// Tables over a data set of ten observations: FIRST, LAST and N in their combinations.
struct TableCase {
    // Goes into the QELTABLE tag as it stands, and must turn up again in the messages of a failing
    // case.
    const char* attributes;
    const char* expected;     // the rows written, or empty with a message below
    const char* message;      // a failure's message text, or null
};

// Attributes take effect in the order written: LAST=5 N=3 ends with N and gives 3 rows, N=3 LAST=5
// ends with LAST and gives 5. FIRST=8 N=4 would run to observation 11 of 10 and is refused.
// FIRST=0 and FIRST=-1 start at observation 1, but -2 is an error. N=0 and a LAST just before
// FIRST succeed without a row, which is what empty text with a null message stands for.
const TableCase kTables[] = {
    {"", "1,2,3,4,5,6,7,8,9,10,", nullptr},
    {"FIRST=3 N=4", "3,4,5,6,", nullptr},
    {"FIRST=3 LAST=12", "", "value of LAST reaches beyond"},
    {"N=0", "", nullptr},
    {"FIRST=5 LAST=4", "", nullptr},
    {"LAST=5 N=3", "1,2,3,", nullptr},
    {"N=3 LAST=5", "1,2,3,4,5,", nullptr},
    {"FIRST=0 N=2", "1,2,", nullptr},
    {"FIRST=-1 LAST=2", "1,2,", nullptr},
    {"FIRST=10", "10,", nullptr},
    {"FIRST=8 N=4", "", "value of N reaches beyond"},
    {"FIRST=-2", "", "value of FIRST is not"},
    {"LAST=x", "", "value of LAST is not"},
    {"first=2 last=3", "2,3,", nullptr},
};

TEST_F(ViewerRenderTest, TableRangesOverTenObservations) {
    qelhost::data::DataSetSpec nums;
    VariableSpec date = var("D", kVarNumeric, 8, "DATE", 9);
    nums.variables = {var("ID", kVarNumeric, 8), date};
    // ID holds the observation's own number, so the output lists exactly which rows were written.
    for (int i = 1; i <= 10; ++i) nums.rows.push_back(Row{double(i), double(i - 1)});
    ASSERT_EQ(qelhost::data::createDataSet("CLASSLIB", "NUMS", nums), 0u);
    b.dataSet(root, "CLASSLIB", "NUMS", "Numbers", "KIND=nums");
    for (const auto& c : kTables) {
        SCOPED_TRACE(c.attributes);
        host().clearIssuedMessages();
        std::string tpl = std::string("<QELINSERT><QELTABLE ENTRY='(KIND=nums)' ") + c.attributes +
                          ">$(VARIABLE=ID),</QELTABLE></QELINSERT>";
        Result r = render(tpl, VIEWER_HTML);
        if (c.message) {
            EXPECT_EQ(r.status, PUB_E_VIEWER_236);
            EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
            EXPECT_NE(messages().find(c.attributes), std::string::npos) << messages();   // the failing tag
        } else {
            EXPECT_EQ(r.status, 0u) << messages();
            EXPECT_EQ(r.out.joined(), c.expected);
        }
    }
}

TEST_F(ViewerRenderTest, TableValuesNumericMissingCharacterAndFormatted) {
    qelhost::data::DataSetSpec v;
    VariableSpec date = var("D", kVarNumeric, 8, "DATE", 9);
    v.variables = {var("X", kVarNumeric, 8), var("C", kVarCharacter, 8), date};
    using qelhost::data::missingValue;
    v.rows = {Row{missingValue('.'), std::string("ab"), 0.0}, Row{missingValue('A'), std::string(""), 1.0},
              Row{0.0, std::string("x y"), missingValue('.')}, Row{2.5, std::string("abcdefgh"), 366.0},
              Row{-3.0, std::string("  lead"), 0.0}};
    ASSERT_EQ(qelhost::data::createDataSet("CLASSLIB", "VALS", v), 0u);
    b.dataSet(root, "CLASSLIB", "VALS", "Values", "KIND=vals");
    Result r = render("<QELINSERT><QELTABLE ENTRY='(KIND=vals)'>[$(VARIABLE=X)|$(VARIABLE=C)|$(VARIABLE=D)]"
                      "</QELTABLE></QELINSERT>",
                      VIEWER_HTML);
    ASSERT_EQ(r.status, 0u) << messages();
    // Both missing values of X print as a lone dot, and the one in D fills the format's width with
    // 8 blanks and a dot. Dates count days from 1 January 1960, so 1 is 02JAN1960 and 366 is
    // 01JAN1961, 1960 being a leap year. Character values lose their trailing blanks but keep
    // leading ones, as in the last row.
    EXPECT_EQ(r.out.joined(), "[.|ab|01JAN1960][.||02JAN1960][0|x y|        .][2.5|abcdefgh|01JAN1961][-3|  lead|01JAN1960]");
}

TEST_F(ViewerRenderTest, FilterSelectingNoDataSetWritesNothing) {
    // A filter that finds nothing is no error and drops just the table, whereas a number naming an
    // entry that is not a data set fails, as among the malformed cases.
    Result r = render("<QELINSERT>a<QELTABLE ENTRY='(KIND=none)'>row</QELTABLE>b</QELINSERT>", VIEWER_HTML);
    EXPECT_EQ(r.status, 0u) << messages();
    EXPECT_EQ(r.out.joined(), "ab");
}

// Here text is only the inside of an insert block; the test puts the block around it.
struct SubstitutionCase {
    const char* text;
    const char* expected;   // output, or null when the rendering fails
    const char* message;    // for failures: text the messages hold
};

// NESTED=0 means the package itself, and 1.0 leads to the same inner package as 1. With both
// filters in a repeat, the outer documents come first, then those of the inner package. In the
// AUTHOR case the first pass writes Bob and red; in the second, Picture has no AUTHOR and TEAM
// writes nothing either, which leaves the bare slash. A filter with one closing parenthesis too
// few takes the one meant for the substitution.
const SubstitutionCase kSubstitutions[] = {
    {"$(ATTRIBUTE=ABSTRACT NESTED='(LEVEL=2)')", "Inner abstract", nullptr},
    {"$(ATTRIBUTE=ABSTRACT NESTED=1)", "Inner abstract", nullptr},
    {"$(ATTRIBUTE=ABSTRACT NESTED=0)", "Sales & costs", nullptr},
    {"$(ATTRIBUTE=DESCRIPTION NESTED=1 ENTRY=1)", "Inner notes", nullptr},
    {"$(ATTRIBUTE=DESCRIPTION NESTED=1.0 ENTRY=1)", "Inner notes", nullptr},
    {"<QELREPEAT>$(ATTRIBUTE=DESCRIPTION ENTRY='(KIND=doc)' NESTED='(LEVEL=2)');</QELREPEAT>",
     "Notes;Picture;Inner notes;", nullptr},
    {"<QELREPEAT>$(NAME=AUTHOR ENTRY='(KIND=doc)')/$(NAME=TEAM);</QELREPEAT>", "Bob/red;/;", nullptr},
    {"$(NAME=KIND ENTRY=4)", "link", nullptr},
    {"$(ATTRIBUTE=UUID ENTRY=2)", "", nullptr},   // empty UUID writes nothing
    {"$(ATTRIBUTE=DESCRIPTION ENTRY='(KIND=doc)' NESTED=1)", nullptr, "NESTED=1"},
    {"$(ATTRIBUTE=DESCRIPTION NESTED=1)", nullptr, "does not name"},
    {"$(ATTRIBUTE=ABSTRACT NESTED=x)", nullptr, "not an integer or a path"},
    {"$(ATTRIBUTE=REFERENCE ENTRY=2)", nullptr, "no location"},
    {"$(ATTRIBUTE=STREAM ENTRY=2)", nullptr, "no content"},
    {"$(NAME=)", nullptr, "needs a property name"},
    {"$(ATTRIBUTE=DESCRIPTION NAME=X)", nullptr, "cannot be combined"},
    {"$(ENTRY=0 ATTRIBUTE=DESCRIPTION)", nullptr, "1 or more"},
    {"$(ENTRY=x ATTRIBUTE=DESCRIPTION)", nullptr, "not an integer"},
    {"$(ENTRY=1)", nullptr, "no ATTRIBUTE, VARIABLE or NAME"},
    {"$(ATTRIBUTE=DESCRIPTION ENTRY='(a=1)", nullptr, "ended inside a substitution"},
    {"$(ATTRIBUTE=DESCRIPTION ENTRY='((a=1)')", nullptr, "ended inside a substitution"},   // quotes do not hide ')'
    {"$(ATTRIBUTE=DESCRIPTION ENTRY='(a=1 b)')", nullptr, "filter has b where"},
};

TEST_F(ViewerRenderTest, SubstitutionsSelectAndFail) {
    for (const auto& c : kSubstitutions) {
        SCOPED_TRACE(c.text);
        host().clearIssuedMessages();
        Result r = render(std::string("<QELINSERT>") + c.text + "</QELINSERT>", VIEWER_HTML);
        if (c.expected) {
            EXPECT_EQ(r.status, 0u) << messages();
            EXPECT_EQ(r.out.joined(), c.expected);
        } else {
            EXPECT_EQ(r.status, PUB_E_VIEWER_236);
            EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
        }
    }
}

TEST_F(ViewerRenderTest, StreamClearsTheFilerefItAssigns) {
    // Assigning a blank fileref makes the host generate a name. Each probe clears its fileref at
    // once and keeps just the name, whose counter shows how many were generated in between.
    auto assignBlank = [&] {
        char ref[8];
        std::memset(ref, ' ', 8);
        EXPECT_EQ(vxExtFilerefAssign(ref, host().session(), "TEMP    ", nullptr, 0, nullptr), 0u);
        vxExtFilerefClear(ref, host().session());
        return std::string(ref, 8);
    };
    std::string before = assignBlank();
    Result r = render("<QELINSERT>$(ATTRIBUTE=STREAM ENTRY=1)$(ATTRIBUTE=STREAM ENTRY=3)</QELINSERT>", VIEWER_HTML);
    ASSERT_EQ(r.status, 0u) << messages();
    EXPECT_EQ(r.out.joined(), "line one\nline two\nGIF89a");
    std::string after = assignBlank();
    // every fileref generated between the two probes is gone again
    auto number = [](const std::string& n) { return static_cast<int>(std::strtol(n.substr(3, 5).c_str(), nullptr, 36)); };
    // generated names are "#LN" and a counter in five base-36 digits
    auto generated = [](const std::string& n) {
        return n.size() == 8 && n.compare(0, 3, "#LN") == 0 &&
               n.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 3) == std::string::npos;
    };
    ASSERT_TRUE(generated(before)) << before;
    ASSERT_TRUE(generated(after)) << after;
    // The second probe uses up one number itself, so two streams make the gap at least 3. A
    // smaller gap would leave the loop below with too little to check.
    EXPECT_GE(number(after) - number(before), 3);   // two streams assigned their own
    // Walks the names strictly between the probes. Clearing one must answer that there is no such
    // fileref; success would mean that a rendering had left it assigned.
    for (int n = number(before) + 1; n < number(after); ++n) {
        std::string name = "#LN00000";
        // Fills the five digits from the right: n = 37 puts 37 % 36 = 1 in the last place and 37 /
        // 36 = 1 in the one before, giving #LN00011.
        for (int k = n, at = 7; k; k /= 36, --at) name[static_cast<size_t>(at)] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[k % 36];
        EXPECT_EQ(vxExtFilerefClear(name.data(), host().session()), VX_E_NO_FILEREF) << name;
    }
}

TEST_F(ViewerRenderTest, OutputCallbacksWriteTheRenderedFile) {
    for (int32_t kind : {VIEWER_HTML, VIEWER_TEXT}) {
        SCOPED_TRACE(kind);
        std::string target = work + (kind == VIEWER_HTML ? "/out.html" : "/out.txt");
        ViewerOutput out{};
        out.session = host().session();
        out.kind = kind;
        out.target = target.data();
        out.targetLength = static_cast<int32_t>(target.size());
        out.targetForm = 1;
        std::string fileref = viewertest::assignTemplate(host().session(), "tpl",
                                                         "a\n<QELINSERT>$(ATTRIBUTE=DESCRIPTION)</QELINSERT>\nb\n");
        // The engine passes &out back as o. Its file is there only between the open and the close
        // callback, so the write relies on the engine keeping that order.
        auto write = [](const char* text, int32_t length, void* o) -> StatusCode {
            auto* v = static_cast<ViewerOutput*>(o);
            return v->file->write(v->file, text, length);
        };
        StatusCode s = pubRenderViewer(host().session(), fileref.data(), root, &out, &pubViewerOutputOpen, write,
                                       &pubViewerOutputClose, nullptr, nullptr, control()->hostAllocator, kind);
        ASSERT_EQ(s, 0u) << messages();
        // The close callback has to reset the pointer, so that a closed file is not reached
        // through the output any more.
        EXPECT_EQ(out.file, nullptr);
        // The test leaves recordLength at 0, so the length has to come from the callbacks, which
        // choose it by viewer kind.
        EXPECT_EQ(out.recordLength, kind == VIEWER_HTML ? 256 : 80);
        EXPECT_EQ(readFile(target), "a\nQuarterly package\nb\n");
        vxExtFilerefClear(fileref.data(), host().session());
        // The output's fileref is still in the record after the close, and the test clears it as
        // it does the template's.
        vxExtFilerefClear(out.fileref, host().session());
    }
}

}  // namespace

// Nesting: every tag that opens a block, and the filter inside a substitution, at the deepest
// level allowed and past it, up to the depth that once overflowed the stack. A refusal names
// the template and the line where the block that goes too deep opens.
std::string nested(const std::string& open, const std::string& close, int depth, const std::string& inner,
                   const std::string& between = "") {
    std::string s = "<QELINSERT>";
    for (int i = 0; i < depth; ++i) s += open + between;
    s += inner;
    // An empty close leaves the blocks open, which is how the unclosed case is made.
    for (int i = 0; i < depth; ++i) s += close;
    return s + "</QELINSERT>";
}

TEST_F(ViewerRenderTest, NestingIsBoundedAndRefusedWithTemplateAndLine) {
    const std::string repeat = "<QELREPEAT>", repeatEnd = "</QELREPEAT>";
    // one row each: nested tables multiply their rows
    const std::string table = "<QELTABLE ENTRY=2 N=1>", tableEnd = "</QELTABLE>";
    const int limit = kViewerMaxNesting;
    struct Case {
        const char* name;
        std::string text;
        int32_t kind;
        const char* message;   // null: renders
    };
    // With the limit at 100 this makes 300 parentheses, more than the 256 levels a filter may
    // nest; the case within the limit uses 200.
    const std::string deepFilter = std::string(limit * 3, '(') + "KIND=doc" + std::string(limit * 3, ')');
    // The unclosed repeats expect the message about depth, not the one about a missing closing
    // tag. Cases at the limit and one past it pin the bound from both sides, and the huge ones
    // show that the refusal comes before the stack is used up.
    const Case cases[] = {
        {"repeats at the limit", nested(repeat, repeatEnd, limit, "x"), VIEWER_HTML, nullptr},
        {"repeats past it", nested(repeat, repeatEnd, limit + 1, "x"), VIEWER_HTML, "levels deep at line 1."},
        {"30000 repeats, closed", nested(repeat, repeatEnd, 30000, "x"), VIEWER_HTML, "more than 100 levels"},
        {"30000 repeats, unclosed", nested(repeat, "", 30000, "x"), VIEWER_HTML, "more than 100 levels"},
        {"tables at the limit", nested(table, tableEnd, limit, "$(VARIABLE=NAME)"), VIEWER_HTML, nullptr},
        {"tables past it", nested(table, tableEnd, limit + 1, "x"), VIEWER_HTML, "QELTABLE and QELREPEAT"},
        {"tables and repeats mixed", nested(repeat + table, repeatEnd + tableEnd, 20000, "x"), VIEWER_HTML,
         "more than 100 levels"},
        {"text viewer, a level a line", nested(repeat, repeatEnd, limit + 1, "x", "\n"), VIEWER_TEXT,
         "at line 101."},
        {"html viewer, a level a line", nested(repeat, repeatEnd, limit + 1, "x", "\n"), VIEWER_HTML,
         "at line 101."},
        {"text viewer, 30000 levels", nested(repeat, repeatEnd, 30000, "x", "\n"), VIEWER_TEXT, "at line 101."},
        {"filter parentheses", "<QELINSERT>$(ATTRIBUTE=DESCRIPTION ENTRY='" + deepFilter + "')</QELINSERT>", VIEWER_HTML,
         "nests more than 256 levels"},
        {"filter operators", "<QELINSERT>$(ATTRIBUTE=DESCRIPTION ENTRY='" + [] {
             std::string f = "(KIND=doc";
             // No parentheses are added here, yet the filter still nests: an operator takes all
             // that follows as its right side, so 5000 of them go far beyond 256 levels.
             for (int i = 0; i < 5000; ++i) f += "|KIND=x";
             return f + ")";
         }() + "')</QELINSERT>", VIEWER_HTML, "nests more than 256 levels"},
        {"filter within the limit", "<QELINSERT>$(ATTRIBUTE=DESCRIPTION ENTRY='" + std::string(200, '(') + "KIND=doc" +
                                        std::string(200, ')') + "')</QELINSERT>", VIEWER_HTML, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host().clearIssuedMessages();
        // Cuts the long templates into many records: 30000 opening repeat tags of 11 characters
        // alone come to 330000.
        Result r = render(c.text, c.kind, {4096});
        if (!c.message) {
            EXPECT_EQ(r.status, 0u) << messages();
            // Rendering cases must leave here, because their message is null and the std::string
            // made from it below needs real text.
            continue;
        }
        EXPECT_EQ(r.status, PUB_E_VIEWER_236);
        EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
        // Only the messages that name a line are also held to name the template; the filter cases
        // and those looking for other words skip this check.
        if (std::string(c.message).find("line") != std::string::npos)
            EXPECT_NE(messages().find("The viewer template tpl nests"), std::string::npos) << messages();
    }
}
