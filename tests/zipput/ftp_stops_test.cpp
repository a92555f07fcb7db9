// An archive published over FTP to a server that will not rename over a file (so the stored
// archive is deleted before the new one takes its name), stopped as each command of the upload
// arrives (kill -9, or SIGTERM, which lets it finish what it began once the old archive is
// going), or whose reply to a command is lost after the server carried it out (a command that
// changes nothing is asked again on a new connection, and the publish goes on to its end).
// After every one the name holds the old archive or the new one whole, or, stopped between the
// removal and the rename, nothing while the new one waits beside it under its own name; the
// publish's outcome agrees with what is stored; the next publish leaves exactly its archive at
// the name and nothing of ours beside it. A SIGTERM while the archive goes up ends the upload:
// the old archive stays, the part goes, and the publish says it was stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include "host/core/process_identity.h"
#include "tests/peers/ftp_peer.h"
#include "tests/peers/peer_servers.h"
#include "tests/support/shell_run.h"

namespace fs = std::filesystem;

namespace {

using shelltest::Outcome;
using shelltest::quoteShell;
using shelltest::readFile;
using shelltest::run;

using shelltest::has;

using peers::FtpPeer;

class FtpStops : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = peers::tempDir("qel-ftpstops");
        fs::create_directories(fs::path(dir_) / "root" / "pub");
        for (const char* tag : {"old", "new", "next"}) std::ofstream(fs::path(dir_) / (std::string(tag) + ".txt")) << tag << "\n";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path pub() const { return fs::path(dir_) / "root" / "pub"; }
    Outcome publish(int port, const char* tag, const std::string& pidFile = "/dev/null") {
        std::string cmd = kQelhost + " publish --to ARCHIVE --option ARCHIVE_PATH=ftp://127.0.0.1:" + std::to_string(port) +
                          "/pub --option ARCHIVE_NAME=stored --option FTP_USER=up --option FTP_PASSWORD=up-pw --text-file " +
                          dir_ + "/" + tag + ".txt";
        return run("sh -c " + quoteShell("echo $$ > " + pidFile + "; exec " + cmd));
    }
    // Which file's package an archive holds ("old", "new", "next"), "" when none can be read.
    static std::string holds(const fs::path& archive) {
        if (!fs::exists(archive)) return {};
        Outcome o = run("/usr/bin/python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                        "print(*[n for n in z.namelist() if n.endswith(\".txt\")])' " + quoteShell(archive.string()));
        if (o.rc != 0) return {};
        std::string name = o.out.substr(0, o.out.find('.'));
        return name;
    }
    // Own names of ours beside the archive.
    std::vector<std::string> beside() const {
        std::vector<std::string> out;
        for (const auto& f : fs::directory_iterator(pub()))
            if (f.path().filename().string().rfind(".stored.qpk.", 0) == 0) out.push_back(f.path().filename().string());
        return out;
    }
    std::string dir_;
};

TEST_F(FtpStops, AStopOrALostAnswerAtEveryCommandLosesNothing) {
    struct Row {
        const char* command;
        int nth;
        int signal;   // 0: lose the answer instead
    } rows[] = {
        {"STOR", 1, SIGKILL}, {"STOR", 1, SIGTERM}, {"RNFR", 1, SIGTERM}, {"RNTO", 1, SIGKILL}, {"RNFR", 2, SIGTERM},
        {"RNTO", 2, SIGKILL},
        {"DELE", 1, SIGKILL}, {"DELE", 1, SIGTERM},  {"RNFR", 3, SIGKILL}, {"RNTO", 3, SIGKILL}, {"RNTO", 3, SIGTERM},
        {"RNTO", 1, 0},       {"RNTO", 2, 0},        {"DELE", 1, 0},       {"RNTO", 3, 0},
        // Replies to commands that change nothing: before the STOR, after the refused RNTO (the
        // listings that read both names back), and on the last rename's connection once the
        // old archive is deleted.
        {"PWD", 1, 0},        {"PWD", 5, 0},         {"EPSV", 4, 0},       {"TYPE", 3, 0},
        {"NLST", 3, 0},       {"PWD", 8, 0},         {"RNFR", 3, 0},
    };
    const std::string pidFile = dir_ + "/pid";
    FtpPeer plain(dir_ + "/root", {"--no-rename-over"});   // the publishes before and after each row
    ASSERT_GT(plain.port, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.signal ? "stopped (signal " + std::to_string(row.signal) + ") at " : "answer lost: ") +
                     row.command + " " + std::to_string(row.nth));
        ASSERT_EQ(publish(plain.port, "old").rc, 0);
        Outcome broken;
        {
            std::vector<std::string> faults{"--no-rename-over"};
            if (row.signal) faults.insert(faults.end(), {"--kill-at", row.command, std::to_string(row.nth),
                                                         std::to_string(row.signal), pidFile});
            else faults.insert(faults.end(), {"--lose-at", row.command, std::to_string(row.nth)});
            FtpPeer peer(dir_ + "/root", faults);
            ASSERT_GT(peer.port, 0);
            broken = publish(peer.port, "new", pidFile);
        }
        const fs::path stored = pub() / "stored.qpk";
        std::string now = holds(stored);
        std::vector<std::string> left = beside();
        if (fs::exists(stored)) {
            EXPECT_TRUE(now == "old" || now == "new") << broken.out;
        } else {
            // Stopped between the removal and the rename: the new archive waits, whole, beside.
            ASSERT_EQ(left.size(), 1u) << broken.out;
            EXPECT_EQ(left[0].rfind(".stored.qpk.whole", 0), 0u) << left[0];
            EXPECT_EQ(holds(pub() / left[0]), "new");
        }
        if (broken.rc == 0) EXPECT_EQ(now, "new") << broken.out;
        EXPECT_FALSE(has(broken.out, "Content-Length")) << "a size read back went to the output: " << broken.out;
        // A reply to a command that changes nothing is asked for again on a new connection.
        const std::string command = row.command;
        if (!row.signal && command != "STOR" && command != "RNTO" && command != "DELE") {
            EXPECT_EQ(broken.rc, 0) << broken.out;
            EXPECT_TRUE(left.empty()) << left.front();
        }
        if (broken.rc == 1) EXPECT_TRUE(now == "old" || (!fs::exists(stored) && has(broken.out, ".whole"))) << broken.out;
        if (!row.signal && broken.rc != 0 && !left.empty()) EXPECT_TRUE(has(broken.out, left[0])) << broken.out;
        if (row.signal == SIGTERM && std::string(row.command) == "STOR") {
            EXPECT_EQ(now, "old");
            EXPECT_TRUE(left.empty()) << left.front();
            EXPECT_TRUE(has(broken.out, "qelhost publish: failed: ARCHIVE ftp://127.0.0.1:")) << broken.out;
            EXPECT_TRUE(has(broken.out, "was stopped by a signal; what it had begun is undone.")) << broken.out;
            EXPECT_FALSE(has(broken.out, "ERROR")) << "the stop is told by its line alone: " << broken.out;
        }
        // The next publish finishes or removes what was left, and puts its own in place.
        Outcome again = publish(plain.port, "next");
        ASSERT_EQ(again.rc, 0) << again.out << broken.out;
        EXPECT_EQ(holds(stored), "next");
        EXPECT_TRUE(beside().empty()) << beside().front();
    }
}

// A server that never answers PWD: each connection is tried three times, the publish fails
// naming why, the stored archive stays, and no upload began, so none is said to be left.
TEST_F(FtpStops, AReplyThatNeverComesEndsThePublishBeforeAnyUpload) {
    FtpPeer plain(dir_ + "/root", {});
    ASSERT_GT(plain.port, 0);
    ASSERT_EQ(publish(plain.port, "old").rc, 0);
    FtpPeer mute(dir_ + "/root", {"--lose-every", "PWD"});
    ASSERT_GT(mute.port, 0);
    Outcome broken = publish(mute.port, "new");
    EXPECT_EQ(broken.rc, 1) << broken.out;
    EXPECT_TRUE(has(broken.out, "The FTP connection or transfer failed")) << broken.out;
    EXPECT_FALSE(has(broken.out, "partial upload")) << broken.out;
    const std::string commands = readFile(mute.dir + "/commands");
    EXPECT_FALSE(has(commands, "STOR")) << commands;
    size_t pwds = 0;
    for (size_t at = 0; (at = commands.find("PWD", at)) != std::string::npos; ++at) ++pwds;
    EXPECT_EQ(pwds, 3u) << commands;
    EXPECT_EQ(holds(pub() / "stored.qpk"), "old");
    EXPECT_TRUE(beside().empty()) << beside().front();
}

// The next upload puts right only what is surely left: a stopped writer's whole file beside an
// archive that is there is removed, never renamed over it; the part file of a writer still at
// work stays, and so do the files of a writer of another machine or PID namespace (or of an
// older build, whose names say neither), though no process here has their number. A rename
// whose answer is lost is read back: the archive is in place, a success.
// A retrieve of a name that is missing while the whole new archive, or a part, waits beside it
// names that file.
// An ftp:// ARCHIVE --location ending in .qpk names the folder and the file, as a local path does.
TEST_F(FtpStops, ALocationEndingInQpkIsAFolderAndAFile) {
    FtpPeer plain(dir_ + "/root", {});
    ASSERT_GT(plain.port, 0);
    Outcome put = run(kQelhost + " publish --to ARCHIVE --location ftp://127.0.0.1:" + std::to_string(plain.port) +
                      "/pub/a3.qpk --option FTP_USER=up --option FTP_PASSWORD=up-pw --text-file " + dir_ + "/old.txt");
    ASSERT_EQ(put.rc, 0) << put.out;
    EXPECT_EQ(holds(pub() / "a3.qpk"), "old");
    EXPECT_TRUE(fs::is_regular_file(pub() / "a3.qpk")) << put.out;
}

TEST_F(FtpStops, TheNextUploadTouchesOnlyWhatIsSurelyLeft) {
    FtpPeer plain(dir_ + "/root", {});   // renames over a file
    ASSERT_GT(plain.port, 0);
    const fs::path stored = pub() / "stored.qpk";
    const std::string here = std::to_string(qelhost::machineNumber());
    ASSERT_NE(here, "0");
    const std::string deadWhole = ".stored.qpk.whole999999999-1-" + here;
    const std::string livePart = ".stored.qpk.part" + std::to_string(::getpid()) + "-1-" + here;
    const std::string elsewhere[] = {".stored.qpk.part999999999-2-" + std::to_string(qelhost::machineNumber() ^ 1u),
                                     ".stored.qpk.whole999999999-3"};
    ASSERT_EQ(publish(plain.port, "old").rc, 0);
    fs::copy_file(stored, fs::path(dir_) / "old.qpk");
    ASSERT_EQ(publish(plain.port, "new").rc, 0);
    fs::rename(stored, pub() / deadWhole);
    fs::copy_file(fs::path(dir_) / "old.qpk", stored);
    std::ofstream(pub() / livePart) << "partial";
    for (const std::string& other : elsewhere) std::ofstream(pub() / other) << "theirs";
    const size_t before = readFile(plain.dir + "/commands").size();
    Outcome next = publish(plain.port, "next");
    ASSERT_EQ(next.rc, 0) << next.out;
    EXPECT_EQ(holds(stored), "next");
    EXPECT_FALSE(fs::exists(pub() / deadWhole));
    const std::string commands = readFile(plain.dir + "/commands").substr(before);
    EXPECT_FALSE(has(commands, "RNFR /pub/" + deadWhole)) << "renamed over the archive: " << commands;
    EXPECT_TRUE(fs::exists(pub() / livePart)) << "a live writer's part was removed";
    fs::remove(pub() / livePart);
    for (const std::string& other : elsewhere) {
        EXPECT_TRUE(fs::exists(pub() / other)) << other << " was removed";
        fs::remove(pub() / other);
    }
    {
        FtpPeer lossy(dir_ + "/root", {"--lose-at", "RNTO", "1"});
        ASSERT_GT(lossy.port, 0);
        Outcome lost = publish(lossy.port, "new");
        EXPECT_EQ(lost.rc, 0) << lost.out;
        EXPECT_EQ(holds(stored), "new");
        EXPECT_TRUE(beside().empty());
    }
    for (const std::string& waiting : {deadWhole, livePart}) {
        SCOPED_TRACE(waiting);
        fs::rename(stored, pub() / waiting);
        std::string into = dir_ + "/got";
        Outcome read = run(kQelhost + " retrieve --from FROM_ARCHIVE --location ftp://127.0.0.1:" +
                           std::to_string(plain.port) + "/pub/stored.qpk --option FTP_USER=up --option FTP_PASSWORD=up-pw" +
                           " --into " + quoteShell(into));
        EXPECT_NE(read.rc, 0);
        EXPECT_TRUE(has(read.out, "/pub/" + waiting)) << read.out;
        fs::rename(pub() / waiting, stored);
    }
}

// A stopped writer's whole file waits beside a name that is gone (that writer had deleted the
// old archive) and the server refuses its rename: it is the only copy of its package, so it stays
// until this upload holds the name, and only then goes.
TEST_F(FtpStops, AStoppedWritersWholeFileWhoseRenameIsRefusedGoesOnlyOnceTheNameIsHeld) {
    const fs::path stored = pub() / "stored.qpk";
    const std::string deadWhole = ".stored.qpk.whole999999999-1-" + std::to_string(qelhost::machineNumber());
    {
        FtpPeer plain(dir_ + "/root", {});
        ASSERT_GT(plain.port, 0);
        ASSERT_EQ(publish(plain.port, "new").rc, 0);
    }
    fs::rename(stored, pub() / deadWhole);
    FtpPeer refusing(dir_ + "/root", {"--refuse-at", "RNTO", "1"});
    ASSERT_GT(refusing.port, 0);
    Outcome next = publish(refusing.port, "next");
    ASSERT_EQ(next.rc, 0) << next.out;
    EXPECT_EQ(holds(stored), "next");
    EXPECT_TRUE(beside().empty());
    const std::string commands = readFile(refusing.dir + "/commands");
    const size_t refused = commands.find("RNFR /pub/" + deadWhole);
    const size_t ours = commands.find("RNTO /pub/stored.qpk", commands.find("RNFR /pub/.stored.qpk.part"));
    const size_t removed = commands.find("DELE /pub/" + deadWhole);
    ASSERT_NE(refused, std::string::npos) << commands;
    ASSERT_NE(ours, std::string::npos) << commands;
    EXPECT_LT(refused, ours) << commands;
    EXPECT_NE(removed, std::string::npos) << commands;
    EXPECT_GT(removed, ours) << "the only copy of a package removed before the name held another: " << commands;
}

}  // namespace
