// Who holds what the queue store keeps open (a transaction, a put handle): the process id with
// its identity, so that a process that ended is told apart from a later one of the same id.
#pragma once
#include <string>
#include <sys/types.h>

namespace qelqueue {

// This machine's boot and the process's start time in clock ticks; empty when the process
// does not exist (any more).
std::string processIdentity(pid_t pid);
// Whether the process that recorded identity is still running.
bool processAlive(pid_t pid, const std::string& identity);

}  // namespace qelqueue
