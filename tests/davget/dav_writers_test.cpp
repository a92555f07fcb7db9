// Packages on Apache mod_dav and lighttpd mod_webdav while the world breaks them: a proxy that
// fails chosen requests, another writer's lock, a reader while the package is replaced, two
// publishers at once. What a failed publish leaves is compared byte for byte with the server's
// folder (and its stored properties) before it; a reader takes a package only when it is whole.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include "davget/davget_ops.h"
#include "tests/peers/cutting_proxy.h"
#include "tests/peers/dav_servers.h"
#include "tests/support/host_fixture.h"
#include "tests/support/shell_run.h"

namespace fs = std::filesystem;

namespace {

using shelltest::Outcome;
using shelltest::quoteShell;
using shelltest::readFile;
using shelltest::run;

using shelltest::has;

class DavWriters : public HostTest, public ::testing::WithParamInterface<const char*> {
protected:
    bool apache() const { return std::string(GetParam()) == "apache"; }
    void SetUp() override {
        HostTest::SetUp();
        if (apache() ? !peers::g_apache : !peers::g_lighttpd) GTEST_FAIL() << GetParam() << " did not start";
        dir_ = peers::tempDir("qel-davwriters");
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
    // Apache's own lock database can break when a depth-infinity LOCK walks a collection that
    // another request is moving (seen about once in 300 runs of two writers on a loaded
    // machine); from then on it answers 500 for every lock on that URL. A publish that says so
    // reports the server's fault rightly, but the round proves nothing about two writers.
    bool serverLockStoreBroke(const std::string& said) const {
        return apache() && has(said, "HTTP status 500") &&
               has(readFile(peers::g_apache->dir + "/error.log"), "lock database was found to be corrupt");
    }

    // Every file under the server's folder with its bytes, and the properties lighttpd keeps in
    // its store: what "the server is as it was" compares. Apache's lock-state file of a folder
    // is its own bookkeeping and is left out.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto& f : fs::recursive_directory_iterator(root())) {
            if (f.path().filename() == ".state_for_dir") continue;
            std::string key = fs::relative(f.path(), root()).string();
            files[f.is_directory() ? key + "/" : key] = f.is_directory() ? "" : readFile(f.path());
        }
        if (apache()) return files;
        std::istringstream rows(run("/usr/bin/python3 -c " + quoteShell(
            "import sqlite3,sys\n"
            "for r in sqlite3.connect(sys.argv[1]).execute('select * from properties'): print(repr(r[:3]), repr(r[3]))") +
            " " + quoteShell(peers::g_lighttpd->dir + "/props.db")).out);
        for (std::string line; std::getline(rows, line);) {
            size_t split = line.find(") ");
            files["(property) " + line.substr(0, split + 1)] = line.substr(split + 2);
        }
        return files;
    }
    static std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
        std::string out;
        for (const auto& [k, v] : a)
            if (!b.count(k) || b.at(k) != v) out += " changed or gone: " + k;
        for (const auto& [k, v] : b)
            if (!a.count(k)) out += " new: " + k;
        return out;
    }

    // The package at `location`, opened through the retrieval transport's entry points (null when
    // it cannot be; the instance is made in `ops`).
    PackageHandle* opened(RetrieveOps& ops, const std::string& location) {
        EXPECT_EQ(davgetInstantiate(control()->hostAllocator, &ops, nullptr, nullptr), 0u);
        void* loc = nullptr;
        PackageHandle* pkg = nullptr;
        if (ops.openLocation(ops.instance, &loc, location.data(), static_cast<int32_t>(location.size())) == 0)
            EXPECT_EQ(ops.openPackage(ops.instance, loc, nullptr, &pkg), 0u);
        return pkg;
    }

    // Files whose contents say which publish wrote them.
    std::string files(const std::string& tag, int count) {
        fs::path d = fs::path(dir_) / ("src-" + tag);
        fs::create_directories(d);
        std::string args;
        for (int i = 0; i < count; ++i) {
            fs::path f = d / ("f" + std::to_string(i) + ".txt");
            std::ofstream(f) << tag << " " << i << "\n";
            args += " --text-file " + f.string();
        }
        return args;
    }
    Outcome publish(const std::string& location, const std::string& entries, const std::string& extra = {}) {
        return run(kQelhost + " publish --to WEBDAV --location " + quoteShell(location) + " " + extra + entries);
    }
    Outcome retrieve(const std::string& location, const std::string& into) {
        fs::remove_all(into);
        return run(kQelhost + " retrieve --from FROM_WEBDAV --location " + quoteShell(location) + " --into " + quoteShell(into));
    }
    // The files a retrieve wrote, by name.
    static std::map<std::string, std::string> retrieved(const std::string& into) {
        std::map<std::string, std::string> got;
        if (fs::exists(into))
            for (const auto& f : fs::directory_iterator(into))
                if (f.is_regular_file()) got[f.path().filename().string()] = readFile(f.path());
        return got;
    }
    int status(const std::string& method, const std::string& u, const std::string& headers = {},
               const std::string& body = {}) {
        std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -X " + method + " " + headers + " ";
        if (!body.empty()) cmd += "--data " + quoteShell(body) + " ";
        return std::atoi(run(cmd + quoteShell(u)).out.c_str());
    }
    std::string dir_;
};

