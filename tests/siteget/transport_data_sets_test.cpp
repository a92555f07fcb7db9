// Data sets stored as transport files in a SharePoint list (the test peer): published by
// qelhost through siteput and retrieved through siteget, the result equals the same package
// through an archive; a damaged document is refused and leaves no data set.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <string>
#include "common/packed_record.h"
#include "host/datasets/dataset_api.h"
#include "tests/peers/sharepoint_peer.h"
#include "tests/support/host_fixture.h"
#include "tests/support/shell_run.h"

namespace fs = std::filesystem;
namespace data = qelhost::data;
using shelltest::Outcome;
using shelltest::quoteShell;
using shelltest::run;

namespace {

// Yields 29 rows: one for each of the 28 missing-value codes, with ids 1 to 28, then one with id
// 100. The size check on the published document counts on that 29, so a change in the number of
// rows must be made there too.
data::DataSetSpec sample() {
    data::DataSetSpec s;
    s.label = "Measures with every missing value";
    s.variables = {
        {"id", kVarNumeric, 8, "Identifier", "BEST", 12, 0, "BEST", 12},
        {"amount", kVarNumeric, 8, "Amount", "COMMA", 10, 2, "COMMA", 10, 2},
        {"short", kVarNumeric, 4, "Four bytes"},
        {"note", kVarCharacter, 1500, "A long note", "$", 1500},
    };
    // The position of a code decides its row: '.' gives id 1, '_' gives id 2, 'A' gives id 3 and
    // 'Z' gives id 28.
    const std::string codes = "._ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (size_t i = 0; i < codes.size(); ++i) {
        std::string note(1500, ' ');
        // A letter at every seventh position leaves runs of six blanks for packing to shorten, and
        // adding i shifts the letters so that neighbouring rows differ. Row 0 starts with 'A',
        // then 'H' at 7 and 'O' at 14.
        for (size_t k = 0; k < note.size(); k += 7) note[k] = static_cast<char>('A' + (i + k) % 26);
        s.rows.push_back({static_cast<double>(i + 1), data::missingValue(codes[i]), i * 0.5, note});
    }
    // This row turns the columns round: amount has a real number while short is missing. Its note
    // has bytes outside ASCII, a semicolon and a quote, and is far shorter than the 1500 of the
    // variable.
    s.rows.push_back({100.0, -12.75, data::missingValue('_'), std::string("last\xbc\xbc;\"row\"", 11)});
    s.sortKeys = {1};
    s.attributes = {{"", "Owner", false, 0, "team"}, {"amount", "Scale", true, 100.0, ""}};
    return s;
}

// A data set with an index and integrity constraints: the engine builds them in another order
// than the archive's loader, so its file is compared by content, not byte for byte.
data::DataSetSpec keyed() {
    data::DataSetSpec s;
    s.variables = {{"id", kVarNumeric, 8}, {"code", kVarCharacter, 4, "Code"}};
    // Ids 1 to 50 are distinct and positive, so the rows meet all three constraints below. The
    // codes alternate, 25 rows each, so the index on code has to accept duplicates; "odd " carries
    // a blank to fill the width of 4.
    for (int i = 1; i <= 50; ++i) s.rows.push_back({double(i), std::string(i % 2 ? "odd " : "even")});
    s.indexes = {{"code", {"code"}, false, 0}};
    s.constraints = {{kConstraintNotNull, "id_nn", {"id"}},
                     {kConstraintCheck, "id_pos", {}, "id > 0", "", "", "", 0, 0, 0, "positive ids only"},
                     {kConstraintPrimaryKey, "pk", {"id"}}};
    return s;
}

