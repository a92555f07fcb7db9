// A publish that replaces or updates a package on Apache mod_dav and lighttpd mod_webdav,
// stopped after each of its requests in turn (kill -9, or SIGTERM, which lets it finish the
// step in flight and undo its swap), or whose answer to a move, mark or removal is lost after
// the server carried it out (the connection dropped, or a 500 in its place); a LOCK's answer lost
// while every record of the staging after it is refused; the read-back of the package moved aside
// refused once (asked again: the publish succeeds) or every time (it goes back). After every one: a
// retrieve gets the old package whole, the new one whole, or a refusal that says where the
// package is; the publish's own outcome agrees with what is stored; and the next update and the
// next replace each leave exactly one whole package at the URL (the update holding what was
// there and its own entry) and nothing of ours beside it.
//
// ctest stops it at every fifth request (each server and mode at others) and loses the answer
// of every move, removal, lock and seal; each row then checks the next update or the next
// replace, in turn. QEL_SWAP_EVERY_STEP=1 in the environment takes every request and checks
// both (the long proof). QEL_SWAP_ONLY=TEXT runs only the rows whose label holds TEXT.
#include <gtest/gtest.h>
#include <signal.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <chrono>
#include <algorithm>
#include <utility>
#include "tests/peers/cutting_proxy.h"
#include "tests/peers/dav_servers.h"
#include "tests/support/host_fixture.h"
#include "tests/support/set_aside_checks.h"
#include "tests/support/shell_run.h"

namespace fs = std::filesystem;

namespace {

using shelltest::Outcome;
using shelltest::quoteShell;
using shelltest::readFile;
using shelltest::run;

using shelltest::has;

using Files = std::map<std::string, std::string>;

// How a row breaks the publish at its request: stopped before the request goes on, or the
// request carried out and its answer lost.
// holdKill: a member's mark (its PROPPATCH, on a connection of its own) goes unanswered and the
// publish is killed when its next request comes on the other connection (or, after the last
// member, while it waits for that answer).
// lockAndRecord: the LOCK's answer is lost, and every PROPPATCH of the staging after it is
// answered 500 (the record of the lock cannot be made); lockAndRecordLost: the LOCK's answer is
// lost, then the answer to the next PROPPATCH of the staging (carried out). asideRead500: the move aside is answered,
// then its read-back answered 500 once; asideUnread: every read of the aside answered 500.
enum class Break { kill, term, lose, lose500, holdKill, lockAndRecord, lockAndRecordLost, asideRead500, asideUnread };

// The publish goes on to its end by itself (nothing kills it).
bool runsToItsEnd(Break how) { return how != Break::kill && how != Break::term && how != Break::holdKill; }

struct Mode {
    const char* server;
    bool archive;
};

class DavStops : public HostTest, public ::testing::WithParamInterface<Mode> {
protected:
    bool apache() const { return std::string(GetParam().server) == "apache"; }
    bool archive() const { return GetParam().archive; }
    void SetUp() override {
        HostTest::SetUp();
        if (apache() ? !peers::g_apache : !peers::g_lighttpd) GTEST_FAIL() << GetParam().server << " did not start";
        dir_ = peers::tempDir("qel-davstops");
        for (const char* tag : {"old", "new", "next", "again"}) {
            fs::create_directories(fs::path(dir_) / tag);
            for (int i = 0; i < 3; ++i) std::ofstream(fs::path(dir_) / tag / ("f" + std::to_string(i) + ".txt")) << tag << " " << i << "\n";
        }
        std::ofstream(fs::path(dir_) / "new" / "f9.txt") << "new 9\n";
        std::ofstream(fs::path(dir_) / "next" / "u.txt") << "next u\n";
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
        HostTest::TearDown();
    }
    int port() const { return apache() ? peers::g_apache->httpPort : peers::g_lighttpd->port; }
    std::string url(const std::string& path) const {
        return apache() ? peers::g_apache->url(path) : peers::g_lighttpd->url(path);
    }
    fs::path root() const { return apache() ? peers::g_apache->davDir : peers::g_lighttpd->davDir; }
    // Where a row's package lives: its own name, so that rows do not meet.
    std::string location(const std::string& base, const std::string& name) const {
        return archive() ? base + "/dav/" + name + ".qpk" : base + "/dav/" + name;
    }

