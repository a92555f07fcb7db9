// Package properties come back in the order they were given, whatever the transport: a WebDAV
// server lists properties in an order of its own (Apache mod_dav's is its database's).
#include <gtest/gtest.h>
#include "tests/qelhost/servers/server_fixture.h"

namespace {

using qhtest::g_sharePoint;

// The test body dereferences both server globals, so SetUp asserts that each server started; a
// fatal failure there keeps the body from running.
class QelhostPropertyOrder : public qhtest::ServerTest {
protected:
    // The base SetUp makes dir_ and tag_, from which url() and folder() build names that are this
    // test's own.
    void SetUp() override {
        qhtest::ServerTest::SetUp();
        ASSERT_TRUE(apache()) << "Apache did not start";
        ASSERT_TRUE(sharePoint()) << "the SharePoint peer did not start";
    }
};

}  // namespace

TEST_F(QelhostPropertyOrder, PropertiesComeBackInTheOrderGiven) {
    // The keys are in neither ascending nor descending order, so a transport that sorts them is
    // caught; the blank in team's value tests the quoting too.
    const std::string given = "owner=alice team='data science' n=3 zeta=1 alpha=2";
    // The SITE_URL pair must stay first: the retrieve arguments skip it by position.
    const std::vector<std::string> site{"--option", "SITE_URL=" + g_sharePoint->siteUrl(), "--option",
                                        "LIST_NAME=Documents", "--option", "COLLECTION_FOLDER=" + folder("order"),
                                        "--option", "HTTP_USER=" + g_sharePoint->user, "--option",
                                        "HTTP_PASSWORD=" + g_sharePoint->password};
    ASSERT_EQ(qelhost({"queue", "define", "QM1/ORDER"}).exitCode, 0);
    struct Case {
        std::string what;
        std::vector<std::string> to;     // publish's destination
        std::vector<std::string> from;   // retrieve's source
    } cases[] = {
        {"archive", {"--to", "ARCHIVE", "--location", dir_ + "/order.qpk"},
         {"--from", "FROM_ARCHIVE", "--location", dir_ + "/order.qpk"}},
        {"WebDAV collection", {"--to", "WEBDAV", "--location", url("order")},
         {"--from", "FROM_WEBDAV", "--location", url("order")}},
        {"queue", {"--to", "QUEUE", "--location", "mqseries://QM1/ORDER"},
         {"--from", "FROM_QUEUE", "--location", "mqseries://QM1/ORDER"}},
        {"SharePoint", {"--to", "SHAREPOINT", "--option", "INITIALIZE_SITE"}, {"--from", "FROM_SHAREPOINT", "--location",
                                                                                g_sharePoint->siteUrl()}},
    };
    // Index 3 is the SharePoint row, so a case added above it shifts this. Publish takes all ten
    // strings; retrieve takes the last eight, as its --location already names the site.
    cases[3].to.insert(cases[3].to.end(), site.begin(), site.end());
    cases[3].from.insert(cases[3].from.end(), site.begin() + 2, site.end());
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.to;
        args.insert(args.end(), {"--properties", given});
        qhtest::Result pub = publish(args);
        // Fatal, since there would be no package to retrieve; the remaining cases do not run
        // either.
        ASSERT_EQ(pub.exitCode, 0) << pub.err;
        std::vector<std::string> back = {"retrieve"};
        back.insert(back.end(), c.from.begin(), c.from.end());
        // Each case unpacks into a folder of its own, back0 to back3.
        back.insert(back.end(), {"--into", dir_ + "/back" + std::to_string(k++)});
        qhtest::Result r = qelhost(back);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The match runs from the indent to the newline, so a lost, added or moved property, or
        // changed quoting, fails.
        EXPECT_NE(r.out.find("  properties: " + given + "\n"), std::string::npos) << r.out;
    }
}