// Gives each test its own peer and its own directory, with both sample data sets in the library
// SRC. The tests run qelhost as a separate command, which finds the data sets through the
// directory named in --library.
class SiteTransportDataSets : public HostTest {
protected:
    // The base fixture goes first and the peer before the data. A failed ASSERT here ends the
    // set-up and gtest then skips the test body, but TearDown still runs.
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_TRUE(peer.start()) << "the SharePoint peer did not start";
        dir = peers::tempDir("qel-siteget-transport");
        ASSERT_EQ(data::assignLibrary("SRC", (dir / "src").string()), 0u);
        ASSERT_EQ(data::createDataSet("SRC", "MEASURES", sample()), 0u);
        ASSERT_EQ(data::createDataSet("SRC", "keyed", keyed()), 0u);
    }
    void TearDown() override {
        // The library is released before its files are removed, and the base fixture is taken down
        // last, the reverse of the set-up.
        data::clearLibrary("SRC");
        fs::remove_all(dir);
        HostTest::TearDown();
    }
    // Shared by the site and the archive publishing, so that the two results can be compared file
    // by file. QEL_SOURCE_DIR has to be a string literal, because it is joined to its neighbours
    // by the compiler.
    std::string entries() const {
        return "--library SRC=" + (dir / "src").string() + " --description 'Data set as a transport file' "
               "--dataset SRC.measures --dataset SRC.keyed --text-file " QEL_SOURCE_DIR "/samples/notes.txt";
    }
    // The single quotes keep the shell from consuming the backslash in the user name. The blank at
    // the end is needed, as callers append the next option directly.
    static std::string login() { return "--option HTTP_USER='QELDOM\\alice' --option HTTP_PASSWORD=pw-of-alice "; }
    Outcome publishSite(const std::string& folder) {
        return run(kQelhost + " publish --to SHAREPOINT --option SITE_URL=" + peer.siteUrl() +
                   " --option LIST_NAME=Documents --option COLLECTION_FOLDER=" + folder + " --option INITIALIZE_SITE= " +
                   login() + entries());
    }
    // Quotes the site address and the target for the shell, but not the folder, so folder names
    // have to be plain words.
    Outcome retrieveSite(const std::string& folder, const fs::path& into) {
        return run(kQelhost + " retrieve --from FROM_SHAREPOINT --location " + quoteShell(peer.siteUrl()) +
                   " --option LIST_NAME=Documents " + login() + "--option COLLECTION_FOLDER=" + folder + " --into " +
                   quoteShell(into.string()));
    }
    // The Python text reads the peer's state as d, with d['items'] and d['log'] used here.
    // Whatever it prints comes back as is, which is why the expected strings end in a line feed
    // unless the text prints with end=''.
    std::string query(const std::string& python) const { return peer.query(python); }
    peers::SharePointPeer peer;
    fs::path dir;
};

TEST_F(SiteTransportDataSets, ReadBackAsThroughAnArchive) {
    Outcome pub = publishSite("measures");
    ASSERT_EQ(pub.rc, 0) << pub.out;
    // One document of packed transport records, a multiple of 80 bytes, typed "dataset".
    EXPECT_EQ(query("print([(i['ref'].rsplit('/',1)[1], i['fields'].get('QELtype')) for i in d['items'] "
                    "if i['ref'].endswith('.qtc')])"),
              "[('measures.qtc', 'dataset'), ('keyed.qtc', 'dataset')]\n");
    std::string qtc = peer.file(peer.listRoot() + "/measures/measures.qtc");
    EXPECT_EQ(qtc.size() % 80, 0u);
    // The note column alone would take 29 * 1500 = 43500 bytes unpacked, so a document below 21750
    // bytes shows that packing took place.
    EXPECT_LT(qtc.size(), 29u * 1500 / 2);   // blank runs are packed

    fs::create_directories(dir / "archive");
    Outcome arc = run(kQelhost + " publish --to ARCHIVE --option ARCHIVE_PATH=" + (dir / "archive").string() +
                      " --option ARCHIVE_NAME=measures " + entries());
    ASSERT_EQ(arc.rc, 0) << arc.out;
    Outcome got = retrieveSite("measures", dir / "site");
    ASSERT_EQ(got.rc, 0) << got.out;
    Outcome ref = run(kQelhost + " retrieve --from FROM_ARCHIVE --location " + (dir / "archive" / "measures.qpk").string() +
                      " --into " + (dir / "arc").string());
    ASSERT_EQ(ref.rc, 0) << ref.out;
    // Every file but keyed.qds has to match byte for byte, measures.qds included, and a file
    // present on one side only also makes diff fail.
    Outcome diff = run("diff -r --exclude=keyed.qds " + (dir / "site").string() + " " + (dir / "arc").string());
    EXPECT_EQ(diff.rc, 0) << diff.out;
    // Sorting the dump removes the order in which tables and rows were built, so only the content
    // counts.
    auto content = [](const fs::path& file) { return run("sqlite3 -readonly " + file.string() + " .dump | sort").out; };
    const std::string site = content(dir / "site" / "library" / "keyed.qds");
    const std::string archive = content(dir / "arc" / "library" / "keyed.qds");
    // The exit code of the dump is not looked at, and two empty dumps would be equal. Finding the
    // constraint rows shows that there is something to compare.
    EXPECT_NE(site.find("INSERT INTO cons"), std::string::npos) << site;
    EXPECT_EQ(site, archive);

    // The retrieved library holds the data set with its description and every value.
    ASSERT_EQ(data::assignLibrary("GOT", (dir / "site" / "library").string()), 0u);
    data::DataSetSpec back, source;
    ASSERT_EQ(data::readDataSet("GOT", "MEASURES", back), 0u);
    ASSERT_EQ(data::readDataSet("SRC", "MEASURES", source), 0u);
    data::clearLibrary("GOT");
    EXPECT_EQ(back.label, source.label);
    ASSERT_EQ(back.variables.size(), source.variables.size());
    for (size_t i = 0; i < back.variables.size(); ++i) {
        EXPECT_EQ(back.variables[i].label, source.variables[i].label);
        EXPECT_EQ(back.variables[i].format, source.variables[i].format);
        EXPECT_EQ(back.variables[i].formatDecimals, source.variables[i].formatDecimals);
        EXPECT_EQ(back.variables[i].informatWidth, source.variables[i].informatWidth);
    }
    ASSERT_EQ(back.rows.size(), source.rows.size());
    for (size_t r = 0; r < back.rows.size(); ++r) {
        // Amount is missing in 28 of the 29 rows. Comparing bits tells one missing code from
        // another, which a comparison of the numbers could not be relied on to do.
        EXPECT_EQ(data::bitsOf(std::get<double>(back.rows[r][1])), data::bitsOf(std::get<double>(source.rows[r][1])));
        EXPECT_EQ(back.rows[r][3], source.rows[r][3]);
    }
}

