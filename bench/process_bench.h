// Whole-process comparisons: our `qelhost` against a named tool, each started as a process,
// over alternating runs (ours, theirs, ours, ...). Reports the medians with our fastest and
// slowest run, the ratio of each round (ours / theirs, taken pair by pair so that the machine's
// drift during the run cancels) as its median, smallest and largest, the output sizes and the
// peak RSS figures (each the largest over the runs).
// QEL_BENCH_RUNS overrides the number of runs of each side (default 7, at least 1);
// QEL_BENCH_BEFORE adds another build's qelhost to each comparison (compare() below).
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
    return v && std::atoi(v) > 0 ? std::atoi(v) : 7;
}

// One side of a comparison: what it runs, where, what it writes, and what to clear first.
struct Side {
    std::vector<std::string> argv;
    fs::path cwd;                         // empty: the current folder
    fs::path output;                      // a file or folder; its size is reported
    std::function<void()> prepare;        // run before each run, untimed (clear the output)
    std::function<void()> finish;         // run after the process ends, timed with it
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
    if (side.finish) side.finish();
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

inline double smallest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// A named tool to compare with.
struct Anchor {
    std::string name;
    Side side;
};

// Runs ours and each anchor in turn, round after round, and sets the counters: ours_s,
// <anchor>_s (medians), ours_min_s / ours_max_s, the median, smallest and largest ratio of one
// round (ratio, ratio_min, ratio_max; with several anchors
// ratio_<anchor>...), ours_MiB and <anchor>_MiB (output sizes), qelhost_peak_MiB,
// <anchor>_peak_MiB, runs. False (and the benchmark skipped with an error) when a run fails.
inline bool compareAll(benchmark::State& state, const Side& ours, const std::vector<Anchor>& anchors) {
    size_t sides = anchors.size() + 1;
    std::vector<std::vector<double>> times(sides);
    std::vector<long> peaks(sides, 0);
    for (int i = 0; i < runs(); ++i) {
        for (size_t k = 0; k < sides; ++k) {
            const Side& s = k == 0 ? ours : anchors[k - 1].side;
            if (s.prepare) s.prepare();
            Run r = runProcess(s);
            if (r.status != 0) {
                state.SkipWithError((s.argv[0] + " failed").c_str());
                return false;
            }
            times[k].push_back(r.seconds);
            peaks[k] = std::max(peaks[k], r.peakKiB);
        }
    }
    double a = median(times[0]);
    state.counters["ours_s"] = a;
    state.counters["ours_min_s"] = smallest(times[0]);
    state.counters["ours_max_s"] = largest(times[0]);
    state.counters["ours_MiB"] = bytesOf(ours.output) / 1048576.0;
    state.counters["qelhost_peak_MiB"] = peaks[0] / 1024.0;
    for (size_t k = 1; k < sides; ++k) {
        const std::string& name = anchors[k - 1].name;
        std::string ratio = sides == 2 ? "ratio" : "ratio_" + name;
        std::vector<double> rounds;
        for (size_t i = 0; i < times[0].size(); ++i)
            if (times[k][i] > 0) rounds.push_back(times[0][i] / times[k][i]);
        double b = median(times[k]);
        state.counters[name + "_s"] = b;
        state.counters[ratio] = rounds.empty() ? 0 : median(rounds);
        state.counters[ratio + "_min"] = smallest(rounds);
        state.counters[ratio + "_max"] = largest(rounds);
        state.counters[name + "_MiB"] = bytesOf(anchors[k - 1].side.output) / 1048576.0;
        state.counters[name + "_peak_MiB"] = peaks[k] / 1024.0;
    }
    state.counters["runs"] = static_cast<double>(times[0].size());
    return true;
}

// QEL_BENCH_BEFORE names the qelhost of another build (the one before a change): a comparison
// of ours then also runs it, with the same arguments in the same rounds, as the anchor "before"
// (the counters become ratio_<anchor> and ratio_before, ours / before).
inline bool compare(benchmark::State& state, const Side& ours, std::vector<Anchor> anchors) {
    const char* before = std::getenv("QEL_BENCH_BEFORE");
    if (before && *before && !ours.argv.empty() && ours.argv[0] == qelhostPath()) {
        Side old = ours;
        old.argv[0] = before;
        anchors.push_back({"before", old});
    }
    return compareAll(state, ours, anchors);
}

inline bool compare(benchmark::State& state, const std::string& anchor, const Side& ours, const Side& theirs) {
    return compare(state, ours, {{anchor, theirs}});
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

// Makes a file and its folder durable the way a publish does (the file, then the folder that
// names it): what an anchor pays so that its output is on disk like ours.
inline std::function<void()> syncing(const fs::path& file) {
    return [file] {
        for (const fs::path& p : {file, file.parent_path()}) {
            int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            fsync(fd);
            close(fd);
        }
    };
}

inline std::function<void()> clearing(const fs::path& p) {
    return [p] {
        std::error_code ec;
        fs::remove_all(p, ec);
    };
}

}  // namespace bench