const std::string kLockBody = "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                              "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>someone</D:owner></D:lockinfo>";

// A replace or an update whose request fails anywhere (a PUT refused, a member's properties
// refused, a connection dropped in a body, the seal refused, either move refused): the server's folder is as it was, byte for
// byte, the publish says it failed, and a reader gets the package that was there.
TEST_P(DavWriters, AFailedReplaceOrUpdateLeavesThePackageAsItWas) {
    const std::string old = files("old", 3), fresh = files("new", 2);
    ASSERT_EQ(publish(url("/dav/kept"), old).rc, 0);
    const auto before = snapshot();
    const std::string into = dir_ + "/out";
    ASSERT_EQ(retrieve(url("/dav/kept"), into).rc, 0);
    const auto stored = retrieved(into);
    ASSERT_EQ(stored.size(), 3u);
    struct Case {
        const char* label;
        bool update;
        peers::FaultRule rule;
    } cases[] = {
        {"replace: second PUT refused", false, {"PUT", "", 2, 507}},
        // Refused while the next member's PUT is on its way.
        {"replace: a member's properties refused", false, {"PROPPATCH", "/f0.txt", 1, 507}},
        {"replace: the new package not moved in", false, {"MOVE", "", 2, 500}},
        {"update: connection dropped in a body", true, {"PUT", "", 2, 0, 4}},
        {"update: its seal refused", true, {"PROPPATCH", "qelstage", 4, 500}},
        {"update: the old package not moved aside", true, {"MOVE", "", 1, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        peers::FaultProxy proxy(port(), {c.rule});
        Outcome pub = publish(proxy.url("/dav/kept"), fresh, c.update ? "--option IF_EXISTS=UPDATE " : "");
        EXPECT_EQ(proxy.fired(), 1);
        EXPECT_EQ(pub.rc, 1) << pub.out;
        EXPECT_TRUE(has(pub.out, "qelhost publish: failed: WEBDAV " + proxy.url("/dav/kept") + ": ")) << pub.out;
        EXPECT_EQ(differences(before, snapshot()), "") << pub.out;
        Outcome got = retrieve(url("/dav/kept"), into);
        EXPECT_EQ(got.rc, 0) << got.out;
        EXPECT_TRUE(retrieved(into) == stored);
    }
    // Not broken, the update goes through.
    ASSERT_EQ(publish(url("/dav/kept"), fresh, "--option IF_EXISTS=UPDATE ").rc, 0);
    ASSERT_EQ(retrieve(url("/dav/kept"), into).rc, 0);
    EXPECT_EQ(retrieved(into).size(), 3u);
    EXPECT_EQ(retrieved(into)["f1.txt"], "new 1\n");
    EXPECT_EQ(retrieved(into)["f2.txt"], "old 2\n");
}

// A clean-up the server refuses: the message names what is left, which is beside the package
// (the package is as it was) and never reads as a package.
TEST_P(DavWriters, ACleanUpThatFailsNamesWhatIsLeftWhichNeverReadsAsAPackage) {
    ASSERT_EQ(publish(url("/dav/clean"), files("old", 2)).rc, 0);
    const auto before = snapshot();
    std::vector<peers::FaultRule> refusals{{"PUT", "", 2, 507}};
    for (int n = 1; n <= 4; ++n) refusals.push_back({"DELETE", "", n, 500});
    peers::FaultProxy proxy(port(), refusals);
    Outcome pub = publish(proxy.url("/dav/clean"), files("new", 3));
    EXPECT_NE(pub.rc, 0);
    size_t at = pub.out.find("/dav/.qelstage-");
    ASSERT_NE(at, std::string::npos) << pub.out;
    EXPECT_TRUE(has(pub.out, "could not be removed")) << pub.out;
    std::string left = pub.out.substr(at, pub.out.find('/', at + 6) - at + 1);
    const auto after = snapshot();
    for (const auto& [name, bytes] : before) EXPECT_TRUE(after.count(name) && after.at(name) == bytes) << name;
    Outcome got = retrieve(url(left), dir_ + "/left");
    EXPECT_NE(got.rc, 0) << got.out;
    EXPECT_TRUE(has(got.out, "incomplete or still being written")) << got.out;
    EXPECT_EQ(status("DELETE", url(left)), 204);
}

// A failure whose clean-up meets a lost answer too (the DELETE of the staging carried out, its
// answer lost, then found done): the failure keeps its own cause; the clean-up's lost answer, no
// failure in the end, is not told in its place.
TEST_P(DavWriters, ACleanUpWhoseAnswerIsLostLeavesTheFailuresCause) {
    ASSERT_EQ(publish(url("/dav/cause"), files("old", 2)).rc, 0);
    const auto before = snapshot();
    const fs::path big = fs::path(dir_) / "big.bin";
    std::ofstream(big, std::ios::binary) << std::string(200000, 'x');
    bool lost = false;
    // The PUT's connection drops once part of its body went: it stored nothing.
    peers::FaultProxy proxy(port(), {{"PUT", "big.bin", 1, 0, 1000}},
                            [&](int, const std::string& method, const std::string& path, const std::string&) {
                                if (lost || method != "DELETE" || !has(path, "/.qelstage-")) return peers::Step::pass;
                                lost = true;
                                return peers::Step::loseAnswer;
                            });
    Outcome pub = publish(proxy.url("/dav/cause"), " --file " + big.string());
    EXPECT_TRUE(lost);
    EXPECT_EQ(pub.rc, 1) << pub.out;
    EXPECT_TRUE(has(pub.out, "failed: WEBDAV " + proxy.url("/dav/cause") + ": The HTTP exchange broke off: HTTP PUT (PUT "))
        << pub.out;
    EXPECT_FALSE(has(pub.out, "DELETE")) << pub.out;
    EXPECT_EQ(differences(before, snapshot()), "") << pub.out;
}

// A DELETE of the staging answered 404 while it is still there (Apache's answer when a file
// goes from the folder under the walk, as the temporary file of a PUT whose connection
// dropped does): the publish looks, sends it again, and leaves nothing beside the package.
TEST_P(DavWriters, AStagingAnswered404WhileStillThereIsRemovedAnyway) {
    ASSERT_EQ(publish(url("/dav/half"), files("old", 2)).rc, 0);
    const auto before = snapshot();
    peers::FaultProxy proxy(port(), {{"PUT", "", 2, 507}, {"DELETE", "qelstage", 1, 404}});
    Outcome pub = publish(proxy.url("/dav/half"), files("new", 3));
    EXPECT_EQ(proxy.fired(), 2);
    EXPECT_EQ(pub.rc, 1) << pub.out;
    EXPECT_FALSE(has(pub.out, "could not be removed")) << pub.out;
    EXPECT_EQ(differences(before, snapshot()), "") << pub.out;
}

// Another writer's lock: refused with a message naming the URL, nothing written. Our own lock
// is released on every path: after a failure and after success the URL can be locked again.
TEST_P(DavWriters, AnotherWritersLockIsRespectedAndOursAlwaysReleased) {
    const std::string pkg = files("a", 2);
    ASSERT_EQ(publish(url("/dav/locked"), pkg).rc, 0);
    std::string token = run("curl -s -D - -o /dev/null -X LOCK -H 'Depth: infinity' -H 'Timeout: Second-60' "
                            "-H 'Content-Type: text/xml' --data " + quoteShell(kLockBody) + " " +
                            quoteShell(url("/dav/locked/")) + " | tr -d '\\r' | sed -n 's/^[Ll]ock-[Tt]oken: //p'").out;
    while (!token.empty() && token.back() == '\n') token.pop_back();
    ASSERT_FALSE(token.empty());
    const auto before = snapshot();
    Outcome pub = publish(url("/dav/locked"), files("b", 2), "--option IF_EXISTS=UPDATE ");
    EXPECT_EQ(pub.rc, 1);
    // The refusal names the lock and when it ends, and says once that its holder may have stopped.
    EXPECT_TRUE(has(pub.out, url("/dav/locked/") + " is locked by another writer (lock " + token + ", which ends in "))
        << pub.out;
    EXPECT_TRUE(has(pub.out, "seconds); nothing was changed.")) << pub.out;
    size_t note = pub.out.find("may have stopped");
    EXPECT_NE(note, std::string::npos) << pub.out;
    EXPECT_EQ(pub.out.find("may have stopped", note + 1), std::string::npos) << pub.out;
    EXPECT_EQ(status("UNLOCK", url("/dav/locked/"), "-H " + quoteShell("Lock-Token: " + token)), 204);
    EXPECT_EQ(differences(before, snapshot()), "");
    auto lockable = [&] {
        std::string t = run("curl -s -D - -o /dev/null -X LOCK -H 'Depth: infinity' -H 'Content-Type: text/xml' --data " +
                            quoteShell(kLockBody) + " " + quoteShell(url("/dav/locked/")) +
                            " | tr -d '\\r' | sed -n 's/^[Ll]ock-[Tt]oken: //p'").out;
        while (!t.empty() && t.back() == '\n') t.pop_back();
        return !t.empty() && status("UNLOCK", url("/dav/locked/"), "-H " + quoteShell("Lock-Token: " + t)) == 204;
    };
    {
        // Other bytes than the package holds: a PUT refused 5xx is read back, and the very bytes
        // there would be a success.
        peers::FaultProxy proxy(port(), {{"PUT", "", 1, 507}});
        EXPECT_NE(publish(proxy.url("/dav/locked"), files("d", 2), "--option IF_EXISTS=UPDATE ").rc, 0);
        std::vector<std::string> sent = proxy.requests();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "LOCK /dav/locked/"), 1);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "UNLOCK /dav/locked/"), 1);
    }
    EXPECT_TRUE(lockable());
    EXPECT_EQ(publish(url("/dav/locked"), files("c", 1)).rc, 0);
    EXPECT_TRUE(lockable());
}

