// A writer's identity: host name, process number and what tells machines and PID namespaces apart.
#include "host/core/process_identity.h"
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>

namespace qelhost {
namespace {

// The hex digits of a file's first line (a boot id with its dashes, a machine id).
std::string hexLine(const char* path) {
    std::string out;
    if (FILE* f = std::fopen(path, "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, f))
            for (const char* c = line; *c && *c != '\n'; ++c)
                if ((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f')) out += *c;
        std::fclose(f);
    }
    // Fewer than 16 digits counts as no id, just like an unreadable file, so a stub line never
    // becomes a key.
    return out.size() >= 16 ? out : std::string();
}

std::string readKey() {
    std::string id = hexLine("/proc/sys/kernel/random/boot_id");
    if (id.empty()) id = hexLine("/etc/machine-id");
    struct stat ns {};
    // Both parts or nothing: containers on one machine can share a boot id, and only the
    // namespace's inode number tells their process numbers apart.
    if (id.empty() || ::stat("/proc/self/ns/pid", &ns) != 0) return {};
    return id + "." + std::to_string(static_cast<unsigned long long>(ns.st_ino));
}

std::string thisHost() {
    char name[256] = {};
    // The byte held back stays zero, because gethostname may leave a truncated name unterminated.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

const std::string& machineKey() {
    static const std::string key = readKey();
    return key;
}

uint32_t machineNumber() {
    const std::string& key = machineKey();
    if (key.empty()) return 0;
    uint32_t h = 2166136261u;
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    // 0 is kept for "no key", so a hash that lands on 0 becomes 1.
    return h ? h : 1u;
}

std::string processIdentity() {
    std::string id = thisHost() + ":" + std::to_string(static_cast<long>(getpid()));
    if (!machineKey().empty()) id += "@" + machineKey();
    return id;
}

// Gives 4120 for "web:4120@K" if K is this process's machineKey(), and 0 for a foreign, keyless or
// malformed identity.
long ownProcessOf(std::string_view identity) {
    // Searched from the right, as a key holds no '@' whatever the host name contains.
    size_t at = identity.rfind('@');
    if (at == std::string_view::npos || machineKey().empty() || identity.substr(at + 1) != machineKey()) return 0;
    std::string_view head = identity.substr(0, at);
    size_t colon = head.rfind(':');
    if (colon == std::string_view::npos) return 0;
    std::string_view digits = head.substr(colon + 1);
    // Nine digits fit even a 32-bit long, so stol cannot throw.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    return std::stol(std::string(digits));
}

}  // namespace qelhost
