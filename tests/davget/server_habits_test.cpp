// The ordinary life of a server is no failure of a run (tests/peers/closing_relay.py before
// Apache mod_dav and lighttpd mod_webdav): a server that closes each connection after its
// answer without saying so, politely (FIN) or abruptly (a reset when the next request comes);
// one that refuses "Expect: 100-continue" with 417; one whose GETs stall, where the retrieve ends
// at its first entry instead of waiting out every entry's stall.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include "tests/peers/dav_servers.h"
#include "tests/peers/script_peer.h"
#include "tests/support/host_fixture.h"
#include "tests/support/shell_run.h"

namespace fs = std::filesystem;

namespace {

using shelltest::Outcome;
using shelltest::quoteShell;
using shelltest::readFile;
using shelltest::run;

const char* const kRelay = QEL_SOURCE_DIR "/tests/peers/closing_relay.py";

using shelltest::has;

class ServerHabits : public HostTest, public ::testing::WithParamInterface<const char*> {
protected:
    bool apache() const { return std::string(GetParam()) == "apache"; }
    void SetUp() override {
        HostTest::SetUp();
        if (apache() ? !peers::g_apache : !peers::g_lighttpd) GTEST_FAIL() << GetParam() << " did not start";
        dir_ = peers::tempDir("qel-habits");
        for (int i = 0; i < 50; ++i) {
            std::string name = "f" + std::to_string(i) + ".txt";
            std::ofstream(fs::path(dir_) / name) << "entry " << i << " " << std::string(static_cast<size_t>(i) * 37, 'x') << "\n";
            if (i < 30) entries30_ += " --text-file " + quoteShell(dir_ + "/" + name);
            entries50_ += " --text-file " + quoteShell(dir_ + "/" + name);
        }
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
        HostTest::TearDown();
    }
    int port() const { return apache() ? peers::g_apache->httpPort : peers::g_lighttpd->port; }
    std::string direct() const { return "http://127.0.0.1:" + std::to_string(port()); }
    std::string tag() const { return std::string(GetParam()); }
    // A relay before the server with the given habits.
    std::vector<std::string> relaySettings(std::initializer_list<const char*> more) const {
        std::vector<std::string> s{"RELAY_TARGET=" + std::to_string(port())};
        s.insert(s.end(), more.begin(), more.end());
        return s;
    }
    Outcome publish(const std::string& base, const std::string& name, const std::string& entries) {
        return run(kQelhost + " publish --to WEBDAV --location " + quoteShell(base + "/dav/" + name) + entries);
    }
    Outcome retrieve(const std::string& base, const std::string& name, const std::string& env = "") {
        into_ = dir_ + "/got";
        fs::remove_all(into_);
        return run(env + kQelhost + " retrieve --from FROM_WEBDAV --location " + quoteShell(base + "/dav/" + name) +
                   " --into " + quoteShell(into_));
    }
    // How many of the 50 entries came back as they were.
    int entriesBack() const {
        int same = 0;
        if (!fs::exists(into_)) return 0;
        for (const auto& f : fs::recursive_directory_iterator(into_)) {
            std::string n = f.path().filename().string();
            if (f.is_regular_file() && fs::exists(fs::path(dir_) / n) && readFile(f.path()) == readFile(fs::path(dir_) / n))
                ++same;
        }
        return same;
    }
    static std::vector<std::string> logLines(const peers::ScriptPeer& relay) {
        std::vector<std::string> lines;
        std::istringstream in(readFile(relay.log()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string dir_, into_, entries30_, entries50_;
};

// Every request on a connection of its own, the connection closed after each answer without a
// word: a 30-entry publish and three retrieves of 50 entries each come back whole, rc 0, in
// both shapes of the close.
TEST_P(ServerHabits, ConnectionsClosedAfterEachAnswerFailNothing) {
    ASSERT_EQ(publish(direct(), "closing50-" + tag(), entries50_).rc, 0);
    for (const char* shape : {"RELAY_CLOSE=fin", "RELAY_CLOSE=rst"}) {
        SCOPED_TRACE(shape);
        peers::ScriptPeer relay(kRelay, relaySettings({shape}));
        ASSERT_GT(relay.port(), 0);
        const std::string base = relay.url("");
        Outcome put = publish(base, "closing30-" + tag() + "-" + std::string(shape + 12), entries30_);
        EXPECT_EQ(put.rc, 0) << put.out;
        for (int round = 0; round < 3; ++round) {
            Outcome got = retrieve(base, "closing50-" + tag());
            EXPECT_EQ(got.rc, 0) << round << " " << got.out;
            EXPECT_EQ(entriesBack(), 50) << round;
        }
        Outcome back = retrieve(direct(), "closing30-" + tag() + "-" + std::string(shape + 12));
        EXPECT_EQ(back.rc, 0) << back.out;
        EXPECT_EQ(entriesBack(), 30);
    }
}

// A server that refuses the expectation, at once or only once part of the body came (after the
// wait for 100 Continue), closing the connection or keeping it and never answering on it again:
// the request goes again without it, and no later request of the run asks for it.
TEST_P(ServerHabits, AnExpectationRefusedWith417IsSentAgainWithoutIt) {
    for (const char* mode : {"417", "417late", "417deaf"}) {
        SCOPED_TRACE(mode);
        peers::ScriptPeer relay(kRelay, relaySettings({(std::string("RELAY_EXPECT=") + mode).c_str()}));
        ASSERT_GT(relay.port(), 0);
        const std::string name = "refused" + std::string(mode) + "-" + tag();
        Outcome put = publish(relay.url(""), name, entries30_);
        ASSERT_EQ(put.rc, 0) << put.out;
        std::vector<std::string> lines = logLines(relay);
        size_t refused = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!has(lines[i], " expect")) continue;
            ++refused;
            ASSERT_LT(i + 1, lines.size());
            // The same request again, without the expectation.
            EXPECT_EQ(lines[i + 1], lines[i].substr(0, lines[i].size() - 6) + "-") << i;
        }
        EXPECT_EQ(refused, 1u) << readFile(relay.log());
        Outcome back = retrieve(direct(), name);
        EXPECT_EQ(back.rc, 0) << back.out;
        EXPECT_EQ(entriesBack(), 30);

        // An archive is one PUT whose body cannot be sent twice by the exchange itself: refused
        // once part of it went, the PUT is made again from the start of the archive.
        peers::ScriptPeer archiveRelay(kRelay, relaySettings({(std::string("RELAY_EXPECT=") + mode).c_str()}));
        ASSERT_GT(archiveRelay.port(), 0);
        const std::string archive = "/dav/" + name + ".qpk";
        Outcome arc = run(kQelhost + " publish --to ARCHIVE --location " + quoteShell(archiveRelay.url(archive)) + entries30_);
        ASSERT_EQ(arc.rc, 0) << arc.out;
        EXPECT_EQ(readFile(archiveRelay.log()), "PUT " + archive + " expect\nPUT " + archive + " -\n");
        into_ = dir_ + "/got";
        fs::remove_all(into_);
        Outcome arcBack = run(kQelhost + " retrieve --from FROM_ARCHIVE --location " + quoteShell(direct() + archive) +
                              " --into " + quoteShell(into_));
        EXPECT_EQ(arcBack.rc, 0) << arcBack.out;
        EXPECT_EQ(entriesBack(), 30);

        // The same for the archive resource of a WEBDAV publish in archive mode, its first body.
        peers::ScriptPeer modeRelay(kRelay, relaySettings({(std::string("RELAY_EXPECT=") + mode).c_str()}));
        ASSERT_GT(modeRelay.port(), 0);
        const std::string folder = (apache() ? peers::g_apache->davDir : peers::g_lighttpd->davDir) + "/" + name + "-a";
        fs::create_directories(folder);
        run("chown www-data:www-data " + quoteShell(folder) + " >/dev/null 2>&1");
        Outcome inMode = run(kQelhost + " publish --to WEBDAV --mode archive --location " +
                             quoteShell(modeRelay.url("/dav/" + name + "-a")) + entries30_);
        ASSERT_EQ(inMode.rc, 0) << inMode.out;
        std::vector<std::string> puts;
        for (const std::string& line : logLines(modeRelay))
            if (line.rfind("PUT ", 0) == 0) puts.push_back(line.substr(line.rfind(' ')));
        EXPECT_EQ(puts, (std::vector<std::string>{" expect", " -"})) << readFile(modeRelay.log());
    }
}

// A proxy that refuses the expectation of PUTs only, once part of a body (400 KB) came after
// the wait for 100 Continue, and closes the connection, or keeps it (reading the rest of the
// body and serving the next request there, or never answering on it again): the refused PUT
// stored nothing and goes again from its start without the expectation, once in the run, in a
// collection publish (the body of an entry, streamed as it is written), an archive-mode publish
// and an http ARCHIVE; every one rc 0 and read back whole.
TEST_P(ServerHabits, A417AfterPartOfAPutBodyIsSentAgainFromItsStart) {
    const std::string big = dir_ + "/big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        uint32_t x = 7;
        for (int i = 0; i < 400000; ++i) out.put(static_cast<char>((x = x * 1103515245u + 12345u) >> 16));
    }
    const std::string entries =
        " --file " + quoteShell(big) + " --text-file " + quoteShell(dir_ + "/f1.txt") + " --text-file " + quoteShell(dir_ + "/f2.txt");
    // Every refused PUT is followed by the same PUT without the expectation, and only one is refused.
    auto refusedOnceThenRepeated = [&](const peers::ScriptPeer& relay) {
        std::vector<std::string> lines = logLines(relay);
        size_t refused = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind("PUT ", 0) != 0 || !has(lines[i], " expect")) continue;
            ++refused;
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[i + 1], lines[i].substr(0, lines[i].size() - 6) + "-") << i;
        }
        EXPECT_EQ(refused, 1u) << readFile(relay.log());
    };
    auto sameBig = [&](const fs::path& got) { EXPECT_TRUE(readFile(got) == readFile(big)) << got; };
    for (const char* mode : {"RELAY_EXPECT=417late", "RELAY_EXPECT=417keep", "RELAY_EXPECT=417deaf"}) {
        SCOPED_TRACE(mode);
        const std::string name = std::string("late") + (mode + 17) + "-" + tag();
        peers::ScriptPeer relay(kRelay, relaySettings({mode, "RELAY_EXPECT_ONLY=PUT"}));
        ASSERT_GT(relay.port(), 0);
        Outcome put = publish(relay.url(""), name, entries);
        ASSERT_EQ(put.rc, 0) << put.out;
        refusedOnceThenRepeated(relay);
        Outcome back = retrieve(direct(), name);
        ASSERT_EQ(back.rc, 0) << back.out;
        sameBig(fs::path(into_) / "big.bin");

        peers::ScriptPeer archiveRelay(kRelay, relaySettings({mode, "RELAY_EXPECT_ONLY=PUT"}));
        ASSERT_GT(archiveRelay.port(), 0);
        const std::string archive = "/dav/" + name + ".qpk";
        Outcome arc = run(kQelhost + " publish --to ARCHIVE --location " + quoteShell(archiveRelay.url(archive)) + entries);
        ASSERT_EQ(arc.rc, 0) << arc.out;
        refusedOnceThenRepeated(archiveRelay);

        peers::ScriptPeer modeRelay(kRelay, relaySettings({mode, "RELAY_EXPECT_ONLY=PUT"}));
        ASSERT_GT(modeRelay.port(), 0);
        const std::string folder = (apache() ? peers::g_apache->davDir : peers::g_lighttpd->davDir) + "/" + name + "-a";
        fs::create_directories(folder);
        run("chown www-data:www-data " + quoteShell(folder) + " >/dev/null 2>&1");
        Outcome inMode = run(kQelhost + " publish --to WEBDAV --archive-mode --archive-name whole --location " +
                             quoteShell(modeRelay.url("/dav/" + name + "-a")) + entries);
        ASSERT_EQ(inMode.rc, 0) << inMode.out;
        refusedOnceThenRepeated(modeRelay);
        into_ = dir_ + "/got";
        fs::remove_all(into_);
        Outcome arcBack = run(kQelhost + " retrieve --from FROM_ARCHIVE --location " +
                              quoteShell(direct() + "/dav/" + name + "-a/whole.qpk") + " --into " + quoteShell(into_));
        ASSERT_EQ(arcBack.rc, 0) << arcBack.out;
        sameBig(fs::path(into_) / "big.bin");
    }
    // The early answer lost to the reset of the server's close (the body still coming): the
    // archive is looked for, is not there, and goes once more, without the expectation.
    peers::ScriptPeer lostRelay(kRelay, relaySettings({"RELAY_EXPECT=417lost", "RELAY_EXPECT_ONLY=PUT"}));
    ASSERT_GT(lostRelay.port(), 0);
    const std::string lost = "lost-" + tag() + "-a";
    const std::string folder = (apache() ? peers::g_apache->davDir : peers::g_lighttpd->davDir) + "/" + lost;
    fs::create_directories(folder);
    run("chown www-data:www-data " + quoteShell(folder) + " >/dev/null 2>&1");
    Outcome inMode = run(kQelhost + " publish --to WEBDAV --archive-mode --archive-name whole --location " +
                         quoteShell(lostRelay.url("/dav/" + lost)) + entries);
    ASSERT_EQ(inMode.rc, 0) << inMode.out;
    EXPECT_FALSE(has(inMode.out, "ERROR")) << inMode.out;
    refusedOnceThenRepeated(lostRelay);
    into_ = dir_ + "/got-lost";
    Outcome arcBack = run(kQelhost + " retrieve --from FROM_ARCHIVE --location " +
                          quoteShell(direct() + "/dav/" + lost + "/whole.qpk") + " --into " + quoteShell(into_));
    ASSERT_EQ(arcBack.rc, 0) << arcBack.out;
    sameBig(fs::path(into_) / "big.bin");
}