// A viewer written to a file: an HTML viewer keeps its bytes (line ends, a last line without
// one), as RETRIEVE_VIEWER writes it and as from an archive or a SharePoint list; a text viewer
// is written as text lines.
TEST_P(DavWriters, AnHtmlViewerAsAFileKeepsItsBytesATextViewerItsLines) {
    const std::string html = "<html>\r\n<body>caf\xc3\xa9</body>\r\n</html>";
    shelltest::writeFile(fs::path(dir_) / "v.html", html);
    shelltest::writeFile(fs::path(dir_) / "v.txt", "one\r\ntwo\n");
    ASSERT_EQ(publish(url("/dav/viewers"), " --viewer " + dir_ + "/v.html --text-viewer " + dir_ + "/v.txt").rc, 0);
    RetrieveOps ops{};
    PackageHandle* pkg = opened(ops, url("/dav/viewers"));
    ASSERT_NE(pkg, nullptr);
    std::map<int32_t, std::string> got;
    const std::string target = dir_ + "/out";
    for (PackageEntry* e = pkg->entries; e; e = e->next) {
        ASSERT_EQ(ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath), 0u);
        got[e->area.viewer.viewerKind] = readFile(target);
    }
    EXPECT_EQ(got, (std::map<int32_t, std::string>{{VIEWER_HTML, html}, {VIEWER_TEXT, "one\ntwo\n"}}));
    ops.closePackage(ops.instance, pkg, nullptr, nullptr);
    ops.terminate(ops.instance);
}

