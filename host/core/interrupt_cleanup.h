// Files and folders of ours that an interrupted run must not leave behind: the part file of an
// archive being written, the session's work folder, a retrieval's staging folder.
#pragma once
#include <signal.h>
#include <string>

namespace qelhost {

// Marks a path (file or folder) that this process made and that is removed if the process
// is interrupted before the path is released.
void holdForCleanup(const std::string& path);
void releaseFromCleanup(const std::string& path);

// Held while a path is made and then held, so that an interrupt in between waits for the hold
// instead of leaving the new path behind. The interrupting signals are blocked on this thread
// meanwhile.
class CleanupPause {
public:
    CleanupPause();
    ~CleanupPause();
    CleanupPause(const CleanupPause&) = delete;
    CleanupPause& operator=(const CleanupPause&) = delete;

private:
    sigset_t before_;
};
inline CleanupPause pauseCleanup() { return {}; }

// The line a run that a signal ends writes to standard error once it has removed what it held
// (the signal's number and what was removed are added to it); empty: none.
void setStopLine(const std::string& line);

// For programs (qelhost): SIGINT, SIGTERM, SIGHUP and SIGPIPE remove every held path and then
// end the process by the same signal; SIGXFSZ is ignored, so that a write past the file-size
// limit fails (EFBIG) as a write to a full disk does. Call first in main.
void removeHeldPathsOnInterrupt();

// Stops that wait (vxStopHold): while a hold is taken, the first SIGINT, SIGTERM or SIGHUP is
// kept instead of ending the run, so that the holder can finish the step in flight and undo
// what it began; a second signal ends the run at once. When the last hold goes and a stop is
// kept, the run ends then, unless a StopCheckpoint is taken: its owner ends the run itself at
// its next check (qelhost publish, after reporting the destination in hand).
void holdStops();
void releaseStops();
// The signal kept during a hold, else 0.
int stopPending();

class StopCheckpoint {
public:
    StopCheckpoint();
    ~StopCheckpoint();
    StopCheckpoint(const StopCheckpoint&) = delete;
    StopCheckpoint& operator=(const StopCheckpoint&) = delete;
    // Ends the run as the kept signal would have (held paths removed) when one was kept.
    void endIfStopped();
};

}  // namespace qelhost
