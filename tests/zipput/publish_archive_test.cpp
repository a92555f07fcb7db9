// Whole publishes through the host's publishing routine: one entry of every kind, read back by
// unzip -t, zipinfo -v, Python's zipfile and an independent decoder of the data set image.
#include <cmath>
#include <cstdio>
#include <sstream>
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"
#include "tests/zipput/publish_test_support.h"
#include "common/contract/publish_records.h"

namespace fs = std::filesystem;
namespace data = qelhost::data;
using qelhost::publish::EntrySpec;
using qelhost::publish::HtmlPieceSpec;
using qelhost::publish::PackageSpec;
using namespace zptest;

namespace {

// Creates source files and library members, describes them in a PackageSpec, publishes it and
// compares the archive with expectations written out by hand. The sources must exist before
// publish runs, since the entries refer to them by path or by library and member name. publish
// then writes into out_, and checkArchive takes the archive with a JSON text of the properties to
// compare and answers "OK" on a match. In the first test sourceDataSet supplies both the published
// data set and, through expectedDataSet, its expected form. The head test goes another way: it
// pulls one member out with unzipMember and compares raw bytes.
class ZipputArchiveTest : public PublishTest {};

// A member's bytes as Python's zipfile reads them.
std::string unzipMember(const fs::path& archive, const std::string& name) {
    // The path and the member name are placed between single quotes in a shell command, so neither
    // may contain a single quote. Writing through sys.stdout.buffer passes the bytes on without
    // text encoding or an added line end.
    const std::string cmd = "python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' '" +
                            archive.string() + "' '" + name + "'";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // A failed popen yields an empty string, just as an empty member would, so the caller has to
    // check the size before it looks at the content.
    if (!p) return out;
    char buf[4096];
    // Appending by the count from fread keeps zero bytes, which a C string append would stop at.
    // The pipe is drained before pclose, because closing it early could break the writer and turn
    // a good read into a nonzero status.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// The source data set: numeric values with special missing codes, character values with a
// character outside ASCII, labels, formats, an index, constraints and extended attributes.
data::DataSetSpec sourceDataSet() {
    data::DataSetSpec s;
    s.label = "Quarterly \"sales\" figures";
    auto var = [](const char* name, uint8_t type, int32_t length, const char* label, const char* format,
                  int16_t width, int16_t decimals) {
        data::VariableSpec v;
        v.name = name;
        v.type = type;
        v.length = length;
        v.label = label;
        v.format = format;
        v.formatWidth = width;
        v.formatDecimals = decimals;
        return v;
    };
    s.variables = {var("id", kVarNumeric, 8, "Identifier", "BEST", 8, 0),
                   var("name", kVarCharacter, 12, "Customer name", "$", 12, 0),
                   var("amount", kVarNumeric, 8, "Amount due", "COMMA", 10, 2),
                   var("when", kVarNumeric, 8, "", "DATE", 9, 0)};
    // Cells follow the order of s.variables. The first name takes 4 bytes for 3 characters and the
    // last is empty, so filling them to the length of 12 bytes adds 8 and 12 blanks. The missing
    // values use three different codes: a period, a letter and an underscore.
    s.rows = {
        {1.0, std::string("Zo\xc3\xab"), 1234.5, 21915.0},
        {2.0, std::string("Bob"), data::missingValue('.'), data::missingValue('A')},
        {3.0, std::string(""), -0.25, data::missingValue('_')},
    };
    // expectedDataSet spells out this index and the constraint below as fixed text instead of
    // reading them from the spec, so a change to either has to be made in both places.
    s.indexes = {data::IndexSpec{"id", {"id"}, true, 0}};
    data::ConstraintSpec notNull;
    notNull.kind = kConstraintNotNull;
    notNull.name = "id_present";
    notNull.variables = {"id"};
    notNull.message = "an id is needed";
    s.constraints = {notNull};
    data::AttributeSpec a1;
    a1.name = "source";
    a1.text = "ledger";
    data::AttributeSpec a2;
    // The owner is the name of one of the variables above and the value is a number, whereas a1
    // sets no owner and holds text, so both forms are present.
    a2.owner = "amount";
    a2.name = "scale";
    a2.numeric = true;
    a2.number = 100;
    s.attributes = {a1, a2};
    return s;
}

// JSON has no number for a missing value, so it becomes an object with its code, such as
// {"missing": "A"}, and is sorted out before anything is printed as a number. Seventeen
// significant digits let every finite double be read back unchanged; -0.25 still prints as -0.25.
std::string jsonNumber(double v) {
    if (data::isMissing(v)) return std::string("{\"missing\": ") + jsonString(std::string(1, data::missingCode(v))) + "}";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// What the decoder must find: labels, formats and every value as the source holds it.
std::string expectedDataSet(const data::DataSetSpec& s) {
    std::ostringstream j;
    // The head's size bound: 8 for a numeric variable shorter than 8, else length * 1.5 + 4.
    int64_t sizeBound = 0;
    // Integer division rounds the half down for odd lengths. In the source data set id, amount and
    // when give 8 + 4 + 4 = 16 each and name gives 12 + 6 + 4 = 22, so the bound is 70.
    for (const auto& v : s.variables)
        sizeBound += v.type == kVarNumeric && v.length < 8 ? 8 : v.length + v.length / 2 + 4;
    j << "{\"sizeBound\": " << sizeBound << ", \"label\": " << jsonString(s.label) << ", \"variables\": [";
    for (size_t i = 0; i < s.variables.size(); ++i) {
        const auto& v = s.variables[i];
        // The type is cast to int because an 8-bit value would go into the stream as a character
        // and spoil the JSON.
        j << (i ? ", " : "") << "{\"name\": " << jsonString(v.name) << ", \"label\": " << jsonString(v.label)
          << ", \"format\": " << jsonString(v.format) << ", \"formatWidth\": " << v.formatWidth
          << ", \"formatDecimals\": " << v.formatDecimals << ", \"length\": " << v.length
          << ", \"type\": " << int(v.type) << "}";
    }
    j << "], \"rows\": [";
    for (size_t r = 0; r < s.rows.size(); ++r) {
        j << (r ? ", " : "") << "[";
        for (size_t i = 0; i < s.rows[r].size(); ++i) {
            j << (i ? ", " : "");
            if (const double* d = std::get_if<double>(&s.rows[r][i])) j << jsonNumber(*d);
            else {
                std::string t = std::get<std::string>(s.rows[r][i]);
                // Character values are expected at their full stored length: "Bob" becomes 3
                // letters and 9 blanks. The length counts bytes, and resize would cut a longer
                // value without notice. A row may not have more cells than there are variables, as
                // the index is used for both.
                t.resize(static_cast<size_t>(s.variables[i].length), ' ');
                j << jsonString(t);
            }
        }
        j << "]";
    }
    // These texts match only a spec with this one index and constraint, so the function can't
    // serve a data set with others.
    j << "], \"indexes\": [{\"name\": \"id\", \"variables\": [\"id\"]}]";
    j << ", \"constraints\": [{\"kind\": 1, \"name\": \"id_present\", \"variables\": [\"id\"], "
         "\"message\": \"an id is needed\"}]";
    j << ", \"compression\": \"NO\"}";
    return j.str();
}

TEST_F(ZipputArchiveTest, OneEntryOfEveryKindReadsBackWithIndependentTools) {
    fs::path src = dir_ / "src";
    // The last line has no line end, yet the expected text further down has one: publishing a text
    // file completes its final line. The empty line in the middle must survive.
    writeFile(src / "notes.txt", "first line\nsecond line with 'quotes' and \"doubles\"\n\nlast line without end");
    std::string binary;
    // The factor is odd, so the low byte runs through all 256 values before it repeats: 0, 239,
    // 222 and so on. The content therefore includes zero bytes and both line end characters. The
    // largest product, 19999 * 7919, still fits in an int.
    for (int i = 0; i < 20000; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xff));
    writeFile(src / "blob.bin", binary);
    writeFile(src / "viewer.html", "<html><body>viewer</body></html>\n");
    writeFile(src / "viewer.txt", "text viewer line\n");
    writeFile(src / "body1.html", "<p>one</p>");
    writeFile(src / "body2.html", "<p>two</p>");
    writeFile(src / "frame.html", "<frameset/>");
    writeFile(src / "inner.txt", "inner file\n");

    ASSERT_EQ(data::assignLibrary("LIB", (dir_ / "lib").string()), 0u);
    data::DataSetSpec ds = sourceDataSet();
    // The capital letter is deliberate input for the naming rules: the image is expected as
    // sales.qad in lower case, while the CSV test expects the same member as Sales.csv.
    ASSERT_EQ(data::createDataSet("LIB", "Sales", ds), 0u);
    // The expected chunks are 1024, 476 and 5 bytes. The first record is cut at 1024, leaving 1500
    // - 1024 = 476, and the second starts a chunk of its own instead of filling up the one before.
    ASSERT_EQ(data::writeMember("LIB", "cube", "MDDB", {std::string(1500, 'm'), "short"}), 0u);
    ASSERT_EQ(data::writeMember("LIB", "dm", "DMDB", {"d"}), 0u);
    ASSERT_EQ(data::writeMember("LIB", "fd", "FDB", {}), 0u);
    // The first record is 8 bytes of engine name plus 56 more, 64 in all. It is expected to show
    // up as header fields of the image, so the only chunk left is the 6 bytes of "select".
    ASSERT_EQ(data::writeMember("LIB", "vw", "VIEW", {std::string("QRYVIEW ") + std::string(56, '\1'), "select"}), 0u);
    ASSERT_EQ(data::writeCatalog("LIB", "formats", {{"one", "SOURCE", "first entry", "data step", 0, 0}}), 0u);

    // Packages are built from the innermost outwards, because make_shared copies the PackageSpec
    // it is given. An entry added to inner2 after that copy would not reach the archive.
    PackageSpec inner2;
    inner2.description = "deepest";
    inner2.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "inner.txt"));
    PackageSpec inner;
    inner.description = "inner package";
    inner.entries.push_back(fileEntry(ENTRY_TEXT_FILE, src / "inner.txt"));
    EntrySpec deeper;
    deeper.kind = ENTRY_PACKAGE;
    deeper.nestedName = "deeper";
    deeper.nested = std::make_shared<PackageSpec>(inner2);
    inner.entries.push_back(deeper);