// The options of a data set that goes as a transport file in collection mode are refused by the
// command line (exit 2, nothing sent), naming the flag and the transport.
TEST_F(SiteTransportDataSets, OptionsOfATransportFileAreRefusedBeforeAnythingIsSent) {
    Outcome pub = run(kQelhost + " publish --to SHAREPOINT --option SITE_URL=" + peer.siteUrl() +
                      " --option LIST_NAME=Documents --option COLLECTION_FOLDER=opts " + login() + "--library SRC=" +
                      (dir / "src").string() + " --dataset SRC.measures --options 'KEEP=id'");
    EXPECT_EQ(pub.rc, 2) << pub.out;
    EXPECT_NE(pub.out.find("destination 1 (--to SHAREPOINT): --options after --dataset in collection mode is not one "
                           "that SHAREPOINT takes"),
              std::string::npos)
        << pub.out;
    // An empty log means that not even a preparatory request reached the peer.
    EXPECT_EQ(query("print(len(d['log']))"), "0\n");
}

TEST_F(SiteTransportDataSets, AFailedExportSendsNoDocument) {
    // A data set file that is no data set: qelhost finds it there, its export fails.
    std::ofstream(dir / "src" / "nosuch.qds") << "not a data set\n";
    Outcome pub = run(kQelhost + " publish --to SHAREPOINT --option SITE_URL=" + peer.siteUrl() +
                      " --option LIST_NAME=Documents --option COLLECTION_FOLDER=absent --option INITIALIZE_SITE= " +
                      login() + "--library SRC=" + (dir / "src").string() + " --dataset SRC.nosuch");
    EXPECT_NE(pub.rc, 0) << pub.out;
    EXPECT_NE(pub.out.find("transport file could not be written"), std::string::npos) << pub.out;
    // Only document uploads are counted, as other requests may come before the export fails.
    EXPECT_EQ(query("print(sum(1 for e in d['log'] if e['method'] == 'CopyIntoItems'))"), "0\n");
}

// The records of a packed document, and a document of packed records blank-padded as siteput
// writes it.
std::string expand(const std::string& packed) {
    const auto* cursor = reinterpret_cast<const uint8_t*>(packed.data());
    auto remaining = static_cast<int32_t>(packed.size());
    // Allows for 64 bytes of output per packed byte. The sizes are passed as int32_t, so the
    // packed text has to stay below 32 MiB for the product to fit.
    std::string plain(packed.size() * 64, '\0');
    int32_t got = pubExpandPacked(&cursor, &remaining, reinterpret_cast<uint8_t*>(plain.data()),
                                  static_cast<int32_t>(plain.size()));
    plain.resize(static_cast<size_t>(got));
    return plain;
}
std::string pack(const std::string& records) {
    std::string out;
    // Bytes at the end that do not fill a record are dropped.
    for (size_t at = 0; at + kPackedRecordSize <= records.size(); at += kPackedRecordSize) {
        const auto* cursor = reinterpret_cast<const uint8_t*>(records.data() + at);
        int32_t remaining = kPackedRecordSize;
        // One record may need several calls: each moves the cursor on, lowers remaining and writes
        // from the start of the buffer, whose filled part is then appended.
        while (remaining > 0) {
            uint8_t packed[kPackedRecordMax];
            int32_t position = 0;
            pubPackRecord(&cursor, packed, &remaining, &position);
            out.append(reinterpret_cast<char*>(packed), static_cast<size_t>(position));
        }
    }
    // The outer remainder turns a full record of padding into none when the length is already a
    // multiple.
    out.append((kPackedRecordSize - out.size() % kPackedRecordSize) % kPackedRecordSize, ' ');
    return out;
}

