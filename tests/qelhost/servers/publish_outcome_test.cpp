// What `qelhost publish` says of each destination, against Apache mod_dav: one line each, in the
// order given, whatever the order of success and failure: written (where the package is: the
// generated collection under a PARENT_URL, the archive resource in archive mode), failed (why),
// not tried (why); the exit code is 1 unless every destination has the package.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include "tests/qelhost/servers/server_fixture.h"

namespace {

namespace fs = std::filesystem;
using qhtest::g_apache;

class QelhostDavOutcome : public qhtest::ServerTest {
protected:
    void SetUp() override {
        qhtest::ServerTest::SetUp();
        ASSERT_TRUE(apache()) << "Apache did not start";
    }
};

// The destination lines of a run, stdout's and stderr's, in their order.
std::vector<std::string> destinationLines(const qhtest::Result& r) {
    std::vector<std::string> lines;
    for (const std::string* text : {&r.out, &r.err}) {
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("written: ", 0) == 0 || line.rfind("qelhost publish: failed: ", 0) == 0 ||
                line.rfind("qelhost publish: not tried: ", 0) == 0)
                lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST_F(QelhostDavOutcome, NoReplaceOnAnExistingCollectionExitsNonZeroNamingIt) {
    qhtest::Result first = publish({"--to", "WEBDAV", "--location", url("kept")});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "written: WEBDAV " + url("kept") + "/\n");
    fs::file_time_type stamp = fs::last_write_time(onServer("kept/notes.txt"));

    // One destination new, one refused: both are named, and the exit code tells.
    qhtest::Result again = publish({"--option", "IF_EXISTS=NOREPLACE", "--to", "WEBDAV", "--location", url("fresh"),
                                    "--to", "WEBDAV", "--location", url("kept")});
    EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
    EXPECT_EQ(again.out, "written: WEBDAV " + url("fresh") + "/\n");
    EXPECT_NE(again.err.find("qelhost publish: failed: WEBDAV " + url("kept") +
                             ": The package exists already and IF_EXISTS=NOREPLACE was given. (status 0x04149961)"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(fs::last_write_time(onServer("kept/notes.txt")), stamp);

    qhtest::Result alone = publish({"--to", "WEBDAV", "--location", url("kept"), "--option", "IF_EXISTS=NOREPLACE"});
    EXPECT_EQ(alone.exitCode, 1) << alone.out << alone.err;
    EXPECT_NE(alone.err.find(url("kept")), std::string::npos) << alone.err;
    // Told once: by the failed line, not by a journal line and a warning besides.
    const std::string refusal = "The package exists already and IF_EXISTS=NOREPLACE was given.";
    for (const qhtest::Result* r : {&again, &alone}) {
        const size_t at = r->err.find(refusal);
        EXPECT_NE(at, std::string::npos) << r->err;
        EXPECT_EQ(r->err.find(refusal, at + 1), std::string::npos) << r->err;
    }
}

TEST_F(QelhostDavOutcome, AParentUrlPublishPrintsTheGeneratedCollection) {
    makeOnServer("parent");
    qhtest::Result r = publish({"--to", "WEBDAV", "--option", "PARENT_URL=" + url("parent")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string prefix = "written: WEBDAV " + url("parent") + "/";
    ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    std::string name = r.out.substr(prefix.size());
    name = name.substr(0, name.find('/'));
    ASSERT_FALSE(name.empty()) << r.out;
    EXPECT_TRUE(fs::exists(onServer("parent/" + name + "/notes.txt"))) << r.out;
}

TEST_F(QelhostDavOutcome, ArchiveModePrintsTheResourceNotTheWorkFile) {
    makeOnServer("arch");
    qhtest::Result r = publish({"--archive-mode", "--archive-name", "pkg", "--to", "WEBDAV", "--option",
                                "PARENT_URL=" + url("arch")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("qelwork"), std::string::npos) << r.out;
    EXPECT_EQ(r.out, "written: WEBDAV " + url("arch/pkg.qpk") + "\n");
    EXPECT_TRUE(fs::exists(onServer("arch/pkg.qpk"))) << r.out;
    // A collection URL in archive mode holds the archive: the line names the archive.
    qhtest::Result located = publish({"--archive-mode", "--archive-name", "other", "--to", "WEBDAV", "--location",
                                      url("arch")});
    ASSERT_EQ(located.exitCode, 0) << located.err;
    EXPECT_EQ(located.out, "written: WEBDAV " + url("arch/other.qpk") + "\n");
    EXPECT_TRUE(fs::exists(onServer("arch/other.qpk"))) << located.out;
    // The line names where the archive went: nothing else needs saying.
    EXPECT_EQ(r.err + located.err, "");
    // A collection that is not there: the failure names it and says it must exist.
    qhtest::Result missing = publish({"--archive-mode", "--to", "WEBDAV", "--location", url("none/sub")});
    EXPECT_EQ(missing.exitCode, 1) << missing.err;
    EXPECT_NE(missing.err.find("qelhost publish: failed: WEBDAV " + url("none/sub") + ": HTTP PUT of the archive into " +
                               url("none/sub/") + " (the collection must exist: create it first) failed: HTTP status "
                               "409 Conflict"),
              std::string::npos)
        << missing.err;
    EXPECT_EQ(missing.err.find("WARNING"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(onServer("none")));
}

// An ARCHIVE location URL that ends in .qpk names a folder and a file, as a local path does; one
// that does not names the folder.
TEST_F(QelhostDavOutcome, AnArchiveUrlEndingInQpkIsAFolderAndAFile) {
    makeOnServer("place");
    qhtest::Result r = publish({"--to", "ARCHIVE", "--location", url("place/a3.qpk")});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(onServer("place/a3.qpk"))) << r.out;
    qhtest::Result folder = publish({"--to", "ARCHIVE", "--location", url("place"), "--option", "ARCHIVE_NAME=b4"});
    ASSERT_EQ(folder.exitCode, 0) << folder.out << folder.err;
    EXPECT_TRUE(fs::is_regular_file(onServer("place/b4.qpk"))) << folder.out;
    qhtest::Result back = qelhost({"retrieve", "--from", "FROM_ARCHIVE", "--location", url("place/a3.qpk"), "--into",
                                   dir_ + "/back"});
    EXPECT_EQ(back.exitCode, 0) << back.out << back.err;
}

// Each order of success and failure: every destination has its line, in the order given, and
// a failure does not keep a later destination from getting the package. A value a transport
// refuses before anything is sent leaves every other destination not tried.
TEST_F(QelhostDavOutcome, EveryDestinationHasItsLineInEveryOrder) {
    const std::string archive = dir_ + "/a";
    fs::create_directories(archive);
    const std::string refused = g_apache->url("/readonly/order");
    const std::string writtenArchive = "written: ARCHIVE " + archive + "/";
    const std::string failedDav = "qelhost publish: failed: WEBDAV " + refused + ": ";
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::vector<std::string> lines;   // the beginning of each destination's line, stdout's first
    } cases[] = {
        {{"--to", "ARCHIVE", "--location", archive + "/one.qpk", "--to", "WEBDAV", "--location", url("order1")},
         0, {writtenArchive + "one.qpk", "written: WEBDAV " + url("order1") + "/"}},
        {{"--to", "ARCHIVE", "--location", archive + "/two.qpk", "--to", "WEBDAV", "--location", refused},
         1, {writtenArchive + "two.qpk", failedDav}},
        {{"--to", "WEBDAV", "--location", refused, "--to", "ARCHIVE", "--location", archive + "/three.qpk"},
         1, {writtenArchive + "three.qpk", failedDav}},
        {{"--to", "WEBDAV", "--location", refused, "--to", "WEBDAV", "--location", url("order4")},
         1, {"written: WEBDAV " + url("order4") + "/", failedDav}},
        {{"--to", "WEBDAV", "--location", refused, "--to", "WEBDAV", "--location", refused + "b"},
         1, {failedDav, "qelhost publish: failed: WEBDAV " + refused + "b: "}},
        // (A list name of a character SharePoint refuses: refused by the transport as it takes
        // its options, not by the command line's checks.)
        {{"--to", "ARCHIVE", "--location", archive + "/five.qpk", "--to", "SHAREPOINT", "--option",
          "SITE_URL=http://127.0.0.1:9/site", "--option", "LIST_NAME=a:b", "--option", "COLLECTION_FOLDER=f"},
         1, {"qelhost publish: not tried: ARCHIVE " + archive + "/five.qpk: nothing was sent, because destination 2 "
             "(--to SHAREPOINT) was refused",
             "qelhost publish: failed: SHAREPOINT http://127.0.0.1:9/site/a:b/f: "}},
    };
    for (const Case& c : cases) {
        qhtest::Result r = publish(c.args);
        SCOPED_TRACE(r.out + r.err);
        EXPECT_EQ(r.exitCode, c.rc);
        std::vector<std::string> lines = destinationLines(r);
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
    }
    EXPECT_TRUE(fs::exists(archive + "/three.qpk")) << "a failure kept a later destination from the package";
    EXPECT_FALSE(fs::exists(archive + "/five.qpk"));
}

// The failed line of a transport that issued its message and went on keeps that message's
// insertions (the HTTP status of a refused PUT), and it is the one line of that failure (the
// transport's own messages of it are not shown again). A name clash is the command line's
// mistake, known before anything is sent: both entries are named, and the server is not asked.
TEST_F(QelhostDavOutcome, TheFailedLineKeepsTheMessagesInsertions) {
    fs::create_directories(dir_ + "/d1");
    fs::create_directories(dir_ + "/d2");
    std::ofstream(dir_ + "/d1/same.txt") << "one\n";
    std::ofstream(dir_ + "/d2/same.txt") << "two\n";
    qhtest::Result clash = publish({"--to", "WEBDAV", "--location", url("clash")},
                                   {"--text-file", dir_ + "/d1/same.txt", "--text-file", dir_ + "/d2/same.txt"});
    EXPECT_EQ(clash.exitCode, 2);
    EXPECT_EQ(clash.err, "qelhost publish: --text-file " + dir_ + "/d2/same.txt is stored under the name same.txt, as "
                         "--text-file " + dir_ + "/d1/same.txt is: give one of them --dest-name NAME or --folder DIR\n"
                         "see qelhost help publish\n");
    const std::string readonly = g_apache->url("/readonly/" + tag_);
    qhtest::Result put = publish({"--archive-mode", "--archive-name", "pkg", "--to", "WEBDAV", "--option", "PARENT_URL=" + readonly});
    EXPECT_EQ(put.exitCode, 1);
    EXPECT_NE(put.err.find("failed: WEBDAV " + readonly + ": HTTP PUT failed: HTTP status 403 Forbidden. (status 0x807fc600)"),
              std::string::npos)
        << put.err;
    // Warnings of what else happened (a staging folder the server would not remove) stay.
    EXPECT_EQ(destinationLines(put).size(), 1u) << put.err;
    EXPECT_EQ(put.err.find("ERROR"), std::string::npos) << put.err;
}

// Digest login, on the server and on a forward proxy, the password given outside the arguments:
// a new collection, an update, archive mode and a retrieve.
class QelhostDigest : public QelhostDavOutcome {
protected:
    // Apache's first user, the password read from a file.
    std::vector<std::string> login() {
        std::ofstream(dir_ + "/pw") << g_apache->users[0].second << "\n";
        return {"--option", "HTTP_USER=" + g_apache->users[0].first, "--option", "HTTP_PASSWORD_FROM_FILE=" + dir_ + "/pw"};
    }
    std::vector<std::string> withLogin(std::vector<std::string> args) {
        auto more = login();
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

TEST_F(QelhostDigest, PublishNewUpdateArchiveAndRetrieve) {
    std::string url = g_apache->url("/digest/" + tag_ + "-dg");
    std::vector<std::vector<std::string>> runs = {
        {"--to", "WEBDAV", "--location", url},
        {"--to", "WEBDAV", "--location", url, "--option", "IF_EXISTS=UPDATE"},
        {"--to", "WEBDAV", "--location", g_apache->url("/digest/"), "--archive-mode", "--archive-name", tag_ + "-arch"},
    };
    for (const auto& args : runs) {
        qhtest::Result r = publish(withLogin(args));
        EXPECT_EQ(r.exitCode, 0) << args[3] << "\n" << r.out << r.err;
    }
    EXPECT_TRUE(fs::exists(onServer("dg/notes.txt")));
    qhtest::Result r = qelhost(
        withLogin({"retrieve", "--from", "FROM_WEBDAV", "--location", url + "/", "--into", dir_ + "/out"}));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir_ + "/out/notes.txt")) << r.out;
    std::ifstream errors(g_apache->dir + "/error.log");
    std::string log((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("wrong authentication scheme"), std::string::npos) << log;
}

TEST_F(QelhostDigest, PublishThroughAProxyWithDigestProxyLogin) {
    std::ofstream(dir_ + "/proxy") << "http://" << g_apache->proxyUser.first << ":" << g_apache->proxyUser.second
                                   << "@127.0.0.1:" << g_apache->digestProxyPort << "\n";
    for (std::string area : {"/dav/", "/digest/"}) {
        std::string name = area.substr(1, area.size() - 2) + "-viaproxy";
        qhtest::Result r = publish(withLogin({"--to", "WEBDAV", "--location", g_apache->url(area + tag_ + "-" + name),
                                              "--option", "HTTP_PROXY_URL_FROM_FILE=" + dir_ + "/proxy"}));
        EXPECT_EQ(r.exitCode, 0) << area << "\n" << r.out << r.err;
        EXPECT_TRUE(fs::exists(onServer(name + "/notes.txt"))) << r.out;
    }
}

// Two CSV files whose names differ in case only are two data sets through ARCHIVE and WEBDAV in
// one run: the second is named anew (a note says so), and each comes back with its own rows.
TEST_F(QelhostDavOutcome, CsvFilesWhoseNamesDifferInCaseOnlyComeBackAsTwo) {
    fs::create_directories(dir_ + "/a");
    fs::create_directories(dir_ + "/b");
    std::ofstream(dir_ + "/a/Sales.csv") << "region,amount\nnorth,1\n";
    std::ofstream(dir_ + "/b/SALES.csv") << "region,amount\nsouth,2\n";
    fs::create_directories(dir_ + "/arch");
    qhtest::Result r = publish({"--to", "ARCHIVE", "--location", dir_ + "/arch/s.qpk", "--to", "WEBDAV", "--location",
                                url("sales")},
                               {"--csv", dir_ + "/a/Sales.csv", "--csv", dir_ + "/b/SALES.csv"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("its data set is named SALES_2"), std::string::npos) << r.err;
    const std::pair<std::string, std::string> places[] = {{"FROM_ARCHIVE", dir_ + "/arch/s.qpk"}, {"FROM_WEBDAV", url("sales")}};
    for (const auto& [from, location] : places) {
        const std::string into = dir_ + "/back-" + from;
        qhtest::Result back = qelhost({"retrieve", "--from", from, "--location", location, "--into", into});
        ASSERT_EQ(back.exitCode, 0) << back.err;
        EXPECT_EQ(qhtest::readFile(into + "/csv/sales.csv"), "region,amount\r\nnorth,1\r\n") << from;
        EXPECT_EQ(qhtest::readFile(into + "/csv/sales_2.csv"), "region,amount\r\nsouth,2\r\n") << from;
    }
}
