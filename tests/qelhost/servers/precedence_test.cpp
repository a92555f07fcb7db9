// The precedence of options through qelhost, for every transport against its real server: an
// option given before the first --to reaches each destination that does not give it itself, and
// a destination's own value always wins, whichever of the two is given first, for every kind
// of option (text, word, viewer, place, correlation id, flag).
#include <gtest/gtest.h>
#include <filesystem>
#include "tests/qelhost/servers/server_fixture.h"

namespace {

namespace fs = std::filesystem;
using qhtest::g_sharePoint;

const std::string kSamples = QEL_SOURCE_DIR "/samples/";

class QelhostPrecedence : public qhtest::ServerTest {
protected:
    // The queue's messages as `queue browse` lists them.
    std::string browse(const std::string& queue) { return qelhost({"queue", "browse", queue}).out; }
    // An entry for runs that meet an existing package: whether other.txt turns up beside notes.txt
    // tells a run that wrote from one that was refused.
    std::vector<std::string> other() const { return {"--text-file", dir_ + "/other.txt"}; }
};

}  // namespace

TEST_F(QelhostPrecedence, Archive) {
    // Each destination gets its own folder, so the path of a package shows which destination wrote
    // it and its name shows which value won.
    const std::string a = dir_ + "/a", b = dir_ + "/b";
    fs::create_directories(a);
    fs::create_directories(b);
    // The second case traced: the first destination's location b/loc.qpk replaces both the common
    // path `a` and the common name c2. The second gives no location, so it keeps `a`, and its
    // NAME=alias displaces archive_name=c2 under the other spelling, which gives a/alias.qpk.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> written, absent;
    } cases[] = {
        // text: the own name wins, the common one reaches the other destination
        {{"--option", "ARCHIVE_NAME=common", "--to", "ARCHIVE", "--location", a, "--option", "ARCHIVE_NAME=own",
          "--to", "ARCHIVE", "--location", b},
         {a + "/own.qpk", b + "/common.qpk"}, {a + "/common.qpk"}},
        // place and alias: a location is the path (and name), NAME is ARCHIVE_NAME
        {{"--option", "ARCHIVE_PATH=" + a, "--option", "archive_name=c2", "--to", "ARCHIVE", "--location",
          b + "/loc.qpk", "--to", "ARCHIVE", "--option", "NAME=alias"},
         {b + "/loc.qpk", a + "/alias.qpk"}, {a + "/c2.qpk", b + "/c2.qpk"}},
    };
    for (const auto& c : cases) {
        qhtest::Result r = publish(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        for (const auto& f : c.written) EXPECT_TRUE(fs::exists(f)) << f << "\n" << r.out;
        // These are the files that would appear if the common value beat the own one, or if an
        // alias were taken for a separate option.
        for (const auto& f : c.absent) EXPECT_FALSE(fs::exists(f)) << f << "\n" << r.out;
    }
}