    std::string entries(const char* tag, std::initializer_list<const char*> names) const {
        std::string args;
        for (const char* n : names) args += " --text-file " + (fs::path(dir_) / tag / n).string();
        return args;
    }
    // A publish to `name` on `base` (the server or a proxy); its pid goes to pidFile.
    Outcome publish(const std::string& base, const std::string& name, const std::string& entries, bool update,
                    const std::string& pidFile = "/dev/null") {
        std::string to = archive() ? "--archive-mode --archive-name " + name + " --option PARENT_URL=" + quoteShell(base + "/dav/")
                                   : "--location " + quoteShell(location(base, name));
        std::string cmd = kQelhost + " publish --to WEBDAV " + to + (update ? " --option IF_EXISTS=UPDATE" : "") + entries;
        return run("sh -c " + quoteShell("echo $$ > " + pidFile + "; exec " + cmd));
    }
    Outcome retrieve(const std::string& name, Files* got, const std::string& base = "") {
        std::string into = dir_ + "/got";
        fs::remove_all(into);
        Outcome r = run(kQelhost + " retrieve --from FROM_WEBDAV --location " +
                        quoteShell(location(base.empty() ? url("") : base, name)) +
                        " --into " + quoteShell(into));
        got->clear();
        if (r.rc == 0 && fs::exists(into))
            for (const auto& f : fs::directory_iterator(into))
                if (f.is_regular_file()) (*got)[f.path().filename().string()] = readFile(f.path());
        return r;
    }
    // Names of ours beside the packages: stagings and packages moved aside.
    std::string ownNamesLeft() const {
        std::string left;
        for (const auto& f : fs::directory_iterator(root()))
            if (f.path().filename().string().rfind(".qel", 0) == 0) left += " " + f.path().filename().string();
        return left;
    }
    Files tagged(const char* tag, std::initializer_list<const char*> names) const {
        Files f;
        for (const char* n : names) f[n] = readFile(fs::path(dir_) / tag / n);
        return f;
    }
    std::string dir_;
};

// The path of a staging itself (a collection's or an archive resource's), not of a member.
bool isStaging(const std::string& path) {
    const size_t at = path.find("/.qelstage-");
    if (at == std::string::npos) return false;
    const size_t slash = path.find('/', at + 1);
    return slash == std::string::npos || slash + 1 == path.size();
}

// The requests of an unbroken publish through a proxy that only counts them.
std::vector<std::string> requestsOf(int port, const std::function<Outcome(const std::string&)>& publish) {
    std::vector<std::string> seen;
    std::mutex m;
    peers::FaultProxy proxy(port, {}, [&](int, const std::string& method, const std::string& path, const std::string&) {
        std::lock_guard lock(m);
        seen.push_back(method + " " + path);
        return peers::Step::pass;
    });
    Outcome o = publish(proxy.url(""));
    EXPECT_EQ(o.rc, 0) << o.out;
    return seen;
}

TEST_P(DavStops, AStopOrALostAnswerAtEveryStepLosesNothing) {
    const bool every = std::getenv("QEL_SWAP_EVERY_STEP") != nullptr;
#if defined(QEL_SANITIZED)
    const int stride = every ? 1 : 9;
#else
    const int stride = every ? 1 : 5;
#endif
    const int offset = (apache() ? 0 : 2) + (archive() ? 1 : 0);
    const Files oldFiles = tagged("old", {"f0.txt", "f1.txt", "f2.txt"});
    const Files newFiles = tagged("new", {"f0.txt", "f9.txt"});
    Files updated = oldFiles;   // an update: f1 again with new bytes, and f9
    updated["f1.txt"] = readFile(fs::path(dir_) / "new" / "f1.txt");
    updated["f9.txt"] = readFile(fs::path(dir_) / "new" / "f9.txt");
    const std::string newEntries = entries("new", {"f0.txt", "f9.txt"});
    const std::string updateEntries = entries("new", {"f1.txt", "f9.txt"});

    struct Row {
        bool update;
        int at;          // the request (from 1) at which it breaks
        Break how;
        std::string label;
    };
    std::vector<Row> rows;
    for (bool update : {false, true}) {
        if (update && archive()) continue;   // an archive resource is replaced, never updated
        ASSERT_EQ(publish(url(""), "probe", entries("old", {"f0.txt", "f1.txt", "f2.txt"}), false).rc, 0);
        std::vector<std::string> sequence = requestsOf(port(), [&](const std::string& base) {
            return publish(base, "probe", update ? updateEntries : newEntries, update);
        });
        for (size_t n = 2; n <= sequence.size(); ++n)
            if ((static_cast<int>(n) + offset) % stride == 0)
                rows.push_back({update, static_cast<int>(n), n % 2 ? Break::kill : Break::term,
                                std::string(update ? "update" : "replace") + " stopped before " + sequence[n - 1]});
        // The moves, removals, locks and the last mark of the staging itself (its seal).
        size_t seal = 0;
        for (size_t n = 1; n <= sequence.size(); ++n) {
            const std::string& r = sequence[n - 1];
            const size_t slash = r.find('/', 19);
            if (r.rfind("PROPPATCH /dav/.qel", 0) == 0 && (slash == std::string::npos || slash + 1 == r.size())) seal = n;
        }
        for (size_t n = 1; n <= sequence.size(); ++n) {
            const std::string& r = sequence[n - 1];
            const size_t slash = r.find('/', 19);
            if (r.rfind("PROPPATCH /dav/.qel", 0) == 0 && slash != std::string::npos && slash + 1 < r.size())
                rows.push_back({update, static_cast<int>(n), Break::holdKill,
                                std::string(update ? "update" : "replace") + " killed while " + r + " goes unanswered"});
        }
        const std::string kind = update ? "update" : "replace";
        bool locked = false;
        for (size_t n = 1; n <= sequence.size(); ++n) {
            const std::string& r = sequence[n - 1];
            if (r.rfind("MOVE", 0) == 0 || r.rfind("DELETE", 0) == 0 || n == seal || r.rfind("LOCK", 0) == 0 ||
                r.rfind("COPY", 0) == 0)
                rows.push_back({update, static_cast<int>(n), n % 2 ? Break::lose : Break::lose500,
                                kind + ": the answer to " + r + " lost"});
            // The pairs below take the same steps in an update: the replace alone runs them.
            if (update) continue;
            if (r.rfind("LOCK", 0) == 0 && !locked) {
                locked = true;
                rows.push_back({update, static_cast<int>(n), Break::lockAndRecord,
                                kind + ": the answer to " + r + " lost, and every staging PROPPATCH after it"});
                rows.push_back({update, static_cast<int>(n), Break::lockAndRecordLost,
                                kind + ": the answers to " + r + " and to the next staging PROPPATCH lost"});
            }
            if (r.rfind("MOVE /dav/", 0) == 0 && !has(r, "/.qel")) {
                rows.push_back({update, static_cast<int>(n), Break::asideRead500,
                                kind + ": " + r + " answered, its read-back answered 500 once"});
                rows.push_back({update, static_cast<int>(n), Break::asideUnread,
                                kind + ": " + r + " answered, every read of the aside answered 500"});
            }
        }
    }
    if (const char* only = std::getenv("QEL_SWAP_ONLY"))
        std::erase_if(rows, [&](const Row& r) { return !has(r.label, only); });
    ASSERT_FALSE(rows.empty());
    int rowNumber = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto rowStart = std::chrono::steady_clock::now();
        struct Timer {
            std::chrono::steady_clock::time_point start;
            std::string label;
            ~Timer() {
                if (std::getenv("QEL_SWAP_TIMES"))
                    std::printf("%6lld ms  %s\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - start).count()), label.c_str());
            }
        } timer{rowStart, row.label};
        const std::string name = "s" + std::to_string(++rowNumber);
        ASSERT_EQ(publish(url(""), name, entries("old", {"f0.txt", "f1.txt", "f2.txt"}), false).rc, 0);
        const std::string pidFile = dir_ + "/pid";
        Outcome broken;
        {
            std::atomic<bool> holding{false}, killed{false};
            int refusedReads = 0;   // of the aside
            bool recordLost = false;
            peers::FaultProxy proxy(port(), {}, [&](int n, const std::string& method, const std::string& path,
                                                    const std::string&) {
                if (row.how == Break::holdKill && holding && n > row.at && !killed.exchange(true)) {
                    peers::signalPidIn(pidFile, SIGKILL);
                    return peers::Step::drop;
                }
                if (n > row.at && row.how == Break::lockAndRecord && method == "PROPPATCH" && isStaging(path))
                    return peers::Step::answer500;
                if (n > row.at && row.how == Break::lockAndRecordLost && method == "PROPPATCH" && isStaging(path) &&
                    !std::exchange(recordLost, true))
                    return peers::Step::loseAnswer;
                if (n > row.at && method == "PROPFIND" && has(path, "/.qeltrash-") &&
                    ((row.how == Break::asideRead500 && refusedReads++ == 0) || row.how == Break::asideUnread))
                    return peers::Step::answer500;
                if (n != row.at) return peers::Step::pass;
                switch (row.how) {
                    case Break::holdKill: holding = true; return peers::Step::holdAnswer;
                    case Break::kill: peers::signalPidIn(pidFile, SIGKILL); return peers::Step::drop;
                    case Break::term: peers::signalPidIn(pidFile, SIGTERM); return peers::Step::pass;
                    case Break::lose: case Break::lockAndRecord: case Break::lockAndRecordLost:
                        return peers::Step::loseAnswer;
                    case Break::lose500: return peers::Step::answer500;
                    case Break::asideRead500: case Break::asideUnread: return peers::Step::pass;
                }
                return peers::Step::pass;
            });
            // The last member's mark has no request after it: the publish waits for its answer.
            std::atomic<bool> ended{false};
            std::thread watch([&] {
                auto since = std::chrono::steady_clock::now();
                while (!ended && !killed) {
                    if (!holding) since = std::chrono::steady_clock::now();
                    else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(1) && !killed.exchange(true))
                        peers::signalPidIn(pidFile, SIGKILL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            broken = publish(proxy.url(""), name, row.update ? updateEntries : newEntries, row.update, pidFile);
            ended = true;
            watch.join();
            if (row.how == Break::holdKill) EXPECT_TRUE(killed.load()) << broken.out;
        }
        EXPECT_FALSE(has(broken.out, "broke off:  (")) << "a failure without its operation: " << broken.out;
        // A publish that ran to its end (its answer lost) names whatever of ours it leaves.
        if (runsToItsEnd(row.how))
            for (const std::string& left : {ownNamesLeft()})
                if (!left.empty()) EXPECT_TRUE(has(broken.out, "/dav/.qel")) << left << broken.out;
        // A read-back refused once is asked again; one never answered undoes the move aside, and
        // the failure says which request failed, not that an answer was lost.
        if (row.how == Break::asideRead500) EXPECT_EQ(broken.rc, 0) << broken.out;
        if (row.how == Break::asideUnread) {
            EXPECT_NE(broken.rc, 0) << broken.out;
            EXPECT_TRUE(has(broken.out, "HTTP PROPFIND failed: HTTP status 500")) << broken.out;
            EXPECT_FALSE(has(broken.out, "HTTP status 0")) << broken.out;
            EXPECT_FALSE(has(broken.out, "answer was lost")) << broken.out;
        }
        const Files& fresh = row.update ? updated : newFiles;
        // What a reader gets now: the old package or the new one whole, or why neither.
        Files got;
        Outcome read = retrieve(name, &got);
        if (read.rc == 0) {
            EXPECT_TRUE(got == oldFiles || got == fresh) << read.out << broken.out;
        } else {
            // An update's staging says it was one; a replace's may be either.
            const std::string interrupted = row.update ? ": an update" : ": a replace or an update";
            EXPECT_TRUE(has(read.out, "is being replaced by another writer") ||
                        has(read.out, interrupted + " of it was interrupted, and the package that was there is at"))
                << read.out << broken.out;
        }
        // The publish says what became of it: success only with the new package in place.
        if (broken.rc == 0) EXPECT_TRUE(read.rc == 0 && got == fresh) << broken.out;
        // A publish that ran to its end said exactly what it left: success with the new package.
        if (runsToItsEnd(row.how)) EXPECT_EQ(broken.rc == 0, read.rc == 0 && got == fresh) << broken.out << read.out;
        if (broken.rc == 1 && read.rc == 0) EXPECT_TRUE(got == oldFiles) << broken.out;
        // A run that ends well says no error on the way.
        if (broken.rc == 0) EXPECT_FALSE(has(broken.out, "ERROR")) << broken.out;
        // The next update (or, every other row, the next replace first) puts things right.
        Files current = read.rc == 0 ? got : oldFiles;
        const bool updateFirst = !archive() && rowNumber % 2 == 0;
        for (bool update : {updateFirst, !updateFirst}) {
            if ((update && archive()) || (update != updateFirst && !every)) continue;
            Outcome next = publish(url(""), name, update ? entries("next", {"u.txt"}) : entries("again", {"f0.txt"}), update);
            ASSERT_EQ(next.rc, 0) << next.out << broken.out;
            Outcome after = retrieve(name, &got);
            ASSERT_EQ(after.rc, 0) << after.out;
            Files expected = update ? current : tagged("again", {"f0.txt"});
            if (update) expected["u.txt"] = "next u\n";
            EXPECT_EQ(got, expected) << next.out << broken.out;
            current = got;
            EXPECT_EQ(ownNamesLeft(), "") << next.out << broken.out;
        }
    }
}

// A second fault in the repair of a stop: a replace (or an update) killed right after it moved
// the old package aside, which a reader then names as such, then an update whose move of that
// package back is refused (500, nothing moved). Refused once, the update reads it back, moves it
// again and updates the old package; refused every time, it fails naming where the old package
// is and writes nothing (a reader is told the same). A plain update after it holds the old
// entries and its own, and nothing of ours is left.
class DavSecondFault : public DavStops {};

TEST_P(DavSecondFault, NoPackageIsWrittenWhileTheOldOneIsSetAside) {
    const Files oldFiles = tagged("old", {"f0.txt", "f1.txt", "f2.txt"});
    std::ofstream(fs::path(dir_) / "next" / "v.txt") << "next v\n";
    const std::string pidFile = dir_ + "/pid";
    for (int refusals : {1, 4}) {
        SCOPED_TRACE(refusals == 1 ? "the move back refused once" : "the move back refused every time");
        const std::string name = "aside" + std::to_string(refusals);
        const bool killedUpdate = refusals != 1;
        ASSERT_EQ(publish(url(""), name, entries("old", {"f0.txt", "f1.txt", "f2.txt"}), false).rc, 0);
        {
            peers::FaultProxy proxy(port(), {}, [&](int, const std::string& method, const std::string& path, const std::string&) {
                if (method != "MOVE" || !has(path, "/.qelstage-")) return peers::Step::pass;
                peers::signalPidIn(pidFile, SIGKILL);
                return peers::Step::drop;
            });
            Outcome killed = publish(proxy.url(""), name, entries("new", {"f0.txt", "f9.txt"}), killedUpdate, pidFile);
            ASSERT_NE(killed.rc, 0) << killed.out;
        }
        ASSERT_FALSE(fs::exists(root() / name));
        ASSERT_TRUE(has(ownNamesLeft(), ".qeltrash-")) << ownNamesLeft();
        // An update's staging says it was one; a replace's may be either.
        const std::string interrupted = std::string(killedUpdate ? ": an update" : ": a replace or an update") +
                                        " of it was interrupted, and the package that was there is at " +
                                        url("/dav/.qeltrash-");
        {
            Files none;
            Outcome read = retrieve(name, &none);
            EXPECT_TRUE(has(read.out, interrupted)) << read.out;
        }
        std::vector<peers::FaultRule> refused;
        for (int k = 1; k <= refusals; ++k) refused.push_back({"MOVE", "/.qeltrash-", k, 500});
        Outcome update;
        {
            peers::FaultProxy proxy(port(), refused);
            update = publish(proxy.url(""), name, entries("next", {"v.txt"}), true);
        }
        shelltest::expectSetAsideOutcome(update, refusals == 1, "/dav/.qeltrash-");
        Files expected = oldFiles;
        Files got;
        if (refusals == 1) {
            expected["v.txt"] = "next v\n";
        } else {
            EXPECT_FALSE(fs::exists(root() / name));
            Outcome read = retrieve(name, &got);
            EXPECT_TRUE(has(read.out, interrupted)) << read.out;
            // The parent's listing answered 500: that failure is the answer, never a bare "not found".
            peers::FaultProxy proxy(port(), {}, [&](int, const std::string& method, const std::string& path, const std::string&) {
                return method == "PROPFIND" && path == "/dav/" ? peers::Step::answer500 : peers::Step::pass;
            });
            Outcome blind = retrieve(name, &got, proxy.url(""));
            EXPECT_NE(blind.rc, 0);
            EXPECT_TRUE(has(blind.out, "500")) << blind.out;
            EXPECT_FALSE(has(blind.out, "does not exist")) << blind.out;
        }
        Outcome next = publish(url(""), name, entries("next", {"u.txt"}), true);
        ASSERT_EQ(next.rc, 0) << next.out << update.out;
        expected["u.txt"] = "next u\n";
        Outcome read = retrieve(name, &got);
        ASSERT_EQ(read.rc, 0) << read.out;
        EXPECT_EQ(got, expected) << next.out << update.out;
        EXPECT_EQ(ownNamesLeft(), "") << next.out << update.out;
    }
}

// A publish whose lock the server will not renew (412: it no longer holds it for this publish)
// stops before its next request: it removes its own staging, moves nothing at the URL, and
// says which lock it lost; the package that was there stays.
TEST_P(DavSecondFault, ARefusedRenewalEndsThePublishAtOnce) {
    ASSERT_EQ(publish(url(""), "renewal", entries("old", {"f0.txt", "f1.txt", "f2.txt"}), false).rc, 0);
    bool delayed = false;
    peers::FaultProxy proxy(port(), {{"LOCK", "/dav/renewal/", 2, 412}},
                            [&](int, const std::string& method, const std::string&, const std::string&) {
                                // The first entry takes longer than a third of the lease.
                                if (method == "PUT" && !delayed) {
                                    delayed = true;
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                                }
                                return peers::Step::pass;
                            });
    std::string cmd = "QEL_SWAP_LEASE_SECONDS=3 " + kQelhost + " publish --to WEBDAV --location " +
                      quoteShell(location(proxy.url(""), "renewal")) + entries("new", {"f0.txt", "f9.txt", "f1.txt"});
    Outcome pub = run("sh -c " + quoteShell(cmd));
    EXPECT_EQ(proxy.fired(), 1);
    EXPECT_NE(pub.rc, 0);
    EXPECT_TRUE(has(pub.out, "The server refused to renew this publish's hold on " + location(proxy.url(""), "renewal") +
                             "/ (lock <"))
        << pub.out;
    std::vector<std::string> sent = proxy.requests();
    auto refused = std::find(sent.begin(), sent.end(), "LOCK /dav/renewal/");
    ASSERT_NE(refused, sent.end());
    refused = std::find(refused + 1, sent.end(), "LOCK /dav/renewal/");
    ASSERT_NE(refused, sent.end());
    for (auto it = refused + 1; it != sent.end(); ++it) {
        EXPECT_NE(it->rfind("MOVE", 0), 0u) << *it;
        EXPECT_NE(it->rfind("PUT", 0), 0u) << *it;
        EXPECT_NE(*it, "UNLOCK /dav/renewal/");
    }
    Files got;
    Outcome read = retrieve("renewal", &got);
    EXPECT_EQ(got, tagged("old", {"f0.txt", "f1.txt", "f2.txt"})) << read.out;
    EXPECT_EQ(ownNamesLeft(), "") << pub.out;
}

// A publish killed after it made its staging (MKCOL, or the archive's PUT) and before it gave it
// a lease: the staging's name tells which process of this machine made it, so the next publish
// removes it at once.
class DavLeaseless : public DavStops {};

TEST_P(DavLeaseless, AStagingKilledBeforeItsLeaseGoesWithTheNextWriter) {
    ASSERT_EQ(publish(url(""), "leaseless", entries("old", {"f0.txt"}), false).rc, 0);
    const std::string pidFile = dir_ + "/pid";
    {
        peers::FaultProxy proxy(port(), {}, [&](int, const std::string& method, const std::string& path, const std::string&) {
            if (method != "PROPPATCH" || !has(path, "/.qelstage-")) return peers::Step::pass;
            peers::signalPidIn(pidFile, SIGKILL);
            return peers::Step::drop;
        });
        ASSERT_NE(publish(proxy.url(""), "leaseless", entries("new", {"f0.txt"}), false, pidFile).rc, 0);
    }
    ASSERT_TRUE(has(ownNamesLeft(), ".qelstage-")) << ownNamesLeft();
    Outcome next = publish(url(""), "leaseless", entries("again", {"f0.txt"}), false);
    ASSERT_EQ(next.rc, 0) << next.out;
    EXPECT_EQ(ownNamesLeft(), "") << next.out;
    Files got;
    ASSERT_EQ(retrieve("leaseless", &got).rc, 0);
    EXPECT_EQ(got, tagged("again", {"f0.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, DavLeaseless,
                         ::testing::Values(Mode{"apache", false}, Mode{"lighttpd", false}, Mode{"apache", true},
                                           Mode{"lighttpd", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param.server) + (info.param.archive ? "Archive" : "Collection");
                         });

INSTANTIATE_TEST_SUITE_P(Servers, DavSecondFault, ::testing::Values(Mode{"apache", false}, Mode{"lighttpd", false}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.server); });

// A LOCK of an archive resource that another writer removed meanwhile is sent with If-Match, so
// the server does not make an empty resource there that would stand for the lock's time: the
// publish is refused as changed and nothing is left at the URL.
// A stop signal while the second of two destinations is being written: the first one's line
// was printed the moment it was done, the second one's publish undoes what it began and says
// so, and the run ends by the signal.
class DavSignals : public DavStops {};

TEST_P(DavSignals, ASignalReportsWhatIsDoneAndUndoesTheDestinationInFlight) {
    ASSERT_EQ(publish(url(""), "second", entries("old", {"f0.txt", "f1.txt", "f2.txt"}), false).rc, 0);
    const std::string pidFile = dir_ + "/pid";
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        bool sent = false;
        peers::FaultProxy proxy(port(), {}, [&](int, const std::string& method, const std::string&, const std::string&) {
            // The second destination's first change: its staging is made.
            if (!sent && (method == "MKCOL" || method == "PROPPATCH")) {
                sent = true;
                peers::signalPidIn(pidFile, signal);
            }
            return peers::Step::pass;
        });
        std::string cmd = kQelhost + " publish --to WEBDAV --location " + quoteShell(location(url(""), "first")) +
                          " --to WEBDAV --location " + quoteShell(location(proxy.url(""), "second")) +
                          entries("new", {"f0.txt", "f9.txt"});
        std::string out = dir_ + "/stdout";
        Outcome r = run("sh -c " + quoteShell("echo $$ > " + pidFile + "; exec " + cmd + " 2>" + dir_ + "/stderr >" + out) +
                        "; echo \"exit $?\"");
        std::string err = readFile(dir_ + "/stderr");
        EXPECT_TRUE(sent);
        EXPECT_EQ(readFile(out), "written: WEBDAV " + location(url(""), "first") + "/\n") << err;
        EXPECT_TRUE(has(err, "qelhost publish: failed: WEBDAV " + location(proxy.url(""), "second") + ": The publish to "))
            << err;
        EXPECT_TRUE(has(err, "was stopped by a signal; what it had begun is undone.")) << err;
        EXPECT_TRUE(has(r.out, "exit " + std::to_string(128 + signal))) << r.out;
        Files got;
        ASSERT_EQ(retrieve("second", &got).rc, 0);
        EXPECT_EQ(got, tagged("old", {"f0.txt", "f1.txt", "f2.txt"}));
        EXPECT_EQ(ownNamesLeft(), "");
    }
}

class DavLockGone : public DavStops {};

TEST_P(DavLockGone, ALockOfAResourceGoneMeanwhileCreatesNothing) {
    ASSERT_EQ(publish(url(""), "gone", entries("old", {"f0.txt"}), false).rc, 0);
    const std::string target = url("/dav/gone.qpk");
    bool deleted = false;
    std::mutex m;
    peers::FaultProxy proxy(port(), {}, [&](int, const std::string& method, const std::string&, const std::string& head) {
        std::lock_guard lock(m);
        if (method == "LOCK" && !deleted) {
            deleted = true;
            EXPECT_TRUE(has(head, "If-Match: *")) << head;
            run("curl -s -o /dev/null -X DELETE " + quoteShell(target));
        }
        return peers::Step::pass;
    });
    Outcome pub = publish(proxy.url(""), "gone", entries("new", {"f0.txt"}), false);
    EXPECT_TRUE(deleted);
    EXPECT_NE(pub.rc, 0);
    EXPECT_TRUE(has(pub.out, "was written by another publisher while this one ran")) << pub.out;
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + quoteShell(target)).out, "404");
    EXPECT_EQ(ownNamesLeft(), "") << pub.out;
    // Apache refuses the LOCK itself (412); lighttpd makes the empty resource in spite of the
    // condition, and the publish takes it away again.
    if (apache()) {
        bool refused = false;
        for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            refused = has(readFile(peers::g_apache->accessLog()), " LOCK /dav/gone.qpk 412 ");
        }
        EXPECT_TRUE(refused);
    }
}

// Another writer replaces the package between this publish's look at the URL and its lock: what
// the lock then guards is not the package looked at, so the publish fails as changed before it
// writes its package or moves anything; the other writer's package stays, and nothing of ours.
class DavLookThenLock : public DavStops {};

TEST_P(DavLookThenLock, AReplaceBetweenLookAndLockIsAChange) {
    const std::string name = archive() ? "looklock" : "looklockc";
    ASSERT_EQ(publish(url(""), name, entries("old", {"f0.txt", "f1.txt", "f2.txt"}), false).rc, 0);
    std::mutex m;
    bool replaced = false;
    Outcome other;
    std::vector<std::string> after;   // our requests once the other writer is done
    {
        peers::FaultProxy proxy(port(), {}, [&](int, const std::string& method, const std::string& path, const std::string&) {
            std::lock_guard lock(m);
            if (replaced) after.push_back(method + " " + path);
            if (!replaced && method == "LOCK" && has(path, "/dav/" + name) && !has(path, "/.qel")) {
                other = publish(url(""), name, entries("next", {"f0.txt", "f1.txt", "f2.txt"}), false);
                replaced = true;
            }
            return peers::Step::pass;
        });
        Outcome ours = publish(proxy.url(""), name, entries("new", {"f0.txt", "f9.txt"}), false);
        ASSERT_TRUE(replaced);
        ASSERT_EQ(other.rc, 0) << other.out;
        EXPECT_NE(ours.rc, 0) << ours.out;
        EXPECT_TRUE(has(ours.out, "was written by another publisher while this one ran")) << ours.out;
    }
    for (const std::string& r : after) {
        EXPECT_NE(r.rfind("MOVE ", 0), 0u) << "moved after the lock showed another package: " << r;
        EXPECT_FALSE(r.rfind("PUT ", 0) == 0 && has(r, "/.qelstage-")) << "wrote after the lock showed another package: " << r;
    }
    Files got;
    Outcome read = retrieve(name, &got);
    ASSERT_EQ(read.rc, 0) << read.out;
    EXPECT_EQ(got, tagged("next", {"f0.txt", "f1.txt", "f2.txt"}));
    EXPECT_EQ(ownNamesLeft(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, DavLookThenLock,
                         ::testing::Values(Mode{"apache", false}, Mode{"lighttpd", false}, Mode{"apache", true},
                                           Mode{"lighttpd", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param.server) + (info.param.archive ? "Archive" : "Collection");
                         });

// An update whose package another writer moves away just before its COPY (answered 404) says
// that the URL is being replaced by another writer, and leaves nothing of its own.
class DavCopyGone : public DavStops {};

TEST_P(DavCopyGone, AnUpdateWhosePackageIsMovedAwayMeanwhileSaysSo) {
    ASSERT_EQ(publish(url(""), "moved", entries("old", {"f0.txt"}), false).rc, 0);
    const std::string target = url("/dav/moved/"), away = url("/dav/moved-away/");
    bool moved = false;
    std::mutex m;
    peers::FaultProxy proxy(port(), {}, [&](int, const std::string& method, const std::string&, const std::string&) {
        std::lock_guard lock(m);
        if (method == "COPY" && !moved) {
            moved = true;
            run("curl -s -o /dev/null -X MOVE -H " + quoteShell("Destination: " + away) + " " + quoteShell(target));
        }
        return peers::Step::pass;
    });
    Outcome pub = publish(proxy.url(""), "moved", entries("new", {"f1.txt"}), true);
    EXPECT_TRUE(moved);
    EXPECT_NE(pub.rc, 0);
    EXPECT_TRUE(has(pub.out, "is being replaced by another writer right now")) << pub.out;
    EXPECT_FALSE(has(pub.out, "COPY failed")) << pub.out;
    EXPECT_EQ(ownNamesLeft(), "") << pub.out;
    run("curl -s -o /dev/null -X DELETE " + quoteShell(away));
}

// A URL locked by another writer while the server refuses to list its parent (403): the refusal
// says that the listing was refused, not that a publish from the holder's machine removes the
// lock (this run could not read whether its holder stopped).
TEST_P(DavCopyGone, ALockBesideARefusedListingSaysSo) {
    ASSERT_EQ(publish(url(""), "held", entries("old", {"f0.txt"}), false).rc, 0);
    const std::string target = url("/dav/held/");
    Outcome locked = run("curl -s -D - -o /dev/null -X LOCK -H 'Timeout: Second-60' -H 'Content-Type: text/xml' "
                         "--data '<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                         "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>someone</D:owner></D:lockinfo>' " +
                         quoteShell(target));
    const size_t at = locked.out.find('<', locked.out.find("Lock-Token:"));
    ASSERT_NE(at, std::string::npos) << locked.out;
    const std::string token = locked.out.substr(at, locked.out.find('>', at) + 1 - at);
    // The second PROPFIND of /dav/: the first is the publish's look at the folder it writes in.
    peers::FaultProxy proxy(port(), {{"PROPFIND", "/dav/", 2, 403}});
    Outcome pub = publish(proxy.url(""), "held", entries("new", {"f1.txt"}), true);
    run("curl -s -o /dev/null -X UNLOCK -H " + quoteShell("Lock-Token: " + token) + " " + quoteShell(target));
    EXPECT_NE(pub.rc, 0);
    EXPECT_TRUE(has(pub.out, "is locked by another writer")) << pub.out;
    EXPECT_TRUE(has(pub.out, "The server refused to list")) << pub.out;
    EXPECT_FALSE(has(pub.out, "a publish from the machine it ran on")) << pub.out;
    EXPECT_EQ(ownNamesLeft(), "") << pub.out;
}

// A COPY refused 423 (a lock, as the server says): the refusal names the URL as written and
// what the server shows of the lock.
TEST_P(DavCopyGone, ACopyRefusedAsLockedNamesTheLock) {
    ASSERT_EQ(publish(url(""), "copylock", entries("old", {"f0.txt"}), false).rc, 0);
    peers::FaultProxy proxy(port(), {{"COPY", "/dav/copylock", 1, 423}});
    Outcome pub = publish(proxy.url(""), "copylock", entries("new", {"f1.txt"}), true);
    EXPECT_NE(pub.rc, 0);
    EXPECT_TRUE(has(pub.out, ": " + location(proxy.url(""), "copylock") +
                                 "/ is locked by another writer (the server refused this update's COPY of it: 423 Locked; its "
                                 "lock is not shown); nothing was changed."))
        << pub.out;
    EXPECT_EQ(ownNamesLeft(), "") << pub.out;
}

INSTANTIATE_TEST_SUITE_P(Servers, DavCopyGone, ::testing::Values(Mode{"apache", false}, Mode{"lighttpd", false}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.server); });

INSTANTIATE_TEST_SUITE_P(Servers, DavSignals, ::testing::Values(Mode{"apache", false}, Mode{"lighttpd", false}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.server); });

INSTANTIATE_TEST_SUITE_P(Servers, DavLockGone, ::testing::Values(Mode{"apache", true}, Mode{"lighttpd", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.server); });

// A change to the publish's own staging or inside it whose answer is lost (the server carried
// it out, or, dropped, it never reached the server), or a read-back of it refused once: the PUT
// of a member (read back), a PROPPATCH (set again), the MKCOL of the staging or of a nested
// package (looked up: a bare collection is the one it made; nothing there, it is made again), a
// PROPFIND (asked again). Nobody else writes there, so the publish goes on: rc 0, no error said,
// the package whole with its nested package, nothing of ours left; in a replace and in an update,
// whose PUT of f1 replaces a copy of the same length.
class DavStagingLost : public DavStops {};

TEST_P(DavStagingLost, ALostAnswerInsideTheStagingIsLookedUp) {
    std::ofstream(fs::path(dir_) / "new" / "in.txt") << "nested\n";
    const std::string nested = " --nested inner --text-file " + (fs::path(dir_) / "new" / "in.txt").string() + " --end-nested";
    // A path below the staging collection (not the staging itself).
    auto inStaging = [](const std::string& path) { return has(path, "/.qelstage-") && !isStaging(path); };
    struct Row {
        const char* method;
        bool update;
        peers::Step how;
        bool itself;   // the staging itself, else a path below it
    } rows[] = {{"PUT", false, peers::Step::loseAnswer, false},       {"PROPPATCH", false, peers::Step::loseAnswer, false},
                {"MKCOL", false, peers::Step::loseAnswer, false},     {"PUT", true, peers::Step::loseAnswer, false},
                {"PROPPATCH", true, peers::Step::loseAnswer, false},  {"MKCOL", true, peers::Step::loseAnswer, false},
                {"MKCOL", false, peers::Step::drop, false},           {"PUT", false, peers::Step::answer500, false},
                {"MKCOL", false, peers::Step::loseAnswer, true},      {"MKCOL", false, peers::Step::answer500, true},
                {"PROPPATCH", false, peers::Step::loseAnswer, true},  {"PROPPATCH", true, peers::Step::answer500, true},
                {"PROPFIND", true, peers::Step::answer500, true},     {"PROPFIND", false, peers::Step::answer500, false}};
    int n = 0;
    for (const Row& row : rows) {
        const char* how = row.how == peers::Step::drop ? " dropped" : row.how == peers::Step::answer500 ? " answered 500" : " lost";
        SCOPED_TRACE(std::string(row.method) + (row.itself ? " of the staging" : " in the staging") + how +
                     (row.update ? " in an update" : " in a replace"));
        // Apache answers a PROPPATCH with 207: nothing below its staging is read back.
        if (apache() && std::string(row.method) == "PROPFIND" && !row.itself) continue;
        const std::string name = "lost" + std::to_string(++n);
        ASSERT_EQ(publish(url(""), name, entries("old", {"f0.txt", "f1.txt", "f2.txt"}), false).rc, 0);
        Outcome broken;
        bool lost = false;
        {
            peers::FaultProxy proxy(port(), {}, [&](int, const std::string& method, const std::string& path, const std::string&) {
                if (lost || method != row.method || !(row.itself ? isStaging(path) : inStaging(path))) return peers::Step::pass;
                lost = true;
                return row.how;
            });
            broken = publish(proxy.url(""), name, entries("new", {"f1.txt", "f9.txt"}) + nested, row.update);
        }
        ASSERT_TRUE(lost);
        EXPECT_EQ(broken.rc, 0) << broken.out;
        EXPECT_FALSE(has(broken.out, "ERROR")) << broken.out;
        Files expected = row.update ? tagged("old", {"f0.txt", "f2.txt"}) : Files{};
        expected["f1.txt"] = readFile(fs::path(dir_) / "new" / "f1.txt");
        expected["f9.txt"] = readFile(fs::path(dir_) / "new" / "f9.txt");
        Files got;
        Outcome read = retrieve(name, &got);
        ASSERT_EQ(read.rc, 0) << read.out << broken.out;
        EXPECT_EQ(got, expected) << broken.out;
        EXPECT_EQ(readFile(fs::path(dir_) / "got" / "inner" / "in.txt"), "nested\n") << read.out;
        EXPECT_EQ(ownNamesLeft(), "") << broken.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, DavStagingLost, ::testing::Values(Mode{"apache", false}, Mode{"lighttpd", false}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.server); });

INSTANTIATE_TEST_SUITE_P(Servers, DavStops,
                         ::testing::Values(Mode{"apache", false}, Mode{"lighttpd", false}, Mode{"apache", true},
                                           Mode{"lighttpd", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param.server) + (info.param.archive ? "Archive" : "Collection");
                         });

}  // namespace
