// A publish that fails halfway returns its status, leaves no partial archive and leaves an
// earlier archive of the same name as it was.
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"
#include "tests/zipput/publish_test_support.h"
#include "common/contract/publish_records.h"
#include "common/status.h"

namespace fs = std::filesystem;
using qelhost::publish::EntrySpec;
using qelhost::publish::PackageSpec;
using namespace zptest;

namespace {

// Drives publish into errors and checks the status, the messages and the state of the output
// folder afterwards. The first test runs a table of cases through one loop: each puts an earlier
// archive in place, adds a good entry and usually a bad one, publishes, and expects the earlier
// bytes back with no other file beside them. The second covers a spec without a location, where
// the outcome depends on the publish mode.
class ZipputFailureTest : public PublishTest {};

// The text in what is the label in failure output and also the key that the if chain in the loop
// compares, so renaming a case means changing both.
struct FailureCase {
    const char* what;
    StatusCode expected;
};

TEST_F(ZipputFailureTest, FailuresLeaveNoPartialArchiveAndTheEarlierOneUntouched) {
    writeFile(dir_ / "good.txt", "good\n");
    ASSERT_EQ(qelhost::data::assignLibrary("LIB", (dir_ / "lib").string()), 0u);
    const std::string earlier = "an earlier archive that must survive";
    const FailureCase cases[] = {
        {"missing file", VX_E_NOT_FOUND},
        {"bad option", VX_E_NOT_SUPPORTED},
        {"missing data set", VX_E_NOT_FOUND},
        {"unknown entry kind", VX_E_NOT_SUPPORTED},
        {"destination name with a folder", PUB_E_DESTINATION_FILENAME},
        {"folder climbing out", PUB_E_MEMBER_PATH},
        {"view of another engine", PUB_E_VIEW_ENGINE},
        {"reference with a line end", PUB_E_REFERENCE_LINE_END},
        {"reference with a carriage return", PUB_E_REFERENCE_LINE_END},
    };
    ASSERT_EQ(qelhost::data::writeMember("LIB", "badview", "VIEW", {std::string(64, 'z')}), 0u);
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round writes the earlier archive again and clears the messages, so neither a
        // damaged file nor a message from the case before can affect the result.
        writeFile(out_ / "pkg.qpk", earlier);
        host().clearIssuedMessages();
        PackageSpec pkg;
        EntrySpec good;
        good.kind = ENTRY_TEXT_FILE;
        good.path = (dir_ / "good.txt").string();
        pkg.entries.push_back(good);   // written before the failing entry
        auto spec = archiveSpec("pkg");
        EntrySpec bad;
        std::string w = c.what;
        if (w == "missing file") {
            bad.kind = ENTRY_BINARY_FILE;
            bad.path = (dir_ / "absent.bin").string();
        } else if (w == "bad option") {
            // Here bad keeps kind 0 and is not added below, so the option is the only thing wrong
            // with this publish.
            spec.options.emplace_back("NO_SUCH_OPTION", "x");
        } else if (w == "missing data set") {
            bad.kind = ENTRY_DATASET;
            bad.libref = "LIB";
            bad.member = "absent";
        } else if (w == "unknown entry kind") {
            bad.kind = 13;
        } else if (w == "destination name with a folder") {
            // Starting from the good entry leaves the destination name as the only difference, so
            // a missing source file can't be the cause of the failure.
            bad = good;
            bad.destinationName = "sub/report.txt";
        } else if (w == "folder climbing out") {
            bad = good;
            // The first step up cancels "a" and the second leaves the root of the archive.
            bad.folder = "a/../../etc";
        } else if (w.rfind("reference with", 0) == 0) {
            // The prefix match serves both reference rows of the table, which differ only in the
            // line end character chosen below.
            bad.kind = ENTRY_REFERENCE;
            bad.referenceKind = 9;
            bad.reference = w == "reference with a line end" ? "http://a/\nhttp://b/" : "http://a/\r";
        } else if (w == "view of another engine") {
            bad.kind = ENTRY_VIEW;
            bad.libref = "LIB";
            bad.member = "badview";
        }
        if (bad.kind != 0) pkg.entries.push_back(bad);
        qelhost::publish::PublishOutcome outcome;
        StatusCode st = publish(pkg, spec, &outcome);
        EXPECT_EQ(statusMasked(st), statusMasked(c.expected)) << std::hex << st;
        EXPECT_FALSE(outcome.message.empty());
        EXPECT_FALSE(host().issuedMessages().empty());
        host().clearIssuedMessages();
        EXPECT_EQ(readFile(out_ / "pkg.qpk"), earlier);
        // The content check alone would miss a partial archive under another name, so the folder
        // listing is compared too.
        EXPECT_EQ(outFiles(), std::vector<std::string>{"pkg.qpk"});
    }
}

TEST_F(ZipputFailureTest, WithoutAnyLocationCollectionModeIsRefusedAndArchiveModeUsesATemporaryFile) {
    PackageSpec pkg;
    // The spec is filled by hand, not by archiveSpec, so that it has no location; ARCHIVE_NAME
    // alone does not count as one.
    qelhost::publish::PublishSpec spec;
    spec.to = "ARCHIVE";
    spec.options = {{"ARCHIVE_NAME", "x"}};
    qelhost::publish::PublishOutcome outcome;
    EXPECT_EQ(publish(pkg, spec, &outcome), PUB_E_ARCHIVE_NO_STATE);
    spec.options = {};
    EXPECT_EQ(publish(pkg, spec, &outcome), PUB_E_ARCHIVE_NO_STATE);   // no option record at all
    spec.options = {{"DEBUG", "1"}};
    spec.mode = PUBLISH_ARCHIVE;
    spec.keepArchiveFilerefs = true;
    ASSERT_EQ(publish(pkg, spec, &outcome), 0u) << outcome.message;
    ASSERT_FALSE(outcome.archivePath.empty());
    // The file is copied into the test's own folder under a known name before it is checked. Even
    // a package without entries yields PackageMetaData.
    fs::path copy = dir_ / "temporary.qpk";
    fs::copy_file(outcome.archivePath, copy);
    EXPECT_EQ(checkArchive(copy, "{\"names\": [\"PackageMetaData\"]}"), "OK");
}

}  // namespace
