// A publish to the SharePoint test peer, replacing or updating a package (a folder, or one
// archive document), stopped after each of its requests in turn (kill -9, or SIGTERM, which
// lets it finish the step in flight and undo its swap), or whose answer to a rename, mark,
// removal or new folder is lost after the peer carried it out (the connection dropped, or a
// 500 in its place). After every one: a retrieve gets the old package whole, the new one whole,
// or a refusal that says where the package is, and the publish's own outcome agrees with what
// is stored. Then the next replace leaves exactly one whole package and nothing of ours beside
// it, and the next update adds its entry to it. An update is staged as a replace is (a copy of
// the package beside it): it never leaves the package partly updated.
//
// ctest stops it at every fourth request and loses the answer of every UpdateListItems call;
// QEL_SWAP_EVERY_STEP=1 takes every request.
#include <gtest/gtest.h>
#include <signal.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include "tests/peers/cutting_proxy.h"
#include "tests/peers/sharepoint_peer.h"
#include "tests/support/set_aside_checks.h"
#include "tests/support/shell_run.h"

namespace fs = std::filesystem;

namespace {

using shelltest::Outcome;
using shelltest::quoteShell;
using shelltest::readFile;
using shelltest::run;

std::unique_ptr<peers::SharePointPeer> g_stopsPeer;

class StopsPeerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_stopsPeer = std::make_unique<peers::SharePointPeer>();
        if (!g_stopsPeer->start()) g_stopsPeer.reset();
    }
    void TearDown() override { g_stopsPeer.reset(); }
};
const auto* g_stopsEnv = ::testing::AddGlobalTestEnvironment(new StopsPeerEnvironment);

using shelltest::has;

using Files = std::map<std::string, std::string>;

enum class Break { kill, term, lose, lose500 };

