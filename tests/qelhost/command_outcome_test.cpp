// The exit code and the last line tell what was written: a closed standard output never turns a
// finished publish into a failure, a stop names every destination of the command line, a queue
// path is read alike by every command, and an archive location is judged alike by publish and
// retrieve.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include "tests/qelhost/run_support.h"
#include "tests/support/shell_run.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class QelhostOutcome : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path().string() + "/qelhost-outcome-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        for (const char* sub : {"/logs", "/out", "/tmp"}) fs::create_directories(dir_ + sub);
        std::ofstream(dir_ + "/notes.txt") << "hello\n";
        env_ = {"QEL_QUEUE_STORE=" + dir_ + "/store", "TMPDIR=" + dir_ + "/tmp"};
        ASSERT_EQ(run({"queue", "define", "QM/Q"}).exitCode, 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    qhtest::Result run(const Args& args) { return qhtest::run(args, env_, dir_ + "/logs"); }

    // qelhost with standard output a pipe nobody reads: a write to it fails (EPIPE, SIGPIPE).
    qhtest::Result withOutputClosed(const Args& args) {
        int fds[2];
        if (pipe(fds) != 0) return {};
        close(fds[0]);
        const std::string errPath = dir_ + "/logs/closed.err";
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            signal(SIGPIPE, SIG_DFL);   // as a shell's pipe leaves it, whatever this test process does
            for (const std::string& e : env_) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv{const_cast<char*>(QELHOST_PATH)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(QELHOST_PATH, argv.data());
            _exit(127);
        }
        close(fds[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        qhtest::Result r;
        if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
        r.err = qhtest::readFile(errPath);
        return r;
    }

    // The packages on a queue: its package headers.
    int packages(const std::string& path) {
        const std::string out = run({"queue", "browse", path}).out;
        int n = 0;
        for (size_t at = out.find("type 100100 "); at != std::string::npos; at = out.find("type 100100 ", at + 1)) ++n;
        return n;
    }

    std::string dir_;
    std::vector<std::string> env_;
};

}  // namespace

TEST_F(QelhostOutcome, AClosedOutputNeverFailsAFinishedPublish) {
    const std::string notes = dir_ + "/notes.txt";
    qhtest::Result archive = withOutputClosed({"publish", "--to", "ARCHIVE", "--location", dir_ + "/out/p.qpk", "--text-file", notes});
    EXPECT_EQ(archive.exitCode, 0) << archive.err;
    EXPECT_EQ(archive.err, "written: ARCHIVE " + dir_ + "/out/p.qpk\n");
    EXPECT_EQ(qhtest::listing(dir_ + "/out"), Args{"p.qpk"});

    qhtest::Result queue = withOutputClosed({"publish", "--to", "QUEUE", "--location", "mqseries://QM/Q", "--text-file", notes});
    EXPECT_EQ(queue.exitCode, 0) << queue.err;
    EXPECT_EQ(queue.err, "written: QUEUE mqseries://QM/Q\n");
    EXPECT_EQ(packages("QM/Q"), 1) << "the package is on the queue once";

    // queue clean has written when it tells what it removed.
    qhtest::Result clean = withOutputClosed({"queue", "clean", "QM/Q"});
    EXPECT_EQ(clean.exitCode, 0) << clean.err;
    EXPECT_EQ(clean.err, "0 messages left by ended publishers or interrupted removals removed\n");

    // A retrieve whose listing's reader is gone stops before its entries move in: nothing is
    // written, and its line says so.
    qhtest::Result back = withOutputClosed({"retrieve", "--from", "ARCHIVE", "--location", dir_ + "/out/p.qpk", "--into", dir_ + "/back"});
    EXPECT_EQ(back.signal, SIGPIPE) << back.err;
    EXPECT_NE(back.err.find("qelhost retrieve: failed: FROM_ARCHIVE " + dir_ + "/out/p.qpk: stopped by SIGPIPE: nothing was "
                            "written into " + dir_ + "/back\n"),
              std::string::npos)
        << back.err;
    EXPECT_FALSE(fs::exists(dir_ + "/back"));
    EXPECT_EQ(qhtest::listing(dir_), (Args{"logs", "notes.txt", "out", "store", "tmp"}));
}

// A stop during the first of two destinations: the first says what became of it, the second
// that it was not begun, and the run ends by the signal.
TEST_F(QelhostOutcome, AStopNamesEveryDestination) {
    const std::string fifo = dir_ + "/entry.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    qhtest::Run started = qhtest::start({"publish", "--to", "ARCHIVE", "--location", dir_ + "/out/p.qpk", "--to", "QUEUE",
                                         "--location", "mqseries://QM/Q", "--file", fifo},
                                        env_, dir_ + "/logs");
    ASSERT_GT(started.pid, 0);
    int w = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(w, 0);
    const std::string block(64 * 1024, 'z');
    ASSERT_EQ(write(w, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    // The archive's part file is there: the first destination is in hand (a session starts
    // slowly on a busy machine).
    bool begun = false;
    for (int i = 0; i < 60000 && !begun; ++i) {
        for (const std::string& n : qhtest::listing(dir_ + "/out")) begun = begun || n.rfind("p.qpk.part", 0) == 0;
        if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(begun);
    kill(started.pid, SIGINT);
    qhtest::Result r = qhtest::wait(started);
    close(w);
    EXPECT_EQ(r.signal, SIGINT) << r.err;
    EXPECT_EQ(r.err, "qelhost publish: failed: ARCHIVE " + dir_ + "/out/p.qpk: The publish to " + dir_ +
                         "/out/p.qpk was stopped by a signal; what it had begun is undone. (status 0x80149a61)\n"
                         "qelhost publish: not tried: QUEUE mqseries://QM/Q: the run was stopped before it began\n");
    EXPECT_TRUE(qhtest::listing(dir_ + "/out").empty());
    EXPECT_EQ(packages("QM/Q"), 0);
}

// A queue path names its manager before its first '/': the queue URL of publish and retrieve
// and the PATH of the queue command are read by that one rule, and refused alike.
TEST_F(QelhostOutcome, QueuePathsAreReadAlikeByEveryCommand) {
    const std::string notes = dir_ + "/notes.txt";
    const std::string longManager(241, 'M');
    const std::string shortEnough(240, 'M');
    struct Row {
        std::string path;
        std::string says;
    } rows[] = {
        {"QM1", "it is not of the form MANAGER/QUEUE"},
        {"/Q", "it names no queue manager before the '/'"},
        {"QM:1/Q", "the manager's name would end at its ':'"},
        {"QM\\1/Q", "the manager's name would end at its '\\'"},
        {"QM/Q/", "a queue path ends with the queue's name, not '/'"},
        {"QM/Q:", "a queue path ends with the queue's name, not ':'"},
        {"QM/", "it names no queue after the manager"},
        {longManager + "/Q", "the manager's name is too long for its store file: at most 240 bytes"},
        {"M\xc3\xa9/Q" + std::string(2, '\x01'), "it holds a control character"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.substr(0, 20));
        const std::vector<std::pair<Args, std::string>> commands = {
            {{"publish", "--to", "QUEUE", "--location", "mqseries://" + row.path, "--text-file", notes},
             "--location mqseries://" + row.path + ": "},
            {{"retrieve", "--from", "QUEUE", "--location", "mqseries-c://" + row.path, "--into", dir_ + "/out/r"},
             "--location mqseries-c://" + row.path + ": "},
            {{"queue", "define", row.path}, "PATH " + row.path + ": "},
            {{"queue", "clean", row.path}, "PATH " + row.path + ": "},
            {{"queue", "browse", row.path}, "PATH " + row.path + ": "},
        };
        for (const auto& [args, given] : commands) {
            qhtest::Result r = run(args);
            EXPECT_EQ(r.exitCode, 2) << args[0] << ": " << r.err;
            if (row.says != "it holds a control character")
                EXPECT_NE(r.err.find(given + row.says), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        }
    }
    EXPECT_EQ(run({"queue", "list"}).out, "QM/Q max-length 4194304\n") << "a refused path defined a queue";
    EXPECT_EQ(packages("QM/Q"), 0);
    EXPECT_EQ(run({"queue", "define", shortEnough + "/Q"}).exitCode, 0);
    // A manager's name where a flag stands is refused as a flag.
    qhtest::Result flag = run({"queue", "list", "--foo"});
    EXPECT_EQ(flag.exitCode, 2);
    EXPECT_EQ(flag.err, "qelhost queue list: unknown argument --foo\nsee qelhost help queue list\n");
    // Another program's SQLite file where a manager's store would be: refused, with no SQLite
    // words for a refusal of ours.
    ASSERT_EQ(shelltest::run("sqlite3 '" + dir_ + "/store/OTHER.qdb' 'create table t(x)'").rc, 0);
    for (const Args& args : {Args{"queue", "define", "OTHER/Q"}, Args{"queue", "list", "OTHER"}}) {
        qhtest::Result other = run(args);
        EXPECT_EQ(other.exitCode, 1);
        EXPECT_NE(other.err.find("is not a queue store"), std::string::npos) << other.err;
        EXPECT_EQ(other.err.find("not an error"), std::string::npos) << other.err;
    }
}

// An archive location is judged once, by publish and retrieve alike: a .qpk file, a folder, the
// file: URL of each, a ':' in a local path (written with ./ before it), a missing folder.
TEST_F(QelhostOutcome, ArchiveLocationsAreJudgedAlikeByPublishAndRetrieve) {
    const std::string out = dir_ + "/out";
    fs::create_directories(out + "/a:b");
    auto inOut = [&](const std::string& args) {
        return shelltest::run("cd '" + out + "' && " + QELHOST_PATH + " " + args + " 2>&1");
    };
    struct Row {
        std::string publish, retrieve, stored;
    } rows[] = {
        {"--location " + out + "/p.qpk", out + "/p.qpk", "p.qpk"},
        {"--location " + out + " --option ARCHIVE_NAME=f", out + "/f", "f.qpk"},
        {"--location file://" + out + "/u.qpk", "file://" + out + "/u.qpk", "u.qpk"},
        {"--location file://" + out + "/ --option ARCHIVE_NAME=g", "file://" + out + "/g.qpk", "g.qpk"},
        {"--location ./x:y.qpk", "./x:y.qpk", "x:y.qpk"},
        {"--location ./a:b/x.qpk", "./a:b/x.qpk", "a:b/x.qpk"},
        {"--location a:z.qpk", "a:z.qpk", "a:z.qpk"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.publish);
        shelltest::Outcome pub = inOut("publish --to ARCHIVE " + row.publish + " --text-file " + dir_ + "/notes.txt");
        EXPECT_EQ(pub.rc, 0) << pub.out;
        EXPECT_EQ(pub.out, "written: ARCHIVE " + out + "/" + row.stored + "\n");
        const std::string into = dir_ + "/back-" + std::to_string(&row - rows);
        shelltest::Outcome back = inOut("retrieve --from ARCHIVE --location '" + row.retrieve + "' --into " + into);
        EXPECT_EQ(back.rc, 0) << back.out;
        EXPECT_EQ(shelltest::readFile(into + "/notes.txt"), "hello\n");
    }
    // Refused before anything is written: a missing folder (as a path or a file: URL), a scheme
    // no archive is read through, DEBUG where there is no exchange to trace.
    struct Refused {
        std::string args, says;
    } refused[] = {
        {"publish --to ARCHIVE --location " + out + "/none/ --text-file " + dir_ + "/notes.txt",
         "the ARCHIVE_PATH folder " + out + "/none/ does not exist"},
        {"publish --to ARCHIVE --location file://" + out + "/none/p.qpk --text-file " + dir_ + "/notes.txt",
         "the ARCHIVE_PATH folder " + out + "/none does not exist"},
        {"publish --to ARCHIVE --location xy:z.qpk --text-file " + dir_ + "/notes.txt", "the scheme xy: is none that ARCHIVE reads"},
        {"publish --to ARCHIVE --location file://" + out + "/ --option DEBUG --text-file " + dir_ + "/notes.txt",
         "the option DEBUG traces the exchange"},
        {"retrieve --from ARCHIVE --location file://" + out + "/p.qpk --option DEBUG --into " + dir_ + "/r",
         "the option DEBUG traces the exchange"},
    };
    const Args before = qhtest::listing(out);
    for (const Refused& r : refused) {
        shelltest::Outcome o = inOut(r.args);
        EXPECT_EQ(o.rc, 2) << r.args << ": " << o.out;
        EXPECT_NE(o.out.find(r.says), std::string::npos) << o.out;
    }
    EXPECT_EQ(qhtest::listing(out), before);
    EXPECT_FALSE(fs::exists(dir_ + "/r"));
}

// queue clean stopped by a signal says so, and what it had not removed is still there.
TEST_F(QelhostOutcome, AStoppedQueueCleanSaysSo) {
    const std::string store = dir_ + "/store/QM.qdb";
    const std::string locked = dir_ + "/locked";
    // Another process holds the store's write lock, so the clean waits for it.
    FILE* holder = popen(("python3 -c \"import sqlite3, sys; c = sqlite3.connect(sys.argv[1], isolation_level=None); "
                          "c.execute('begin exclusive'); open(sys.argv[2], 'w').close(); sys.stdin.read()\" '" +
                          store + "' '" + locked + "'")
                             .c_str(),
                         "w");
    ASSERT_NE(holder, nullptr);
    for (int i = 0; i < 30000 && !fs::exists(locked); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(locked));
    qhtest::Run clean = qhtest::start({"queue", "clean", "QM/Q"}, env_, dir_ + "/logs");
    ASSERT_GT(clean.pid, 0);
    // The clean has the store open: it waits for the lock.
    auto hasStoreOpen = [&] {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(clean.pid) + "/fd", ec))
            if (fs::read_symlink(fd.path(), ec) == store) return true;
        return false;
    };
    bool waiting = false;
    for (int i = 0; i < 30000 && !(waiting = hasStoreOpen()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(waiting);
    kill(clean.pid, SIGTERM);
    qhtest::Result r = qhtest::wait(clean);
    pclose(holder);
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(r.err, "qelhost queue: clean QM/Q stopped by SIGTERM: what it removed is removed, the rest is still there "
                     "(queue clean removes it)\n");
    EXPECT_EQ(run({"queue", "list", "QM"}).out, "Q max-length 4194304\n");
}
