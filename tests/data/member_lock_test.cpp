// Member locks taken and let go by many processes at once: the last holder of the lock folder
// removes it while others make it again, and no taker may fail on that.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include "common/status.h"
#include "host/libraries/data_state.h"

namespace {

TEST(MemberLocks, ProcessesTakingAndLettingGoTogetherNeverFail) {
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/qel-locktest-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string tmp = folder;
    constexpr int kProcesses = 6, kRounds = 3000;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("TMPDIR", tmp.c_str(), 1);
            const std::string member = tmp + "/lib/m" + std::to_string(p) + ".qds";
            for (int r = 0; r < kRounds; ++r) {
                qelhost::data::MemberLock lock;
                if (lock.acquire(member, true) != VX_OK) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failed, 0) << "processes whose lock was refused";
    EXPECT_EQ(::rmdir(folder.c_str()), 0) << "the lock folder was left behind";
}

}  // namespace
