// The usage texts of qelhost's commands; the transports' options come from their one list.
#include "host/qelhost/usage.h"
#include <cstdio>
#include "host/qelhost/transport_options.h"

namespace qelhost {
namespace {

constexpr const char* kProgram =
    "usage: qelhost COMMAND ...\n"
    "  publish ...    publish a package to an archive, a WebDAV collection, SharePoint or a queue\n"
    "  retrieve ...   retrieve a package into a folder\n"
    "  queue ...      define, list, browse and clean queues\n"
    "  modules        load every module and show its registration and version\n"
    "  help [COMMAND] this text, or a command's own (as COMMAND --help)\n"
    "secrets: any --option NAME=VALUE may be given as NAME_FROM_ENV=VARIABLE or NAME_FROM_FILE=PATH (the\n"
    "  file's first line), so that no password (HTTP_PASSWORD, FTP_PASSWORD, METAPASS, a login in\n"
    "  HTTP_PROXY_URL) stands in the arguments; HTTP_TOKENAUTH=YES logs in as QEL_TOKEN_USER with QEL_TOKEN.\n"
    "settings (environment): QEL_HTTP_CAFILE (a PEM file of CAs HTTPS peers are also checked against),\n"
    "  QEL_STALL_TIMEOUT (seconds in which less than 1 KiB moved ends an exchange; 60),\n"
    "  QEL_DAV_REPLY_LIMIT (bytes of a WebDAV reply kept whole; 64 MiB).\n";

// Printed after the transports of publish and retrieve.
constexpr const char* kValuesFromOutside =
    "Any option may be given as NAME_FROM_ENV=VARIABLE (that environment variable's value) or as\n"
    "NAME_FROM_FILE=PATH (the file's first line), so that no password stands in the arguments:\n"
    "--option HTTP_PASSWORD_FROM_ENV=DAV_PASSWORD.\n";

constexpr const char* kPublish =
    "usage: qelhost publish [--option NAME[=VALUE]]... --to WORD [--location TEXT] [--option NAME[=VALUE]]...\n"
    "         [--to WORD [--location TEXT] [--option NAME[=VALUE]]...]...\n"
    "         [--archive-mode | --mode archive|collection] [--archive-name NAME] [--return-location]\n"
    "         [--publisher-uri URI] [--publisher-alias TEXT] [--description TEXT] [--abstract TEXT]\n"
    "         [--properties TEXT] [--expiration SECONDS] [--library LIBREF=DIR]... ENTRIES...\n"
    "entries: --file PATH | --file-list LIST (a --file for each line) | --text-file PATH | --csv PATH\n"
    "         | --dataset LIBREF.MEMBER | --dataset-csv LIBREF.MEMBER | --mddb|--dmdb|--fdb|--view LIBREF.MEMBER\n"
    "         | --catalog LIBREF.CATALOG | --reference [KIND=]TEXT | --viewer PATH | --text-viewer PATH\n"
    "         | --html BODY [--html-body PATH]... [--html-frame|--html-contents|--html-pages PATH]\n"
    "           [--html-frameset PATH]... | --nested [NAME] ENTRIES... --end-nested\n"
    "         KIND is HTML, DATASET, TEXT, BINARY, MDDB, DMDB, FDB, SQLVIEW or URL (without: URL).\n"
    "entry modifiers (of the entry before them): --entry-description TEXT --entry-properties TEXT\n"
    "         --mime TYPE --folder DIR --dest-name NAME (the name it is stored under) --encoding NAME\n"
    "         --url URL --version N --options TEXT (data set options) --allow-restricted\n"
    "Each --to WORD starts a destination; the --location and --option flags after it are that\n"
    "destination's. Options before the first --to go to every destination that does not give that\n"
    "option itself: a destination's own value always wins. Names and words are taken in any case;\n"
    "an option without a value is written as its name alone (--option DEBUG). Every option of every\n"
    "destination is checked before anything is sent. Then each destination is published and gets\n"
    "one line: written (and where), failed (and why) or not tried (and why); the exit code is 1\n"
    "unless every destination has the package. A relative local path is taken from the current\n"
    "folder. Transports (WORD) and their options:\n";

constexpr const char* kRetrieve =
    "usage: qelhost retrieve --from WORD --location TEXT [--option NAME[=VALUE]]... --into DIR\n"
    "Writes every entry of the package into DIR (a new or empty folder), which gets it whole or not at\n"
    "all: files under their stored names (a ':' or control character in a name becomes '_'), data\n"
    "sets, members and catalogs into the library folder library/ (made only when one comes), each data\n"
    "set also as csv/NAME.csv (UTF-8, CRLF line ends, a row of names, a row of labels, then its rows),\n"
    "references as lines of references.txt, HTML sets and nested packages in folders of their own. An\n"
    "entry whose name is taken gets its entry id before the name. Names and words are taken in any\n"
    "case; an option without a value is written as its name alone (--option DEBUG).\n"
    "Transports (WORD) and their options:\n";

constexpr const char* kQueue =
    "usage: qelhost queue define PATH [--transactional] [--conversion] [--max-length N]\n"
    "       qelhost queue list [MANAGER]\n"
    "       qelhost queue browse PATH\n"
    "       qelhost queue clean PATH\n"
    "PATH is MANAGER/QUEUE, as in the queue URL mqseries://MANAGER/QUEUE.\n";

struct Usage {
    std::string_view command;
    const char* text;
};
constexpr Usage kUsages[] = {
    {"", kProgram},
    {"help", "usage: qelhost help [COMMAND]\n  the commands, or the usage of one (as qelhost COMMAND --help)\n"},
    {"modules", "usage: qelhost modules\n  loads every module and shows its registration and version\n"},
    {"queue", kQueue},
    {"queue define",
     "usage: qelhost queue define PATH [--transactional] [--conversion] [--max-length N]\n"
     "  defines the queue PATH (MANAGER/QUEUE) of the queue store, or changes its attributes:\n"
     "  --transactional  a publish is one transaction\n"
     "  --conversion     retrieval converts bodies of another data representation\n"
     "  --max-length N   the largest message, in bytes (default 4 MiB)\n"},
    {"queue list", "usage: qelhost queue list [MANAGER]\n  the queues of MANAGER (default: default) and their attributes\n"},
    {"queue browse", "usage: qelhost queue browse PATH\n  each message of the queue PATH (MANAGER/QUEUE): type, correlation and length\n"},
    {"queue clean",
     "usage: qelhost queue clean PATH\n"
     "  removes from the queue PATH (MANAGER/QUEUE) what publishers that ended while writing left there\n"
     "  and what removals that did not finish left of a package. The embedded store knows whether a\n"
     "  publisher's process still runs; on a broker (QEL_QUEUE_BROKER) such messages are removed once the\n"
     "  last of them is QEL_QUEUE_BROKER_REMNANT_AGE seconds old (120), and younger ones are counted as\n"
     "  kept. On a full disk the store cannot remove either: free space there first.\n"},
};

}  // namespace

bool hasUsage(std::string_view command) {
    if (command == "publish" || command == "retrieve") return true;
    for (const Usage& u : kUsages)
        if (u.command == command) return true;
    return false;
}

bool printUsage(std::string_view command) {
    if (command == "publish") {
        std::fputs(kPublish, stdout);
        std::fputs(transportOptionsHelp(publishTransports()).c_str(), stdout);
        std::fputs(kValuesFromOutside, stdout);
        return true;
    }
    if (command == "retrieve") {
        std::fputs(kRetrieve, stdout);
        std::fputs(transportOptionsHelp(retrieveTransports()).c_str(), stdout);
        std::fputs(kValuesFromOutside, stdout);
        return true;
    }
    for (const Usage& u : kUsages)
        if (u.command == command) {
            std::fputs(u.text, stdout);
            return true;
        }
    return false;
}

int usageError(std::string_view command, const std::string& what) {
    std::string name(command);
    std::fprintf(stderr, "qelhost %s: %s\nsee qelhost help %s\n", name.c_str(), what.c_str(), name.c_str());
    return 2;
}

std::string unknownCommand(std::string_view name) {
    return "unknown command " + std::string(name) + " (the commands are " + joinedWords(kCommandNames, ", ", " and ") + ")";
}

}  // namespace qelhost
