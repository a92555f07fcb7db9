// Files and folders of ours that an interrupted run must not leave behind: the part file of an
// archive being written, the session's work folder, a retrieval's staging folder.
#pragma once
#include <mutex>
#include <string>

namespace qelhost {

// Marks a path (file or folder) that this process made and that is removed if the process
// is interrupted before the path is released.
void holdForCleanup(const std::string& path);
void releaseFromCleanup(const std::string& path);

// Held while a path is made and then held, so that an interrupt in between waits for the hold
// instead of leaving the new path behind.
std::unique_lock<std::recursive_mutex> pauseCleanup();

// For programs (qelhost): SIGINT, SIGTERM, SIGHUP and SIGPIPE are taken by a thread of their
// own, which removes every held path and then ends the process by the same signal. Call first in main, before
// any other thread starts, so that every thread inherits the blocked signals.
void removeHeldPathsOnInterrupt();

}  // namespace qelhost