class SiteStops : public ::testing::TestWithParam<bool> {
protected:
    bool archive() const { return GetParam(); }
    void SetUp() override {
        if (!g_stopsPeer) GTEST_FAIL() << "the SharePoint peer did not start";
        dir_ = peers::tempDir("qel-sitestops");
        for (const char* tag : {"old", "new", "next", "again"}) {
            fs::create_directories(fs::path(dir_) / tag);
            for (int i = 0; i < 3; ++i)
                std::ofstream(fs::path(dir_) / tag / ("f" + std::to_string(i) + ".txt")) << tag << " " << i << "\n";
        }
        std::ofstream(fs::path(dir_) / "new" / "f9.txt") << "new 9\n";
        std::ofstream(fs::path(dir_) / "next" / "u.txt") << "next u\n";
        static bool ready = false;
        if (!ready) {
            // The site set up, and the folder that archive documents go into.
            Outcome init = run(kQelhost + " publish --to SHAREPOINT --option SITE_URL=" + quoteShell(peer().siteUrl()) +
                               " --option LIST_NAME=Documents --option COLLECTION_FOLDER=arc --option INITIALIZE_SITE=" +
                               login() + entries("old", {"f0.txt"}));
            ASSERT_EQ(init.rc, 0) << init.out;
            peer().plainFolder("arcs");
            ready = true;
        }
    }
    void TearDown() override {
        if (g_stopsPeer) peer().reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    peers::SharePointPeer& peer() { return *g_stopsPeer; }
    static std::string login() { return " --option HTTP_USER='QELDOM\\alice' --option HTTP_PASSWORD=pw-of-alice"; }
    std::string entries(const char* tag, std::initializer_list<const char*> names) const {
        std::string args;
        for (const char* n : names) args += " --text-file " + (fs::path(dir_) / tag / n).string();
        return args;
    }
    // A publish to the folder `name` (archive mode: the document name.qpk in the plain folder "arcs").
    Outcome publish(const std::string& site, const std::string& name, const std::string& entries, bool update,
                    const std::string& extra = {}, const std::string& pidFile = "/dev/null") {
        std::string where = archive() ? " --option COLLECTION_FOLDER=arcs --archive-mode --archive-name " + name
                                      : " --option COLLECTION_FOLDER=" + name;
        std::string cmd = kQelhost + " publish --to SHAREPOINT --option SITE_URL=" + quoteShell(site) +
                          " --option LIST_NAME=Documents" + where + login() + (update ? " --option IF_EXISTS=UPDATE" : "") +
                          " " + extra + entries;
        return run("sh -c " + quoteShell("echo $$ > " + pidFile + "; exec " + cmd));
    }
    Outcome retrieve(const std::string& name, Files* got) {
        std::string into = dir_ + "/got";
        fs::remove_all(into);
        std::string folder = archive() ? "arcs/" + name + ".qpk" : name;
        Outcome r = run(kQelhost + " retrieve --from FROM_SHAREPOINT --location " + quoteShell(peer().siteUrl()) +
                        " --option LIST_NAME=Documents" + login() + " --option COLLECTION_FOLDER=" + quoteShell(folder) +
                        " --into " + quoteShell(into));
        got->clear();
        if (r.rc == 0 && fs::exists(into))
            for (const auto& f : fs::directory_iterator(into))
                if (f.is_regular_file()) (*got)[f.path().filename().string()] = readFile(f.path());
        return r;
    }
    bool leftovers() {
        std::string all = peer().store();
        return has(all, "qelstage-") || has(all, "qelold-");
    }
    Files tagged(const char* tag, std::initializer_list<const char*> names) const {
        Files f;
        for (const char* n : names) f[n] = readFile(fs::path(dir_) / tag / n);
        return f;
    }
    std::string dir_;
};

std::string soapAction(const std::string& head) {
    size_t at = head.find("SOAPAction:");
    if (at == std::string::npos) return {};
    size_t slash = head.rfind('/', head.find("\r\n", at));
    return head.substr(slash + 1, head.find_first_of("\"\r", slash + 1) - slash - 1);
}

TEST_P(SiteStops, AStopOrALostAnswerAtEveryStepLosesNothing) {
    const bool every = std::getenv("QEL_SWAP_EVERY_STEP") != nullptr;
#if defined(QEL_SANITIZED)
    const int stride = every ? 1 : 7;
#else
    const int stride = every ? 1 : 4;
#endif
    const Files oldFiles = tagged("old", {"f0.txt", "f1.txt", "f2.txt"});
    const Files newFiles = tagged("new", {"f0.txt", "f9.txt"});
    Files updated = oldFiles;
    updated["f1.txt"] = readFile(fs::path(dir_) / "new" / "f1.txt");
    updated["f9.txt"] = readFile(fs::path(dir_) / "new" / "f9.txt");
    const std::string newEntries = entries("new", {"f0.txt", "f9.txt"});
    const std::string updateEntries = entries("new", {"f1.txt", "f9.txt"});
    const std::string oldEntries = entries("old", {"f0.txt", "f1.txt", "f2.txt"});

    struct Row {
        bool update;
        int at;
        Break how;
        std::string label;
    };
    std::vector<Row> rows;
    for (bool update : {false, true}) {
        if (update && archive()) continue;
        ASSERT_EQ(publish(peer().siteUrl(), "probe", oldEntries, false).rc, 0);
        std::vector<std::string> sequence;
        {
            std::mutex m;
            peers::FaultProxy proxy(peer().port, {}, [&](int, const std::string&, const std::string&, const std::string& head) {
                std::lock_guard lock(m);
                sequence.push_back(soapAction(head));
                return peers::Step::pass;
            });
            Outcome o = publish(proxy.url(peer().sitePath), "probe", update ? updateEntries : newEntries, update);
            ASSERT_EQ(o.rc, 0) << o.out;
        }
        // The stop just before the first rename (the staging whole, nothing moved yet) is always taken.
        size_t firstRename = 0;
        for (size_t n = 1; n <= sequence.size() && !firstRename; ++n)
            if (sequence[n - 1] == "UpdateListItems") firstRename = n;
        for (size_t n = 2; n <= sequence.size(); ++n)
            if ((static_cast<int>(n) + (update ? 1 : 0)) % stride == 0 || n == firstRename)
                rows.push_back({update, static_cast<int>(n), n % 2 ? Break::kill : Break::term,
                                std::string(update ? "update" : "replace") + " stopped before call " + std::to_string(n) +
                                    " (" + sequence[n - 1] + ")"});
        for (size_t n = 1; n <= sequence.size(); ++n)
            if (sequence[n - 1] == "UpdateListItems")
                rows.push_back({update, static_cast<int>(n), n % 2 ? Break::lose : Break::lose500,
                                std::string(update ? "update" : "replace") + ": the answer to call " + std::to_string(n) +
                                    " (UpdateListItems) lost"});
    }
    ASSERT_FALSE(rows.empty());
    int rowNumber = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string name = "s" + std::to_string(++rowNumber);
        ASSERT_EQ(publish(peer().siteUrl(), name, oldEntries, false).rc, 0);
        const std::string pidFile = dir_ + "/pid";
        Outcome broken;
        {
            peers::FaultProxy proxy(peer().port, {}, [&](int n, const std::string&, const std::string&, const std::string&) {
                if (n != row.at) return peers::Step::pass;
                switch (row.how) {
                    case Break::kill: peers::signalPidIn(pidFile, SIGKILL); return peers::Step::drop;
                    case Break::term: peers::signalPidIn(pidFile, SIGTERM); return peers::Step::pass;
                    case Break::lose: return peers::Step::loseAnswer;
                    case Break::lose500: return peers::Step::answer500;
                }
                return peers::Step::pass;
            });
            broken = publish(proxy.url(peer().sitePath), name, row.update ? updateEntries : newEntries, row.update, {},
                             pidFile);
        }
        // A publish that ran to its end (its answer lost) names whatever of ours it leaves.
        if ((row.how == Break::lose || row.how == Break::lose500) && leftovers())
            EXPECT_TRUE(has(broken.out, "qelstage-") || has(broken.out, "qelold-")) << broken.out << peer().store();
        const Files& fresh = row.update ? updated : newFiles;
        Files got;
        Outcome read = retrieve(name, &got);
        if (read.rc == 0) {
            EXPECT_TRUE(got == oldFiles || got == fresh) << read.out << broken.out;
        } else {
            EXPECT_TRUE(has(read.out, "is being replaced by another writer") ||
                        has(read.out, "a replace or an update of it was interrupted, and the package that was there is at"))
                << read.out << broken.out;
        }
        if (broken.rc == 0) EXPECT_TRUE(read.rc == 0 && got == fresh) << broken.out << read.out;
        // A publish that ran to its end said exactly what it left: success with the new package.
        if (row.how == Break::lose || row.how == Break::lose500)
            EXPECT_EQ(broken.rc == 0, read.rc == 0 && got == fresh) << broken.out << read.out;
        if (broken.rc == 1 && read.rc == 0) EXPECT_EQ(got, oldFiles) << broken.out;
        Files current = read.rc == 0 ? got : oldFiles;
        const bool updateFirst = !archive() && rowNumber % 2 == 0;
        for (bool update : {updateFirst, !updateFirst}) {
            if ((update && archive()) || (update != updateFirst && !every)) continue;
            Outcome next = publish(peer().siteUrl(), name, update ? entries("next", {"u.txt"}) : entries("again", {"f0.txt"}),
                                   update);
            ASSERT_EQ(next.rc, 0) << next.out << broken.out;
            Outcome after = retrieve(name, &got);
            ASSERT_EQ(after.rc, 0) << after.out;
            Files expected = update ? current : tagged("again", {"f0.txt"});
            if (update) expected["u.txt"] = "next u\n";
            EXPECT_EQ(got, expected) << next.out << broken.out;
            current = got;
            EXPECT_FALSE(leftovers()) << next.out << broken.out << peer().store();
        }
    }
}

