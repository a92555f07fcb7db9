// Runs qelhost as a child process with its own environment; the test sees its exit, its
// standard output and its standard error.
#pragma once
#include <sys/types.h>
#include <string>
#include <vector>
#include "tests/support/shell_run.h"

namespace qhtest {

struct Run {
    pid_t pid = -1;
    std::string outPath, errPath;
};

struct Result {
    int exitCode = -1;      // -1 when ended by a signal
    int signal = 0;
    std::string out, err;
};

// Starts qelhost with `args`; `env` entries (NAME=VALUE) are added to or replace this process's.
// A `wrapper` (a program and its arguments, such as valgrind) runs qelhost under it.
Run start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& logDir,
          const std::vector<std::string>& wrapper = {});
Result wait(const Run& run);
inline Result run(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& logDir) {
    return wait(start(args, env, logDir));
}
// Runs that change nothing, side by side: each command line's result, in their order.
std::vector<Result> runAll(const std::vector<std::vector<std::string>>& argsList, const std::vector<std::string>& env,
                           const std::string& logDir);

using shelltest::readFile;

// A listening socket on 127.0.0.1 nobody should reach: a refused command line sends nothing.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Whether a connection came (and takes it).
    bool reached() const;
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};
// Files in `dir` (names only), sorted.
std::vector<std::string> listing(const std::string& dir);

}  // namespace qhtest
