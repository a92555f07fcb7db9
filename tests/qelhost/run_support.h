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
// Files in `dir` (names only), sorted.
std::vector<std::string> listing(const std::string& dir);

}  // namespace qhtest
