// Packages on real WebDAV servers read back through the call routines: written by the
// publishing transport (collections and archive resources) and by an independent writer,
// compared with the same package read from an archive; failures leave targets unchanged.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>
#include "davget/davget_ops.h"
#include "common/status.h"
#include "common/shown_text.h"
#include "host/datasets/dataset_api.h"
#include "tests/support/shell_run.h"
#include "tests/getcalls/call_support.h"
#include "tests/peers/cutting_proxy.h"
#include "tests/peers/dav_servers.h"
#include "tests/peers/watchdog.h"
#include "tests/support/host_fixture.h"

namespace fs = std::filesystem;
using calltest::Call;

namespace {

using shelltest::quoteShell;
using shelltest::Outcome;
using shelltest::run;
using shelltest::readFile;

using peers::g_apache;
using peers::g_lighttpd;

void writeFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

const std::string kSamples = QEL_SOURCE_DIR "/samples/";
// The sample package: every entry kind the collection form carries without a library.
std::string sampleEntries() {
    const std::string& s = kSamples;
    return "--description 'Sample package' --abstract 'Round trip' --properties 'owner=demo topic=samples' "
           "--text-file " + s + "notes.txt --file " + s + "logo.bin "
           "--reference URL=https://example.org/reports/sample "
           "--html " + s + "page.html --encoding utf-8 --html-frame " + s + "frame.html "
           "--viewer " + s + "viewer.html --text-viewer " + s + "viewer.txt "
           "--nested inner --text-file " + s + "inner.txt --end-nested";
}

const std::string kSampleLibrary = QEL_BINARY_DIR "/tests/getcalls/sample_library";

// Members and a catalog of the sample library, and its data set when asked.
std::string libraryEntries(const fs::path& dir, bool withDataSet) {
    return "--library SAMPLE=" + dir.string() + " --mddb SAMPLE.CUBE --dmdb SAMPLE.DMART --fdb SAMPLE.FRAMES "
           "--catalog SAMPLE.FORMATS" + std::string(withDataSet ? " --dataset SAMPLE.MEASURES" : "");
}

class DavServers : public ::testing::TestWithParam<const char*> {
protected:
    bool apache() const { return std::string(GetParam()) == "apache"; }
    void SetUp() override {
        if (apache() ? !g_apache : !g_lighttpd) GTEST_FAIL() << GetParam() << " did not start";
        dir_ = peers::tempDir("qel-davget");
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    std::string url(const std::string& path) const { return apache() ? g_apache->url(path) : g_lighttpd->url(path); }
    Outcome retrieve(const std::string& location, const fs::path& into, const std::string& extra = {}) {
        return run(kQelhost + " retrieve --from FROM_WEBDAV --location " + quoteShell(location) + " --into " +
                   quoteShell(into.string()) + " " + extra);
    }
    // Twelve small files f10.bin .. f21.bin (each of its own length and byte) in dir_/src,
    // published as a package at `path` on the server.
    void publishSmallFiles(const std::string& path) {
        std::string files;
        fs::create_directories(dir_ / "src");
        for (int i = 10; i < 22; ++i) {
            std::string name = "f" + std::to_string(i) + ".bin";
            writeFile(dir_ / "src" / name, std::string(1000 + i, static_cast<char>('a' + i)));
            files += " --file " + quoteShell((dir_ / "src" / name).string());
        }
        Outcome pub = run(kQelhost + " publish --to WEBDAV --location " + quoteShell(url(path)) + files);
        ASSERT_EQ(pub.rc, 0) << pub.out;
    }
    fs::path dir_;
};

TEST_P(DavServers, PublishedCollectionReadsBackAsTheArchiveDoes) {
    fs::path archive = dir_ / "archive";
    fs::create_directories(archive);
    std::string location = url("/dav/sample");
    Outcome lib = run(kSampleLibrary + " create " + (dir_ / "lib").string());
    ASSERT_EQ(lib.rc, 0) << lib.out;
    std::string entries = sampleEntries() + " " + libraryEntries(dir_ / "lib", true);
    Outcome pub = run(kQelhost + " publish --to WEBDAV --location " + location + " " + entries);
    ASSERT_EQ(pub.rc, 0) << pub.out;
    pub = run(kQelhost + " publish --to ARCHIVE --option ARCHIVE_PATH=" + archive.string() +
              " --option ARCHIVE_NAME=sample " + entries);
    ASSERT_EQ(pub.rc, 0) << pub.out;

    Outcome got = retrieve(location, dir_ / "dav");
    ASSERT_EQ(got.rc, 0) << got.out;
    Outcome ref = run(kQelhost + " retrieve --from FROM_ARCHIVE --location " + (archive / "sample.qpk").string() +
                  " --into " + (dir_ / "arc").string());
    ASSERT_EQ(ref.rc, 0) << ref.out;
    Outcome diff = run("diff -r " + (dir_ / "dav").string() + " " + (dir_ / "arc").string());
    EXPECT_EQ(diff.rc, 0) << diff.out;
    EXPECT_EQ(readFile(dir_ / "dav" / "logo.bin"), readFile(kSamples + "logo.bin"));
    EXPECT_EQ(readFile(dir_ / "dav" / "notes.txt"), readFile(kSamples + "notes.txt"));
    EXPECT_EQ(readFile(dir_ / "dav" / "inner" / "inner.txt"), readFile(kSamples + "inner.txt"));
    EXPECT_NE(got.out.find("abstract: Round trip"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("owner=demo"), std::string::npos) << got.out;
}

// A name so long that the temporary name its body is written under first (".davget-part" after
// it) would pass the 255 bytes the file system takes comes back under its own name, as from an
// archive: up to the longest name each server stores, which is below 255. Apache keeps a
// resource's properties in a file of its name and ".pag" (248); lighttpd 1.4 writes a PUT
// under its name and a 10-byte suffix first, and answers 500 to a longer one (245).
TEST_P(DavServers, ANameAsLongAsTheFileSystemTakesComesBack) {
    std::string files;
    const std::vector<size_t> lengths = apache() ? std::vector<size_t>{244, 248} : std::vector<size_t>{240, 245};
    for (size_t length : lengths) {
        fs::path source = dir_ / "src" / std::string(length, static_cast<char>('a' + length % 26));
        fs::create_directories(source.parent_path());
        std::ofstream(source, std::ios::binary) << "long name " << length << "\n";
        files += " --file " + quoteShell(source.string());
    }
    const std::string location = url("/dav/longnames");
    Outcome pub = run(kQelhost + " publish --to WEBDAV --location " + quoteShell(location) + files);
    ASSERT_EQ(pub.rc, 0) << pub.out;
    Outcome got = retrieve(location, dir_ / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    Outcome diff = run("diff -r " + (dir_ / "src").string() + " " + (dir_ / "got").string());
    EXPECT_EQ(diff.rc, 0) << diff.out << got.out;
}

// Whether a request is the GET of the member whose name ends the path ("/f12.bin").
bool getOf(const std::string& method, const std::string& path, const char* member) {
    const size_t n = std::strlen(member);
    return method == "GET" && path.size() >= n && path.compare(path.size() - n, n, member) == 0;
}

// Small files are fetched ahead, on connections of their own, while earlier ones are written.
// A fetch that failed (its connection dropped before the answer, a 500) is asked again when
// its entry is written and the files come back whole; a member whose every GET fails fails the
// retrieve with the server's status, and nothing is left. The caller's GET of the first file
// (which nobody fetches ahead) is held until the failing member was asked for: that first GET
// of it is then a fetch ahead's, whatever the machine's load.
TEST_P(DavServers, FilesFetchedAheadAreAskedAgainAfterAFailure) {
    ASSERT_NO_FATAL_FAILURE(publishSmallFiles("/dav/ahead"));
    const int port = apache() ? g_apache->httpPort : g_lighttpd->port;
    struct Row {
        const char* failing;   // the member whose GETs fail
        peers::Step step;
        int times;             // how many of its GETs fail
        bool whole;            // the retrieve succeeds
    };
    const Row rows[] = {{"/f12.bin", peers::Step::answer500, 1, true},
                        {"/f15.bin", peers::Step::drop, 1, true},
                        {"/f17.bin", peers::Step::answer500, 100, false}};
    for (const Row& row : rows) {
        std::atomic<int> failed{0}, asked{0};
        int callerFirst = 0;   // the hook's own
        fs::path into = dir_ / ("got" + std::string(row.failing).substr(1, 3));
        {
            peers::FaultProxy* self = nullptr;
            peers::FaultProxy proxy(port, {}, [&](int n, const std::string& method, const std::string& path,
                                                  const std::string&) {
                if (getOf(method, path, "/f10.bin") && asked == 0 && callerFirst == 0) {
                    callerFirst = n;
                    return peers::Step::holdAnswer;
                }
                if (!getOf(method, path, row.failing)) return peers::Step::pass;
                if (asked++ == 0 && callerFirst != 0) self->releaseHeld(callerFirst);
                return failed++ < row.times ? row.step : peers::Step::pass;
            });
            self = &proxy;
            Outcome got = retrieve(proxy.url("/dav/ahead"), into);
            if (row.whole) {
                ASSERT_EQ(got.rc, 0) << row.failing << got.out;
                Outcome diff = run("diff -r " + (dir_ / "src").string() + " " + into.string());
                EXPECT_EQ(diff.rc, 0) << row.failing << diff.out;
                EXPECT_EQ(asked.load(), 2) << row.failing;
            } else {
                EXPECT_NE(got.rc, 0) << got.out;
                EXPECT_NE(got.out.find("500"), std::string::npos) << got.out;
                EXPECT_FALSE(fs::exists(into)) << got.out;
            }
        }
    }
}

// A retrieve that fails on one member while the files fetched ahead of it are held by a server
// that stalls, with more still queued: the failure stops the fetches, waiting for the running
// ones rather than leaving them behind, and the retrieve ends once the stalled answers came, with
// the member's status, nothing left and no report of qelhost's sanitizers. The caller's GET of
// the first file is held until the three fetches ahead stalled: the failing member's first GET
// is then a fetch ahead's, and every worker is busy, whatever the machine's load.
TEST_P(DavServers, AFailureWhileAFetchAheadStallsEndsCleanly) {
    ASSERT_NO_FATAL_FAILURE(publishSmallFiles("/dav/stall"));
    const int port = apache() ? g_apache->httpPort : g_lighttpd->port;
    std::atomic<int> failedGets{0}, heldGets{0};
    int callerFirst = 0;
    peers::FaultProxy* self = nullptr;
    peers::FaultProxy proxy(port, {}, [&](int n, const std::string& method, const std::string& path, const std::string&) {
        if (getOf(method, path, "/f10.bin") && heldGets < 3 && callerFirst == 0) {
            callerFirst = n;
            return peers::Step::holdAnswer;
        }
        if (getOf(method, path, "/f11.bin")) {
            ++failedGets;
            return peers::Step::answer500;
        }
        // Every worker's first fetch stalls: the files after them are still queued.
        if ((getOf(method, path, "/f12.bin") || getOf(method, path, "/f13.bin") || getOf(method, path, "/f14.bin")) &&
            heldGets < 3) {
            if (++heldGets == 3 && callerFirst != 0) self->releaseHeld(callerFirst);
            return peers::Step::holdAnswer;
        }
        return peers::Step::pass;
    });
    self = &proxy;
    // The held answers go once the failing member has had no GET for a second (or after a minute).
    std::atomic<bool> done{false}, released{false};
    std::thread releaser([&] {
        int seen = -1;
        for (int quiet = 0, polls = 0; quiet < 10 && polls < 600 && !done; ++polls) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int now = failedGets.load();
            quiet = now > 0 && now == seen ? quiet + 1 : 0;
            seen = now;
        }
        released = true;
        proxy.releaseHeld();
    });
    Outcome got = retrieve(proxy.url("/dav/stall"), dir_ / "got");
    const bool endedAfterRelease = released.load();
    done = true;
    releaser.join();
    EXPECT_EQ(heldGets.load(), 3) << "the files after the failing one were not fetched ahead" << got.out;
    EXPECT_TRUE(endedAfterRelease) << "the retrieve ended while its fetches were still held" << got.out;
    EXPECT_NE(got.rc, 0) << got.out;
    EXPECT_NE(got.out.find("(f11.bin): HTTP GET failed: HTTP status 500"), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find("Sanitizer"), std::string::npos) << got.out;
    EXPECT_FALSE(fs::exists(dir_ / "got")) << got.out;
}

// A retrieve that fails after an HTML set was written keeps none of its files: it says no
// "Body file written" of them; one that succeeds says it.
TEST_P(DavServers, AFailedRetrieveSaysNoFileWritten) {
    const std::string location = url("/dav/noted");
    Outcome pub = run(kQelhost + " publish --to WEBDAV --location " + quoteShell(location) + " --html " + kSamples +
                      "page.html --file " + kSamples + "logo.bin");
    ASSERT_EQ(pub.rc, 0) << pub.out;
    const int port = apache() ? g_apache->httpPort : g_lighttpd->port;
    {
        peers::FaultProxy proxy(port, {{"GET", "logo.bin", 1, 500}, {"GET", "logo.bin", 2, 500}, {"GET", "logo.bin", 3, 500}});
        Outcome failed = retrieve(proxy.url("/dav/noted"), dir_ / "failed");
        ASSERT_NE(failed.rc, 0) << failed.out;
        EXPECT_EQ(failed.out.find("file written"), std::string::npos) << failed.out;
        EXPECT_FALSE(fs::exists(dir_ / "failed"));
    }
    Outcome got = retrieve(location, dir_ / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_NE(got.out.find("NOTE: Body file written"), std::string::npos) << got.out;
}

TEST_P(DavServers, ArchiveResourceReadsAsTheArchiveFile) {
    fs::path out = dir_ / "out";
    std::string folder = url("/dav/archives/");
    ASSERT_EQ(run("curl -s -o /dev/null -X MKCOL " + folder).rc, 0);
    // Library entries too: data sets, members and catalogs are read by zipget on davget's behalf.
    Outcome lib = run(kSampleLibrary + " create " + (dir_ / "lib").string());
    ASSERT_EQ(lib.rc, 0) << lib.out;
    Outcome pub = run(kQelhost + " publish --to WEBDAV --location " + folder + " --archive-mode --archive-name sample " +
                      sampleEntries() + " " + libraryEntries(dir_ / "lib", true));
    ASSERT_EQ(pub.rc, 0) << pub.out;
    std::string resource = folder + "sample.qpk";
    ASSERT_EQ(run("curl -s -o " + (dir_ / "copy.qpk").string() + " " + resource).rc, 0);
    Outcome got = retrieve(resource, out / "dav");
    ASSERT_EQ(got.rc, 0) << got.out;
    Outcome ref = run(kQelhost + " retrieve --from FROM_ARCHIVE --location " + (dir_ / "copy.qpk").string() + " --into " +
                  (out / "arc").string());
    ASSERT_EQ(ref.rc, 0) << ref.out;
    Outcome diff = run("diff -r " + (out / "dav").string() + " " + (out / "arc").string());
    EXPECT_EQ(diff.rc, 0) << diff.out;
    EXPECT_EQ(readFile(out / "dav" / "inner" / "inner.txt"), readFile(kSamples + "inner.txt"));
    Outcome same = run(kSampleLibrary + " compare " + (dir_ / "lib").string() + " " + (out / "dav" / "library").string());
    EXPECT_EQ(same.rc, 0) << same.out;
}

// A member moved to a name that is no UTF-8 once decoded, holds a NUL, a C1 control or DEL: the
// first two refuse the retrieve naming the cause and write nothing; the others come back with
// '_' in their place. A name the server will not hold is left to the scripted peer's table.
TEST_P(DavServers, MemberNamesThatAreNoUtf8OrHoldControls) {
    struct Row {
        const char* key;
        const char* escaped;   // the name as the MOVE's Destination gives it
        const char* said;      // in the output
        const char* written;   // the file written in place of notes.txt, or null: refused
    };
    const Row rows[] = {
        {"ff", "a%FF%FE.txt", "invalid UTF-8 at byte 2", nullptr},
        {"overlong", "%C0%AE%C0%AE", "invalid UTF-8 at byte 1", nullptr},
        {"surrogate", "a%ED%A0%80.txt", "invalid UTF-8 at byte 2", nullptr},
        {"nul", "a%00.txt", "a NUL byte in the name", nullptr},
        {"nel", "a%C2%85.txt", "a_.txt", "a_.txt"},
        {"csi", "a%C2%9B.txt", "a_.txt", "a_.txt"},
        {"del", "a%7F.txt", "a_.txt", "a_.txt"},
    };
    int held = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        std::string location = url("/dav/names-" + std::string(row.key));
        Outcome pub = run(kQelhost + " publish --to WEBDAV --location " + location + " --text-file " + kSamples +
                          "notes.txt --file " + kSamples + "logo.bin");
        ASSERT_EQ(pub.rc, 0) << pub.out;
        Outcome moved = run("curl -s -o /dev/null -w '%{http_code}' -X MOVE -H 'Destination: " + location + "/" +
                            row.escaped + "' " + location + "/notes.txt");
        // Held only when the server lists the name as sent.
        std::string listing = run("curl -s -X PROPFIND -H 'Depth: 1' " + location + "/").out, sent = row.escaped;
        for (std::string* s : {&listing, &sent})
            std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
        if ((moved.out != "201" && moved.out != "204") || listing.find(sent) == std::string::npos) continue;
        ++held;
        fs::path into = dir_ / row.key;
        Outcome got = retrieve(location, into);
        EXPECT_EQ(got.rc, row.written ? 0 : 1) << got.out;
        EXPECT_NE(got.out.find(row.said), std::string::npos) << got.out;
        EXPECT_EQ(pubFirstInvalidUtf8(got.out), std::string::npos) << got.out;
        for (size_t i = 0; i < got.out.size(); ++i) EXPECT_FALSE(pubIsC1At(got.out, i)) << got.out;
        if (row.written) {
            EXPECT_EQ(readFile(into / row.written), readFile(kSamples + "notes.txt")) << got.out;
            EXPECT_EQ(readFile(into / "logo.bin"), readFile(kSamples + "logo.bin")) << got.out;
        } else {
            EXPECT_FALSE(fs::exists(into)) << got.out;
        }
    }
    // Nothing of any row landed outside its own folder.
    for (auto& f : fs::directory_iterator(dir_))
        EXPECT_TRUE(f.is_directory() && std::string(f.path().filename()).size() < 10) << f.path();
    // lighttpd refuses bytes that are no UTF-8 (400) and writes NUL and DEL as '_' itself.
    EXPECT_EQ(held, apache() ? 6 : 2);
}

// Written with plain HTTP from the stored form alone; names with characters that servers
// escape differently come back as they were.
TEST_P(DavServers, IndependentlyWrittenPackageWithOddNames) {
    fs::path src = dir_ / "src";
    fs::create_directories(src);
    const std::string textName = "sp ace \xc3\xa9%#&'.txt", binName = "b%in&'x #2.bin";
    writeFile(src / textName, "one\ntwo two\n\nlast line\n");
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 131) & 0xff));
    writeFile(src / binName, binary);
    std::string location = url("/dav/hand");
    Outcome w = run("/usr/bin/python3 " QEL_SOURCE_DIR "/tests/davget/write_collection.py " + quoteShell(location) + " " +
                src.string());
    ASSERT_EQ(w.rc, 0) << w.out;
    Outcome got = retrieve(location, dir_ / "out");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(readFile(dir_ / "out" / textName), "one\ntwo two\n\nlast line\n");
    EXPECT_EQ(readFile(dir_ / "out" / binName), binary);
    EXPECT_NE(got.out.find("written by hand"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("URL https://example.org/hand"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("html"), std::string::npos) << got.out;
    // The loose set: its body and frame in one entry.
    // The sub-collection's set: its body, not the member with only an encoding.
    bool body = false, frame = false, named = false, stray = false;
    for (auto& f : fs::recursive_directory_iterator(dir_ / "out")) {
        if (f.path().filename() == "page.html") body = readFile(f.path()) == "<p>body</p>";
        if (f.path().filename() == "frame.html") frame = readFile(f.path()) == "<frameset/>";
        if (f.path().filename() == "b1.html") named = readFile(f.path()) == "<p>named body</p>";
        if (f.path().filename() == "only-encoding.html") stray = true;
    }
    EXPECT_TRUE(body && frame) << got.out;
    EXPECT_TRUE(named) << got.out;
    EXPECT_FALSE(stray) << got.out;
}

TEST_P(DavServers, LocationsThatAreNoPackage) {
    ASSERT_EQ(run("curl -s -o /dev/null -X MKCOL " + url("/dav/plain/")).rc, 0);
    ASSERT_EQ(run("curl -s -o /dev/null -T " + kSamples + "notes.txt " + url("/dav/plain/file.txt")).rc, 0);
    struct Case {
        std::string location, status;
    } cases[] = {{url("/dav/missing"), "0x807fc600"},
                 {url("/dav/plain"), "0x80149982"},
                 {url("/dav/plain/file.txt.qpk"), "0x807fc600"}};
    for (const Case& c : cases) {
        Outcome got = retrieve(c.location, dir_ / "out");
        EXPECT_EQ(got.rc, 1) << c.location;
        EXPECT_NE(got.out.find(c.status), std::string::npos) << c.location << "\n" << got.out;
    }
    ASSERT_EQ(run("curl -s -o /dev/null -T " + kSamples + "logo.bin " + url("/dav/plain/data.qpk")).rc, 0);
    Outcome file = retrieve(url("/dav/plain/data.qpk"), dir_ / "out");
    EXPECT_EQ(file.rc, 1);
    EXPECT_NE(file.out.find("0x80149898"), std::string::npos) << file.out;
}

// Apache's stock AddEncoding line labels a stored .gz or .tgz, and every answer about it,
// Content-Encoding: x-gzip while it sends the bytes as stored: such members publish and read back
// byte for byte. A replace cut in the .gz's body, then a retrieve whose GET of it fails, change
// nothing and keep nothing.
TEST_P(DavServers, GzipLabelledMembersRoundTripByteForByte) {
    fs::path src = dir_ / "src";
    fs::create_directories(src / "v2");
    ASSERT_EQ(run("gzip -9 -c " + kSamples + "logo.bin > " + (src / "data.gz").string()).rc, 0);
    ASSERT_EQ(run("tar -czf " + (src / "pack.tgz").string() + " -C " + kSamples + " notes.txt").rc, 0);
    ASSERT_EQ(run("gzip -c " + kSamples + "notes.txt > " + (src / "v2" / "data.gz").string()).rc, 0);
    const std::string location = url("/dav/gz");
    auto publish = [&](const std::string& to, const fs::path& gz) {
        return run(kQelhost + " publish --to WEBDAV --location " + quoteShell(to) + " --file " + gz.string() +
                   " --file " + (src / "pack.tgz").string());
    };
    Outcome pub = publish(location, src / "data.gz");
    ASSERT_EQ(pub.rc, 0) << pub.out;
    if (apache()) {
        Outcome head = run("curl -s -D - -o /dev/null " + url("/dav/gz/data.gz"));
        EXPECT_NE(head.out.find("Content-Encoding: x-gzip"), std::string::npos) << head.out;
    }
    const int port = apache() ? g_apache->httpPort : g_lighttpd->port;
    {
        // (The GET rule names the package's path: the cut PUT is read back in the staging first.)
        peers::FaultProxy proxy(port, {{"PUT", "data.gz", 1, 0, 100}, {"GET", "/gz/data.gz", 1, 500}});
        Outcome cut = publish(proxy.url("/dav/gz"), src / "v2" / "data.gz");
        EXPECT_EQ(cut.rc, 1) << cut.out;
        Outcome lost = retrieve(proxy.url("/dav/gz"), dir_ / "lost");
        EXPECT_EQ(lost.rc, 1) << lost.out;
        EXPECT_EQ(proxy.fired(), 2);
        EXPECT_TRUE(!fs::exists(dir_ / "lost") || fs::is_empty(dir_ / "lost")) << lost.out;
    }
    Outcome got = retrieve(location, dir_ / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_TRUE(readFile(dir_ / "got" / "data.gz") == readFile(src / "data.gz"));
    EXPECT_TRUE(readFile(dir_ / "got" / "pack.tgz") == readFile(src / "pack.tgz"));
    ASSERT_EQ(publish(location, src / "v2" / "data.gz").rc, 0);
    ASSERT_EQ(retrieve(location, dir_ / "again").rc, 0);
    EXPECT_TRUE(readFile(dir_ / "again" / "data.gz") == readFile(src / "v2" / "data.gz"));
}

INSTANTIATE_TEST_SUITE_P(Servers, DavServers, ::testing::Values("apache", "lighttpd"));

TEST(DavCredentials, BasicAndDigestWithTheirOptions) {
    ASSERT_NE(g_apache, nullptr) << "apache did not start";
    std::string dir = peers::tempDir("qel-davget");
    Outcome pub = run(kQelhost + " publish --to WEBDAV --location " + g_apache->url("/dav/secret") + " --text-file " +
                  kSamples + "notes.txt");
    ASSERT_EQ(pub.rc, 0) << pub.out;
    const auto& [user, password] = g_apache->users.front();
    for (const char* realm : {"/basic/secret", "/digest/secret"}) {
        std::string location = g_apache->url(realm);
        Outcome refused = run(kQelhost + " retrieve --from FROM_WEBDAV --location " + location + " --into " + dir + "/a");
        EXPECT_EQ(refused.rc, 1);
        EXPECT_NE(refused.out.find("0x807fc600"), std::string::npos) << refused.out;
        EXPECT_EQ(refused.out.find(password), std::string::npos) << refused.out;
        Outcome ok = run(kQelhost + " retrieve --from FROM_WEBDAV --location " + location + " --option HTTP_USER=" + user +
                     " --option HTTP_PASSWORD=" + quoteShell(password) + " --into " + dir + "/" + (realm + 1));
        EXPECT_EQ(ok.rc, 0) << ok.out;
        EXPECT_EQ(readFile(fs::path(dir) / (realm + 1) / "notes.txt"), readFile(kSamples + "notes.txt"));
        // The login written in the URL, as publishing takes it; the password never shown.
        std::string inUrl = "http://" + user + ":" + password + "@" + location.substr(std::string("http://").size());
        Outcome viaUrl = run(kQelhost + " retrieve --from FROM_WEBDAV --location " + quoteShell(inUrl) + " --into " + dir +
                             "/url" + (realm + 1));
        EXPECT_EQ(viaUrl.rc, 0) << viaUrl.out;
        EXPECT_EQ(readFile(fs::path(dir) / ("url" + std::string(realm + 1)) / "notes.txt"), readFile(kSamples + "notes.txt"));
        std::string wrongUrl = "http://" + user + ":not-" + password + "@" + location.substr(std::string("http://").size());
        Outcome wrong = run(kQelhost + " retrieve --from FROM_WEBDAV --location " + quoteShell(wrongUrl) + " --into " + dir + "/w");
        EXPECT_EQ(wrong.rc, 1) << wrong.out;
        EXPECT_NE(wrong.out.find("0x807fc600"), std::string::npos) << wrong.out;
        std::string errors = wrong.out.substr(wrong.out.find('\n') + 1);   // after qelhost's echo of its command
        EXPECT_EQ(errors.find("not-" + password), std::string::npos) << wrong.out;
    }
    Outcome tls = run(kQelhost + " retrieve --from FROM_WEBDAV --location " + g_apache->url("/dav/secret", true) +
                  " --into " + dir + "/tls");
    EXPECT_EQ(tls.rc, 1) << "an unknown certificate is refused";
    EXPECT_NE(tls.out.find("status 0x80bfc832"), std::string::npos) << tls.out;
    Outcome trusted = run("QEL_HTTP_CAFILE=" + g_apache->caFile + " " + kQelhost + " retrieve --from FROM_WEBDAV --location " +
                          g_apache->url("/dav/secret", true) + " --into " + dir + "/trusted");
    EXPECT_EQ(trusted.rc, 0) << trusted.out;
    EXPECT_EQ(readFile(fs::path(dir) / "trusted" / "notes.txt"), readFile(kSamples + "notes.txt"));
    // Through the authenticating forward proxy: refused without its credentials.
    Outcome noProxyAuth = run(kQelhost + " retrieve --from FROM_WEBDAV --location " + g_apache->url("/dav/secret") +
                              " --option HTTP_PROXY_URL=" + g_apache->proxyUrl(false) + " --into " + dir + "/p1");
    EXPECT_EQ(noProxyAuth.rc, 1) << noProxyAuth.out;
    EXPECT_NE(noProxyAuth.out.find("status 0x807fc600"), std::string::npos) << noProxyAuth.out;
    EXPECT_NE(noProxyAuth.out.find("407"), std::string::npos) << noProxyAuth.out;
    Outcome proxied = run(kQelhost + " retrieve --from FROM_WEBDAV --location " + g_apache->url("/dav/secret") +
                          " --option " + quoteShell("HTTP_PROXY_URL=" + g_apache->proxyUrl(true)) + " --into " + dir + "/p2");
    EXPECT_EQ(proxied.rc, 0) << proxied.out;
    EXPECT_EQ(proxied.out.find(g_apache->proxyUser.second), std::string::npos) << proxied.out;
    EXPECT_EQ(readFile(fs::path(dir) / "p2" / "notes.txt"), readFile(kSamples + "notes.txt"));
    fs::remove_all(dir);
}

// One URL rule both ways: a URL publishing refuses, retrieval refuses for the same reason (on
// the command line, before a session starts: exit code 2), and a login in the URL works for both
// (a refused password never shown).
TEST(DavUrlRule, PublishAndRetrieveAgree) {
    ASSERT_NE(g_apache, nullptr) << "apache did not start";
    std::string dir = peers::tempDir("qel-davget");
    const auto& [user, password] = g_apache->users.front();
    std::string hostPort = g_apache->url("").substr(std::string("http://").size());
    struct Case {
        std::string url;
        const char* why;   // "" when both accept
    } cases[] = {{"http://" + user + ":" + password + "@" + hostPort + "/basic/ruled", ""},
                 {"http://" + hostPort + "/dav/a b", "the URL cannot be used: it holds a blank (write it as %20)"},
                 {"http://" + hostPort + "/dav/a\tb", "the URL cannot be used: it holds a control character"},
                 {"http:///dav/x", "the URL cannot be used: it names no host"},
                 {"http://" + user + ":" + password + "@/dav/x", "the URL cannot be used: it names no host"},
                 {"ftp://" + hostPort + "/dav/x", "is not an http:// or https:// URL"}};
    for (const Case& c : cases) {
        Outcome pub = run(kQelhost + " publish --to WEBDAV --option " + quoteShell("COLLECTION_URL=" + c.url) +
                          " --text-file " + kSamples + "notes.txt");
        Outcome got = run(kQelhost + " retrieve --from FROM_WEBDAV --location " + quoteShell(c.url) + " --into " + dir + "/r");
        EXPECT_EQ(pub.rc, *c.why ? 2 : 0) << c.url << "\n" << pub.out;
        EXPECT_EQ(got.rc, pub.rc) << c.url << "\n" << got.out;
        EXPECT_NE(pub.out.find(c.why), std::string::npos) << c.url << "\n" << pub.out;
        const std::string retrieveWhy = std::string(c.why).starts_with("is not") ? "it must begin with http://" : c.why;
        EXPECT_NE(got.out.find(retrieveWhy), std::string::npos) << c.url << "\n" << got.out;
        if (*c.why) {
            EXPECT_EQ(pub.out.find(password), std::string::npos) << pub.out;
            EXPECT_EQ(got.out.find(password), std::string::npos) << got.out;
        } else {
            EXPECT_EQ(readFile(fs::path(dir) / "r" / "notes.txt"), readFile(kSamples + "notes.txt"));
        }
        fs::remove_all(fs::path(dir) / "r");
    }
    fs::remove_all(dir);
}

// The scripted peer: 423 before a 207, absolute hrefs, a type only in a 404 propstat, an entry
// gone after the open and a body cut short.
class ScriptedPeer : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        dir_ = peers::tempDir("qel-davget-peer");
        ASSERT_NO_FATAL_FAILURE(startPeer("peer", {}, pid_, port_));
    }
    void TearDown() override {
        for (pid_t pid : pids_) peers::stop(pid);
        fs::remove_all(dir_);
        HostTest::TearDown();
    }
    // Starts a scripted peer whose files are named after `name` (its requests logged there).
    void startPeer(const std::string& name, const std::vector<std::string>& extra, pid_t& pid, int& port) {
        std::string portFile = dir_ + "/" + name + ".port";
        std::vector<std::string> argv{"/usr/bin/python3", QEL_SOURCE_DIR "/tests/davget/scripted_peer.py", portFile,
                                      dir_ + "/" + name + ".requests"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid = peers::spawn(argv, dir_ + "/" + name + ".log");
        pids_.push_back(pid);
        // A loaded machine can take seconds to start Python.
        for (int i = 0; i < 600 && !fs::exists(portFile); ++i) usleep(50000);
        port = std::atoi(readFile(portFile).c_str());
        ASSERT_TRUE(port > 0 && peers::waitPorts({port}, pid));
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::vector<pid_t> pids_;
    // Bodies without end and cut ones: a bound that breaks fails here, within the deadline.
    peers::Watchdog dog_{120};
};

TEST_F(ScriptedPeer, FailedEntriesLeaveTheirTargetsAsTheyWere) {
    Call p;
    p.n().c("FROM_WEBDAV").c(url("/locked")).n().n();
    ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
    ASSERT_EQ(p.status(5), 0u) << qelhost::callrt::lastMessage();
    EXPECT_EQ(p.num(4), 1.0);
    // Entries 2, 3, 4: "a b.txt", gone.txt, cut.bin; the member typed only in a 404 propstat is none.
    fs::path keep = fs::path(dir_) / "keep";
    // gone.txt answers 404; cut.bin announces 1000 bytes and breaks off after 10.
    for (auto [id, status] : {std::pair{3, PUB_E_HTTP_REQUEST}, std::pair{4, VX_E_HTTP_CUT_SHORT}}) {
        writeFile(keep, "what was there");
        Call f;
        f.n(id).c("FILENAME:" + keep.string()).n();
        ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
        EXPECT_EQ(f.status(3), status) << id;
        EXPECT_EQ(readFile(keep), "what was there") << id;
    }
    Call f;
    f.n(2).c("FILENAME:" + (fs::path(dir_) / "ab.txt").string()).n();
    ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
    ASSERT_EQ(f.status(3), 0u) << qelhost::callrt::lastMessage();
    EXPECT_EQ(readFile(fs::path(dir_) / "ab.txt"), "alpha\nbeta\n");
    Call none;
    none.n(5).c("FILENAME:" + keep.string()).n();
    ASSERT_EQ(none.run("RETRIEVE_FILE"), 0u);
    EXPECT_EQ(none.status(3), PUB_E_ENTRY_NOT_FOUND);
}

// A package replaced between the first PROPFIND and the member listing, even by one of the
// same count, or an unmarked one by a bare folder: the open is refused, never a mix of the two.
TEST_F(ScriptedPeer, APackageReplacedWhileItIsListedIsRefused) {
    for (const char* path : {"/torn-old", "/torn-marked", "/torn-remarked"}) {
        Call p;
        p.n().c("FROM_WEBDAV").c(url(path)).n().n();
        ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
        EXPECT_EQ(p.status(5), PUB_E_PACKAGE_INCOMPLETE) << path;
        std::string said = qelhost::callrt::lastMessage();
        EXPECT_NE(said.find("it changed while it was read"), std::string::npos) << path << ": " << said;
    }
}

// A package gone from its URL by the time it is listed again at the end of a read (a server
// without entity tags, another publish's swap under way): the read is refused as replaced,
// never a bare 404, and the file it was written to is left as it was.
TEST_F(ScriptedPeer, APackageGoneWhenListedAgainIsRefusedAsReplaced) {
    Call p;
    p.n().c("FROM_WEBDAV").c(url("/vanishing")).n().n();
    ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
    ASSERT_EQ(p.status(5), 0u) << qelhost::callrt::lastMessage();
    fs::path keep = fs::path(dir_) / "keep";
    writeFile(keep, "what was there");
    Call f;
    f.n(2).c("FILENAME:" + keep.string()).n();
    ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
    EXPECT_EQ(f.status(3), PUB_E_PACKAGE_INCOMPLETE);
    std::string said = qelhost::callrt::lastMessage();
    EXPECT_NE(said.find("another publish replaced it while it was read"), std::string::npos) << said;
    EXPECT_EQ(readFile(keep), "what was there");
}

// Text records: cut at the record length (before a character, never inside one), converted from Latin-1 (a package of version 1), and a
// last line without its line end kept; a reference text converted and handed out.
TEST_F(ScriptedPeer, TextRecordsAndReferences) {
    Call p;
    p.n().c("FROM_WEBDAV").c(url("/text")).n().n();
    ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
    ASSERT_EQ(p.status(5), 0u) << qelhost::callrt::lastMessage();
    fs::path out = fs::path(dir_) / "long.txt";
    Call f;
    f.n(2).c("FILENAME:" + out.string()).n();
    ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
    ASSERT_EQ(f.status(3), 0u) << qelhost::callrt::lastMessage();
    EXPECT_EQ(readFile(out), "abcde\ncaf\xc3\xa9\nabcd\nxy\n");
    for (int twice = 0; twice < 2; ++twice) {   // the second answer comes from the entry
        Call r;
        r.n(3).c("", 16).c("", 200).n();
        ASSERT_EQ(r.run("RETRIEVE_REF"), 0u);
        ASSERT_EQ(r.status(4), 0u) << qelhost::callrt::lastMessage();
        EXPECT_EQ(r.str(2), "URL");
        EXPECT_EQ(r.str(3), "http://example.org/caf\xc3\xa9");
    }
}

// Only members of the package collection become entries, always on the package's server: hrefs
// outside it are left out with a warning, an absolute href naming another server is read from
// the package's server (the other one, listening, sees no request), an untyped member whose name
// is no file name is left out; a typed one fails the open.
TEST_F(ScriptedPeer, OnlyMembersOfTheCollectionOnItsServer) {
    pid_t otherPid = -1;
    int otherPort = 0;
    ASSERT_NO_FATAL_FAILURE(startPeer("other", {}, otherPid, otherPort));
    pid_t hostPid = -1;
    int hostPort = 0;
    ASSERT_NO_FATAL_FAILURE(startPeer("host", {std::to_string(otherPort)}, hostPid, hostPort));
    std::string base = "http://127.0.0.1:" + std::to_string(hostPort);
    fs::path into = fs::path(dir_) / "out";
    Outcome got = run(kQelhost + " retrieve --from FROM_WEBDAV --location " + base +
                      "/hostile --option HTTP_USER=reader --option HTTP_PASSWORD=secret --into " + into.string());
    ASSERT_EQ(got.rc, 0) << got.out;
    std::vector<std::string> names;
    for (auto& f : fs::directory_iterator(into))
        if (f.is_regular_file()) names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ok.txt", "remote.txt"})) << got.out;
    EXPECT_EQ(readFile(into / "remote.txt"), "remote.txt from the package's server\n");
    EXPECT_EQ(readFile(fs::path(dir_) / "other.requests"), "");
    std::string requests = readFile(fs::path(dir_) / "host.requests");
    for (const char* path : {"/other/", "/x ", "outside", "deep", "stray"})
        EXPECT_EQ(requests.find(path), std::string::npos) << path << "\n" << requests;
    EXPECT_NE(requests.find("GET /hostile/remote.txt"), std::string::npos) << requests;
    EXPECT_NE(got.out.find("/other/place/outside.txt"), std::string::npos) << got.out;   // the warning names it

    Call p;
    p.n().c("FROM_WEBDAV").c(base + "/unsafe").n().n();
    ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
    EXPECT_EQ(p.status(5), 0x80149fc0u) << qelhost::callrt::lastMessage();   // PUB_E_UNSAFE_NAME
}

// One rule for a name a server lists, whatever the server: bytes that are no UTF-8 (escaped or
// raw in the listing) and NUL refuse the retrieve naming the cause, with nothing written; C1
// controls and DEL are written as '_'. What is printed is UTF-8 without a control character.
TEST_F(ScriptedPeer, NamesThatAreNoUtf8OrHoldControlsAreRefusedOrEscaped) {
    struct Row {
        const char* key;
        int rc;
        const char* said;      // in the output
        const char* written;   // the one file written, or null
    };
    const Row rows[] = {
        {"ff", 1, "invalid UTF-8 at byte 2", nullptr},
        {"overlong", 1, "invalid UTF-8 at byte 1", nullptr},
        {"surrogate", 1, "invalid UTF-8 at byte 2", nullptr},
        {"raw", 1, "bytes that are not UTF-8", nullptr},
        {"nul", 1, "a NUL byte in the name", nullptr},
        {"slash", 1, "it holds the folder separator '/' at byte 2", nullptr},
        {"backslash", 1, "it holds the folder separator '\\' at byte 2", nullptr},
        {"nel", 0, "a_.txt", "a_.txt"},
        {"csi", 0, "a_.txt", "a_.txt"},
        {"del", 0, "a_.txt", "a_.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        fs::path into = fs::path(dir_) / "into" / row.key;
        Outcome got = run(kQelhost + " retrieve --from FROM_WEBDAV --location " + url("/names/" + std::string(row.key)) +
                          " --into " + into.string());
        EXPECT_EQ(got.rc, row.rc) << got.out;
        EXPECT_NE(got.out.find(row.said), std::string::npos) << got.out;
        EXPECT_EQ(pubFirstInvalidUtf8(got.out), std::string::npos) << got.out;
        for (size_t i = 0; i < got.out.size(); ++i) EXPECT_FALSE(pubIsC1At(got.out, i)) << got.out;
        std::vector<std::string> files;
        for (auto& f : fs::recursive_directory_iterator(fs::path(dir_) / "into"))
            if (f.is_regular_file()) files.push_back(f.path().lexically_relative(fs::path(dir_) / "into").string());
        if (row.written) {
            EXPECT_EQ(files, std::vector<std::string>{std::string(row.key) + "/" + row.written}) << got.out;
            EXPECT_EQ(readFile(into / row.written), "named\n");
        } else {
            EXPECT_EQ(files, std::vector<std::string>{}) << got.out;
        }
        fs::remove_all(fs::path(dir_) / "into");
    }
    EXPECT_EQ(fs::exists(fs::path(dir_) / "a_.txt"), false);
}

long peakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A first line of 128 MiB (then "end"): cut at the record length while it streams in, so the
// process's peak memory hardly moves.
TEST_F(ScriptedPeer, LongLineIsCutWhileItStreams) {
    Call p;
    p.n().c("FROM_WEBDAV").c(url("/endless")).n().n();
    ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
    ASSERT_EQ(p.status(5), 0u) << qelhost::callrt::lastMessage();
    fs::path out = fs::path(dir_) / "longline.txt";
    long before = peakKiB();
    Call f;
    f.n(2).c("FILENAME:" + out.string()).n();
    ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
    ASSERT_EQ(f.status(3), 0u) << qelhost::callrt::lastMessage();
    EXPECT_LT(peakKiB() - before, 64 * 1024);
    EXPECT_EQ(readFile(out), "xxxxxxxx\nend\n");
}

// Readers hand a body out as it arrives: an HTML viewer and an HTML set piece whose bodies never
// end are read in part (64 MiB each) and closed, with the process's peak memory flat. A reader
// that fetched the whole body first would never hand out a block. A body cut short ends with
// the transfer's failure after what came, never with the end of the piece.
TEST_F(ScriptedPeer, ReadersStreamBodiesWithoutEnd) {
    RetrieveOps ops{};
    ASSERT_EQ(davgetInstantiate(control()->hostAllocator, &ops, nullptr, nullptr), 0u);
    std::string location = url("/endless");
    void* loc = nullptr;
    ASSERT_EQ(ops.openLocation(ops.instance, &loc, location.data(), static_cast<int32_t>(location.size())), 0u);
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(ops.openPackage(ops.instance, loc, nullptr, &pkg), 0u);
    ASSERT_EQ(pkg->entryCount, 4);
    PackageEntry* viewer = pkg->entries->next;
    PackageEntry* set = viewer->next;
    PackageEntry* cut = set->next;
    ASSERT_EQ(viewer->kind, ENTRY_VIEWER);
    ASSERT_EQ(set->kind, ENTRY_HTML);
    long before = peakKiB();
    // Reads 64 MiB through `read`; the bytes read, or -1 at a status.
    auto drain = [](const std::function<StatusCode(int32_t*, const void**)>& read) {
        int64_t total = 0;
        while (total < (int64_t{64} << 20)) {
            int32_t n = 0;
            const void* data = nullptr;
            if (read(&n, &data) != 0 || n <= 0 || static_cast<const char*>(data)[n - 1] != 'x') return int64_t{-1};
            total += n;
        }
        return total;
    };
    EntryReaderOps viewerOps{};
    void* reader = nullptr;
    ASSERT_EQ(ops.retrieveViewer(ops.instance, viewer, &viewerOps, 0, nullptr, 1, &reader), 0u);
    EXPECT_GT(drain([&](int32_t* n, const void** d) { return viewerOps.readViewer(ops.instance, viewer, reader, n, d); }), 0);
    EXPECT_EQ(viewerOps.close(reader), 0u);
    EntryReaderOps pieceOps{};
    ASSERT_EQ(ops.openEntryReader(ops.instance, set, &pieceOps, &reader), 0u);
    EXPECT_GT(drain([&](int32_t* n, const void** d) { return pieceOps.readPiece(ops.instance, set, 1, 0, reader, n, d); }), 0);
    EXPECT_EQ(pieceOps.close(reader), 0u);
    EXPECT_LT(peakKiB() - before, 64 * 1024);
    EntryReaderOps cutOps{};
    ASSERT_EQ(ops.retrieveViewer(ops.instance, cut, &cutOps, 0, nullptr, 1, &reader), 0u);
    std::string got;
    StatusCode st = 0;
    for (int i = 0; i < 100 && st == 0; ++i) {
        int32_t n = 0;
        const void* data = nullptr;
        st = cutOps.readViewer(ops.instance, cut, reader, &n, &data);
        if (n > 0) got.append(static_cast<const char*>(data), static_cast<size_t>(n));
    }
    EXPECT_TRUE(statusFailed(st)) << std::hex << st;
    EXPECT_EQ(got, std::string("0123456789").substr(0, got.size()));
    EXPECT_EQ(cutOps.close(reader), 0u);
    EXPECT_EQ(ops.closePackage(ops.instance, pkg, nullptr, nullptr), 0u);
    EXPECT_EQ(ops.terminate(ops.instance), 0u);
}

TEST_F(ScriptedPeer, ThreeLockedAnswersFailTheOpen) {
    Call p;
    p.n().c("FROM_WEBDAV").c(url("/always-locked")).n().n();
    ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
    EXPECT_EQ(p.status(5), 0x807fc600u) << qelhost::callrt::lastMessage();
}

// deletePackage removes the collection; deleteAtLocation deletes exactly the URL given and
// reports a 404.
class DavDelete : public HostTest {};

TEST_F(DavDelete, PackageAndLocation) {
    ASSERT_NE(g_apache, nullptr) << "apache did not start";
    std::string url = g_apache->url("/dav/doomed");
    Outcome pub = run(kQelhost + " publish --to WEBDAV --location " + url + " --text-file " + kSamples + "notes.txt");
    ASSERT_EQ(pub.rc, 0) << pub.out;
    RetrieveOps ops{};
    ASSERT_EQ(davgetInstantiate(control()->hostAllocator, &ops, nullptr, nullptr), 0u);
    void* loc = nullptr;
    ASSERT_EQ(ops.openLocation(ops.instance, &loc, url.data(), static_cast<int32_t>(url.size())), 0u);
    PackageHandle* pkg = nullptr;
    ASSERT_EQ(ops.openPackage(ops.instance, loc, nullptr, &pkg), 0u);
    EXPECT_EQ(pkg->entryCount, 1);
    EXPECT_EQ(ops.deletePackage(ops.instance, pkg, nullptr, nullptr), 0u);
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -X PROPFIND -H 'Depth: 0' " + url + "/").out, "404");
    std::string gone = url + "/notes.txt";
    EXPECT_EQ(ops.deleteAtLocation(ops.instance, gone.data(), static_cast<int32_t>(gone.size()), nullptr),
              0x807fc600u);
    EXPECT_EQ(static_cast<DavgetInstance*>(ops.instance)->lastHttpStatus, 404);
    EXPECT_EQ(ops.terminate(ops.instance), 0u);
}

// A data set sent as CSV (a binary file entry of the CSV type) loads through the CSV loader.
class DavCsvDataSet : public HostTest {};

TEST_F(DavCsvDataSet, LoadsAsTheSourceDataSet) {
    ASSERT_NE(g_apache, nullptr) << "apache did not start";
    namespace data = qelhost::data;
    fs::path dir = peers::tempDir("qel-davget-csv");
    ASSERT_EQ(data::assignLibrary("SRC", (dir / "src").string()), 0u);
    ASSERT_EQ(data::assignLibrary("OUT", (dir / "out").string()), 0u);
    data::DataSetSpec spec;
    data::VariableSpec id, name;
    id.name = "id";
    id.type = kVarNumeric;
    id.length = 8;
    name.name = "name";
    name.type = kVarCharacter;
    name.length = 12;
    spec.variables = {id, name};
    for (int i = 0; i < 500; ++i) spec.rows.push_back({double(i), std::string("row-") + std::to_string(i)});
    ASSERT_EQ(data::createDataSet("SRC", "ROWS", spec), 0u);
    Outcome pub = run(kQelhost + " publish --to WEBDAV --location " + g_apache->url("/dav/csvset") + " --library SRC=" +
                      (dir / "src").string() + " --dataset-csv SRC.ROWS");
    ASSERT_EQ(pub.rc, 0) << pub.out;
    Call p;
    p.n().c("FROM_WEBDAV").c(g_apache->url("/dav/csvset")).n().n();
    ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
    ASSERT_EQ(p.status(5), 0u) << qelhost::callrt::lastMessage();
    Call d;
    d.n(2).c("OUT").c("ROWS").n();
    ASSERT_EQ(d.run("RETRIEVE_DATASET"), 0u);
    ASSERT_EQ(d.status(4), 0u) << qelhost::callrt::lastMessage();
    data::DataSetSpec back;
    ASSERT_EQ(data::readDataSet("OUT", "ROWS", back), 0u);
    data::DataSetSpec source;
    ASSERT_EQ(data::readDataSet("SRC", "ROWS", source), 0u);
    EXPECT_EQ(back.rows.size(), 500u);
    EXPECT_EQ(back.rows, source.rows);
    fs::remove_all(dir);
}

// A data set published as a binary image resource reads back whole through the call routines;
// a damaged image answers a clear status and leaves no data set behind.
class DavImageDataSet : public HostTest {};

TEST_F(DavImageDataSet, RoundTripsAndRefusesDamage) {
    ASSERT_NE(g_apache, nullptr) << "apache did not start";
    namespace data = qelhost::data;
    fs::path dir = peers::tempDir("qel-davget-image");
    ASSERT_EQ(data::assignLibrary("SRC", (dir / "src").string()), 0u);
    ASSERT_EQ(data::assignLibrary("OUT", (dir / "out").string()), 0u);
    data::DataSetSpec spec;
    spec.label = "Round trip";
    spec.variables = {{"ID", kVarNumeric, 8, "Identifier", "BEST", 12},
                      {"NAME", kVarCharacter, 16, "Name", "$", 16},
                      {"WHEN", kVarNumeric, 8, "", "DATE", 9}};
    spec.rows = {{1.0, std::string("Ada"), 100.0},
                 {2.0, std::string("Grace"), data::missingValue('B')},
                 {data::missingValue('.'), std::string("\xc3\x89" "dith"), data::missingValue('_')}};
    for (int i = 0; i < 3000; ++i)   // bodies of many pieces
        spec.rows.push_back({double(10 + i), "n" + std::to_string(i), double(i)});
    spec.indexes = {{"NAME", {"NAME"}, false}};
    data::ConstraintSpec nn;
    nn.kind = kConstraintNotNull;
    nn.name = "NN_NAME";
    nn.variables = {"NAME"};
    spec.constraints = {nn};
    ASSERT_EQ(data::createDataSet("SRC", "PEOPLE", spec), 0u);
    Outcome pub = run(kQelhost + " publish --to WEBDAV --location " + g_apache->url("/dav/imageset") +
                      " --library SRC=" + (dir / "src").string() + " --dataset SRC.PEOPLE");
    ASSERT_EQ(pub.rc, 0) << pub.out;

    auto retrieve = [](const char* name) {
        Call p;
        p.n().c("FROM_WEBDAV").c(g_apache->url("/dav/imageset")).n().n();
        EXPECT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
        EXPECT_EQ(p.status(5), 0u) << qelhost::callrt::lastMessage();
        // This package's own entry, read as the listing just made shows it: a package and its
        // one entry take the next two ids of the session.
        Call d;
        d.n(2 * p.num(1)).c("OUT").c(name).n();
        EXPECT_EQ(d.run("RETRIEVE_DATASET"), 0u);
        return d.status(4);
    };
    ASSERT_EQ(retrieve("PEOPLE"), 0u) << qelhost::callrt::lastMessage();
    data::DataSetSpec back, source;
    ASSERT_EQ(data::readDataSet("OUT", "PEOPLE", back), 0u);
    ASSERT_EQ(data::readDataSet("SRC", "PEOPLE", source), 0u);
    EXPECT_EQ(back.label, spec.label);
    ASSERT_EQ(back.rows.size(), source.rows.size());
    for (size_t r = 0; r < source.rows.size(); ++r)
        for (size_t c = 0; c < 3; ++c) {
            if (c == 1)
                EXPECT_EQ(std::get<std::string>(back.rows[r][c]), std::get<std::string>(source.rows[r][c]));
            else
                EXPECT_EQ(data::bitsOf(std::get<double>(back.rows[r][c])),
                          data::bitsOf(std::get<double>(source.rows[r][c])));
        }
    EXPECT_EQ(back.variables[0].label, "Identifier");
    EXPECT_EQ(back.variables[1].label, "Name");
    EXPECT_EQ(back.variables[2].format, "DATE");
    EXPECT_EQ(back.indexes.size(), 1u);
    EXPECT_EQ(back.constraints.size(), 1u);

    // Cut the stored image short (past its head, so the data set is already being made).
    fs::path image = fs::path(g_apache->davDir) / "imageset" / "people.qad";
    ASSERT_TRUE(fs::exists(image));
    std::string bytes = readFile(image);
    writeFile(image, bytes.substr(0, bytes.size() - 40));
    StatusCode st = retrieve("CUT");
    EXPECT_TRUE(statusIs(st, PUB_E_IMAGE_DAMAGED)) << std::hex << st << qelhost::callrt::lastMessage();
    EXPECT_EQ(data::readDataSet("OUT", "CUT", back), VX_E_NOT_FOUND);   // nothing half-made stays
    fs::remove_all(dir);
}

}  // namespace