// A reader takes a package only when it is whole: one whose entries do not match its mark, one
// that changed after it was opened, an archive of another length than its mark gives.
TEST_P(DavWriters, AReaderRefusesWhatIsNotWhole) {
    ASSERT_EQ(publish(url("/dav/whole"), files("w", 3)).rc, 0);
    ASSERT_EQ(status("DELETE", url("/dav/whole/f1.txt")), 204);
    Outcome got = retrieve(url("/dav/whole"), dir_ + "/out");
    EXPECT_NE(got.rc, 0);
    EXPECT_TRUE(has(got.out, url("/dav/whole/") + " is incomplete or still being written: its completion mark counts "
                             "3 entries, 2 are there")) << got.out;

    ASSERT_EQ(run(kQelhost + " publish --to WEBDAV --archive-mode --archive-name whole --option PARENT_URL=" +
                  quoteShell(url("/dav/")) + files("w", 2)).rc, 0);
    ASSERT_EQ(run("printf 'not the archive' | curl -s -T - " + quoteShell(url("/dav/whole.qpk"))).rc, 0);
    got = retrieve(url("/dav/whole.qpk"), dir_ + "/out");
    EXPECT_NE(got.rc, 0);
    EXPECT_TRUE(has(got.out, "incomplete or still being written")) << got.out;
}

