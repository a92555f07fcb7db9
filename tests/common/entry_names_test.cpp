// The names entries take in a folder of a server: the unsafe-segment message, one entry per name, and
// the URL rule of the WebDAV transports.
#include <string>
#include <vector>
#include "common/entry_names.h"
#include "common/web_url.h"
#include "host/core/host.h"
#include "tests/support/host_fixture.h"

namespace {

struct LinesJournal : Journal {
    std::vector<std::string> lines;
    LinesJournal()
        : Journal{[](Journal* self, int32_t, StatusCode st, const Insertion* ins, int32_t n) -> StatusCode {
                      static_cast<LinesJournal*>(self)->lines.push_back(
                          qelhost::formatMessage(st, std::span(ins, static_cast<size_t>(n > 0 ? n : 0))));
                      return 0;
                  },
                  [](Journal*, StatusCode* out) -> StatusCode {
                      *out = 0;
                      return 0;
                  },
                  [](Journal*) {}, kJournalStamp, 0} {}
};

using EntryNamesTest = HostTest;

// The name rule's table is tests/common/name_rules_test.cpp; here its message.
TEST_F(EntryNamesTest, AnUnsafeSegmentIsJournaledWithItsName) {
    LinesJournal journal;
    EXPECT_EQ(pubCheckSegment(&journal, "../victim"), PUB_E_UNSAFE_SEGMENT);
    ASSERT_EQ(journal.lines.size(), 1u);
    EXPECT_NE(journal.lines[0].find("\"../victim\""), std::string::npos) << journal.lines[0];
}

TEST_F(EntryNamesTest, TheSecondEntryOfANameIsRefusedAndBothAreNamed) {
    LinesJournal journal;
    PubFolderNames exact;
    EXPECT_EQ(exact.take(&journal, "same.txt", "d1/same.txt"), 0u);
    EXPECT_EQ(exact.take(&journal, "Same.txt", "d3/Same.txt"), 0u);   // another name on a POSIX server
    EXPECT_EQ(exact.take(&journal, "same.txt", "d2/same.txt"), PUB_E_ENTRY_NAME_TAKEN);
    ASSERT_EQ(journal.lines.size(), 1u);
    for (const char* part : {"d1/same.txt", "d2/same.txt", "as same.txt"})
        EXPECT_NE(journal.lines[0].find(part), std::string::npos) << journal.lines[0];
    EXPECT_TRUE(exact.holds("same.txt"));
    EXPECT_FALSE(exact.holds("other.txt"));

    PubFolderNames folded(true);   // a server that ignores case
    EXPECT_EQ(folded.take(&journal, "Report.HTML", "a/Report.HTML"), 0u);
    EXPECT_EQ(folded.take(&journal, "report.html", "b/report.html"), PUB_E_ENTRY_NAME_TAKEN);
}

TEST_F(EntryNamesTest, OneUrlRuleWithItsReason) {
    struct Case {
        const char* url;
        const char* problem;   // a word of the reason, empty when the URL passes
    } cases[] = {
        {"http://127.0.0.1:8080/dav/pkg", ""},
        {"HTTPS://host/dav/", ""},
        {"http://alice:s3cret@host/dav/pkg", ""},
        {"http://host/dav/a%20b%3Fc%23d", ""},
        {"http://host/dav/a b", "blank"},
        {"http://host/dav/a\tb", "control"},
        {"http://host/dav/a\r\nX: y", "control"},
        {"http://host/dav/pkg?x=1", "query or fragment"},
        {"http://host/dav/pkg#top", "query or fragment"},
        {"ftp://host/dav", "http://"},
        {"http:///dav", "no host"},
        {"http://alice:pw@/dav", "no host"},
        {"http://:8080/dav/pkg", "no host"},
        {"http://alice:pw@:8080/dav/pkg", "no host"},
        {"", "http://"},
    };
    for (const Case& c : cases) {
        std::string problem = pubWebUrlProblem(c.url);
        EXPECT_EQ(problem.empty(), *c.problem == 0) << c.url;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.url << ": " << problem;
    }
    LinesJournal journal;
    EXPECT_EQ(pubCheckWebUrl(&journal, "http://alice:s3cret@host/dav/a b"), PUB_E_WEB_URL);
    ASSERT_EQ(journal.lines.size(), 1u);
    EXPECT_NE(journal.lines[0].find("http://host/dav/a b"), std::string::npos) << journal.lines[0];
    EXPECT_NE(journal.lines[0].find("%20"), std::string::npos) << journal.lines[0];
    EXPECT_EQ(journal.lines[0].find("s3cret"), std::string::npos) << journal.lines[0];
}

}  // namespace
