// The host's publishing routine with several destinations, parsed locations, archive mode and
// the publisher record, through zipput and the stand-in network transports.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <random>
#include "host/publish/parsed_location.h"
#include "tests/publish/stand_in_transport.h"
#include "tests/support/host_fixture.h"
#include "common/contract/publish_records.h"

namespace fs = std::filesystem;
using namespace qelhost::publish;

namespace {

class PublishDestinations : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        standin::reset();
        // The random suffix keeps test processes that run at the same time out of each other's
        // folder.
        dir_ = fs::temp_directory_path() / ("qelpubdest-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        // The unnamed stream is closed at the end of this statement, so the whole text is on disk
        // before a publish reads it.
        std::ofstream(dir_ / "a.txt") << "alpha\nbeta\n";
        package_.description = "two destinations";
        EntrySpec e;
        e.kind = ENTRY_TEXT_FILE;
        // The entry holds a path and no content, so the file has to stay in place until the
        // publish has returned.
        e.path = (dir_ / "a.txt").string();
        package_.entries.push_back(e);
    }
    void TearDown() override {
        HostTest::TearDown();
        fs::remove_all(dir_);
    }
    // Fills in location and options and leaves the other fields at their defaults; a test that
    // wants parsed items, kinds or MIME types sets them on the result. The location is empty where
    // the options alone say where the package goes.
    static DestinationSpec dest(std::string location, OptionList options) {
        DestinationSpec d;
        d.location = std::move(location);
        d.options = std::move(options);
        return d;
    }
    fs::path dir_;
    PackageSpec package_;
};

// Two destinations without chaining: a mix-up of their option lists would put an archive into the
// wrong folder or under the wrong name.
TEST_F(PublishDestinations, TwoArchiveDestinationsEachWithItsOwnOptions) {
    fs::create_directories(dir_ / "one");
    fs::create_directories(dir_ / "two");
    PublishSpec spec;
    spec.to = "ARCHIVE";
    spec.destinations = {dest("", {{"ARCHIVE_PATH", (dir_ / "one").string()}, {"ARCHIVE_NAME", "first.qpk"}}),
                         dest("", {{"ARCHIVE_PATH", (dir_ / "two").string()}, {"ARCHIVE_NAME", "second.qpk"}})};
    PublishOutcome out;
    ASSERT_EQ(publishPackage(host(), package_, spec, &out), 0u) << out.failedStep << " " << out.message;
    EXPECT_TRUE(fs::exists(dir_ / "one" / "first.qpk"));
    EXPECT_TRUE(fs::exists(dir_ / "two" / "second.qpk"));
    // An ASSERT, because the next line reads the second element.
    ASSERT_EQ(out.perDestination.size(), 2u);
    EXPECT_EQ(out.perDestination[1].archiveName, "second.qpk");
    // unzip -t reads the whole archive and checks its entries, so a file that exists but is cut
    // short fails here. The unzip program has to be on the path.
    EXPECT_EQ(std::system(("unzip -tq " + (dir_ / "two" / "second.qpk").string() + " >/dev/null").c_str()), 0);
}

// The first destination is good and would be written if options were checked destination by
// destination. That first.qpk is absent shows that the options of both are checked before either
// archive is written.
TEST_F(PublishDestinations, BadOptionOnSecondDestinationWritesNothing) {
    fs::create_directories(dir_ / "one");
    PublishSpec spec;
    spec.to = "ARCHIVE";
    spec.destinations = {dest("", {{"ARCHIVE_PATH", (dir_ / "one").string()}, {"ARCHIVE_NAME", "first.qpk"}}),
                         dest("", {{"ARCHIVE_PATH", (dir_ / "two").string()}, {"NO_SUCH_OPTION", "x"}})};
    PublishOutcome out;
    EXPECT_EQ(publishPackage(host(), package_, spec, &out), VX_E_NOT_SUPPORTED);
    EXPECT_EQ(out.failedStep, "option NO_SUCH_OPTION");
    EXPECT_FALSE(fs::exists(dir_ / "one" / "first.qpk"));
}

