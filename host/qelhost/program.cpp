// qelhost's commands, chosen by the first word; the program itself only calls runProgram, so
// that it carries no C++ runtime of its own (the layer holds this code and its runtime).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include "host/core/interrupt_cleanup.h"
#include "host/qelhost/commands.h"

namespace {

const char* kUsage =
    "usage: qelhost COMMAND ...\n"
    "  publish ...    publish a package to an archive, a WebDAV collection, SharePoint or a queue\n"
    "  retrieve ...   retrieve a package into a folder\n"
    "  queue ...      define, list and browse queues\n"
    "  modules        load every module and show its registration and version\n"
    "  help [COMMAND] this text, or a command's own (as COMMAND --help)\n"
    "secrets: any --option NAME=VALUE may be given as NAME_FROM_ENV=VARIABLE or NAME_FROM_FILE=PATH (the\n"
    "  file's first line), so that no password (HTTP_PASSWORD, FTP_PASSWORD, METAPASS, a login in\n"
    "  HTTP_PROXY_URL) stands in the arguments; HTTP_TOKENAUTH=YES logs in as QEL_TOKEN_USER with QEL_TOKEN.\n"
    "settings (environment): QEL_HTTP_CAFILE (a PEM file of CAs HTTPS peers are also checked against),\n"
    "  QEL_STALL_TIMEOUT (seconds in which less than 1 KiB moved ends an exchange; 60),\n"
    "  QEL_DAV_REPLY_LIMIT (bytes of a WebDAV reply kept whole; 64 MiB).\n";

// "help" alone, or "help COMMAND" as "COMMAND --help".
int help(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    char flag[] = "--help";
    char* args[] = {flag};
    std::string cmd = argv[2];
    if (cmd == "publish") return qelhost::cmdPublish(1, args);
    if (cmd == "retrieve") return qelhost::cmdRetrieve(1, args);
    if (cmd == "queue") return qelhost::cmdQueue(1, args);
    std::fputs(kUsage, stdout);
    return cmd == "modules" ? 0 : 2;
}

}  // namespace

static int run(int argc, char** argv) {
    qelhost::removeHeldPathsOnInterrupt();
    // Without TZ the C library looks at /etc/localtime again for every time it converts (one
    // per archive member); naming the same file once lets it keep what it read.
    setenv("TZ", ":/etc/localtime", 0);
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") return help(argc, argv);
    if (cmd == "modules") return qelhost::cmdModules(argc - 2, argv + 2);
    if (cmd == "publish") return qelhost::cmdPublish(argc - 2, argv + 2);
    if (cmd == "retrieve") return qelhost::cmdRetrieve(argc - 2, argv + 2);
    if (cmd == "queue") return qelhost::cmdQueue(argc - 2, argv + 2);
    std::fprintf(stderr, "qelhost: unknown command %s\n%s", cmd.c_str(), kUsage);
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