    PackageSpec pkg;
    pkg.description = "every kind";
    pkg.abstract = "Abstract with \xc3\xa9";
    pkg.nameValue = "owner=qa";
    EntrySpec text = fileEntry(ENTRY_TEXT_FILE, src / "notes.txt");
    text.description = "the notes";
    pkg.entries.push_back(text);
    EntrySpec bin = fileEntry(ENTRY_BINARY_FILE, src / "blob.bin");
    bin.mimeType = "application/octet-stream";
    // The drive is dropped and the backslashes turn into slashes, so the member is expected as
    // data/out/blob.bin.
    bin.folder = "C:\\data\\out";
    pkg.entries.push_back(bin);
    pkg.entries.push_back(memberEntry(ENTRY_DATASET, "LIB", "Sales"));
    pkg.entries.push_back(memberEntry(ENTRY_MDDB, "LIB", "cube"));
    pkg.entries.push_back(memberEntry(ENTRY_DMDB, "LIB", "dm"));
    pkg.entries.push_back(memberEntry(ENTRY_FDB, "LIB", "fd"));
    pkg.entries.push_back(memberEntry(ENTRY_VIEW, "LIB", "vw"));
    pkg.entries.push_back(memberEntry(ENTRY_CATALOG, "LIB", "formats"));
    EntrySpec ref;
    ref.kind = ENTRY_REFERENCE;
    ref.referenceKind = REFERENCE_URL;
    ref.reference = "http://example.org/a b";
    pkg.entries.push_back(ref);
    EntrySpec viewer = fileEntry(ENTRY_VIEWER, src / "viewer.html");
    viewer.viewerKind = VIEWER_HTML;
    pkg.entries.push_back(viewer);
    EntrySpec tviewer = fileEntry(ENTRY_VIEWER, src / "viewer.txt");
    tviewer.viewerKind = VIEWER_TEXT;
    tviewer.encoding = "UTF-8";
    // The two offsets are reported as one sum in the member's comment: 10 + 5 = 15.
    tviewer.encodingOffset = 10;
    tviewer.encodingOffset2 = 5;
    pkg.entries.push_back(tviewer);
    EntrySpec html;
    html.kind = ENTRY_HTML;
    // This single entry produces three members, two bodies and a frame, which share one collection
    // number. Only the first body is given a URL, so only its comment may carry __url__.
    html.html().bodies = {HtmlPieceSpec{(src / "body1.html").string(), 1, "b1.html"}, HtmlPieceSpec{(src / "body2.html").string()}};
    html.html().frame = HtmlPieceSpec{(src / "frame.html").string()};
    pkg.entries.push_back(html);
    EntrySpec nested;
    nested.kind = ENTRY_PACKAGE;
    nested.nestedName = "Inner";
    nested.description = "nested one";
    nested.nested = std::make_shared<PackageSpec>(inner);
    pkg.entries.push_back(nested);

