// Removal of held paths when the process is interrupted.
#include "host/core/interrupt_cleanup.h"
#include <pthread.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qelhost {
namespace {

std::recursive_mutex g_mutex;
std::set<std::string>& held() {
    static std::set<std::string> paths;
    return paths;
}

void removeHeld() {
    // The lock stays taken until the process ends: no new path is made and held meanwhile.
    g_mutex.lock();
    std::vector<std::string> paths(held().begin(), held().end());
    // Files first (a part file may lie outside the folders), then the folders; a writer still
    // running may add to a folder while it goes, so a folder gets a few tries.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& p : paths) {
            std::error_code ec;
            bool folder = std::filesystem::is_directory(std::filesystem::symlink_status(p, ec));
            if (folder != (pass == 1)) continue;
            for (int attempt = 0; attempt < 3; ++attempt) {
                ec.clear();
                std::filesystem::remove_all(p, ec);
                if (!ec) break;
            }
        }
}

}  // namespace

void holdForCleanup(const std::string& path) {
    if (path.empty()) return;
    std::lock_guard lock(g_mutex);
    held().insert(path);
}

void releaseFromCleanup(const std::string& path) {
    std::lock_guard lock(g_mutex);
    held().erase(path);
}

std::unique_lock<std::recursive_mutex> pauseCleanup() { return std::unique_lock(g_mutex); }

namespace {

// A broken pipe is raised on the thread that wrote, which a blocked signal would leave pending
// there: its handler passes it on as this signal, which only the clean-up thread takes.
int pipeRelay() { return SIGRTMIN + 2; }

void relayBrokenPipe(int) { kill(getpid(), pipeRelay()); }

}  // namespace

void removeHeldPathsOnInterrupt() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, pipeRelay()}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    struct sigaction onPipe {};
    onPipe.sa_handler = &relayBrokenPipe;
    sigemptyset(&onPipe.sa_mask);
    sigaction(SIGPIPE, &onPipe, nullptr);
    std::thread([signals] {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) return;
        if (signal == pipeRelay()) signal = SIGPIPE;
        removeHeld();
        // End as the signal would have ended us, so callers see how the run ended.
        std::signal(signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(signal);
        std::_Exit(128 + signal);
    }).detach();
}

}  // namespace qelhost