// Opened, then replaced before its entries are read: a file and a nested package are refused,
// never the new one's. Apache's GET replies carry the entity tag its listing showed, so the first
// file read is refused; lighttpd's carry none, so the package is listed again when its last file
// is read, and that read is refused: a retrieve of the whole package fails either way. Caught
// in the middle of a swap (the URL empty, the package moved aside), the refusal says the same,
// never a bare 404.
TEST_P(DavWriters, AnEntryOfAPackageReplacedSinceItWasOpenedIsRefused) {
    const std::string nested = " --nested inner" + files("inner", 1) + " --end-nested";
    ASSERT_EQ(publish(url("/dav/moving"), files("first", 2) + nested).rc, 0);
    RetrieveOps ops{};
    ASSERT_EQ(davgetInstantiate(control()->hostAllocator, &ops, nullptr, nullptr), 0u);
    std::string location = url("/dav/moving");
    void* loc = nullptr;
    ASSERT_EQ(ops.openLocation(ops.instance, &loc, location.data(), static_cast<int32_t>(location.size())), 0u);
    std::string target = dir_ + "/entry.txt";
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(ops.openPackage(ops.instance, loc, nullptr, &pkg), 0u);
    fs::rename(root() / "moving", root() / "moving-aside");
    StatusCode last = 0;
    for (PackageEntry* e = pkg->entries; e && last == 0; e = e->next)
        if (e->kind != ENTRY_PACKAGE)
            last = ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath);
    EXPECT_EQ(last, PUB_E_PACKAGE_INCOMPLETE);
    fs::rename(root() / "moving-aside", root() / "moving");
    ops.closePackage(ops.instance, pkg, nullptr, nullptr);   // the package owns its location
    pkg = nullptr;
    ASSERT_EQ(ops.openLocation(ops.instance, &loc, location.data(), static_cast<int32_t>(location.size())), 0u);
    ASSERT_EQ(ops.openPackage(ops.instance, loc, nullptr, &pkg), 0u);
    ASSERT_EQ(pkg->entryCount, 3);
    // Bodies of the same lengths as the first's: only the package's own marks tell them apart.
    ASSERT_EQ(publish(url("/dav/moving"), files("later", 2) + nested).rc, 0);
    std::vector<StatusCode> got;
    for (PackageEntry* e = pkg->entries; e; e = e->next) {
        if (e->kind == ENTRY_PACKAGE) continue;
        std::ofstream(target) << "what was there";
        got.push_back(ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath));
        if (got.back() != 0) break;
    }
    ASSERT_EQ(got.size(), apache() ? 1u : 2u);
    EXPECT_EQ(got.back(), PUB_E_PACKAGE_INCOMPLETE);
    EXPECT_EQ(readFile(target), "what was there");
    PackageEntry* inner = pkg->entries;
    while (inner && inner->kind != ENTRY_PACKAGE) inner = inner->next;
    ASSERT_NE(inner, nullptr);
    PackageHandle* opened = nullptr;
    EXPECT_EQ(ops.openNestedPackage(ops.instance, inner, &opened), PUB_E_PACKAGE_INCOMPLETE);
    ops.closePackage(ops.instance, pkg, nullptr, nullptr);
    ops.terminate(ops.instance);
}

