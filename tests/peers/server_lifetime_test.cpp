// Fixture servers end with the test program that started them, however it ends: a program
// killed outright (as ctest's timeout does) leaves no Apache or lighttpd behind.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <thread>
#include "tests/peers/lighttpd_server.h"

namespace {

// Reaps what ended (this process is a subreaper: orphans come here) and tells whether any
// process of the group is left.
bool groupAlive(pid_t group) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return ::kill(-group, 0) == 0 || errno != ESRCH;
}

// Starts a server in a child process, kills that child outright and waits for the server's
// whole process group (Apache's workers too) to be gone.
template <class Server>
void serverEndsWithItsKilledOwner() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        ::close(fds[0]);
        Server server;
        const bool up = server.start();
        char dir[512] = {};
        std::snprintf(dir, sizeof dir, "%s", server.dir.c_str());
        pid_t pid = up ? server.pid : -1;
        (void)!::write(fds[1], &pid, sizeof pid);
        (void)!::write(fds[1], dir, sizeof dir);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t server = -1;
    char dir[512] = {};
    ASSERT_EQ(::read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
    ASSERT_EQ(::read(fds[0], dir, sizeof dir), static_cast<ssize_t>(sizeof dir));
    ::close(fds[0]);
    ASSERT_GT(server, 0) << "the server did not start";
    EXPECT_TRUE(groupAlive(server));
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    bool alive = true;
    for (int waited = 0; waited < 10000 && (alive = groupAlive(server)); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive) << "server " << server << " outlived the program that started it";
    std::filesystem::remove_all(dir);
}

TEST(ServerLifetime, ServersEndWhenTheirOwnerIsKilled) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    serverEndsWithItsKilledOwner<peers::Lighttpd>();
    serverEndsWithItsKilledOwner<peers::Apache>();
}

// The watch belongs to the program, not to the thread that started the server; a stop by the
// owner sends the watcher away.
TEST(ServerLifetime, AServerOutlivesTheThreadThatStartedItAndStopsByPid) {
    peers::Lighttpd server;
    bool up = false;
    std::thread([&] { up = server.start(); }).join();
    ASSERT_TRUE(up);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(peers::portOpen(server.port));
    const pid_t pid = server.pid, watcher = peers::watch::watcherOf(pid);
    EXPECT_GT(watcher, 0);
    peers::stop(server.pid);
    EXPECT_EQ(peers::watch::watcherOf(pid), -1);
    EXPECT_EQ(::kill(watcher, 0), -1);   // waited for: gone
}

}  // namespace
