// One text rule for data sets through every transport: a data set holding Latin-1, accented,
// CJK and emoji values (and bytes that are no UTF-8 at all), published by qelhost as a data set
// image and as a CSV entry (one package) to ARCHIVE, WEBDAV (Apache), SHAREPOINT (the test peer) and QUEUE
// (the queue store), comes back from each as the same bytes: in the data set and its CSV from
// the image, in the CSV entry's file (UTF-8 in a UTF-8 session) from the CSV form.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <string>
#include "host/datasets/dataset_api.h"
#include "tests/peers/sharepoint_peer.h"
#include "tests/support/host_fixture.h"
#include "tests/support/shell_run.h"

namespace fs = std::filesystem;
namespace data = qelhost::data;
using shelltest::quoteShell;
using shelltest::run;

namespace {

struct TextCase {
    const char* kind;
    std::string value;
};
const TextCase kTexts[] = {
    {"latin1", "\xC2\xA3 \xC3\xBF \xC3\x97 \xC3\x9F \xC2\xB5"},                        // £ ÿ × ß µ
    {"accented", "Jos\xC3\xA9 \xC3\x86r\xC3\xB8sk\xC3\xB8" "bing \xC5\x91 \xC5\xBE e\xCC\x81"},  // José Ærøskøbing ő ž é
    {"cjk", "\xE6\x9D\xB1\xE4\xBA\xAC \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},         // 東京 한국어
    {"emoji", "\xF0\x9F\x98\x80 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},                    // 😀 👍🏽
    {"raw", "caf\xE9 \xFF\xFE"},                                                       // not UTF-8
};

class TransportText : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        dir = peers::tempDir("qel-transport-text");
        data::DataSetSpec s;
        s.variables = {{"kind", kVarCharacter, 8}, {"value", kVarCharacter, 40}};
        for (const TextCase& t : kTexts) s.rows.push_back({std::string(t.kind), t.value});
        ASSERT_EQ(data::assignLibrary("SRC", (dir / "src").string()), 0u);
        ASSERT_EQ(data::createDataSet("SRC", "TEXTS", s), 0u);
    }
    void TearDown() override {
        data::clearLibrary("SRC");
        fs::remove_all(dir);
        HostTest::TearDown();
    }

    // Publishes the data set in both forms in one package (as an image and as a CSV entry) with
    // the destination flags `to`, retrieves it with `from` and checks every value of each.
    void roundTrip(const std::string& to, const std::string& from) {
        auto pub = run(kQelhost + " publish " + to + " --library SRC=" + (dir / "src").string() +
                       " --dataset SRC.texts --dataset-csv SRC.texts");
        ASSERT_EQ(pub.rc, 0) << pub.out;
        const fs::path into = dir / "back";
        auto got = run(kQelhost + " retrieve " + from + " --into " + quoteShell(into.string()));
        ASSERT_EQ(got.rc, 0) << got.out;
        // The CSV entry comes back as its file: every value at its variable's width.
        const std::string entryCsv = shelltest::readFile(into / "texts.csv");
        for (const TextCase& t : kTexts) {
            SCOPED_TRACE(std::string("CSV entry, ") + t.kind);
            std::string row = t.kind + std::string(8 - std::strlen(t.kind), ' ') + "," + t.value;
            EXPECT_NE(entryCsv.find(row + std::string(40 - t.value.size(), ' ') + "\r\n"), std::string::npos) << entryCsv;
        }
        // The image comes back as the data set and its CSV.
        ASSERT_EQ(data::assignLibrary("GOT", (into / "library").string()), 0u);
        data::DataSetSpec back;
        ASSERT_EQ(data::readDataSet("GOT", "TEXTS", back), 0u);
        data::clearLibrary("GOT");
        const std::string csv = shelltest::readFile(into / "csv" / "texts.csv");
        ASSERT_EQ(back.rows.size(), std::size(kTexts));
        for (size_t r = 0; r < back.rows.size(); ++r) {
            SCOPED_TRACE(std::string("image, ") + kTexts[r].kind);
            std::string value = std::get<std::string>(back.rows[r][1]);
            value.erase(value.find_last_not_of(' ') + 1);
            EXPECT_EQ(value, kTexts[r].value);
            EXPECT_NE(csv.find(std::string(kTexts[r].kind) + "," + kTexts[r].value + "\r\n"), std::string::npos);
        }
    }
    fs::path dir;
};

TEST_F(TransportText, Archive) {
    fs::create_directories(dir / "arc");
    roundTrip("--to ARCHIVE --option ARCHIVE_PATH=" + (dir / "arc").string() + " --option ARCHIVE_NAME=texts",
              "--from FROM_ARCHIVE --location " + (dir / "arc" / "texts.qpk").string());
}

TEST_F(TransportText, WebDav) {
    peers::Apache apache;
    ASSERT_TRUE(apache.start()) << "Apache did not start";
    const std::string url = apache.url("/dav/texts");
    roundTrip("--to WEBDAV --option COLLECTION_URL=" + url, "--from FROM_WEBDAV --location " + url);
}

TEST_F(TransportText, SharePoint) {
    peers::SharePointPeer peer;
    ASSERT_TRUE(peer.start()) << "the SharePoint peer did not start";
    const std::string login = " --option HTTP_USER='QELDOM\\alice' --option HTTP_PASSWORD=pw-of-alice";
    roundTrip("--to SHAREPOINT --option SITE_URL=" + peer.siteUrl() +
                  " --option LIST_NAME=Documents --option INITIALIZE_SITE= --option COLLECTION_FOLDER=texts" + login,
              "--from FROM_SHAREPOINT --location " + quoteShell(peer.siteUrl()) +
                  " --option LIST_NAME=Documents --option COLLECTION_FOLDER=texts" + login);
}

TEST_F(TransportText, Queue) {
    ::setenv("QEL_QUEUE_STORE", (dir / "store").c_str(), 1);
    ::setenv("QEL_QUEUE_BROKER", "", 1);
    ASSERT_EQ(run(kQelhost + " queue define QMTEXT/TEXTS").rc, 0);
    roundTrip("--to QUEUE --location mqseries://QMTEXT/TEXTS", "--from FROM_QUEUE --location mqseries://QMTEXT/TEXTS");
}

}  // namespace
