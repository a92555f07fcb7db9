// The folders and files qelhost makes for itself: a work folder it cannot make is an error
// that deletes nothing, an interrupted publish removes what it had begun, and the part files
// of a writer that is gone are removed by the next publish of the same archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include "tests/qelhost/run_support.h"

namespace fs = std::filesystem;
using qhtest::listing;

namespace {

class QelhostWorkFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path().string() + "/qelhost-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ + "/logs");
        fs::create_directories(dir_ + "/archives");
        fs::create_directories(dir_ + "/tmp");
        std::ofstream(dir_ + "/notes.txt") << "some notes\n";
        std::ofstream(dir_ + "/table.csv") << "name,size\nx,1\n";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // A --file entry needs no work folder; a --csv entry is loaded into one first.
    std::vector<std::string> publishArgs(const std::string& entryFile, const char* kind = "--file") const {
        return {"publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir_ + "/archives",
                "--option", "ARCHIVE_NAME=pkg", kind, entryFile};
    }
    qhtest::Result publish(const std::string& tmpdir, const char* kind = "--file") {
        std::string entry = dir_ + (std::string(kind) == "--csv" ? "/table.csv" : "/notes.txt");
        return qhtest::run(publishArgs(entry, kind), {"TMPDIR=" + tmpdir}, dir_ + "/logs");
    }