TEST_F(PublishDestinations, WebDavLocationsAreParsedChainedAndGetTheirOwnOptions) {
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.chained = true;
    spec.options = {{"DEBUG", "1"}};
    DestinationSpec first = dest("http://127.0.0.1:8080/dav/pkg", {{"HTTP_USER", "ann"}});
    first.parsed = webDavLocationItems(first.location);
    first.kinds = {ENTRY_TEXT_FILE, ENTRY_DATASET};
    first.filterMode = kFilterOnlyFlagged;
    first.mimeTypes = {"text/plain"};
    first.mimeTypeMode = 1;
    DestinationSpec second = dest("https://example.test/x/", {{"HTTP_USER", "bob"}});
    second.parsed = webDavLocationItems(second.location);
    spec.destinations = {first, second};
    PublishOutcome out;
    ASSERT_EQ(publishPackage(host(), package_, spec, &out), 0u) << out.failedStep;
    auto& log = standin::log();
    ASSERT_EQ(log.locations.size(), 2u);
    EXPECT_EQ(log.locations[0].items, (std::vector<std::string>{"30=COLLECTION", "45/14=/dav/pkg", "37/48/51=HTTP",
                                                                "37/48/52=127.0.0.1", "37/48/53=8080"}));
    // Index 2 is the scheme, as in the list above: the items come in the same order for both URLs.
    EXPECT_EQ(log.locations[1].items[2], "37/48/51=HTTPS");
    // The request's options go to their own record (1), each location's to its record (2, 3).
    EXPECT_EQ(log.options, (std::vector<std::tuple<int, std::string, std::string>>{
                               {1, "DEBUG", "1"}, {2, "HTTP_USER", "ann"}, {3, "HTTP_USER", "bob"}}));
    // Chaining means one publish call for both locations, not one for each.
    ASSERT_EQ(log.publishes.size(), 1u);
    const auto& p = log.publishes[0];
    // The locations are numbers 2 and 3 because the record for the request's DEBUG option was made
    // first and took number 1.
    EXPECT_EQ(p.chain, (std::vector<int>{2, 3}));
    EXPECT_EQ(p.optionRecord, 1);
    EXPECT_EQ(p.kindFlags[0], (std::vector<int>{ENTRY_DATASET, ENTRY_TEXT_FILE}));
    EXPECT_EQ(p.mimeTypes[0], (std::vector<std::string>{"text/plain"}));
    // The option record and the two locations, each given back once.
    EXPECT_EQ(log.freed, 3);
    EXPECT_EQ(out.archiveName, "published");   // the name the transport wrote is freed by the host
}