// A server that answers a rename with success but keeps the name: the reply's row shows it,
// the publish fails naming what the server answered, and the package that was there stays
// whole (a first publish leaves nothing).
TEST_P(SiteStops, ARenameTheServerDidNotDoIsNoSuccess) {
    const std::string name = archive() ? "kept" : "keptname";
    for (bool first : {true, false}) {
        SCOPED_TRACE(first ? "a first publish" : "a replace");
        if (!first) ASSERT_EQ(publish(peer().siteUrl(), name, entries("old", {"f0.txt"}), false).rc, 0);
        const std::string before = peer().store();
        peer().inject(R"({"method":"UpdateListItems","kind":"keepname","match":"Cmd=\"Update\""})");
        Outcome pub = publish(peer().siteUrl(), name, entries("new", {"f0.txt", "f9.txt"}), false);
        peer().reset();
        EXPECT_NE(pub.rc, 0) << pub.out;
        EXPECT_TRUE(has(pub.out, "the server answered success, but its reply names the item")) << pub.out;
        EXPECT_TRUE(has(pub.out, "was not renamed: the server answered success")) << pub.out;
        EXPECT_FALSE(has(pub.out, "0x00000000")) << pub.out;
        EXPECT_EQ(peer().store(), before);
        Files got;
        Outcome read = retrieve(name, &got);
        if (first) EXPECT_NE(read.rc, 0);
        else EXPECT_EQ(got, tagged("old", {"f0.txt"})) << read.out;
    }
}