TEST_F(QelhostPrecedence, WebDav) {
    ASSERT_TRUE(apache()) << "Apache did not start";
    // Puts notes.txt into `kept`, the package that the first three cases publish to again.
    ASSERT_EQ(publish({"--to", "WEBDAV", "--location", url("kept")}).exitCode, 0);
    // The folder behind the common PARENT_URL of the last case. It has to stay empty.
    makeOnServer("parent");
    // The two viewers leave different files behind, index.html for VIEWER_NAME and viewer.txt for
    // TEXT_VIEWER_NAME, so the file found shows which option took effect.
    const std::string htmlViewer = "FILENAME:" + kSamples + "viewer.html";
    const std::string textViewer = "FILENAME:" + kSamples + "viewer.txt";
    // The order of the cases matters: both NOREPLACE cases expect kept/other.txt to be absent and
    // so must run before the UPDATE case that adds it. For v1 the own VIEWER_NAME also displaces
    // the common TEXT_VIEWER_NAME, so the two count as one choice. TARGET_VIEWER_NAME does not
    // displace a viewer: for v3 the common viewer is still written, only as front.html instead of
    // index.html.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool other;   // other.txt is the entry, else notes.txt
        int rc;
        std::vector<std::string> present, absent;   // paths on the server
    } cases[] = {
        {"a common option does not take away the destination's NOREPLACE (the package stays as it was)",
         {"--option", "HTTP_USER=someone", "--to", "WEBDAV", "--location", url("kept"), "--option", "IF_EXISTS=NOREPLACE"},
         true, 1, {"kept/notes.txt"}, {"kept/other.txt"}},
        {"the own NOREPLACE over a common UPDATE",
         {"--option", "IF_EXISTS=UPDATE", "--to", "WEBDAV", "--location", url("kept"), "--option", "IF_EXISTS=NOREPLACE"},
         true, 1, {"kept/notes.txt"}, {"kept/other.txt"}},
        {"the own UPDATE over a common NOREPLACE",
         {"--option", "IF_EXISTS=NOREPLACE", "--to", "WEBDAV", "--location", url("kept"), "--option", "if_exists=update"},
         true, 0, {"kept/notes.txt", "kept/other.txt"}, {}},
        {"each destination its own viewer, the common one where none is given",
         {"--option", "TEXT_VIEWER_NAME=" + textViewer, "--to", "WEBDAV", "--location", url("v1"), "--option",
          "VIEWER_NAME=" + htmlViewer, "--to", "WEBDAV", "--location", url("v2")},
         false, 0, {"v1/index.html", "v2/viewer.txt"}, {"v1/viewer.txt", "v2/index.html"}},
        {"the own viewer target name with a common viewer",
         {"--option", "VIEWER_NAME=" + htmlViewer, "--to", "WEBDAV", "--location", url("v3"), "--option",
          "TARGET_VIEWER_NAME=front.html"},
         false, 0, {"v3/front.html"}, {"v3/index.html"}},
        {"an own viewer that cannot be read is no silent omission",
         {"--to", "WEBDAV", "--location", url("v4"), "--option", "VIEWER_NAME=FILEREF:NOSUCH"}, false, 1, {}, {"v4"}},
        {"a location over a common PARENT_URL, and a flag without a value",
         {"--option", "PARENT_URL=" + url("parent"), "--to", "WEBDAV", "--location", url("placed"), "--option", "DEBUG"},
         false, 0, {"placed/notes.txt"}, {}},
    };
    for (const auto& c : cases) {
        // An empty second argument leaves notes.txt as the entry.
        qhtest::Result r = publish(c.args, c.other ? other() : std::vector<std::string>{});
        // Adds the case and qelhost's output to every failure reported in the rest of this round,
        // which is why it follows the run.
        SCOPED_TRACE(std::string(c.what) + "\n" + r.out + r.err);
        EXPECT_EQ(r.exitCode, c.rc);
        for (const auto& p : c.present) EXPECT_TRUE(fs::exists(onServer(p))) << p;
        for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(onServer(p))) << p;
    }
    // Checked once after all cases: a location that lost to PARENT_URL, or was merely added to it,
    // would have left something here.
    EXPECT_TRUE(fs::is_empty(onServer("parent")));
}