    // Waits (10 s at most) until the publish has begun: its part file is there, or for a CSV
    // entry its work folder.
    bool begun(bool csv = false) const {
        for (int i = 0; i < 5000; ++i) {
            if (csv && !listing(dir_ + "/tmp").empty()) return true;
            for (const auto& n : listing(dir_ + "/archives"))
                if (n.rfind("pkg.qpk.part", 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // A file of `size` random bytes, which deflate cannot shrink.
    std::string randomFile(size_t size, uint64_t seed) const {
        const std::string path = dir_ + "/big.bin";
        std::mt19937_64 random(seed);
        std::string bytes(size, '\0');
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            uint64_t v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string dir_;
};

// A folder path of exactly `length` bytes below `base`.
std::string deepFolder(const std::string& base, size_t length) {
    std::string path = base;
    while (path.size() < length) {
        size_t part = std::min<size_t>(200, length - path.size() - 1);
        if (part == 0) {
            path.back() = 'y';
            break;
        }
        path += "/" + std::string(part, 'd');
    }
    fs::create_directories(path);
    return path;
}

}  // namespace

TEST_F(QelhostWorkFolder, AWorkFolderThatCannotBeMadeIsAnErrorAndDeletesNothing) {
    std::string file = dir_ + "/tmp/plain-file";
    std::ofstream(file) << "keep me";
    // A folder so deep that no work folder name fits below it: making one fails.
    std::string deep = deepFolder(dir_ + "/tmp/deep", 4090);
    std::ofstream(deep + "/k") << "keep me too";
    struct Case {
        const char* what;
        std::string tmpdir;
    } cases[] = {
        {"missing folder", dir_ + "/tmp/no-such-folder"},
        {"a file", file},
        {"no room for a work folder", deep},
    };
    for (const auto& c : cases) {
        qhtest::Result r = publish(c.tmpdir, "--csv");
        EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.tmpdir.substr(0, 40)), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(listing(dir_ + "/archives"), std::vector<std::string>{}) << c.what;
    }
    EXPECT_EQ(qhtest::readFile(file), "keep me");
    EXPECT_EQ(qhtest::readFile(deep + "/k"), "keep me too");
    // A run that needs no work folder makes none: one that could not be made does not stop it,
    // while a TMPDIR that is no folder at all is refused at start all the same.
    EXPECT_EQ(publish(deep).exitCode, 0);
    EXPECT_EQ(listing(deep), std::vector<std::string>{"k"});
    EXPECT_EQ(publish(file).exitCode, 1);

    // retrieve fails the same way and leaves no staging folder beside its target.
    fs::create_directories(dir_ + "/out");
    qhtest::Result r = qhtest::run({"retrieve", "--from", "FROM_ARCHIVE", "--location", dir_ + "/none.qpk", "--into",
                                    dir_ + "/out/got"},
                                   {"TMPDIR=" + dir_ + "/tmp/no-such-folder"}, dir_ + "/logs");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(listing(dir_ + "/out"), std::vector<std::string>{});
}

TEST_F(QelhostWorkFolder, InterruptedPublishRemovesItsPartFileAndWorkFolder) {
    // The entry is a pipe, so the publish waits until told: a file entry in the middle of the
    // archive (its part file made), a CSV entry while it is loaded into the work folder. A stop
    // that waits (SIGTERM, SIGINT, SIGHUP) during the archive fails it with its line; the
    // archive there before stays, byte for byte, whatever ended the run.
    struct Case {
        int sig;
        const char* kind;
    } cases[] = {{SIGTERM, "--file"}, {SIGINT, "--file"}, {SIGHUP, "--file"}, {SIGPIPE, "--file"},
                 {SIGTERM, "--csv"},  {SIGINT, "--csv"}};
    const std::string old = dir_ + "/archives/pkg.qpk";
    for (const auto& c : cases) {
        std::ofstream(old) << "the package that was there";
        const bool csv = std::string(c.kind) == "--csv";
        std::string fifo = dir_ + "/entry-" + std::to_string(c.sig) + (csv ? ".csv" : ".bin");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        qhtest::Run run = qhtest::start(publishArgs(fifo, c.kind), {"TMPDIR=" + dir_ + "/tmp"}, dir_ + "/logs");
        ASSERT_GT(run.pid, 0);
        int w = open(fifo.c_str(), O_RDWR);
        ASSERT_GE(w, 0);
        std::string block = csv ? "name,size\n" + std::string(64 * 1024, 'z') : std::string(64 * 1024, 'z');
        ASSERT_EQ(write(w, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        EXPECT_TRUE(begun(csv)) << c.kind << ": nothing was begun";
        kill(run.pid, c.sig);
        qhtest::Result r = qhtest::wait(run);
        close(w);
        EXPECT_EQ(r.signal, c.sig) << c.kind << " " << r.err;
        EXPECT_EQ(listing(dir_ + "/archives"), std::vector<std::string>{"pkg.qpk"}) << c.kind << " " << c.sig;
        EXPECT_EQ(qhtest::readFile(old), "the package that was there");
        EXPECT_EQ(listing(dir_ + "/tmp"), std::vector<std::string>{}) << c.kind << " " << c.sig;
        const std::string line = "qelhost publish: failed: ARCHIVE " + dir_ + "/archives/pkg: The publish to " + old +
                                 " was stopped by a signal; what it had begun is undone. (status 0x80149a61)\n";
        if (!csv && c.sig != SIGPIPE) {
            EXPECT_EQ(r.err, line) << c.sig;
        }
    }
}

// A stop at the end of a publish waits for the archive to be in place and its line to be out;
// a second stop ends the run at once, and still leaves the archive there before or the new one,
// whole, and no part file.
TEST_F(QelhostWorkFolder, ASecondStopEndsAtOnceAndLeavesOneWholeArchive) {
    const std::string old = dir_ + "/archives/pkg.qpk";
    std::ofstream(old) << "the package that was there";
    std::string fifo = dir_ + "/entry.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    qhtest::Run run = qhtest::start(publishArgs(fifo), {"TMPDIR=" + dir_ + "/tmp"}, dir_ + "/logs");
    int w = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(w, 0);
    std::string block(64 * 1024, 'z');
    ASSERT_EQ(write(w, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ASSERT_TRUE(begun());
    kill(run.pid, SIGTERM);
    kill(run.pid, SIGINT);
    qhtest::Result r = qhtest::wait(run);
    close(w);
    EXPECT_TRUE(r.signal == SIGTERM || r.signal == SIGINT) << r.err;
    EXPECT_EQ(listing(dir_ + "/archives"), std::vector<std::string>{"pkg.qpk"});
    EXPECT_EQ(qhtest::readFile(old), "the package that was there");
    EXPECT_EQ(listing(dir_ + "/tmp"), std::vector<std::string>{});
}

// A stop while a large file is written (nothing blocks, so only the writer can notice it) ends
// the archive at its next block: the line says so, the archive there before stays.
TEST_F(QelhostWorkFolder, AStopWhileALargeFileIsWrittenEndsTheArchive) {
    const std::string old = dir_ + "/archives/pkg.qpk";
    std::ofstream(old) << "the package that was there";
    // 64 MiB on one thread: far longer to write than a signal takes.
    const std::string big = randomFile(64 << 20, 11);
    qhtest::Run run = qhtest::start(publishArgs(big), {"TMPDIR=" + dir_ + "/tmp", "QEL_DEFLATE_THREADS=1"}, dir_ + "/logs");
    ASSERT_TRUE(begun());
    kill(run.pid, SIGTERM);
    qhtest::Result r = qhtest::wait(run);
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("was stopped by a signal; what it had begun is undone."), std::string::npos) << r.err;
    EXPECT_EQ(listing(dir_ + "/archives"), std::vector<std::string>{"pkg.qpk"});
    EXPECT_TRUE(qhtest::readFile(old) == "the package that was there");   // no diff of a whole archive
}

// A file-size limit (ulimit -f) fails the archive as a full disk does: "File too large" with the
// archive named, its part file gone, the archive there before kept; the run ends by its exit code.
TEST_F(QelhostWorkFolder, AFileSizeLimitFailsThePublishAndLeavesNoPartFile) {
    const std::string old = dir_ + "/archives/pkg.qpk";
    std::ofstream(old) << "the package that was there";
    // 2 MiB against a limit of 512 KiB.
    const std::string big = randomFile(2 << 20, 7);
    const std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -f 512 && exec \"$0\" \"$@\""};
    qhtest::Result r = qhtest::wait(qhtest::start({"publish", "--to", "ARCHIVE", "--location", old, "--file", big},
                                                  {"TMPDIR=" + dir_ + "/tmp"}, dir_ + "/logs", limited));
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("qelhost publish: failed: ARCHIVE " + old + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(old + ": File too large"), std::string::npos) << r.err;
    EXPECT_EQ(listing(dir_ + "/archives"), std::vector<std::string>{"pkg.qpk"});
    EXPECT_TRUE(qhtest::readFile(old) == "the package that was there");   // no diff of a whole archive
}

TEST_F(QelhostWorkFolder, SessionEndRemovesTheWorkFolderOnly) {
    // What lies beside the work folder in TMPDIR is not the session's.
    std::ofstream(dir_ + "/tmp/beside.txt") << "beside";
    fs::create_directories(dir_ + "/tmp/other-folder");
    ASSERT_EQ(publish(dir_ + "/tmp").exitCode, 0);
    qhtest::Result r = qhtest::run({"retrieve", "--from", "FROM_ARCHIVE", "--location", dir_ + "/archives/pkg.qpk",
                                    "--into", dir_ + "/got"},
                                   {"TMPDIR=" + dir_ + "/tmp"}, dir_ + "/logs");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(listing(dir_ + "/tmp"), (std::vector<std::string>{"beside.txt", "other-folder"}));
    EXPECT_EQ(qhtest::readFile(dir_ + "/tmp/beside.txt"), "beside");
}

TEST_F(QelhostWorkFolder, NextPublishRemovesStalePartFilesOnly) {
    std::string a = dir_ + "/archives/";
    for (const char* name : {"pkg.qpk.partAb3dE9", "pkg.qpk.partLive01", "pkg.qpk.partial", "other.qpk.partAb3dE9"})
        std::ofstream(a + name) << "PK";
    // A live writer holds its part file locked.
    int live = open((a + "pkg.qpk.partLive01").c_str(), O_RDONLY);
    ASSERT_GE(live, 0);
    ASSERT_EQ(flock(live, LOCK_EX), 0);
    qhtest::Result r = publish(dir_ + "/tmp");
    close(live);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(listing(dir_ + "/archives"),
              (std::vector<std::string>{"other.qpk.partAb3dE9", "pkg.qpk", "pkg.qpk.partLive01", "pkg.qpk.partial"}));
    EXPECT_EQ(listing(dir_ + "/tmp"), std::vector<std::string>{});
}
