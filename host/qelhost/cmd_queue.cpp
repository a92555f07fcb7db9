// qelhost queue: set up and look at queues of the configured queue service.
//   queue define PATH [--transactional] [--conversion] [--max-length N]
//   queue list [MANAGER]   without a manager, the queues of every manager of the store
//   queue browse PATH
//   queue clean PATH     removes what no publish will finish: what publishers that ended while
//                        writing a plain queue left there, and what interrupted removals left
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "common/hex_text.h"
#include "common/shown_text.h"
#include "host/core/host.h"
#include "host/qelhost/commands.h"
#include "host/qelhost/usage.h"
#include "host/queue/queue_backend.h"

namespace qelhost {
namespace {

// A broker keeps no queue attributes: say where they live instead.
void brokerNote() {
    const char* broker = std::getenv(qelqueue::kBrokerConfig);
    if (!broker || !*broker) return;
    std::fprintf(stderr,
                 "qelhost queue: note: the broker %s keeps no queue attributes. They are kept in the embedded store (%s) "
                 "and apply to the broker's queue of that name for every program that uses this store folder "
                 "(QEL_QUEUE_STORE); a queue not defined there has none (not transactional, no conversion, maximum "
                 "length %lld).\n",
                 broker, qelqueue::storeFolder().c_str(), static_cast<long long>(qelqueue::kDefaultMaxLength));
}

// A queue's path names its manager before the first '/': a path without one would go to a
// manager no usage names.
std::string pathFault(const std::string& path) {
    const size_t cut = path.find_first_of("/:\\");
    if (cut != std::string::npos && path[cut] == '/' && cut > 0 && cut + 1 < path.size()) return {};
    return "PATH " + path + " is not of the form MANAGER/QUEUE (the queue URL mqseries://MANAGER/QUEUE has it)";
}

// What is wrong with a queue command line, as its one line of a usage error; empty when nothing.
std::string commandLineFault(int argc, char** argv) {
    if (argc < 1) return "a subcommand is required: define, list, browse or clean";
    std::string what = argv[0];
    if (what != "define" && what != "list" && what != "browse" && what != "clean")
        return "unknown subcommand " + what + " (define, list, browse or clean)";
    if (what != "list" && argc < 2) return "PATH (MANAGER/QUEUE) is required";
    if (what != "list")
        if (std::string fault = pathFault(argv[1]); !fault.empty()) return fault;
    if (what == "list" && argc > 1 && std::strchr(argv[1], '/'))
        return std::string("list takes a MANAGER, not a queue path: ") + argv[1];
    int last = what == "define" ? argc : 2;
    for (int i = 2; i < last; ++i) {
        std::string flag = argv[i];
        if (flag == "--transactional" || flag == "--conversion") continue;
        if (flag != "--max-length") return "unknown argument " + flag;
        char* end = nullptr;
        if (i + 1 >= argc || std::strtoll(argv[i + 1], &end, 10) <= 0 || *end != '\0')
            return "--max-length takes a number of bytes above 0";
        ++i;
    }
    if (argc > last) return std::string("unexpected argument ") + argv[last];
    return {};
}

// The failure of a queue command, as its own line.
int failed(StatusCode st) {
    std::fprintf(stderr, "qelhost queue: %s\n", statusText(st).c_str());
    return 1;
}

// A manager without a store file has no queues: said of the manager, not of a queue.
int unknownManager(const std::string& manager) {
    std::fprintf(stderr,
                 "qelhost queue: the queue manager %s is not defined: the store holds no queue of it (there is no "
                 "queue store file %s/%s); \"qelhost queue define %s/QUEUE\" defines one.\n",
                 pubShownText(manager).c_str(), qelqueue::storeFolder().c_str(),
                 qelqueue::storeFileOf(manager).c_str(), pubShownText(manager).c_str());
    return 1;
}

}  // namespace

int cmdQueue(int argc, char** argv) {
    if (std::string fault = commandLineFault(argc, argv); !fault.empty())
        return usageError(argc > 0 && hasUsage(std::string("queue ") + argv[0]) ? std::string("queue ") + argv[0] : "queue",
                          fault);
    HostRuntime host;
    std::string what = argv[0];
    if (what == "define") {
        qelqueue::QueueAttributes a;
        for (int i = 2; i < argc; ++i) {
            if (!std::strcmp(argv[i], "--transactional")) a.transactional = true;
            else if (!std::strcmp(argv[i], "--conversion")) a.conversion = true;
            else if (!std::strcmp(argv[i], "--max-length")) a.maxLength = std::atoll(argv[++i]);
        }
        if (StatusCode st = qelqueue::defineQueue(argv[1], a)) return failed(st);
        brokerNote();
        return 0;
    }
    if (what == "list") {
        std::vector<std::pair<std::string, qelqueue::QueueAttributes>> list;
        StatusCode st = qelqueue::listQueues(argc >= 2 ? argv[1] : "", list);
        if (argc >= 2 && statusIs(st, VX_E_QUEUE_UNKNOWN)) return unknownManager(argv[1]);
        if (st) return failed(st);
        brokerNote();
        for (const auto& [name, a] : list)
            std::printf("%s%s%s max-length %lld\n", pubShownText(name).c_str(), a.transactional ? " transactional" : "",
                        a.conversion ? " conversion" : "", static_cast<long long>(a.maxLength));
        return 0;
    }
    if (what == "browse") {
        // Each message is printed as it comes; no body is kept.
        StatusCode st = qelqueue::browseQueue(argv[1], [](qelqueue::Message& m) {
            std::printf("type %.0f  correlation %s  length %zu\n", m.type, pubShownBytes(m.correlation, 40).c_str(),
                        m.body.size());
            return true;
        });
        return st ? failed(st) : 0;
    }
    if (what == "clean") {
        qelqueue::CleanResult r;
        if (StatusCode st = qelqueue::cleanQueue(argv[1], r)) return failed(st);
        std::printf("%lld messages left by ended publishers or interrupted removals removed\n",
                    static_cast<long long>(r.removed));
        if (r.kept)
            std::printf("%lld messages kept: %s\n", static_cast<long long>(r.kept), r.keptWhy.c_str());
        return 0;
    }
    return 0;
}

}  // namespace qelhost
