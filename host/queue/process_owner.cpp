// Process identities for the queue store's owners, read from /proc.
#include "host/queue/process_owner.h"
#include <fstream>
#include <sstream>

namespace qelqueue {
namespace {

std::string bootId() {
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string s;
        std::getline(in, s);
        return s;
    }();
    return id;
}

// Field 22 of /proc/PID/stat, none for a process that has ended; the command name (field 2) may hold blanks and parentheses, so the
// fields are counted from the last ')'.
std::string startTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return {};
    size_t close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        if (!(rest >> field)) return {};
        // A zombie holds nothing any more.
        if (i == 3 && (field == "Z" || field == "X")) return {};
    }
    return field;
}

}  // namespace

std::string processIdentity(pid_t pid) {
    std::string ticks = startTicks(pid);
    return ticks.empty() ? std::string() : bootId() + "/" + ticks;
}

bool processAlive(pid_t pid, const std::string& identity) {
    return pid > 0 && !identity.empty() && processIdentity(pid) == identity;
}

}  // namespace qelqueue
