// Removal of held paths when the process is interrupted. The signal's own handler does the
// removal, so a run needs no thread waiting for signals: everything it touches is safe in a
// handler (a fixed table of C strings, plain system calls, no allocation, no lock).
#include "host/core/interrupt_cleanup.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

namespace qelhost {
namespace {

constexpr int kSlots = 1024;
constexpr int kMaxDepth = 32;
constexpr int kRounds = 8;   // a writer still running may add names while a folder goes
constexpr int kPauseWaitTicks = 2000;   // of a millisecond

std::atomic<char*> g_held[kSlots];
// Set when a handler begins: from then on no held path is freed, and no new one is made.
std::atomic<bool> g_ending{false};
// Threads between making a path and holding it.
std::atomic<int> g_pausing{0};
// Stops that wait: the holds taken, the signal kept meanwhile, and whether the program ends the
// run itself once the holds are gone.
std::atomic<int> g_stopHolds{0};
std::atomic<int> g_stopSignal{0};
std::atomic<int> g_checkpoints{0};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// The line said when a signal ends the run (setStopLine); '\x01' stands for the signal's name.
// Lines replaced are kept (a handler may be reading one), in a list that stays reachable.
std::atomic<const char*> g_stopLine{nullptr};
std::deque<std::string>* g_stopLines = new std::deque<std::string>;

const char* signalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "a signal";
    }
}

void writeAll(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The stop line with the signal's name in it (plain writes: this runs in the handler).
void sayStopLine(int signal) {
    const char* line = g_stopLine.load();
    if (!line) return;
    const char* mark = std::strchr(line, '\x01');
    writeAll(line, mark ? static_cast<size_t>(mark - line) : std::strlen(line));
    if (!mark) return;
    const char* name = signalName(signal);
    writeAll(name, std::strlen(name));
    writeAll(mark + 1, std::strlen(mark + 1));
}

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

[[noreturn]] void parkForever() {
    for (;;) pause();
}

// The entries of a folder as the kernel hands them out (no allocation, unlike readdir).
struct KernelDirent {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

bool dotName(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// Empties the open folder `fd`, going into its folders up to kMaxDepth.
void emptyFolder(int fd, int depth) {
    alignas(8) char buf[2048];
    for (int round = 0; round < kRounds; ++round) {
        bool any = false;
        lseek(fd, 0, SEEK_SET);
        long n;
        while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0)
            for (long at = 0; at < n;) {
                const auto* d = reinterpret_cast<const KernelDirent*>(buf + at);
                at += d->reclen;
                if (dotName(d->name)) continue;
                any = true;
                if (unlinkat(fd, d->name, 0) == 0 || errno != EISDIR || depth >= kMaxDepth) continue;
                int sub = openat(fd, d->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) continue;
                emptyFolder(sub, depth + 1);
                close(sub);
                unlinkat(fd, d->name, AT_REMOVEDIR);
            }
        if (!any) return;
    }
}

void removePath(const char* path, bool folders) {
    struct stat info {};
    if (lstat(path, &info) != 0 || S_ISDIR(info.st_mode) != folders) return;
    if (!folders) {
        unlink(path);
        return;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    emptyFolder(fd, 0);
    close(fd);
    rmdir(path);
}

[[noreturn]] void endRun(int signal) {
    // One handler ends the run; a signal meeting another thread meanwhile waits for the end.
    if (g_ending.exchange(true)) parkForever();
    // A path being made is waited for, but not for ever: its maker may wait in turn for a lock
    // the interrupted code holds.
    const timespec tick{0, 1000000};
    for (int waited = 0; g_pausing.load() > 0 && waited < kPauseWaitTicks; ++waited) nanosleep(&tick, nullptr);
    // Files first (a part file may lie outside the folders), then the folders.
    for (bool folders : {false, true})
        for (auto& slot : g_held)
            if (const char* p = slot.load()) removePath(p, folders);
    sayStopLine(signal);
    // End as the signal would have ended us, so callers see how the run ended.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    _exit(128 + signal);
}

bool waitingStop(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

void onInterrupt(int signal) {
    // During a hold the first stop is kept for the holder; the hold is looked at again once the
    // signal is kept, since it may have gone meanwhile (then nobody would act on it).
    if (waitingStop(signal) && g_stopHolds.load() > 0) {
        int none = 0;
        if (g_stopSignal.compare_exchange_strong(none, signal) &&
            (g_stopHolds.load() > 0 || g_checkpoints.load() > 0))
            return;
    }
    endRun(signal);
}

}  // namespace

void setStopLine(const std::string& line) {
    if (line.empty()) {
        g_stopLine.store(nullptr);
        return;
    }
    std::string text = line;
    if (size_t at = text.rfind("%SIGNAL%"); at != std::string::npos) text.replace(at, 8, "\x01");
    g_stopLines->push_back(text + "\n");   // a deque moves no element it holds
    g_stopLine.store(g_stopLines->back().c_str());
}

void holdStops() { g_stopHolds.fetch_add(1); }

void releaseStops() {
    if (g_stopHolds.fetch_sub(1) != 1) return;
    int signal = g_stopSignal.load();
    if (signal != 0 && g_checkpoints.load() == 0) endRun(signal);
}

int stopPending() { return g_stopSignal.load(); }

StopCheckpoint::StopCheckpoint() { g_checkpoints.fetch_add(1); }

StopCheckpoint::~StopCheckpoint() { g_checkpoints.fetch_sub(1); }

void StopCheckpoint::endIfStopped() {
    if (int signal = g_stopSignal.load(); signal != 0 && g_stopHolds.load() == 0) endRun(signal);
}

void holdForCleanup(const std::string& path) {
    if (path.empty()) return;
    if (g_ending.load()) parkForever();
    for (auto& slot : g_held)
        if (const char* p = slot.load(); p && path == p) return;
    char* copy = strdup(path.c_str());
    if (!copy) return;
    for (auto& slot : g_held) {
        char* empty = nullptr;
        if (slot.compare_exchange_strong(empty, copy)) return;
    }
    std::free(copy);   // more held paths than any run makes
}

void releaseFromCleanup(const std::string& path) {
    for (auto& slot : g_held) {
        char* p = slot.load();
        if (!p || path != p || !slot.compare_exchange_strong(p, nullptr)) continue;
        // A handler that has begun may be reading it: then it stays until the process ends.
        if (!g_ending.load()) std::free(p);
        return;
    }
}

CleanupPause::CleanupPause() {
    sigset_t set = interruptSignals();
    pthread_sigmask(SIG_BLOCK, &set, &before_);
    g_pausing.fetch_add(1);
    if (g_ending.load()) {
        g_pausing.fetch_sub(1);
        parkForever();
    }
}

CleanupPause::~CleanupPause() {
    g_pausing.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void removeHeldPathsOnInterrupt() {
    struct sigaction action {};
    action.sa_handler = &onInterrupt;
    action.sa_mask = interruptSignals();
    for (int s : kSignals) sigaction(s, &action, nullptr);
    // A file-size limit (ulimit -f) then fails the write that passes it with EFBIG ("File too
    // large") instead of ending the run: the writer removes what it began and says so, as it does
    // for a full disk.
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace qelhost
