// qelhost's commands, chosen by the first word; the program itself only calls runProgram, so
// that it carries no C++ runtime of its own (the layer holds this code and its runtime).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include "host/core/interrupt_cleanup.h"
#include "host/qelhost/commands.h"
#include "host/qelhost/usage.h"

namespace {

struct Command {
    std::string_view name;
    int (*run)(int argc, char** argv);
};
constexpr Command kCommands[] = {{"publish", qelhost::cmdPublish},
                                 {"retrieve", qelhost::cmdRetrieve},
                                 {"queue", qelhost::cmdQueue},
                                 {"modules", qelhost::cmdModules}};

bool isHelpFlag(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

// The command whose usage a help asks for: "queue define" for a queue subcommand.
std::string helpSubject(int argc, char** argv) {
    std::string command = isHelpFlag(argv[0]) ? "help" : argv[0];
    if (command == "queue" && argc > 1 && qelhost::hasUsage(command + " " + argv[1])) return command + " " + argv[1];
    return command;
}

// "help [COMMAND [SUBCOMMAND]]": the usage asked for, on standard output.
int help(int argc, char** argv) {
    std::string subject = argc < 1 ? std::string() : helpSubject(argc, argv);
    if (qelhost::printUsage(subject)) return 0;
    std::fprintf(stderr, "qelhost: %s\nsee qelhost help\n", qelhost::unknownCommand(subject).c_str());
    return 2;
}

}  // namespace

static int run(int argc, char** argv) {
    qelhost::removeHeldPathsOnInterrupt();
    // Without TZ the C library looks at /etc/localtime again for every time it converts (one
    // per archive member); naming the same file once lets it keep what it read.
    setenv("TZ", ":/etc/localtime", 0);
    if (argc < 2) {
        qelhost::printUsage("");
        return 2;
    }
    std::string cmd = argv[1];
    if (isHelpFlag(argv[1]) || cmd == "help") return help(argc - 2, argv + 2);
    for (const Command& c : kCommands) {
        if (c.name != cmd) continue;
        // --help anywhere after a command is all the command does then: nothing else is read.
        for (int i = 2; i < argc; ++i)
            if (isHelpFlag(argv[i])) return help(argc - 1, argv + 1);
        return c.run(argc - 2, argv + 2);
    }
    std::fprintf(stderr, "qelhost: %s\nsee qelhost help\n", qelhost::unknownCommand(cmd).c_str());
    return 2;
}

namespace qelhost {

// A fault no command expected ends the run with a message; unwinding removed what it held.
int runProgram(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelhost: stopped by an unexpected failure: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "qelhost: stopped by an unexpected failure\n");
    }
    return 1;
}

}  // namespace qelhost
