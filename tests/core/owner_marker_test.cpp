// The sweep of abandoned folders: only a real folder whose name is a candidate and whose marker
// nobody holds goes; links, files, unmarked and held folders stay, and so does what a link names.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include "host/core/owner_marker.h"

namespace {

namespace fs = std::filesystem;

class OwnerMarkerSweep : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = fs::temp_directory_path().string() + "/qel-sweep-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (held_ >= 0) close(held_);
        fs::remove_all(dir_);
    }
    std::string folder(const std::string& name, bool marked) {
        fs::create_directories(dir_ + "/" + name);
        std::ofstream(dir_ + "/" + name + "/data.bin") << "data";
        if (marked) std::ofstream(dir_ + "/" + name + "/" + qelhost::kOwnerMarkerName);
        return dir_ + "/" + name;
    }

    std::string dir_;
    int held_ = -1;
};

TEST_F(OwnerMarkerSweep, RemovesOnlyFoldersOfDeadOwners) {
    folder("work-dead", true);
    folder("work-unmarked", false);
    std::string live = folder("work-live", false);
    held_ = qelhost::holdOwnerMarker(live);
    ASSERT_GE(held_, 0);
    std::string target = folder("elsewhere", true);   // not a candidate: stays though its marker is free
    fs::create_directory_symlink(target, dir_ + "/work-link");
    std::ofstream(dir_ + "/work-file") << "a file";

    qelhost::removeAbandonedFolders(dir_, [](const std::string& n) { return n.rfind("work-", 0) == 0; });

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"elsewhere", "work-file", "work-link", "work-live", "work-unmarked"}));
    EXPECT_TRUE(fs::exists(target + "/data.bin"));
    EXPECT_TRUE(fs::exists(live + "/data.bin"));
}

}  // namespace