    qelhost::publish::PublishOutcome outcome;
    ASSERT_EQ(publish(pkg, archiveSpec("every"), &outcome), 0u) << outcome.failedStep << " " << outcome.message;
    fs::path archive = out_ / "every.qpk";
    ASSERT_TRUE(fs::exists(archive));
    // The output folder must hold the archive and nothing else, which also catches working files
    // left behind.
    EXPECT_EQ(outFiles(), std::vector<std::string>{"every.qpk"});

    std::ostringstream j;
    // Thirteen entries give sixteen members: the HTML entry counts for three, and PackageMetaData
    // is added by the publish itself.
    j << "{\"names\": [\"notes.txt\", \"data/out/blob.bin\", \"sales.qad\", \"cube.qam\", \"dm.qdm\", \"fd.qaf\", \"vw.qav\", "
         "\"formats.qac\", \"qel001.ref\", \"viewer.html\", \"viewer.txt\", \"body1.html\", \"body2.html\", "
         "\"frame.html\", \"Inner.qpk\", \"PackageMetaData\"],";
    // The spacing is part of the expectation, including the two blanks after txtfile. Collection
    // numbers rise across the package, 1 and 2 for the viewers and 3 for all HTML pieces. __maxl__
    // stays at 32767 for short lines and grows only when a line is longer.
    j << "\"comments\": {"
         "\"notes.txt\": \"__type__=txtfile  __maxl__=32767 __version__=0 __desc__=\\\"the notes\\\"\","
         "\"data/out/blob.bin\": \"__type__=binfile  __version__=0 __mime__='application/octet-stream'\","
         "\"cube.qam\": \"__type__=mddb __version__=0\","
         "\"formats.qac\": \"__type__=catalog __version__=0\","
         "\"qel001.ref\": \"__type__=referen __version__=0 __refType__=URL\","
         "\"viewer.html\": \"__type__=viewer __coll__=1 __viewer__=html __version__=0\","
         "\"viewer.txt\": \"__type__=viewer __coll__=2 __viewer__=text __encodingOffset__=15 __encoding__=UTF-8 "
         "__maxl__=32767 __version__=0\","
         "\"body1.html\": \"__type__=html __coll__=3 __bodyCount__=2 __body__ __url__=b1.html __version__=0\","
         "\"body2.html\": \"__type__=html __coll__=3 __bodyCount__=2 __body__ __version__=0\","
         "\"frame.html\": \"__type__=html __coll__=3 __frame__ __version__=0\","
         "\"Inner.qpk\": \"__type__=package __desc__=\\\"nested one\\\"\","
         "\"PackageMetaData\": \"__type__=meta __desc__=\\\"every kind\\\"\"},";
    // For the data set only the start of the comment is fixed; whatever follows the version is
    // left open.
    j << "\"commentPrefixes\": {\"sales.qad\": \"__type__=dataset __version__=34\"},";
    j << "\"texts\": {\"notes.txt\": " << jsonString("first line\nsecond line with 'quotes' and \"doubles\"\n\nlast line without end\n")
      << ", \"qel001.ref\": \"http://example.org/a b\\n\"},";
    j << "\"metadata\": {\"abstract\": \"Abstract with \\u00e9\"},";
    j << "\"memberImages\": {\"cube.qam\": {\"wire\": 7, \"name\": \"cube\", \"attribute\": 0, \"engine\": \"\", "
         "\"chunks\": [1024, 476, 5]}, \"dm.qdm\": {\"wire\": 8, \"chunks\": [1]}, \"fd.qaf\": {\"wire\": 9, "
         "\"chunks\": []}, \"vw.qav\": {\"wire\": 10, \"attribute\": 4, \"headerFlag\": 1, \"engine\": "
         "\"QRYVIEW \", \"chunks\": [6]}},";
    j << "\"catalogRecords\": {\"formats.qac\": 1},";
    j << "\"datasets\": {\"sales.qad\": " << expectedDataSet(ds) << "},";
    j << "\"nested\": {\"Inner.qpk\": {\"names\": [\"inner.txt\", \"deeper.qpk\", \"PackageMetaData\"], "
         "\"nested\": {\"deeper.qpk\": {\"names\": [\"inner.txt\", \"PackageMetaData\"]}}}}}";
    EXPECT_EQ(checkArchive(archive, j.str()), "OK");
}