TEST_F(QelhostPrecedence, SharePoint) {
    ASSERT_TRUE(sharePoint()) << "the SharePoint peer did not start";
    const std::vector<std::string> site = sharePointSite();
    // Works on a copy of the site's arguments, so no case sees another's additions. They come
    // first, ahead of every --to that the case gives.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = site;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The peer's actual password. Each case passes it as a common or an own option, and the two
    // password cases set it against a wrong one in both directions.
    const std::string right = "HTTP_PASSWORD=" + g_sharePoint->password;
    // The cases build on each other through s1: the first puts notes.txt there, the NOREPLACE case
    // must leave it alone, and the UPDATE case then adds other.txt. In the last case the viewer
    // belongs to the first destination and must not carry over to the second, so sn holds
    // notes.txt alone.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool other;
        int rc;
        std::vector<std::pair<std::string, std::string>> folders;   // folder, its documents
    } cases[] = {
        {"the own password over a common wrong one",
         with({"--option", "HTTP_PASSWORD=wrong", "--to", "SHAREPOINT", "--option", "COLLECTION_FOLDER=" + folder("s1"),
               "--option", right}),
         false, 0, {{"s1", "notes.txt"}}},
        {"the own wrong password over a common right one",
         with({"--option", right, "--to", "SHAREPOINT", "--option", "COLLECTION_FOLDER=" + folder("s2"), "--option",
               "HTTP_PASSWORD=wrong"}),
         false, 1, {{"s2", ""}}},
        {"the own NOREPLACE over a common UPDATE",
         with({"--option", right, "--option", "IF_EXISTS=UPDATE", "--to", "SHAREPOINT", "--option",
               "COLLECTION_FOLDER=" + folder("s1"), "--option", "IF_EXISTS=NOREPLACE"}),
         true, 1, {{"s1", "notes.txt"}}},
        {"the own UPDATE over a common NOREPLACE",
         with({"--option", right, "--option", "IF_EXISTS=NOREPLACE", "--to", "SHAREPOINT", "--option",
               "COLLECTION_FOLDER=" + folder("s1"), "--option", "IF_EXISTS=UPDATE"}),
         true, 0, {{"s1", "notes.txt other.txt"}}},
        {"the own folder, and the common one where none is given",
         with({"--option", right, "--option", "COLLECTION_FOLDER=" + folder("sa"), "--to", "SHAREPOINT", "--option",
               "COLLECTION_FOLDER=" + folder("sb"), "--to", "SHAREPOINT"}),
         false, 0, {{"sa", "notes.txt"}, {"sb", "notes.txt"}}},
        {"a viewer given for one destination only",
         with({"--option", right, "--to", "SHAREPOINT", "--option", "COLLECTION_FOLDER=" + folder("sv"), "--option",
               "VIEWER_NAME=FILENAME:" + kSamples + "viewer.html", "--to", "SHAREPOINT", "--option",
               "COLLECTION_FOLDER=" + folder("sn")}),
         false, 0, {{"sv", "index.html notes.txt"}, {"sn", "notes.txt"}}},
    };
    for (const auto& c : cases) {
        qhtest::Result r = publish(c.args, c.other ? other() : std::vector<std::string>{});
        SCOPED_TRACE(std::string(c.what) + "\n" + r.out + r.err);
        EXPECT_EQ(r.exitCode, c.rc);
        // The whole listing is compared, with names parted by a space and a line feed at the end,
        // so a document too many fails as well as a missing one. The empty string for s2 expects a
        // bare line feed, meaning that the refused login stored nothing.
        for (const auto& [name, documents] : c.folders) EXPECT_EQ(documentsIn(name), documents + "\n") << name;
    }
}

TEST_F(QelhostPrecedence, Queue) {
    // Both queues must exist before the first publish, and both cases then send to the same two.
    for (const char* q : {"QM/A", "QM/B"}) ASSERT_EQ(qelhost({"queue", "define", q}).exitCode, 0);
    // In the second case A gives its own OWN, which beats the common ALL. B gives no correlation
    // and gets ALL, although its queue is named by three separate options instead of a location.
    // The lower-case correlationid in the first case is the same option as CORRELATIONID.
    struct Case {
        std::vector<std::string> args;
        const char* a;   // the correlation each queue's newest package header has
        const char* b;
    } cases[] = {
        {{"--to", "QUEUE", "--location", "mqseries://QM/A", "--option", "CORRELATIONID=ONE", "--to", "QUEUE",
          "--location", "mqseries://QM/B", "--option", "correlationid=TWO"},
         "ONE", "TWO"},
        {{"--option", "CORRELATIONID=ALL", "--to", "QUEUE", "--location", "mqseries://QM/A", "--option",
          "CORRELATIONID=OWN", "--to", "QUEUE", "--option", "QUEUE_SYSTEM=WEBSPHERE", "--option", "QUEUE_MANAGER=QM",
          "--option", "QUEUE_NAME=B"},
         "OWN", "ALL"},
    };
    for (const auto& c : cases) {
        qhtest::Result r = publish(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        for (const auto& [queue, correlation] : {std::pair{"QM/A", c.a}, std::pair{"QM/B", c.b}}) {
            std::string listing = browse(queue);
            // Searched from the end because the messages of the first case are still on the queue:
            // in the second round a search from the start could find ONE again.
            size_t header = listing.rfind("type 100100  correlation ");
            ASSERT_NE(header, std::string::npos) << listing;
            // 25 is the length of the text searched for, so the value starts right behind it and
            // runs to the next space: "correlation ONE " gives "ONE". The correlation ids used
            // here must therefore contain no space.
            EXPECT_EQ(listing.substr(header + 25, listing.find(' ', header + 25) - header - 25), correlation) << listing;
        }
    }
}