// One publish call per destination: each has its own request record with the options it is
// given (the common ones it does not give itself, then its own), so two queues can have two
// CORRELATIONIDs; a chain has one record for all and refuses two values before anything is sent.
TEST_F(PublishDestinations, EachDestinationIsPublishedWithTheOptionsItIsGiven) {
    PublishSpec spec;
    spec.to = "QUEUE";
    // The common name and the destination's own differ in case on purpose: they have to be matched
    // as one option, or the first queue would receive both values.
    spec.options = {{"correlationid", "common"}};
    DestinationSpec d = dest("MSMQ://Q1", {{"CorrelationId", "abc"}});
    d.parsed.items.push_back({LOC_QUEUE_NAME, {{"Q1", 0, {}}}});
    spec.destinations = {d, dest("MSMQ://Q2", {})};
    PublishOutcome out;
    ASSERT_EQ(publishPackage(host(), package_, spec, &out), 0u) << out.failedStep;
    auto& log = standin::log();
    EXPECT_EQ(log.locations[0].items, (std::vector<std::string>{"59=Q1"}));
    EXPECT_FALSE(log.locations[1].parsed);
    // Records 1 and 3 are the locations, 2 and 4 their request records; names in upper case.
    EXPECT_EQ(log.options, (std::vector<std::tuple<int, std::string, std::string>>{{2, "CORRELATIONID", "abc"},
                                                                                  {4, "CORRELATIONID", "common"}}));
    ASSERT_EQ(log.publishes.size(), 2u);
    EXPECT_EQ(log.publishes[0].chain, (std::vector<int>{1}));
    EXPECT_EQ(log.publishes[0].optionRecord, 2);
    EXPECT_EQ(log.publishes[1].chain, (std::vector<int>{3}));
    EXPECT_EQ(log.publishes[1].optionRecord, 4);
    ASSERT_EQ(out.perDestination.size(), 2u);
    for (const auto& one : out.perDestination) EXPECT_EQ(one.delivery, Delivery::written);
    // Two locations and two request records.
    EXPECT_EQ(log.freed, 4);

    standin::reset();
    // The same destinations now share one request record, but the first wants CORRELATIONID "abc"
    // and the second takes "common" from the request.
    spec.chained = true;
    EXPECT_EQ(publishPackage(host(), package_, spec, &out), VX_E_NOT_SUPPORTED);
    EXPECT_TRUE(standin::log().publishes.empty());
    // The conflict is charged to the second destination, where it shows up; the first is good but
    // was not sent, which is a different state from failed.
    EXPECT_EQ(out.perDestination[1].delivery, Delivery::failed);
    EXPECT_EQ(out.perDestination[0].delivery, Delivery::notTried);

    // davput renders one viewer for a chain, from the request's record: a destination's own is
    // refused there, and taken in a publish of its own.
    standin::reset();
    PublishSpec dav;
    dav.to = "WEBDAV";
    dav.chained = true;
    dav.destinations = {dest("http://h/a", {}), dest("http://h/b", {{"VIEWER_NAME", "FILENAME:/v.html"}})};
    EXPECT_EQ(publishPackage(host(), package_, dav, &out), VX_E_NOT_SUPPORTED);
    EXPECT_TRUE(standin::log().publishes.empty());
    dav.chained = false;
    EXPECT_EQ(publishPackage(host(), package_, dav, &out), 0u);
    // The refused chain logged no publish, so both calls counted here come from the second
    // attempt.
    EXPECT_EQ(standin::log().publishes.size(), 2u);
}

// A failure is that destination's: the others are published and say so.
TEST_F(PublishDestinations, AFailedDestinationDoesNotStopTheOthers) {
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.destinations = {dest("http://h/a", {}), dest("http://h/b", {{"FAIL_PUBLISH", "1"}}), dest("http://h/c", {})};
    PublishOutcome out;
    // One failure out of three is enough to make the overall status that destination's error.
    EXPECT_EQ(publishPackage(host(), package_, spec, &out), VX_E_IO);
    ASSERT_EQ(out.perDestination.size(), 3u);
    EXPECT_EQ(out.perDestination[0].delivery, Delivery::written);
    EXPECT_EQ(out.perDestination[1].delivery, Delivery::failed);
    EXPECT_EQ(out.perDestination[1].failedStep, "publish");
    EXPECT_EQ(out.perDestination[2].delivery, Delivery::written);
    EXPECT_EQ(standin::log().publishes.size(), 3u);
}

// These destinations have no location text, so their records come from setting options, and the
// chain hangs on the request's option record.
TEST_F(PublishDestinations, SharePointDestinationsAreChainedOptionRecords) {
    PublishSpec spec;
    spec.to = "SHAREPOINT";
    spec.chained = true;
    spec.options = {{"INITIALIZE_SITE", "1"}};
    spec.destinations = {dest("", {{"SITE_URL", "http://a"}}), dest("", {{"SITE_URL", "http://b"}})};
    PublishOutcome out;
    ASSERT_EQ(publishPackage(host(), package_, spec, &out), 0u) << out.failedStep;
    auto& log = standin::log();
    // Two records with two options each: INITIALIZE_SITE and the record's own SITE_URL.
    EXPECT_EQ(log.options.size(), 4u);   // the common option on each record, then its own
    EXPECT_EQ(log.publishes[0].chain, (std::vector<int>{1, 2}));
    EXPECT_EQ(log.freed, 2);
}

