// Data sets as CSV, library members and catalogs published to the SharePoint peer and read
// back through the call routines into another library, equal to their sources.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"
#include "tests/getcalls/call_support.h"
#include "tests/peers/sharepoint_peer.h"
#include "tests/support/shell_run.h"
#include "tests/support/host_fixture.h"

namespace fs = std::filesystem;
using calltest::Call;
namespace data = qelhost::data;

namespace {

// Round trip of one data set, one MDDB member and one catalog through a SharePoint list. The test
// builds them in library SRC, publishes them with the qelhost command line, then fetches them into
// library OUT with the call routines and compares both sides. The peer and the temporary directory
// belong to the fixture, so SRC and OUT vanish together in TearDown. RETRIEVE_PACKAGE has to
// succeed before the three calls that fetch single entries.
class SiteDataSets : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        peer.listUrl = "Documents";
        // A listing of more than two items has to be read in several pages.
        peer.rowLimit = 2;
        ASSERT_TRUE(peer.start());
        dir = peers::tempDir("qel-siteget-data");
    }
    void TearDown() override {
        fs::remove_all(dir);
        HostTest::TearDown();
    }
    peers::SharePointPeer peer;
    fs::path dir;
};

TEST_F(SiteDataSets, LoadAsTheirSources) {
    ASSERT_EQ(data::assignLibrary("SRC", (dir / "src").string()), 0u);
    ASSERT_EQ(data::assignLibrary("OUT", (dir / "out").string()), 0u);
    data::DataSetSpec spec;
    data::VariableSpec id, name;
    id.name = "id";
    id.type = kVarNumeric;
    id.length = 8;
    name.name = "name";
    name.type = kVarCharacter;
    name.length = 12;
    spec.variables = {id, name};
    // The last row holds 299 and "row-299", seven characters, which fits the length of 12 set for
    // name.
    for (int i = 0; i < 300; ++i) spec.rows.push_back({double(i), std::string("row-") + std::to_string(i)});
    ASSERT_EQ(data::createDataSet("SRC", "ROWS", spec), 0u);
    std::vector<std::string> records;
    // Lengths jump about but are never zero: i = 0 gives 1 byte, i = 24 gives 889, and i = 25
    // wraps (925 % 900 + 1) to 26.
    for (int i = 0; i < 40; ++i) records.push_back(std::string(static_cast<size_t>(i * 37 % 900 + 1), char('a' + i % 26)));
    ASSERT_EQ(data::writeMember("SRC", "CUBE", "MDDB", records), 0u);
    // The data holds bytes outside ASCII and a run of 1000 blanks before the last character, so
    // trimming or recoding on the way would show in the comparison.
    std::vector<data::CatalogEntry> catalog{{"FIRST", "SOURCE", "a source entry", std::string(500, '\xbc') + "end", 1, 2},
                                            {"SECOND", "FORMAT", "", std::string(1000, ' ') + "x", 3, 4}};
    ASSERT_EQ(data::writeCatalog("SRC", "CAT", catalog), 0u);
    // The command runs as a process of its own, so it gets SRC again through --library. The single
    // quotes keep the shell from consuming the backslash in the user name.
    shelltest::Outcome r = shelltest::run(
        std::string(QELHOST_PATH) + " publish --to SHAREPOINT --option SITE_URL=" + peer.siteUrl() +
        " --option LIST_NAME=Documents --option COLLECTION_FOLDER=data --option INITIALIZE_SITE= "
        "--option HTTP_USER='QELDOM\\alice' --option HTTP_PASSWORD=pw-of-alice --library SRC=" +
        (dir / "src").string() + " --dataset-csv SRC.ROWS --mddb SRC.CUBE --catalog SRC.CAT");
    ASSERT_EQ(r.rc, 0) << r.out;

    Call p;
    // The comma-separated option names pair up in order with the strings after them: LIST_NAME
    // with Documents, COLLECTION_FOLDER with data, and so on.
    p.n().c("FROM_SHAREPOINT").c(peer.siteUrl()).n().n().c("LIST_NAME,COLLECTION_FOLDER,HTTP_USER,HTTP_PASSWORD")
        .c("Documents").c("data").c("QELDOM\\alice").c("pw-of-alice");
    ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
    // Positions count from 1, so 5 is the second of the two empty numerics after the URL; the
    // later calls have theirs at 4.
    ASSERT_EQ(p.status(5), 0u) << qelhost::callrt::lastMessage();
    Call d;
    d.n(2).c("OUT").c("ROWS").n();
    ASSERT_EQ(d.run("RETRIEVE_DATASET"), 0u);
    ASSERT_EQ(d.status(4), 0u) << qelhost::callrt::lastMessage();
    data::DataSetSpec back, source;
    ASSERT_EQ(data::readDataSet("OUT", "ROWS", back), 0u);
    ASSERT_EQ(data::readDataSet("SRC", "ROWS", source), 0u);
    // Compared with SRC as read back, not with spec, so both sides have been through library
    // storage.
    EXPECT_EQ(back.rows, source.rows);
    Call m;
    m.n(3).c("OUT").c("CUBE").n();
    ASSERT_EQ(m.run("RETRIEVE_MDDB"), 0u);
    ASSERT_EQ(m.status(4), 0u) << qelhost::callrt::lastMessage();
    std::vector<std::string> got;
    ASSERT_EQ(data::readMember("OUT", "CUBE", "MDDB", got), 0u);
    EXPECT_EQ(got, records);
    Call c;
    c.n(4).c("OUT").c("CAT").n();
    ASSERT_EQ(c.run("RETRIEVE_CATALOG"), 0u);
    ASSERT_EQ(c.status(4), 0u) << qelhost::callrt::lastMessage();
    std::vector<data::CatalogEntry> back2;
    ASSERT_EQ(data::readCatalog("OUT", "CAT", back2), 0u);
    // Must hold before the loop, which indexes back2 by the size of catalog.
    ASSERT_EQ(back2.size(), catalog.size());
    for (size_t i = 0; i < catalog.size(); ++i) {
        EXPECT_EQ(back2[i].name, catalog[i].name);
        EXPECT_EQ(back2[i].data, catalog[i].data);
    }
}

}  // namespace
