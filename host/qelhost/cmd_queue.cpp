// qelhost queue: set up and look at queues of the configured queue service.
//   queue define PATH [--transactional] [--conversion] [--max-length N]
//   queue list [MANAGER]   without a manager, the queues of every manager of the store
//   queue browse PATH
//   queue clean PATH     removes what no publish will finish: what publishers that ended while
//                        writing a plain queue left there, and what interrupted removals left
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include "common/hex_text.h"
#include "common/shown_text.h"
#include "host/core/host.h"
#include "host/core/interrupt_cleanup.h"
#include "host/qelhost/commands.h"
#include "host/qelhost/flag_table.h"
#include "host/qelhost/outcome_lines.h"
#include "host/qelhost/transport_options.h"
#include "host/qelhost/usage.h"
#include "host/queue/queue_backend.h"

namespace qelhost {
namespace {

// What a queue command line asks for: the subcommand, its PATH or MANAGER, its flags.
struct QueueCommand {
    std::string what, name;
    qelqueue::QueueAttributes attributes;
    std::string scopeKey(Once, const std::string&) const { return {}; }
    std::string scopeWords(Once) const { return {}; }
};

bool onAttribute(QueueCommand& c, const std::string& flag, const std::string& value) {
    if (flag == "--transactional") c.attributes.transactional = true;
    if (flag == "--conversion") c.attributes.conversion = true;
    if (flag == "--max-length") c.attributes.maxLength = std::strtoll(value.c_str(), nullptr, 10);
    return true;
}

// The largest message a queue's inquiry can tell its readers of.
constexpr long long kMaxLengthMost = 2147483647;

using F = Flag<QueueCommand>;
const F kDefineFlags[] = {
    {"--transactional", FlagValue::kNone, onAttribute, "",
     "a publish to it is one transaction: its messages appear at its commit, all at once", Once::command},
    {"--conversion", FlagValue::kNone, onAttribute, "",
     "retrieval converts bodies written in another data representation (byte order, encoding) into the session's",
     Once::command},
    {"--max-length", FlagValue::kRequired, onAttribute, "N", "the largest message, in bytes (default 4 MiB)",
     Once::command, nullptr, 1, kMaxLengthMost},
};

// Each subcommand: what it names before its flags, whether it must, and its flags.
struct Subcommand {
    std::string_view word;
    const char* names;    // PATH or MANAGER
    bool needsName;
    std::span<const F> flags;
};
const Subcommand kSubcommands[] = {
    {"define", "PATH", true, kDefineFlags},
    {"list", "MANAGER", false, {}},
    {"browse", "PATH", true, {}},
    {"clean", "PATH", true, {}},
};

const Subcommand* findSubcommand(std::string_view word) {
    for (const Subcommand& s : kSubcommands)
        if (s.word == word) return &s;
    return nullptr;
}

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

// What is wrong with a queue command line, as its one line of a usage error; empty when nothing.
// A PATH or MANAGER comes first, a flag never stands for one, and the flags are read as every
// command reads its flags.
std::string commandLineFault(int argc, char** argv, QueueCommand& c) {
    if (argc < 1) return "a subcommand is required: define, list, browse or clean";
    c.what = argv[0];
    const Subcommand* sub = findSubcommand(c.what);
    if (!sub) return "unknown subcommand " + c.what + " (define, list, browse or clean)";
    int at = 1;
    if (argc > 1 && argv[1][0] != '-') c.name = argv[at++];
    if (sub->needsName && c.name.empty())
        return std::string(sub->names) + " (MANAGER/QUEUE) is required" +
               (argc > 1 ? std::string(", not the flag ") + argv[1] : std::string());
    if (!c.name.empty()) {
        const std::string why = sub->needsName ? queuePathFault(c.name) : queueManagerFault(c.name);
        if (!why.empty()) return std::string(sub->names) + " " + c.name + ": " + why;
    }
    FlagStop stop = readFlags<QueueCommand>(sub->flags, c, argc - at, argv + at);
    if (stop.kind == FlagStop::kUnknown && !stop.arg.starts_with("-"))
        return "unexpected argument " + stop.arg + " (" + c.what + " takes one " + sub->names + ")";
    return flagStopWhy(stop);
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

int define(const QueueCommand& c) {
    setStopLine("qelhost queue: define " + pubShownText(c.name) +
                " stopped by %SIGNAL%: the queue has its attributes as before or as asked (queue list shows which)");
    if (StatusCode st = qelqueue::defineQueue(c.name, c.attributes)) return failed(st);
    brokerNote();
    return 0;
}

int list(const QueueCommand& c) {
    std::vector<std::pair<std::string, qelqueue::QueueAttributes>> queues;
    StatusCode st = qelqueue::listQueues(c.name, queues);
    if (!c.name.empty() && statusIs(st, VX_E_QUEUE_UNKNOWN)) return unknownManager(c.name);
    if (st) return failed(st);
    brokerNote();
    for (const auto& [name, a] : queues)
        std::printf("%s%s%s max-length %lld\n", pubShownText(name).c_str(), a.transactional ? " transactional" : "",
                    a.conversion ? " conversion" : "", static_cast<long long>(a.maxLength));
    return 0;
}

int browse(const QueueCommand& c) {
    // Each message is printed as it comes; no body is kept.
    StatusCode st = qelqueue::browseQueue(c.name, [](qelqueue::Message& m) {
        std::printf("type %.0f  correlation %s  length %zu\n", m.type, pubShownBytes(m.correlation, 40).c_str(),
                    m.body.size());
        return true;
    });
    return st ? failed(st) : 0;
}

int clean(const QueueCommand& c) {
    setStopLine("qelhost queue: clean " + pubShownText(c.name) +
                " stopped by %SIGNAL%: what it removed is removed, the rest is still there (queue clean removes it)");
    qelqueue::CleanResult r;
    if (StatusCode st = qelqueue::cleanQueue(c.name, r)) return failed(st);
    setStopLine({});
    sayWritten(std::to_string(r.removed) + " messages left by ended publishers or interrupted removals removed");
    if (r.kept) sayWritten(std::to_string(r.kept) + " messages kept: " + r.keptWhy);
    return 0;
}

}  // namespace

std::string queueUsageLine(std::string_view word) {
    const Subcommand* sub = findSubcommand(word);
    if (!sub) return {};
    std::string line = "usage: qelhost queue " + std::string(word) + (sub->needsName ? " " : " [") + sub->names +
                       (sub->needsName ? "" : "]");
    for (const F& f : sub->flags) line += " [" + std::string(f.name) + (*f.form ? " " + std::string(f.form) : "") + "]";
    return line + "\n";
}

std::string queueFlagsHelp(std::string_view word) {
    const Subcommand* sub = findSubcommand(word);
    return sub ? flagsHelp<QueueCommand>(sub->flags) : std::string();
}

std::vector<FlagFacts> queueFlagFacts(std::string_view word) {
    const Subcommand* sub = findSubcommand(word);
    return sub ? flagFacts<QueueCommand>(sub->flags) : std::vector<FlagFacts>();
}

int cmdQueue(int argc, char** argv) {
    QueueCommand c;
    if (std::string fault = commandLineFault(argc, argv, c); !fault.empty())
        return usageError(argc > 0 && hasUsage(std::string("queue ") + argv[0]) ? std::string("queue ") + argv[0] : "queue",
                          fault);
    HostRuntime host;
    if (c.what == "define") return define(c);
    if (c.what == "list") return list(c);
    if (c.what == "browse") return browse(c);
    return clean(c);
}

}  // namespace qelhost
