#include "host/qelhost/outcome_lines.h"
#include <signal.h>
#include <stdio_ext.h>
#include <time.h>
#include <cerrno>
#include <cstdio>

namespace qelhost {
namespace {

bool g_outputGone = false;

// Writes the line to standard output with SIGPIPE held on this thread; the SIGPIPE that a
// closed output raised for this write is taken, so it ends nothing. False when the line did not
// get out.
bool toOutput(const std::string& line) {
    sigset_t pipe, before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    std::fputs(line.c_str(), stdout);
    const bool out = std::fflush(stdout) == 0;
    if (!out && errno == EPIPE) {
        const timespec now{0, 0};
        sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return out;
}

}  // namespace

void sayWritten(const std::string& line) {
    if (!g_outputGone && toOutput(line + "\n")) return;
    if (!g_outputGone) {
        // What did not get out is dropped: flushed again at the end, it would raise SIGPIPE then.
        __fpurge(stdout);
        std::clearerr(stdout);
        g_outputGone = true;
    }
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace qelhost
