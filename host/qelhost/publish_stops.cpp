/*
 * Keeps, for each destination of the command line, whether its line is out and how its delivery
 * went, and turns that into what a stopped publish says. The constructor works out the order of
 * publishing, which arm and endIfStopped both walk; told records each result. The text that arm
 * prepares is a snapshot, so it goes stale once told has run and arm must then be called again.
 * endIfStopped prints directly instead, and does so only while a stop is pending.
 */
#include "host/qelhost/publish_stops.h"
#include <algorithm>
#include <cstdio>

namespace qelhost {
namespace {
constexpr const char* kNotBegun = "the run was stopped before it began";
}  // namespace

// The three arguments are held by reference, so they must outlive this object.
PublishStops::PublishStops(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs,
                           const std::vector<Placement>& placed)
    : c_(c), specs_(specs), placed_(placed), delivered_(placed.size(), publish::Delivery::notTried),
      told_(placed.size(), false) {
    // A spec that lists no destinations still counts as one, at index 0. With placements (1,0),
    // (0,0), (1,1) the order becomes positions 1, 0, 2.
    for (size_t s = 0; s < specs.size(); ++s)
        for (size_t index = 0; index < std::max<size_t>(specs[s].destinations.size(), 1); ++index)
            for (size_t i = 0; i < placed.size(); ++i)
                if (placed[i].spec == s && placed[i].index == index) order_.push_back(i);
}

std::string PublishStops::summary(bool unknown) const {
    size_t written = 0;
    for (size_t i = 0; i < placed_.size(); ++i) written += told_[i] && delivered_[i] == publish::Delivery::written;
    if (written == 0 && !unknown) return "qelhost publish: stopped by %SIGNAL%: nothing was published";
    return "qelhost publish: stopped by %SIGNAL%: " + std::to_string(written) + " of " + std::to_string(placed_.size()) +
           " destinations have the package" + (unknown ? ", and of one it is not known" : "");
}

void PublishStops::arm(bool begun) const {
    std::string lines;
    bool unknown = false;
    for (size_t i : order_) {
        if (told_[i]) continue;
        // Destinations are published in order, so only the first one without a line can be under
        // way; those after it get "not tried".
        if (begun && !unknown) {
            unknown = true;
            lines += destinationLine(c_, specs_, placed_, i, "stopped",
                                     "the run was stopped while it was published: whether it has the package is not "
                                     "known");
            continue;
        }
        lines += destinationLine(c_, specs_, placed_, i, "not tried", kNotBegun);
    }
    setStopLine(lines + (begun ? summary(unknown)
                               : "qelhost publish: stopped by %SIGNAL% before any destination was tried: nothing was published"));
}

void PublishStops::told(size_t spec, size_t index, publish::Delivery delivery) {
    for (size_t i = 0; i < placed_.size(); ++i)
        if (placed_[i].spec == spec && placed_[i].index == index) {
            told_[i] = true;
            delivered_[i] = delivery;
        }
}

void PublishStops::endIfStopped(StopCheckpoint& checkpoint, bool lineSaysTheStop) const {
    if (stopPending() == 0) return;
    bool left = false;
    for (size_t i : order_)
        if (!told_[i]) {
            std::fputs(destinationLine(c_, specs_, placed_, i, "not tried", kNotBegun).c_str(), stderr);
            left = true;
        }
    // The last line says the stop: a not tried line, the stopped destination's own, or this one.
    setStopLine(left || lineSaysTheStop ? std::string() : summary(false));
    // The lines must be out before the checkpoint, where the run may end.
    std::fflush(stderr);
    checkpoint.endIfStopped();
}

}  // namespace qelhost
