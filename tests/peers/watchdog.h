// A deadline of a test's own: a bound that breaks (a peer that drips, floods or never ends,
// met by code that waits for ever) fails the test program within seconds instead of running
// into the whole run's timeout. One at a time per program (it is the process's alarm).
#pragma once
#include <signal.h>
#include <unistd.h>
#include <cstring>

namespace peers {

class Watchdog {
public:
    explicit Watchdog(unsigned seconds) {
        struct sigaction action {};
        action.sa_handler = &Watchdog::expired;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, &previous_);
        ::alarm(seconds);
    }
    ~Watchdog() {
        ::alarm(0);
        ::sigaction(SIGALRM, &previous_, nullptr);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    static void expired(int) {
        static const char said[] = "\nwatchdog: the test ran past its own deadline (a bound did not hold)\n";
        (void)!::write(2, said, sizeof said - 1);
        ::_exit(3);
    }
    struct sigaction previous_ {};
};

}  // namespace peers
