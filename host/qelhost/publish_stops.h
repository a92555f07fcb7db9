// What a publish says when a stop signal ends it: a line for every destination of the command
// line. The lines of the destinations done are out as each is done; a stop that waited while one
// finished or undid its step gets a "not tried" line for each destination not begun; a stop that
// ends the run at once (outside any step that holds it) says the same through the stop line,
// which is kept ready for it, with a last line that counts those that have the package.
#pragma once
#include <vector>
#include "host/core/interrupt_cleanup.h"
#include "host/publish/publish_routine.h"
#include "host/qelhost/publish_cli.h"

namespace qelhost {

class PublishStops {
public:
    PublishStops(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs,
                 const std::vector<Placement>& placed);
    // The stop line for a stop from now on: the next destination in the order of publishing may
    // have begun (`begun`), the others have not.
    void arm(bool begun) const;
    // A destination's line is out.
    void told(size_t spec, size_t index, publish::Delivery delivery);
    // With a stop kept: a line for each destination not begun (or, when none is left and the
    // last destination's line does not say the stop, a line that counts what has the package),
    // then the run ends by the signal.
    void endIfStopped(StopCheckpoint& checkpoint, bool lineSaysTheStop) const;

private:
    std::string summary(bool unknown) const;

    const PublishCommand& c_;
    const std::vector<publish::PublishSpec>& specs_;
    const std::vector<Placement>& placed_;
    std::vector<size_t> order_;                    // command-line positions in the order of publishing
    std::vector<publish::Delivery> delivered_;     // by command-line position
    std::vector<bool> told_;
};

}  // namespace qelhost