TEST_F(PublishDestinations, ArchiveModeHandsTheTransportAFinishedArchive) {
    PublishSpec spec;
    spec.to = "SHAREPOINT";
    spec.mode = PUBLISH_ARCHIVE;
    spec.archiveName = "pkg.qpk";
    spec.destinations = {dest("", {{"SITE_URL", "http://a"}})};
    PublishOutcome out;
    ASSERT_EQ(publishPackage(host(), package_, spec, &out), 0u) << out.failedStep << " " << out.message;
    // at() throws when nothing was published, which fails the test instead of reading past the
    // end.
    const auto& p = standin::log().publishes.at(0);
    EXPECT_EQ(p.mode, 1u);
    EXPECT_TRUE(p.archiveClean) << p.archivePath;
    // The field is copied as eight raw bytes, so eight NULs would mean that the host left it
    // unset.
    EXPECT_NE(p.archiveFileref, std::string(8, '\0'));
    EXPECT_NE(p.referenceFileref, std::string(8, '\0'));
    EXPECT_EQ(fs::path(p.archivePath).filename(), "pkg.qpk");
    // The name may stand anywhere among the request's options, so all of them are looked through.
    bool named = false;
    for (const auto& [n, v] : p.requestOptions) named |= n == "NAME" && v == "pkg.qpk";
    EXPECT_TRUE(named);
    EXPECT_FALSE(fs::exists(p.archivePath)) << "the temporary archive goes with the request";
}

TEST_F(PublishDestinations, RefusedLocationFailsBeforePublishAndFreesWhatWasMade) {
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.destinations = {dest("http://h/a", {}), dest("http://h/b", {}), dest("REFUSE", {})};
    PublishOutcome out;
    EXPECT_EQ(publishPackage(host(), package_, spec, &out), VX_E_NOT_SUPPORTED);
    // Locations are counted from 1 in the step's name.
    EXPECT_EQ(out.failedStep, "location 3");
    EXPECT_TRUE(standin::log().publishes.empty());
    // The third location was refused before a record was made for it, so the two earlier ones are
    // all there is to free.
    EXPECT_EQ(standin::log().freed, 2);   // and the allocator check finds nothing left
}

TEST_F(PublishDestinations, WebDavAndSharePointInOnePublish) {
    PublishSpec dav;
    dav.to = "WEBDAV";
    dav.destinations = {dest("http://h/a", {{"HTTP_USER", "ann"}})};
    PublishSpec site;
    site.to = "SHAREPOINT";
    site.destinations = {dest("", {{"SITE_URL", "http://s"}})};
    std::vector<PublishOutcome> outs;
    ASSERT_EQ(publishPackages(host(), package_, std::vector<PublishSpec>{dav, site}, &outs), 0u);
    ASSERT_EQ(standin::log().publishes.size(), 2u);
    // The transports publish in the order of the specs.
    EXPECT_EQ(standin::log().publishes[0].module, "davput");
    EXPECT_EQ(standin::log().publishes[1].module, "siteput");

    // A refused option of the second transport: neither publishes.
    standin::reset();
    // Added after SITE_URL, so the SharePoint record already exists when BAD is refused and has to
    // be freed as well.
    site.destinations[0].options.emplace_back("BAD", "1");
    EXPECT_EQ(publishPackages(host(), package_, std::vector<PublishSpec>{dav, site}, &outs), VX_E_NOT_SUPPORTED);
    EXPECT_TRUE(standin::log().publishes.empty());
    EXPECT_EQ(outs[1].failedStep, "option BAD");
    EXPECT_EQ(outs[1].perDestination[0].delivery, Delivery::failed);
    EXPECT_EQ(outs[0].perDestination[0].delivery, Delivery::notTried);
    EXPECT_EQ(standin::log().freed, 3);   // the WebDAV location and its request record, the SharePoint record
}

TEST_F(PublishDestinations, PublisherRecordCarriesUriAliasAndCredentials) {
    PublishSpec spec;
    spec.to = "WEBDAV";
    spec.publisher = {"urn:qel:pub", "Ann", true, "ann", "secret"};
    spec.destinations = {dest("http://h/a", {})};
    spec.returnLocation = true;
    PublishOutcome out;
    ASSERT_EQ(publishPackage(host(), package_, spec, &out), 0u);
    EXPECT_EQ(out.collectionLocation, "http://h/c");   // taken over and freed by the host
    const auto& p = standin::log().publishes.at(0);
    EXPECT_EQ(p.publisherUri, "urn:qel:pub");
    EXPECT_EQ(p.publisherAlias, "Ann");
    EXPECT_EQ(p.credentialUser, "ann");
    EXPECT_EQ(p.credentialPassword, "secret");
}

}  // namespace