// A second fault in the repair of a stop: a replace killed right after it renamed the old
// package aside, then an update whose rename of it back is refused (a SOAP fault, nothing
// renamed). Refused once, the update reads it back, renames it again and updates the old
// package; refused every time, it fails naming where the old package is and writes nothing. A
// plain update after it holds the old entries and its own, and nothing of ours is left.
class SiteSecondFault : public SiteStops {};

TEST_P(SiteSecondFault, NoPackageIsWrittenWhileTheOldOneIsSetAside) {
    const Files oldFiles = tagged("old", {"f0.txt", "f1.txt", "f2.txt"});
    const std::string oldEntries = entries("old", {"f0.txt", "f1.txt", "f2.txt"});
    const std::string newEntries = entries("new", {"f0.txt", "f9.txt"});
    std::ofstream(fs::path(dir_) / "next" / "v.txt") << "next v\n";
    const std::string pidFile = dir_ + "/pid";
    // The calls of a replace: its last two renames are the new package's into place and the
    // removal of the old one.
    ASSERT_EQ(publish(peer().siteUrl(), "probe", oldEntries, false).rc, 0);
    std::vector<int> itemCalls;
    {
        std::mutex m;
        peers::FaultProxy proxy(peer().port, {}, [&](int n, const std::string&, const std::string&, const std::string& head) {
            std::lock_guard lock(m);
            if (soapAction(head) == "UpdateListItems") itemCalls.push_back(n);
            return peers::Step::pass;
        });
        ASSERT_EQ(publish(proxy.url(peer().sitePath), "probe", newEntries, false).rc, 0);
    }
    ASSERT_GE(itemCalls.size(), 3u);
    const int moveIn = itemCalls[itemCalls.size() - 2];
    for (int refusals : {1, 4}) {
        SCOPED_TRACE(refusals == 1 ? "the rename back refused once" : "the rename back refused every time");
        const std::string name = "aside" + std::to_string(refusals);
        ASSERT_EQ(publish(peer().siteUrl(), name, oldEntries, false).rc, 0);
        {
            peers::FaultProxy proxy(peer().port, {}, [&](int n, const std::string&, const std::string&, const std::string&) {
                if (n != moveIn) return peers::Step::pass;
                peers::signalPidIn(pidFile, SIGKILL);
                return peers::Step::drop;
            });
            Outcome killed = publish(proxy.url(peer().sitePath), name, newEntries, false, {}, pidFile);
            ASSERT_NE(killed.rc, 0) << killed.out;
        }
        ASSERT_TRUE(has(peer().store(), "qelold-")) << peer().store();
        for (int k = 1; k <= refusals; ++k)
            peer().inject(R"({"method":"UpdateListItems","kind":"fault","match":"qelold-","nth":)" + std::to_string(k) + "}");
        Outcome update = publish(peer().siteUrl(), name, entries("next", {"v.txt"}), true);
        peer().reset();
        shelltest::expectSetAsideOutcome(update, refusals == 1, "/qelold-");
        Files expected = oldFiles;
        Files got;
        if (refusals == 1) {
            expected["v.txt"] = "next v\n";
        } else {
            Outcome read = retrieve(name, &got);
            EXPECT_TRUE(has(read.out, "a replace or an update of it was interrupted, and the package that was there is at")) << read.out;
            // The listing beside the missing folder fails: that failure is the answer, never "no such package".
            peer().inject(R"({"method":"GetListItems","kind":"fault","nth":2})");
            Outcome blind = retrieve(name, &got);
            peer().reset();
            EXPECT_NE(blind.rc, 0);
            EXPECT_TRUE(has(blind.out, "answered with a fault")) << blind.out;
            EXPECT_FALSE(has(blind.out, "No item was found")) << blind.out;
        }
        Outcome next = publish(peer().siteUrl(), name, entries("next", {"u.txt"}), true);
        ASSERT_EQ(next.rc, 0) << next.out << update.out;
        expected["u.txt"] = "next u\n";
        Outcome read = retrieve(name, &got);
        ASSERT_EQ(read.rc, 0) << read.out;
        EXPECT_EQ(got, expected) << next.out << update.out;
        EXPECT_FALSE(leftovers()) << next.out << update.out << peer().store();
    }
}

