// What a short run maps: publishing one file into an archive and reading it back need neither
// libzip (and the libcrypto it brings) nor SQLite nor uriparser nor libm. Only a member
// compressed with a method our reader leaves to libzip (bzip2 here) maps it. Neither run maps
// the shared C++ runtime, which the program, the layer and the modules carry inside (the
// sanitizer build keeps the shared one, which brings libm). What the short publish does not cut
// short: its archive is on disk, and under its name, before it says "written:".
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "tests/qelhost/run_support.h"

namespace {

namespace fs = std::filesystem;

#if defined(QEL_SANITIZED)
constexpr bool kPrivateCxxRuntime = false;
#else
constexpr bool kPrivateCxxRuntime = true;
#endif

bool mapped(const std::string& loaderLog, const char* library) {
    return loaderLog.find(std::string("file=") + library) != std::string::npos ||
           loaderLog.find(std::string("/") + library) != std::string::npos;
}

TEST(QelhostStartup, LibrariesAreMappedOnlyWhenARunUsesThem) {
    std::string pattern = fs::temp_directory_path().string() + "/qelhost-start-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    fs::create_directories(dir + "/logs");
    std::ofstream(dir + "/a.txt") << "hello\n";
    const std::vector<std::string> env{"LD_DEBUG=files"};

    qhtest::Result pub = qhtest::run({"publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir, "--option",
                                      "ARCHIVE_NAME=one", "--file", dir + "/a.txt"},
                                     env, dir + "/logs");
    ASSERT_EQ(pub.exitCode, 0) << pub.err;
    for (const char* library : {"libzip.so", "libcrypto.so", "libsqlite3.so", "liburiparser.so"})
        EXPECT_FALSE(mapped(pub.err, library)) << library << " mapped by a publish of one file";
    if (kPrivateCxxRuntime) {
        EXPECT_FALSE(mapped(pub.err, "libstdc++.so")) << "a publish of one file mapped libstdc++";
        EXPECT_FALSE(mapped(pub.err, "libm.so")) << "a publish of one file mapped libm";
    }

    qhtest::Result get = qhtest::run({"retrieve", "--from", "FROM_ARCHIVE", "--location", dir + "/one.qpk", "--into",
                                      dir + "/out"},
                                     env, dir + "/logs");
    ASSERT_EQ(get.exitCode, 0) << get.err;
    for (const char* library : {"libzip.so", "libcrypto.so", "libsqlite3.so", "liburiparser.so"})
        EXPECT_FALSE(mapped(get.err, library)) << library << " mapped by a retrieval of one file";
    if (kPrivateCxxRuntime) {
        EXPECT_FALSE(mapped(get.err, "libstdc++.so")) << "a retrieval of one file mapped libstdc++";
        EXPECT_FALSE(mapped(get.err, "libm.so")) << "a retrieval of one file mapped libm";
    }
    EXPECT_EQ(qhtest::readFile(dir + "/out/a.txt"), "hello\n");

    // The same package with its file member recompressed as bzip2 by Python's zipfile, which
    // keeps each member's comment and extra fields.
    const std::string rewrite =
        "import sys, zipfile\n"
        "src = zipfile.ZipFile(sys.argv[1])\n"
        "with zipfile.ZipFile(sys.argv[2], 'w') as out:\n"
        "    for info in src.infolist():\n"
        "        data = src.read(info)\n"
        "        if info.filename.endswith('a.txt'): info.compress_type = zipfile.ZIP_BZIP2\n"
        "        out.writestr(info, data)\n";
    std::ofstream(dir + "/rewrite.py") << rewrite;
    ASSERT_EQ(std::system(("/usr/bin/python3 " + dir + "/rewrite.py " + dir + "/one.qpk " + dir + "/bz.qpk").c_str()), 0);
    qhtest::Result bz = qhtest::run({"retrieve", "--from", "FROM_ARCHIVE", "--location", dir + "/bz.qpk", "--into",
                                     dir + "/out-bz"},
                                    env, dir + "/logs");
    ASSERT_EQ(bz.exitCode, 0) << bz.err;
    EXPECT_TRUE(mapped(bz.err, "libzip.so")) << "a bzip2 member is read through libzip";
    EXPECT_EQ(qhtest::readFile(dir + "/out-bz/a.txt"), "hello\n");
    fs::remove_all(dir);
}

// The archive's bytes reach the disk before it takes its name, and the name before the publish
// says "written:", for a new archive and for one that replaces another (the system calls as
// strace sees them, each descriptor with its path).
TEST(QelhostStartup, AnArchiveIsOnDiskWhenItIsSaidWritten) {
    const std::string strace = "/usr/bin/strace";
    if (!fs::exists(strace)) GTEST_SKIP() << "no strace here";
    std::string pattern = fs::temp_directory_path().string() + "/qelhost-sync-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    fs::create_directories(dir + "/logs");
    std::ofstream(dir + "/a.txt") << "hello\n";
    // The leak checker of the sanitizer build cannot run under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> env{"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
    for (const char* round : {"new", "replacing"}) {
        SCOPED_TRACE(round);
        const std::string trace = dir + "/trace-" + round;
        qhtest::Result pub = qhtest::wait(qhtest::start(
            {"publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + dir, "--option", "ARCHIVE_NAME=one", "--file",
             dir + "/a.txt"},
            env, dir + "/logs", {strace, "-f", "-y", "-qq", "-e", "trace=fsync,fdatasync,rename,renameat2,write", "-o", trace}));
        ASSERT_EQ(pub.exitCode, 0) << pub.err;
        std::vector<std::string> lines;
        std::istringstream in(qhtest::readFile(trace));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        auto first = [&](auto matches) {
            for (size_t i = 0; i < lines.size(); ++i)
                if (matches(lines[i])) return static_cast<long>(i);
            return -1L;
        };
        auto has = [](const std::string& l, const std::string& piece) { return l.find(piece) != std::string::npos; };
        long syncPart = first([&](const std::string& l) { return has(l, "sync(") && has(l, "/one.qpk.part") && has(l, "= 0"); });
        long rename = first([&](const std::string& l) { return has(l, "rename") && has(l, "\"" + dir + "/one.qpk\"") && has(l, "= 0"); });
        long syncFolder = first([&](const std::string& l) { return has(l, "fsync(") && has(l, "<" + dir + ">) = 0"); });
        long said = first([&](const std::string& l) { return has(l, "write(1") && has(l, "written: ARCHIVE"); });
        EXPECT_GE(syncPart, 0);
        EXPECT_GT(rename, syncPart);
        EXPECT_GT(syncFolder, rename);
        EXPECT_GT(said, syncFolder) << qhtest::readFile(trace);
    }
    fs::remove_all(dir);
}

}  // namespace
