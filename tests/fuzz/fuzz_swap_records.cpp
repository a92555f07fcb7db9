// What a server shows of a staging or a set-aside package, as the swap reads it: a lease text
// (a WebDAV property, the rest of a SharePoint "writing" mark) and a name found beside a target.
// Any text reads without a fault; a lease that reads comes back the same when written again;
// a name read as one of ours is the own name of its role and token for that target.
#include <cstdint>
#include <cstdlib>
#include <string>
#include "webio/site_mark.h"
#include "webio/swap_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    swaprec::Lease lease = swaprec::readLease(text);
    if (lease.present) {
        swaprec::Lease again = swaprec::readLease(swaprec::leaseText(lease));
        if (!again.present || again.token != lease.token || again.until != lease.until ||
            again.process != lease.process || again.lock != lease.lock)
            std::abort();
    }
    swaprec::Lease mark = siteMarkLease(text);
    if (mark.present && text.substr(0, 8) != "writing ") std::abort();
    // The input split in two: a name found beside a target, and the target's name.
    size_t split = size ? data[0] % (size + 1) : 0;
    std::string_view name = text.substr(0, split), target = text.substr(split);
    for (const swaprec::NameWords& words : {swaprec::kDavWords, swaprec::kSiteWords}) {
        std::string token;
        swaprec::Role role = swaprec::readOwnName(words, name, target, &token);
        if (role == swaprec::Role::none) continue;
        std::string_view word = role == swaprec::Role::staging ? words.staging : words.aside;
        if (token.size() != swaprec::kTokenDigits || name.substr(0, word.size()) != word) std::abort();
    }
    return 0;
}