TEST_F(SiteTransportDataSets, DamagedDocumentsAndVersionsLeaveNoDataSet) {
    ASSERT_EQ(publishSite("damaged").rc, 0);
    const std::string ref = peer.listRoot() + "/damaged/measures.qtc";
    const std::string qtc = peer.file(ref);
    std::string records = expand(qtc);
    records.resize(records.size() / kPackedRecordSize * kPackedRecordSize);   // the blank padding goes
    // The second case keeps 400 bytes of records, so there must be more than that for the cut to
    // remove anything.
    ASSERT_GT(records.size(), 400u);
    ASSERT_EQ(pack(records), qtc);   // the document is what this test writes
    std::string wrongCount = records;
    // Skips the zero fill at the end and takes the last other byte as the end of the count, eight
    // bytes after the 'Z'. The next assertion checks that this landed correctly.
    size_t end = wrongCount.find_last_not_of('\0') - 8;   // 'Z' and the observation count
    ASSERT_EQ(wrongCount[end], 'Z');
    wrongCount[end + 8] = static_cast<char>(wrongCount[end + 8] + 1);
    // The first cut, at 330 bytes, leaves 10 bytes after four blocks of 80; the second keeps its
    // records whole but loses the end. The version cases use the undamaged document, so the column
    // alone decides: 33 is accepted and 34 refused.
    struct Case {
        const char* what;
        std::string document;
        const char* version;   // the entry's version column
        const char* message;   // part of what qelhost reports; null: retrieved
    } cases[] = {
        {"cut inside a packed record", qtc.substr(0, 330), "3", "ends inside a record"},
        {"cut after whole records", pack(records.substr(0, 400)), "3", "cut short or damaged"},
        {"observation count off by one", pack(wrongCount), "3", "cut short or damaged"},
        {"version 34", qtc, "34.0000000000000", "version"},
        {"version 33", qtc, "33.0000000000000", nullptr},
    };
    // The columns of the item as siteput stored them, for storing the damaged copy as another
    // client would.
    const std::string fields = query(
        "from xml.sax.saxutils import quoteattr\n"
        "it = [i for i in d['items'] if i['ref'].endswith('damaged/measures.qtc')][0]\n"
        "print(''.join('<FieldInformation Type=\"Text\" InternalName=%s Value=%s/>' % (quoteattr(k), quoteattr(v or ''))"
        " for k, v in it['fields'].items() if k != 'QELversion'), end='')");
    for (const Case& c : cases) {
        // The stream closes with the statement, before base64 reads the file.
        std::ofstream(dir / "doc.bin", std::ios::binary) << c.document;
        std::string encoded = run("base64 -w0 " + quoteShell((dir / "doc.bin").string())).out;
        std::string reply = peer.soap("Copy.asmx", "CopyIntoItems",
                                      "<SourceUrl>x</SourceUrl><DestinationUrls><string>" + peer.base() + "/" + ref +
                                          "</string></DestinationUrls><Fields>" + fields +
                                          "<FieldInformation Type='Number' InternalName='QELversion' Value='" +
                                          c.version + "'/></Fields><Stream>" + encoded + "</Stream>");
        ASSERT_NE(reply.find("ErrorCode=\"Success\""), std::string::npos) << c.what << reply;
        // Confirms that the peer holds exactly these bytes, so a refusal below comes from
        // retrieving and not from storing.
        ASSERT_EQ(peer.file(ref), c.document) << c.what;
        // Without this, the output of an earlier case could satisfy or spoil the checks on the
        // directory.
        fs::remove_all(dir / "out");
        Outcome got = retrieveSite("damaged", dir / "out");
        if (!c.message) {
            EXPECT_EQ(got.rc, 0) << c.what << got.out;
            EXPECT_TRUE(fs::exists(dir / "out" / "library" / "measures.qds")) << c.what << got.out;
            continue;
        }
        EXPECT_NE(got.rc, 0) << c.what << got.out;
        EXPECT_NE(got.out.find(c.message), std::string::npos) << c.what << got.out;
        // The folder also holds keyed and the notes file, both undamaged, yet one refused document
        // must leave no output directory at all.
        EXPECT_FALSE(fs::exists(dir / "out")) << c.what << got.out;
        // Looks beside the target, where a leftover with .partial in its name would show that the
        // retrieval did not clean up.
        for (const auto& f : fs::directory_iterator(dir))
            EXPECT_EQ(f.path().filename().string().find(".partial"), std::string::npos) << c.what << f.path();
    }
}

}  // namespace
