/*
 * Starts qelhost with its output going to files, then collects how it ended and what it wrote.
 * start() returns a Run holding the process id and the two file paths, and wait() turns that into
 * a Result, so each Run is to be waited for once. runAll() starts all its processes before it
 * waits for the first. The numbering of the output files is shared by all runs of this process and
 * keeps them apart within one log folder.
 */
#include "tests/qelhost/run_support.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include "tests/support/shell_run.h"

extern char** environ;

namespace qhtest {

Run start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& logDir,
          const std::vector<std::string>& wrapper) {
    static std::atomic<int> counter{0};
    Run r;
    int n = counter++;
    r.outPath = logDir + "/run" + std::to_string(n) + ".out";
    r.errPath = logDir + "/run" + std::to_string(n) + ".err";
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // Comparing with the "=" included keeps a longer name apart: an `env` entry PATH=x
        // replaces PATH but leaves PATHX alone.
        bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) { return x.rfind(name + "=", 0) == 0; });
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    // These vectors only point into the strings of `wrapper`, `args` and `environment`, which must
    // stay unchanged until posix_spawn returns.
    std::vector<char*> argv, envp;
    for (const auto& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(QELHOST_PATH));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, r.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, r.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // argv[0] is the wrapper if there is one. posix_spawn does not search PATH, so it has to be a
    // path. The -1 makes wait() return a default Result.
    if (posix_spawn(&r.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) r.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

Result wait(const Run& run) {
    Result res;
    if (run.pid < 0) return res;
    int status = 0;
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
    // Read only after the child has ended, when its output is complete.
    res.out = readFile(run.outPath);
    res.err = readFile(run.errPath);
    return res;
}

std::vector<Result> runAll(const std::vector<std::vector<std::string>>& argsList, const std::vector<std::string>& env,
                           const std::string& logDir) {
    std::vector<Run> runs;
    for (const auto& args : argsList) runs.push_back(start(args, env, logDir));
    std::vector<Result> results;
    for (const Run& r : runs) results.push_back(wait(r));
    return results;
}

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // An unreadable or missing folder gives an empty list instead of an exception. Subfolders are
    // listed too, but not entered.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Listener::Listener() : fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    // The zeroed address asks for port 0, so the system picks a free port, which getsockname reads
    // back. `port` stays 0 if a step fails.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(fd, 64) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
}

Listener::~Listener() { close(fd); }

bool Listener::reached() const {
    // The socket is non-blocking, so accept fails at once when no connection is pending.
    int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
}

}  // namespace qhtest