// A publish whose renewal of its lease (the staging folder's "writing" mark) the server refuses
// (another writer changed the folder) stops before its next item: it removes its staging and
// the package that was there stays.
TEST_P(SiteSecondFault, ARefusedRenewalEndsThePublishAtOnce) {
    const std::string oldEntries = entries("old", {"f0.txt", "f1.txt", "f2.txt"});
    ASSERT_EQ(publish(peer().siteUrl(), "renewal", oldEntries, false).rc, 0);
    // The first item takes longer than a third of the lease; the second renewal of a "writing"
    // mark (the first is the staging folder's own) is refused as a change made meanwhile.
    peer().inject(R"({"method":"CopyIntoItems","kind":"slow","seconds":1.5})");
    peer().inject(R"({"method":"UpdateListItems","kind":"error","code":"0x81020015","text":"changed","match":"\">writing ","nth":2})");
    Outcome pub = run("sh -c " + quoteShell("QEL_SWAP_LEASE_SECONDS=3 " + kQelhost + " publish --to SHAREPOINT --option SITE_URL=" +
                                            quoteShell(peer().siteUrl()) + " --option LIST_NAME=Documents" +
                                            " --option COLLECTION_FOLDER=renewal" + login() +
                                            entries("new", {"f0.txt", "f9.txt", "f1.txt"})));
    peer().reset();
    EXPECT_NE(pub.rc, 0);
    EXPECT_TRUE(has(pub.out, "0x81020015")) << pub.out;
    Files got;
    Outcome read = retrieve("renewal", &got);
    EXPECT_EQ(got, tagged("old", {"f0.txt", "f1.txt", "f2.txt"})) << read.out << pub.out;
    EXPECT_FALSE(leftovers()) << pub.out << peer().store();
}

// An update is staged as a replace is. A stop signal at any of its requests up to its first
// change ends it with nothing changed; a kill right after the server stored a copy or an upload
// of it leaves the package as it was, and the next update, its first listing refused once (a
// second fault), holds the old entries and its own; a read refused or lost once is asked again
// and the update goes on.
class SiteUpdates : public SiteStops {};