TEST_F(ZipputArchiveTest, DataSetAsCsvIsABinaryFileMemberWithCsvProperties) {
    ASSERT_EQ(data::assignLibrary("LIB", (dir_ / "lib").string()), 0u);
    ASSERT_EQ(data::createDataSet("LIB", "Sales", sourceDataSet()), 0u);
    PackageSpec pkg;
    EntrySpec e = memberEntry(ENTRY_DATASET, "LIB", "Sales");
    // With this flag the data set entry is no longer written as an image: the comment calls it a
    // binfile, and the separator and the no-labels flag come back as __csvsep__ and __csvnol__.
    e.asCsv = true;
    e.csvSeparator = ';';
    e.csvFlags = kEntryCsvNoLabels;
    pkg.entries.push_back(e);
    qelhost::publish::PublishOutcome outcome;
    ASSERT_EQ(publish(pkg, archiveSpec("csv"), &outcome), 0u) << outcome.message;
    std::string expected =
        "{\"names\": [\"Sales.csv\", \"PackageMetaData\"], \"comments\": {\"Sales.csv\": "
        "\"__type__=binfile __csvsep__=\\\";\\\" __version__=0 __mime__='application/x-comma-separated-values' "
        "__csvnol__ __csvu8__\"}}";   // the text of a UTF-8 session is UTF-8, and marked so
    EXPECT_EQ(checkArchive(out_ / "csv.qpk", expected), "OK");
}