// Every GET stalls: the retrieve ends at its first entry, naming it and the stall, within a few
// stall times (1 s here), not one stall per entry; it writes nothing.
TEST_P(ServerHabits, ARetrieveEndsAtItsFirstEntryThatCannotBeHad) {
    ASSERT_EQ(publish(direct(), "stalled50-" + tag(), entries50_).rc, 0);
    peers::ScriptPeer relay(kRelay, relaySettings({"RELAY_STALL=GET"}));
    ASSERT_GT(relay.port(), 0);
    auto start = std::chrono::steady_clock::now();
    Outcome got = retrieve(relay.url(""), "stalled50-" + tag(), "QEL_STALL_TIMEOUT=1 ");
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(got.rc, 0);
    EXPECT_LT(seconds, 15) << got.out;
    EXPECT_TRUE(has(got.out, "entry ")) << got.out;
    EXPECT_TRUE(has(got.out, "QEL_STALL_TIMEOUT")) << got.out;
    EXPECT_TRUE(has(got.out, "were not retrieved")) << got.out;
    EXPECT_EQ(entriesBack(), 0);
    size_t gets = 0;
    for (const std::string& line : logLines(relay)) gets += line.rfind("GET ", 0) == 0;
    // The stalled entry's own asks and the few files fetched ahead beside it (three at a time);
    // nothing after: not one stall per entry of the 50.
    EXPECT_LE(gets, 6u) << readFile(relay.log());
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerHabits, ::testing::Values("apache", "lighttpd"));

}  // namespace
