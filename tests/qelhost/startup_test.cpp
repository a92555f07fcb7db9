// What a short run maps: publishing one file into an archive needs neither libzip (and the
// libcrypto it brings) nor SQLite nor uriparser; reading the archive back maps libzip when it is
// first used, and still neither of the others. Neither maps the shared C++ runtime, which the
// program, the layer and the modules carry inside (the sanitizer build keeps the shared one).
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "tests/qelhost/run_support.h"

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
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
    }

    qhtest::Result get = qhtest::run({"retrieve", "--from", "FROM_ARCHIVE", "--location", dir + "/one.qpk", "--into",
                                      dir + "/out"},
                                     env, dir + "/logs");
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_TRUE(mapped(get.err, "libzip.so")) << "reading an archive should map libzip";
    for (const char* library : {"libsqlite3.so", "liburiparser.so"})
        EXPECT_FALSE(mapped(get.err, library)) << library << " mapped by a retrieval of one file";
    if (kPrivateCxxRuntime) {
        EXPECT_FALSE(mapped(get.err, "libstdc++.so")) << "a retrieval of one file mapped libstdc++";
    }
    EXPECT_EQ(qhtest::readAll(dir + "/out/a.txt"), "hello\n");
    fs::remove_all(dir);
}

}  // namespace