// A member written over in place after the open, by another tool (same name, same length, the
// package's mark unchanged): its bytes are never taken as the package's. Apache's GET reply
// carries the new entity tag and is refused at once; lighttpd's carries none, so the listing
// at the end, which still asks for each member's tag, refuses the read of the last member.
TEST_P(DavWriters, AMemberWrittenOverInPlaceSinceTheOpenIsRefused) {
    ASSERT_EQ(publish(url("/dav/overwritten"), files("first", 2)).rc, 0);
    RetrieveOps ops{};
    PackageHandle* pkg = opened(ops, url("/dav/overwritten"));
    ASSERT_NE(pkg, nullptr);
    ASSERT_EQ(status("PUT", url("/dav/overwritten/f0.txt"), {}, "FIRST 0\n"), 204);
    fs::last_write_time(root() / "overwritten" / "f0.txt", fs::file_time_type{});   // no tag of the same second
    std::string target = dir_ + "/entry.txt";
    std::vector<StatusCode> got;
    for (PackageEntry* e = pkg->entries; e; e = e->next) {
        std::ofstream(target) << "what was there";
        got.push_back(ops.retrieveFile(ops.instance, e, static_cast<int32_t>(target.size()), target.data(), kTargetPath));
        if (got.back() != 0) break;
    }
    ASSERT_EQ(got.size(), apache() ? 1u : 2u);
    EXPECT_EQ(got.back(), PUB_E_PACKAGE_INCOMPLETE);
    EXPECT_NE(qelhost::formatMessage(got.back(), {}).find("it changed while it was read"), std::string::npos);
    EXPECT_EQ(readFile(target), "what was there");
    ops.closePackage(ops.instance, pkg, nullptr, nullptr);
    ops.terminate(ops.instance);
}