TEST_P(SiteUpdates, AnUpdateIsAllOrNothing) {
    const Files oldFiles = tagged("old", {"f0.txt", "f1.txt", "f2.txt"});
    const std::string oldEntries = entries("old", {"f0.txt", "f1.txt", "f2.txt"});
    std::ofstream(fs::path(dir_) / "next" / "v.txt") << "next v\n";
    const std::string pidFile = dir_ + "/pid";
    Files withU = oldFiles, withV = oldFiles;
    withU["u.txt"] = "next u\n";
    withV["v.txt"] = "next v\n";
    ASSERT_EQ(publish(peer().siteUrl(), "uprobe", oldEntries, false).rc, 0);
    std::vector<std::string> sequence;
    {
        std::mutex m;
        peers::FaultProxy proxy(peer().port, {}, [&](int, const std::string&, const std::string&, const std::string& head) {
            std::lock_guard lock(m);
            sequence.push_back(soapAction(head));
            return peers::Step::pass;
        });
        ASSERT_EQ(publish(proxy.url(peer().sitePath), "uprobe", entries("next", {"u.txt"}), true).rc, 0);
    }
    auto first = [&](const std::string& action) {
        auto at = std::find(sequence.begin(), sequence.end(), action);
        return at == sequence.end() ? 0 : static_cast<int>(at - sequence.begin()) + 1;
    };
    const int firstChange = first("UpdateListItems"), firstCopy = first("CopyIntoItemsLocal"), upload = first("CopyIntoItems");
    ASSERT_TRUE(firstChange > 0 && firstCopy > firstChange && upload > firstCopy) << ::testing::PrintToString(sequence);
    struct Row {
        int at;
        int signal;
        std::string label;
    };
    std::vector<Row> rows;
    for (int n = 1; n <= firstChange; ++n)
        rows.push_back({n, SIGTERM, "a stop signal at call " + std::to_string(n) + " (" + sequence[n - 1] + ")"});
    rows.push_back({firstCopy + 1, SIGKILL, "killed right after its first copy"});
    rows.push_back({upload + 1, SIGKILL, "killed right after its upload"});
    int rowNumber = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string name = "u" + std::to_string(++rowNumber);
        ASSERT_EQ(publish(peer().siteUrl(), name, oldEntries, false).rc, 0);
        const std::string before = peer().store();
        Outcome stopped;
        bool changedAfterStop = false;
        {
            peers::FaultProxy proxy(peer().port, {}, [&](int n, const std::string&, const std::string&, const std::string& head) {
                const std::string action = soapAction(head);
                if (n > row.at && (action == "UpdateListItems" || action.rfind("CopyIntoItems", 0) == 0))
                    changedAfterStop = changedAfterStop || row.at < firstChange;
                if (n != row.at) return peers::Step::pass;
                peers::signalPidIn(pidFile, row.signal);
                return row.signal == SIGKILL ? peers::Step::drop : peers::Step::pass;
            });
            stopped = publish(proxy.url(peer().sitePath), name, entries("next", {"u.txt"}), true, {}, pidFile);
        }
        EXPECT_NE(stopped.rc, 0) << stopped.out;
        if (row.signal == SIGTERM) {
            EXPECT_EQ(peer().store(), before) << stopped.out;
            EXPECT_NE(stopped.out.find("qelhost publish: failed: SHAREPOINT "), std::string::npos)
                << stopped.out;
        }
        // A stop before the first change sends none (a stop at it lets it finish, then undoes it).
        EXPECT_FALSE(changedAfterStop) << stopped.out;
        Files got;
        Outcome read = retrieve(name, &got);
        EXPECT_EQ(read.rc, 0) << read.out << stopped.out;
        EXPECT_EQ(got, oldFiles) << read.out << stopped.out;
        peer().inject(R"({"method":"GetListItems","kind":"fault","nth":1})");
        Outcome next = publish(peer().siteUrl(), name, entries("next", {"v.txt"}), true);
        peer().reset();
        ASSERT_EQ(next.rc, 0) << next.out << stopped.out;
        read = retrieve(name, &got);
        EXPECT_EQ(got, withV) << read.out << next.out;
        EXPECT_FALSE(leftovers()) << next.out << peer().store();
    }
    // Each read of the update refused (a SOAP fault), or its connection dropped, once.
    const int reads = static_cast<int>(std::count(sequence.begin(), sequence.end(), "GetListItems"));
    for (int k = 1; k <= reads; ++k) {
        const bool fault = k % 2 == 1;
        SCOPED_TRACE("read " + std::to_string(k) + (fault ? " refused once" : " dropped once"));
        const std::string name = "r" + std::to_string(k);
        ASSERT_EQ(publish(peer().siteUrl(), name, oldEntries, false).rc, 0);
        peer().inject(std::string(R"({"method":"GetListItems","kind":")") + (fault ? "fault" : "drop") +
                      R"(","nth":)" + std::to_string(k) + "}");
        Outcome update = publish(peer().siteUrl(), name, entries("next", {"u.txt"}), true);
        peer().reset();
        ASSERT_EQ(update.rc, 0) << update.out;
        Files got;
        Outcome read = retrieve(name, &got);
        EXPECT_EQ(got, withU) << read.out << update.out;
        EXPECT_FALSE(leftovers()) << update.out << peer().store();
    }
    // The listing of the package that the copy is made from refused twice: the update fails,
    // its staging goes, and the package is as it was (never a copy missing entries).
    const int copyListing =
        static_cast<int>(std::count(sequence.begin(), sequence.begin() + firstChange, "GetListItems")) + 1;
    ASSERT_EQ(publish(peer().siteUrl(), "twice", oldEntries, false).rc, 0);
    for (int k : {copyListing, copyListing + 1})
        peer().inject(R"({"method":"GetListItems","kind":"fault","nth":)" + std::to_string(k) + "}");
    Outcome refused = publish(peer().siteUrl(), "twice", entries("next", {"u.txt"}), true);
    peer().reset();
    EXPECT_NE(refused.rc, 0) << refused.out;
    Files got;
    Outcome read = retrieve("twice", &got);
    EXPECT_EQ(got, oldFiles) << read.out << refused.out;
    EXPECT_FALSE(leftovers()) << refused.out << peer().store();
}

INSTANTIATE_TEST_SUITE_P(Peer, SiteUpdates, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("Folder"); });

INSTANTIATE_TEST_SUITE_P(Peer, SiteSecondFault, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("Folder"); });

INSTANTIATE_TEST_SUITE_P(Peer, SiteStops, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Archive" : "Folder"; });

}  // namespace
