// What a publish that puts a package in place of another leaves beside its target, so that a
// writer or reader that comes after a stop finds it: the names of the staging (the new package)
// and of the package moved aside carry the publish's token and the target's name, and the
// staging carries a lease (the token, until when the writer is known to be at work, which
// process it is, the lock it holds). WebDAV and SharePoint share these forms.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace swaprec {

// The role words of a transport's own names: WebDAV ".qelstage-" and ".qeltrash-", SharePoint
// "qelstage-" and "qelold-".
struct NameWords {
    std::string_view staging;
    std::string_view aside;
};
inline constexpr NameWords kDavWords{".qelstage-", ".qeltrash-"};
inline constexpr NameWords kSiteWords{"qelstage-", "qelold-"};

enum class Role { none, staging, aside };

// 32 hexadecimal digits, new for every publish: the time it was made (seconds since 1970), the
// writer's machine and PID namespace (a hash of their key, see vxProcessIdentity), its process
// number and a serial of the process, 8 digits each. So a staging whose writer stopped before it could give it a lease still shows
// its age, and on the writer's own machine whether that writer has ended.
inline constexpr size_t kTokenDigits = 32;
std::string newToken();
// The writer a token names as "host:pid@key" when it was made on this machine and PID
// namespace, else empty.
std::string tokenProcess(std::string_view token);

// WORD TOKEN-NAME, NAME the target's last segment (decoded); a name that would pass 200 bytes
// takes '~' and 16 hexadecimal digits of a hash of NAME in its place.
std::string ownName(std::string_view word, std::string_view token, std::string_view targetName);
// The role and token of a name found beside the target when it is one of ours for that target.
Role readOwnName(const NameWords& words, std::string_view name, std::string_view targetName, std::string* token);

struct Lease {
    bool present = false;
    std::string token;
    int64_t until = 0;       // seconds since 1970 on the writer's clock
    std::string process;     // "host:pid" of the writer
    std::string lock;        // WebDAV: the token of the lock the writer holds on the target
};

// "TOKEN UNTIL PROCESS[ LOCK]".
std::string leaseText(const Lease& lease);
Lease readLease(std::string_view text);
// A lease of this process for the token, ending a lease time from now.
Lease newLease(std::string_view token, std::string_view lock = {});
// The lease time: the configuration value QEL_SWAP_LEASE_SECONDS (1 to kLongestLease), else 60.
// A LOCK a publish takes lasts as long; both are renewed after a third of it.
inline constexpr int64_t kLongestLease = 3600;
int64_t leaseSeconds();
int64_t nowSeconds();
// Time to renew: a third of the lease has gone.
bool renewDue(const Lease& lease);
// Seconds by which two machines' clocks may differ: 30, or the lease time when shorter.
int64_t clockMargin();
// A lease whose end lies further ahead than the longest lease and the margin: no writer can have
// written it with a clock that is right, so it is not believed.
bool leaseDoubted(const Lease& lease);
// The writer may still be at work: the lease is there and believed, its process (of this
// machine) has not ended, and its time, with the margin, has not passed.
bool leaseAlive(const Lease& lease);
// A staging of that token may still be in its writer's hands: its lease is alive, or it has
// none yet, its token's process (on this machine) has not ended, and it was made less than a
// lease time (and the margin) ago, and not later than a lease can end.
bool stagingAlive(const Lease& lease, std::string_view token);

// While it lives, a stop signal waits (vxStopHold): the holder checks vxStopPending between its
// steps and finishes or undoes what it began.
class StopHold {
public:
    StopHold();
    ~StopHold();
    StopHold(const StopHold&) = delete;
    StopHold& operator=(const StopHold&) = delete;
};

}  // namespace swaprec