// Requests of one retrieve of N files: one GET on each member and nothing else there, and on the
// package collection a few requests whatever N is (on lighttpd, whose GET replies carry no
// entity tag, one listing at the end proves them all). A change that adds a request per entry
// fails here.
TEST_P(DavWriters, EachEntryCostsOneGet) {
    constexpr int kFiles = 12;
    ASSERT_EQ(publish(url("/dav/getcount"), files("cnt", kFiles)).rc, 0);
    const std::string log = apache() ? peers::g_apache->accessLog() : peers::g_lighttpd->accessLog();
    auto lines = [&] {
        std::vector<std::pair<std::string, std::string>> out;   // method, path
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string port, number, method, path;
            if (apache()) fields >> port >> number;
            fields >> method >> path;
            out.emplace_back(method, path);
        }
        return out;
    };
    // lighttpd writes its log in batches: a request of the test's own, sent when the work is
    // done, is logged after every request of that work.
    auto logThrough = [&](const std::string& marker) {
        status("GET", url(marker));
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto all = lines();
            for (size_t i = 0; i < all.size(); ++i)
                if (all[i].second == marker) return i;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return size_t{0};
    };
    const size_t before = logThrough("/dav/published-mark");
    ASSERT_GT(before, 0u);
    Outcome got = retrieve(url("/dav/getcount"), dir_ + "/out");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(retrieved(dir_ + "/out").size(), size_t{kFiles});
    const size_t after = logThrough("/dav/retrieved-mark");
    ASSERT_GT(after, before);
    std::map<std::string, std::string> perMember;
    std::map<std::string, int> onPackage;
    auto all = lines();
    for (size_t i = before; i < after; ++i) {
        auto& [method, path] = all[i];
        if (path.rfind("/dav/getcount/f", 0) == 0) perMember[path] += method + " ";
        else if (path.rfind("/dav/getcount", 0) == 0) ++onPackage[method];
    }
    ASSERT_EQ(perMember.size(), size_t{kFiles});
    for (auto& [path, methods] : perMember) EXPECT_EQ(methods, "GET ") << path;
    std::string seen;
    int total = 0;
    for (auto& [method, n] : onPackage) {
        seen += method + "=" + std::to_string(n) + " ";
        total += n;
    }
    EXPECT_LE(total, apache() ? 2 : 3) << seen;
}

// Two publishers at once on one URL, round after round, with a reader retrieving meanwhile: no
// retrieve that succeeds gives a mix of two packages or a part of one; of two publishers at
// once one reports success (both only when one ran after the other) and the URL then holds
// exactly its package; the other says why it did not.
TEST_P(DavWriters, TwoPublishersAndAReaderAtOnce) {
    // A few rounds by default (each round is two whole publishes at once); QEL_DAV_WRITER_ROUNDS
    // asks for more, as a long proof of the same paths (20 or more).
    const char* asked = std::getenv("QEL_DAV_WRITER_ROUNDS");
    const int kRounds = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 4;
    constexpr int kFiles = 2;
    const std::string location = url("/dav/contended");
    // The tag of the publish that wrote all of the files, empty for none or a mix.
    auto tagOf = [](const std::map<std::string, std::string>& f) {
        std::string tag = f.size() == kFiles ? f.begin()->second.substr(0, f.begin()->second.find(' ')) : "";
        for (const auto& [name, bytes] : f)
            if (bytes.rfind(tag + " ", 0) != 0) return std::string();
        return tag;
    };
    std::atomic<bool> publishing{true};
    std::atomic<bool> packageThere{false};   // a package was at the URL before the read began
    std::atomic<int> reads{0}, whole{0};
    std::vector<std::string> wrong;
    std::mutex wrongMutex;
    std::thread reader([&] {
        for (int i = 0; publishing; ++i) {
            std::string into = dir_ + "/read";
            const bool storedBefore = packageThere;
            Outcome got = retrieve(location, into);
            ++reads;
            // A read during a swap says why it gets nothing, never a bare "not found" (once a
            // package is there). The whole status words: a port may hold the digits 404.
            if (got.rc != 0 && storedBefore && has(got.out, "HTTP status 404")) {
                std::lock_guard lock(wrongMutex);
                wrong.push_back(got.out);
            }
            if (got.rc != 0) continue;
            if (!tagOf(retrieved(into)).empty()) {
                ++whole;
            } else {
                std::lock_guard lock(wrongMutex);
                wrong.push_back(got.out);
            }
        }
    });
    int bothWon = 0, locked = 0, overtaken = 0;
    std::string held;   // the tag of the package the URL holds
    for (int round = 0; round < kRounds; ++round) {
        std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
        std::string filesA = files(a, kFiles), filesB = files(b, kFiles);
        Outcome pa, pb;
        std::thread ta([&] { pa = publish(location, filesA); });
        std::thread tb([&] { pb = publish(location, filesB); });
        ta.join();
        tb.join();
        if (serverLockStoreBroke((pa.rc ? pa.out : "") + (pb.rc ? pb.out : ""))) {
            publishing = false;
            reader.join();
            GTEST_SKIP() << "Apache's lock database broke in round " << round << ": " << pa.out << pb.out;
        }
        std::map<std::string, std::string> stored;
        for (const auto& f : fs::directory_iterator(root() / "contended"))
            if (f.is_regular_file()) stored[f.path().filename().string()] = readFile(f.path());
        std::string tag = tagOf(stored);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + pa.out + pb.out);
        if (pa.rc == 0 && pb.rc == 0) ++bothWon;
        // The one that succeeded; both only when the second took the URL after the first had
        // put its package there, and then the URL holds one of the two whole. Which one is the
        // order of their swaps, not of their ends: the first may still be removing the package
        // it set aside when the second, free to take the URL, has finished.
        std::string expected = held;
        if (pa.rc == 0 && pb.rc == 0) expected = tag == a || tag == b ? tag : a + " or " + b;
        else if (pa.rc == 0) expected = a;
        else if (pb.rc == 0) expected = b;
        EXPECT_EQ(tag, expected);
        for (const Outcome* p : {&pa, &pb}) {
            if (p->rc == 0) continue;
            if (has(p->out, "is locked by another writer")) ++locked;
            else if (has(p->out, "was written by another publisher") ||
                     has(p->out, "is being replaced by another writer"))
                ++overtaken;
            else ADD_FAILURE() << "a publisher failed for another reason: " << p->out;
        }
        held = tag;
        if (!tag.empty()) packageThere = true;
        for (const auto& f : fs::directory_iterator(root()))
            EXPECT_NE(f.path().filename().string().rfind(".qel", 0), 0u) << f.path();
    }
    publishing = false;
    reader.join();
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " mixed or incomplete reads, first: " << wrong.front();
    if (kRounds >= 20) {
        EXPECT_GT(whole.load(), 0);   // over a long run the reader read whole packages too
    }
    Outcome got = retrieve(location, dir_ + "/final");
    EXPECT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(tagOf(retrieved(dir_ + "/final")), held);
    std::printf("%d rounds: %d with both publishers done one after the other; the other refused %d times by the lock, "
                "%d times overtaken; %d reads, %d whole, the others refused\n",
                kRounds, bothWon, locked, overtaken, reads.load(), whole.load());
}