// The head of a data set image byte for byte: blank-padded texts (the header text, the
// compression, the sort text) go without their trailing blanks, the 8-byte texts whole.
TEST_F(ZipputArchiveTest, DataSetImageHeadIsWrittenAsTheFormatSays) {
    ASSERT_EQ(data::assignLibrary("LIB", (dir_ / "lib").string()), 0u);
    data::DataSetSpec s;
    s.label = "Lbl";
    s.headerText = "HT";
    s.variables = {{"x", kVarNumeric, 8}};
    s.rows = {{1.0}};
    s.sortKeys = {1};
    ASSERT_EQ(data::createDataSet("LIB", "Small", s), 0u);
    PackageSpec pkg;
    pkg.entries.push_back(memberEntry(ENTRY_DATASET, "LIB", "Small"));
    ASSERT_EQ(publish(pkg, archiveSpec("head")), 0u);
    const std::string image = unzipMember(out_ / "head.qpk", "small.qad");

    // Numbers are four bytes with the highest first, so 8 becomes 00 00 00 08.
    auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    // The count includes the closing zero byte: "HT" is written as 3, H, T, 0, and an empty text
    // as 1 followed by a single zero.
    auto counted = [&](const std::string& t) { return be32(static_cast<uint32_t>(t.size() + 1)) + t + '\0'; };
    std::string rest = std::string("LIB     ") + counted("SMALL") + "DATA    " + counted("Lbl") +
                       be32(1) + be32(1) + be32(8) + be32(16) +   // observations, variables, length, size bound
                       counted("HT") + counted("NO") + "E" + be32(0) + std::string(24, '\0') +   // word, pairs
                       be32(1) + counted("") + std::string(2, '\0') +   // one sort key, no sort text or word
                       be32(0) + be32(0);                                // no indexes, no constraints
    // The third word is the length of the whole head, so the 12 bytes of these three words are
    // added to the rest: 112 + 12 = 124 here. Adding a field to rest adjusts it by itself.
    const std::string head = be32(4) + be32(1) + be32(static_cast<uint32_t>(rest.size() + 12)) + rest;
    // This has to stop the test, since substr throws when its start lies beyond the end, as it
    // would for an image that could not be read.
    ASSERT_GE(image.size(), head.size());
    EXPECT_EQ(image.substr(0, head.size()), head);
    EXPECT_EQ(image.substr(head.size(), 4), be32(2));   // the variables section follows
}

TEST_F(ZipputArchiveTest, TextLinesLongerThanAnyRecordLengthArriveWhole) {
    // At 100000 characters the line is well above the 32767 otherwise reported, so __maxl__ must
    // follow the real length and the text must come back without a break.
    std::string longLine(100000, 'x');
    writeFile(dir_ / "long.txt", "short\n" + longLine + "\nend\n");
    PackageSpec pkg;
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, dir_ / "long.txt"));
    ASSERT_EQ(publish(pkg, archiveSpec("long")), 0u);
    std::string expected = "{\"comments\": {\"long.txt\": \"__type__=txtfile  __maxl__=100000 __version__=0\"}, "
                           "\"texts\": {\"long.txt\": " + jsonString("short\n" + longLine + "\nend\n") + "}}";
    EXPECT_EQ(checkArchive(out_ / "long.qpk", expected), "OK");
}

