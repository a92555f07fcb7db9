// Whole-process comparisons: our `qelhost` against a named tool, each started as a process,
// over alternating runs (ours, theirs, ours, ...). Reports the medians, their ratio, both
// output sizes and both peak RSS figures (each the largest over the runs).
// QEL_BENCH_RUNS overrides the number of runs of each side (default 5, at least 1).
#pragma once
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

inline std::string qelhostPath() { return std::string(QEL_BINARY_DIR) + "/host/qelhost"; }

inline int runs() {
    const char* v = std::getenv("QEL_BENCH_RUNS");
    return v && std::atoi(v) > 0 ? std::atoi(v) : 5;
}

// One side of a comparison: what it runs, where, what it writes, and what to clear first.
struct Side {
    std::vector<std::string> argv;
    fs::path cwd;                         // empty: the current folder
    fs::path output;                      // a file or folder; its size is reported
    std::function<void()> prepare;        // run before each run, untimed (clear the output)
};

struct Run {
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
};

inline Run runProcess(const Side& side) {
    Run r;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        if (!side.cwd.empty() && chdir(side.cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const auto& a : side.argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    struct rusage usage {};
    wait4(pid, &r.status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakKiB = usage.ru_maxrss;
    return r;
}

// A preparation step: one command, in `cwd` when given.
inline Run runCommand(std::vector<std::string> argv, fs::path cwd = {}) {
    Side s;
    s.argv = std::move(argv);
    s.cwd = std::move(cwd);
    return runProcess(s);
}

inline double bytesOf(const fs::path& p) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return static_cast<double>(fs::file_size(p, ec));
    double total = 0;
    if (fs::is_directory(p, ec))
        for (auto& e : fs::recursive_directory_iterator(p, ec))
            if (e.is_regular_file(ec)) total += static_cast<double>(e.file_size(ec));
    return total;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs both sides alternately and sets the counters: ours_s, <anchor>_s, ratio, ours_MiB,
// <anchor>_MiB (output sizes), qelhost_peak_MiB, <anchor>_peak_MiB, runs. False (and the
// benchmark skipped with an error) when a run fails.
inline bool compare(benchmark::State& state, const std::string& anchor, const Side& ours, const Side& theirs) {
    std::vector<double> ourTimes, theirTimes;
    long ourPeak = 0, theirPeak = 0;
    for (int i = 0; i < runs(); ++i) {
        for (int side = 0; side < 2; ++side) {
            const Side& s = side == 0 ? ours : theirs;
            if (s.prepare) s.prepare();
            Run r = runProcess(s);
            if (r.status != 0) {
                state.SkipWithError((s.argv[0] + " failed").c_str());
                return false;
            }
            (side == 0 ? ourTimes : theirTimes).push_back(r.seconds);
            long& peak = side == 0 ? ourPeak : theirPeak;
            peak = std::max(peak, r.peakKiB);
        }
    }
    double a = median(ourTimes), b = median(theirTimes);
    state.counters["ours_s"] = a;
    state.counters[anchor + "_s"] = b;
    state.counters["ratio"] = b > 0 ? a / b : 0;
    state.counters["ours_MiB"] = bytesOf(ours.output) / 1048576.0;
    state.counters[anchor + "_MiB"] = bytesOf(theirs.output) / 1048576.0;
    state.counters["qelhost_peak_MiB"] = ourPeak / 1024.0;
    state.counters[anchor + "_peak_MiB"] = theirPeak / 1024.0;
    state.counters["runs"] = static_cast<double>(ourTimes.size());
    return true;
}

// A scratch folder of the benchmark, removed when it ends.
struct Scratch {
    fs::path dir;
    explicit Scratch(const std::string& name)
        : dir(fs::temp_directory_path() / ("qel_bench_" + name + "_" + std::to_string(getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

inline std::function<void()> clearing(const fs::path& p) {
    return [p] {
        std::error_code ec;
        fs::remove_all(p, ec);
    };
}

}  // namespace bench
