/*
 * Passes the held messages through two filters, first by status, then by text, printing what
 * remains in order.
 */
#include "host/qelhost/held_errors.h"
#include <algorithm>
#include <cstdio>
#include <string>
#include "host/core/host.h"

namespace qelhost {

void showOtherHeldErrors(const std::vector<StatusCode>& told) {
    std::vector<std::string> shown;
    for (const IssuedStatus& m : takeHeldMessages()) {
        if (std::any_of(told.begin(), told.end(), [&](StatusCode t) { return statusIs(m.code, t); })) continue;
        // Compared by whole line, not status: two messages of one status but different text both
        // appear.
        if (std::find(shown.begin(), shown.end(), m.line) != shown.end()) continue;
        std::fprintf(stderr, "%s\n", m.line.c_str());
        shown.push_back(m.line);
    }
}

}  // namespace qelhost