// Two updates at once, each adding a reference to one package: an update that reports success
// has its reference in the package, under a name no other took.
TEST_P(DavWriters, TwoUpdatesAtOnceLoseNoReference) {
    Outcome base = publish(url("/dav/refs"), files("base", 1));
    ASSERT_EQ(base.rc, 0) << base.out;
    std::set<std::string> expected;
    for (int round = 0; round < 3; ++round) {
        std::string one = "https://example.org/one/" + std::to_string(round);
        std::string two = "https://example.org/two/" + std::to_string(round);
        Outcome p1, p2;
        std::thread t1([&] { p1 = publish(url("/dav/refs"), " --reference URL=" + one, "--option IF_EXISTS=UPDATE"); });
        std::thread t2([&] { p2 = publish(url("/dav/refs"), " --reference URL=" + two, "--option IF_EXISTS=UPDATE"); });
        t1.join();
        t2.join();
        SCOPED_TRACE(p1.out + p2.out);
        if (serverLockStoreBroke((p1.rc ? p1.out : "") + (p2.rc ? p2.out : "")))
            GTEST_SKIP() << "Apache's lock database broke in round " << round << ": " << p1.out << p2.out;
        EXPECT_TRUE(p1.rc == 0 || p2.rc == 0);
        if (p1.rc == 0) expected.insert(one);
        if (p2.rc == 0) expected.insert(two);
        std::set<std::string> stored;
        for (const auto& f : fs::directory_iterator(root() / "refs"))
            if (f.path().extension() == ".ref") {
                std::string text = readFile(f.path());
                stored.insert(text.substr(0, text.find('\n')));
            }
        EXPECT_EQ(stored, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, DavWriters, ::testing::Values("apache", "lighttpd"));

}  // namespace
