// qelhost: the host a person runs.
#include <cstdio>
#include <cstring>
#include <string>
#include "host/core/interrupt_cleanup.h"
#include "host/qelhost/commands.h"

int main(int argc, char** argv) {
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
