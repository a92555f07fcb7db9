// Own names beside a target and the staging's lease.
#include "webio/swap_record.h"
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <random>
#include "common/host_services.h"

namespace swaprec {
namespace {

// Writes and reads the marks a writer leaves beside a target, and judges from them whether that
// writer may still be at work. A token from newToken goes into the names ownName builds and into
// the lease; a later process gets it back through readOwnName and readLease, then asks
// stagingAlive. The lease decides when there is one, otherwise the time and process fields inside
// the token do. Only the token serial is kept between calls: the lease time is read from the
// configuration at each use, so a reader judges by its own setting, not the writer's.
constexpr size_t kNameLimit = 200;
constexpr int64_t kDefaultLease = 60;
constexpr int64_t kClockMargin = 30;   // clocks of two machines may differ by this much

// The results end up in names and tokens that other processes compare, so changing either constant
// makes hashed names and machine fields already written unrecognizable.
uint64_t fnv1a(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string hashed(std::string_view name) {
    // '~', 16 digits and the terminating null fill the 18 bytes exactly.
    char text[18];
    std::snprintf(text, sizeof text, "~%016llx", static_cast<unsigned long long>(fnv1a(name)));
    return text;
}

// Upper-case digits are refused, matching the %08x that newToken writes.
bool hexToken(std::string_view t) {
    return t.size() == kTokenDigits && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The whole text must be a number: "60s" fails, though *out may then already hold 60, so callers
// must drop it on false.
bool readNumber(std::string_view text, int64_t* out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// One 8-digit field of a token (0 time, 1 machine, 2 process, 3 serial).
bool tokenField(std::string_view token, int field, uint32_t* out) {
    // The length check here keeps the 8-digit read below inside the token for fields 0 to 3.
    if (!hexToken(token)) return false;
    const char* at = token.data() + 8 * field;
    return std::from_chars(at, at + 8, *out, 16).ec == std::errc();
}

// This process's identity "HOST:PID@KEY", split; the key empty when it cannot be told (its
// tokens then name no machine).
struct Process {
    std::string host, key;
    uint32_t pid = 0;
};

Process thisProcess() {
    char text[300];
    int32_t length = 0;
    Process p;
    if (vxProcessIdentity(text, sizeof text, &length) != 0) return p;
    std::string_view id(text, static_cast<size_t>(length));
    // Splitting at the last '@', then at the last ':' before it, lets the host part itself contain
    // colons. The key is set last, so an early return leaves it empty.
    size_t at = id.rfind('@');
    if (at == std::string_view::npos) return p;
    std::string_view head = id.substr(0, at);
    size_t colon = head.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return p;
    if (std::from_chars(head.data() + colon + 1, head.data() + head.size(), p.pid).ec != std::errc()) return p;
    p.host.assign(head.substr(0, colon));
    p.key.assign(id.substr(at + 1));
    return p;
}

// A token's machine field: the key of the writer's machine and PID namespace, never 0.
uint32_t machineOf(std::string_view key) { return static_cast<uint32_t>(fnv1a(key)) | 1u; }   // 0: unknown

}  // namespace

std::string newToken() {
    // The random start keeps processes that share the other fields apart, and the atomic increment
    // separates tokens made by threads within the same second.
    static std::atomic<uint32_t> serial{std::random_device{}()};
    const Process self = thisProcess();
    char text[kTokenDigits + 1];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", static_cast<unsigned>(nowSeconds()),
                  self.key.empty() ? 0u : static_cast<unsigned>(machineOf(self.key)), static_cast<unsigned>(self.pid),
                  static_cast<unsigned>(serial++));
    return text;
}

std::string tokenProcess(std::string_view token) {
    uint32_t machine = 0, pid = 0;
    // A zero field means the writer could not tell its identity, so it must not match this
    // machine.
    if (!tokenField(token, 1, &machine) || !tokenField(token, 2, &pid) || machine == 0 || pid == 0) return {};
    const Process self = thisProcess();
    if (self.key.empty() || machineOf(self.key) != machine) return {};
    return self.host + ":" + std::to_string(pid) + "@" + self.key;
}

std::string ownName(std::string_view word, std::string_view token, std::string_view targetName) {
    std::string name = std::string(word) + std::string(token) + "-";
    // With the 10-byte word ".qelstage-", 32 digits and '-', 43 bytes are used, so a target name
    // of up to 157 bytes is kept whole; a longer one becomes 17 bytes of hash.
    if (name.size() + targetName.size() <= kNameLimit) return name + std::string(targetName);
    return name + hashed(targetName);
}

Role readOwnName(const NameWords& words, std::string_view name, std::string_view targetName, std::string* token) {
    for (auto [word, role] : {std::pair{words.staging, Role::staging}, std::pair{words.aside, Role::aside}}) {
        if (name.substr(0, word.size()) != word) continue;
        std::string_view rest = name.substr(word.size());
        if (rest.size() <= kTokenDigits || rest[kTokenDigits] != '-' || !hexToken(rest.substr(0, kTokenDigits)))
            return Role::none;
        std::string_view tail = rest.substr(kTokenDigits + 1);
        // The hashed tail is accepted whatever the target's length, the full name only where
        // ownName would build it. *token is written only on a match.
        if (ownName(word, rest.substr(0, kTokenDigits), targetName) != name && tail != hashed(targetName))
            return Role::none;
        token->assign(rest.substr(0, kTokenDigits));
        return role;
    }
    return Role::none;
}

std::string leaseText(const Lease& lease) {
    std::string text = lease.token + " " + std::to_string(lease.until) + " " + lease.process;
    // The lock comes last because it is optional, and readLease gives it the rest of the text.
    if (!lease.lock.empty()) text += " " + lease.lock;
    return text;
}

Lease readLease(std::string_view text) {
    Lease lease;
    std::string_view parts[4];
    int n = 0;
    while (!text.empty() && n < 4) {
        // Only the first three blanks split, so a lock containing blanks survives. Two blanks in a
        // row before the process leave that part empty, and the lease is refused.
        size_t blank = n < 3 ? text.find(' ') : std::string_view::npos;
        parts[n++] = text.substr(0, blank);
        text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    }
    // Every lease we write names its process ("-" when unknown); one without is not ours.
    if (n < 3 || !hexToken(parts[0]) || !readNumber(parts[1], &lease.until) || parts[2].empty()) return Lease{};
    lease.present = true;
    lease.token.assign(parts[0]);
    lease.process.assign(parts[2]);
    if (n == 4) lease.lock.assign(parts[3]);
    return lease;
}

int64_t leaseSeconds() {
    char text[32];
    int64_t n = 0;
    int64_t seconds = 0;
    if (vxConfigValueGet("QEL_SWAP_LEASE_SECONDS", 22, text, sizeof text - 1, &n) == 0 && n > 0 &&
        readNumber(std::string_view(text, static_cast<size_t>(n)), &seconds) && seconds >= 1 && seconds <= kLongestLease)
        return seconds;
    // A value out of range is not clamped: 7200 gives 60, not 3600.
    return kDefaultLease;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

Lease newLease(std::string_view token, std::string_view lock) {
    Lease lease;
    lease.present = true;
    lease.token.assign(token);
    lease.until = nowSeconds() + leaseSeconds();
    char process[300];
    int32_t length = 0;
    if (vxProcessIdentity(process, sizeof process, &length) == 0) lease.process.assign(process, static_cast<size_t>(length));
    // A blank inside the process would shift the fields readLease splits, and an empty one would
    // make it refuse the lease, so both become "-".
    if (lease.process.empty() || lease.process.find(' ') != std::string::npos) lease.process = "-";
    lease.lock.assign(lock);
    return lease;
}

// With 60 seconds, a lease made at 1000 ends at 1060 and is due from 1020, since 1020 + 40 reaches
// its end.
bool renewDue(const Lease& lease) { return nowSeconds() + leaseSeconds() * 2 / 3 >= lease.until; }

int64_t clockMargin() { return std::min<int64_t>(kClockMargin, leaseSeconds()); }

bool leaseDoubted(const Lease& lease) {
    return lease.present && lease.until > nowSeconds() + kLongestLease + clockMargin();
}

bool leaseAlive(const Lease& lease) {
    // Believing a doubted lease would let one wrong clock block later writers until that far-off
    // end.
    if (!lease.present || leaseDoubted(lease)) return false;
    // Only the answer 1 ends the lease early; after any other answer, time decides. A lease until
    // 1060 with a margin of 30 counts as alive through 1090.
    if (vxProcessGone(lease.process.data(), static_cast<int32_t>(lease.process.size())) == 1) return false;
    return nowSeconds() <= lease.until + clockMargin();
}

bool stagingAlive(const Lease& lease, std::string_view token) {
    // A lease that is present settles it even when it has run out; the token's age is not
    // consulted then.
    if (lease.present) return leaseAlive(lease);
    const std::string process = tokenProcess(token);
    if (!process.empty() && vxProcessGone(process.data(), static_cast<int32_t>(process.size())) == 1) return false;
    uint32_t made = 0;
    if (!tokenField(token, 0, &made)) return false;
    const int64_t now = nowSeconds();
    // The first bound refuses a token made too far in the future, which would otherwise look young
    // for a long time. By the second, one made at 1000 with a 60-second lease and a margin of 30
    // is alive through 1090.
    return static_cast<int64_t>(made) <= now + kLongestLease + clockMargin() &&
           now <= static_cast<int64_t>(made) + leaseSeconds() + clockMargin();
}

// Tied to scope, so the hold ends on every way out, early returns included.
StopHold::StopHold() { vxStopHold(1); }

StopHold::~StopHold() { vxStopHold(0); }

}  // namespace swaprec
