// qelhost: the host a person runs.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include "host/core/interrupt_cleanup.h"
#include "host/qelhost/commands.h"

static int run(int argc, char** argv) {
    qelhost::removeHeldPathsOnInterrupt();
    if (argc < 2) {
        std::fprintf(stderr, "usage: qelhost modules | publish ... | retrieve ... | queue ...\n");
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "modules") return qelhost::cmdModules(argc - 2, argv + 2);
    if (cmd == "publish") return qelhost::cmdPublish(argc - 2, argv + 2);
    if (cmd == "retrieve") return qelhost::cmdRetrieve(argc - 2, argv + 2);
    if (cmd == "queue") return qelhost::cmdQueue(argc - 2, argv + 2);
    std::fprintf(stderr, "qelhost: unknown command %s\n", cmd.c_str());
    return 2;
}

// A fault no command expected ends the run with a message; unwinding removed what it held.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelhost: stopped by an unexpected failure: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "qelhost: stopped by an unexpected failure\n");
    }
    return 1;
}