TEST_F(ZipputArchiveTest, ReferenceNamesStayUniqueBeyondThreeHexDigits) {
    PackageSpec pkg;
    // Numbering starts at 1, so entry i is named after i + 1. 4095 is FFF, the last with three
    // digits; 4096 becomes 1000 and the final entry, with i = 4096, becomes 1001 and holds r4096.
    // The names must widen here, not wrap round.
    for (int i = 0; i < 4097; ++i) {
        EntrySpec ref;
        ref.kind = ENTRY_REFERENCE;
        ref.referenceKind = 42;   // unknown kind
        ref.reference = "r" + std::to_string(i);
        pkg.entries.push_back(ref);
    }
    ASSERT_EQ(publish(pkg, archiveSpec("refs")), 0u);
    std::string expected = "{\"comments\": {\"qel001.ref\": \"__type__=referen __version__=0 __refType__=unknown\", "
                           "\"qelFFF.ref\": \"__type__=referen __version__=0 __refType__=unknown\", "
                           "\"qel1000.ref\": \"__type__=referen __version__=0 __refType__=unknown\", "
                           "\"qel1001.ref\": \"__type__=referen __version__=0 __refType__=unknown\"}, "
                           "\"texts\": {\"qel1001.ref\": \"r4096\\n\"}}";
    EXPECT_EQ(checkArchive(out_ / "refs.qpk", expected), "OK");
}

TEST_F(ZipputArchiveTest, ArchiveModeFillsTheReferenceFieldsAndHandsThePasswordOnAsGiven) {
    writeFile(dir_ / "a.txt", "a\n");
    PackageSpec pkg;
    pkg.description = "by reference";
    pkg.entries.push_back(fileEntry(ENTRY_TEXT_FILE, dir_ / "a.txt"));
    auto spec = archiveSpec("byref");
    spec.mode = PUBLISH_ARCHIVE;
    spec.options.emplace_back("HTTP_PASSWORD", "{qel}c2VjcmV0");
    spec.returnLocation = true;
    // The test copies the reference archive after publish has returned, so that file must still be
    // there by then.
    spec.keepArchiveFilerefs = true;
    qelhost::publish::PublishOutcome outcome;
    ASSERT_EQ(publish(pkg, spec, &outcome), 0u) << outcome.message;
    EXPECT_EQ(outcome.transportWord, "ARCHIVE");
    EXPECT_EQ(outcome.archivePath, (out_ / "byref.qpk").string());
    EXPECT_EQ(outcome.publishedLocation, (out_ / "byref.qpk").string());
    EXPECT_EQ(outcome.returnedLocation, (out_ / "byref.qpk").string());
    EXPECT_TRUE(outcome.locationUrl.empty());   // a local file
    // The size is asserted first because the lines below index into the list. NAME comes from the
    // archive's file name, and the password option must come back character for character.
    ASSERT_EQ(outcome.referenceOptions.size(), 2u);
    EXPECT_EQ(outcome.referenceOptions[0].first, "NAME");
    EXPECT_EQ(outcome.referenceOptions[0].second, "byref.qpk");
    EXPECT_EQ(outcome.referenceOptions[1].first, "HTTP_PASSWORD");
    EXPECT_EQ(outcome.referenceOptions[1].second, "{qel}c2VjcmV0");
    ASSERT_FALSE(outcome.referencePath.empty());
    // The reference archive holds the package data alone, by reference to the main archive.
    fs::path refCopy = dir_ / "reference.qpk";
    fs::copy_file(outcome.referencePath, refCopy);
    EXPECT_EQ(checkArchive(refCopy, "{\"names\": [\"PackageMetaData\"], \"metadata\": {\"byReference\": true}, "
                                    "\"comments\": {\"PackageMetaData\": \"__type__=meta __desc__=\\\"by reference\\\"\"}}"),
              "OK");
    // The entry itself must be in the main archive, as the reference archive lists no a.txt.
    EXPECT_EQ(checkArchive(out_ / "byref.qpk", "{\"names\": [\"a.txt\", \"PackageMetaData\"]}"), "OK");
}

}  // namespace
