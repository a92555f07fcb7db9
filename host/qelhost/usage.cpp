// The usage texts of qelhost's commands; the transports' options come from their one list.
#include "host/qelhost/usage.h"
#include <cstdio>
#include "common/shown_text.h"
#include "host/qelhost/publish_cli.h"
#include "host/qelhost/transport_options.h"
#include "host/queue/queue_backend.h"

namespace qelhost {
namespace {

// Builds and prints the help texts of the commands and words the messages for mistaken command
// lines. Fixed prose sits in constants here, while flags, transport options and the queue name
// limit are fetched from the code that defines them at the moment of printing. A command string
// such as "publish" or "queue define" is the key: printUsage handles publish, retrieve and queue
// in branches of their own and looks the rest up in one table, and hasUsage answers from the same
// names without printing. Help goes to standard output, whereas usageError writes to standard
// error and gives back the exit code.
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
    "settings: environment variables (each may also be set as a configuration value of the session);\n"
    "  the default in brackets\n";

// One line of the settings' list: the variable and what it sets, with its default.
struct Setting {
    // The name shares a line with its meaning up to 29 characters; from 30 on, settingsHelp puts
    // the meaning on the next line.
    const char* name;
    // Written without line breaks, because settingsHelp wraps it to the column. The default stands
    // last in square brackets, as the closing lines of kProgram tell the reader.
    const char* meaning;
};
// The rows are printed in this order. The defaults are plain text and are not read from the code
// that applies them, so a changed default has to be changed here as well.
constexpr Setting kSettings[] = {
    {"TMPDIR", "where a run makes its work folder (qelwork-*) [/tmp]"},
    {"QEL_QUEUE_STORE",
     "the embedded queue store's folder, one MANAGER.qdb a queue manager, made by queue define "
     "[$XDG_DATA_HOME/qel/queues, else $HOME/.local/share/qel/queues]"},
    {"QEL_QUEUE_BROKER", "stomp://HOST:PORT: the queues are those of that ActiveMQ broker [none: the embedded store]"},
    {"QEL_QUEUE_BROKER_USER", "the broker's login [none]"},
    {"QEL_QUEUE_BROKER_PASSWORD", "its password [none]"},
    {"QEL_QUEUE_BROKER_WAIT", "seconds a broker connect or request may take [30]"},
    {"QEL_QUEUE_BROKER_MEMORY", "bytes of the broker's memory limit; a larger package is refused [375809638]"},
    {"QEL_QUEUE_BROKER_REMNANT_AGE", "seconds after which queue clean takes what a stopped writer left on a broker [120]"},
    {"QEL_HTTP_CAFILE", "a PEM file of CAs that HTTPS peers are also checked against [none]"},
    {"QEL_STALL_TIMEOUT", "seconds in which less than 1 KiB moved ends an HTTP, WebDAV, SOAP or FTP exchange [60]"},
    {"QEL_SWAP_LEASE_SECONDS",
     "seconds (1-3600) a WebDAV or SharePoint publish's lease and lock last, renewed while it runs; a "
     "killed publish's leftovers on another machine are put right once they end [60]"},
    {"QEL_DAV_REPLY_LIMIT", "bytes of a WebDAV reply kept whole [67108864]"},
    {"QEL_SOAP_REPLY_LIMIT", "bytes of a SharePoint reply at most [3221225472]"},
    {"QEL_TOKEN", "the token of HTTP_TOKENAUTH=YES [none]"},
    {"QEL_TOKEN_USER", "its user [the user id]"},
    {"QEL_USER_ID", "the session's user id [the process's user name]"},
    {"QEL_PASSWORD_KEY", "the key of {qel1}-encoded passwords, 32 hexadecimal digits [the built-in key]"},
    {"QEL_METADATA_STORE", "the metadata server's store file [metadata.sqlite in the work folder]"},
    {"QEL_MIME_TYPES", "the file of MIME types by file extension [/etc/mime.types]"},
    {"QEL_DEFLATE_THREADS", "threads that compress a large entry; 1: one [the cores]"},
    {"QEL_JAVA_SOAP", "TRUE or 1: the SharePoint publisher asks for SOAP calls of the Java form [no]"},
    {"QEL_RENDEZVOUS_DIR", "the folder of the Rendezvous client libraries [the loader's search path]"},
    {"QEL_MODULE_PATH", "the folder of the modules [the build's modules folder]"},
    {"QEL_EXTENSION_PATH", "the folder of the host's extension objects [the build's extensions folder]"},
};

// Printed after the transports of publish and retrieve.
constexpr const char* kValuesFromOutside =
    "Any option may be given as NAME_FROM_ENV=VARIABLE (that environment variable's value) or as\n"
    "NAME_FROM_FILE=PATH (the file's first line), so that no password stands in the arguments:\n"
    "--option HTTP_PASSWORD_FROM_ENV=DAV_PASSWORD.\n";

// Only the synopsis: printUsage prints the flags that [PACKAGE FLAGS] stands for right after it,
// from publishFlagsHelp, and then kPublishRules.
constexpr const char* kPublishUsage =
    "usage: qelhost publish [--option NAME[=VALUE]]... --to WORD [--location TEXT] [--option NAME[=VALUE]]...\n"
    "         [--to WORD [--location TEXT] [--option NAME[=VALUE]]...]... [PACKAGE FLAGS] ENTRIES...\n";

// Ends with the heading of the transport list, so transportOptionsHelp must be printed directly
// after it. The limits named in it (2,000 columns, 32 characters, 32,767 bytes) are typed into the
// text, so they have to be kept in step by hand with the code that enforces them.
constexpr const char* kPublishRules =
    "CSV files (--csv): values separated by ',' only; a names row of at most 2,000 columns, each named by a\n"
    "variable name (ASCII letters, digits and _, not first a digit, at most 32 characters, no two alike in any\n"
    "case; blanks around a name are dropped, in a note), then one row a line; values of at most 32,767 bytes;\n"
    "a value that begins with a quote is quoted and may hold separators, line ends and doubled quotes (a quote\n"
    "anywhere else is data, as Python's csv reads it); UTF-8 (a byte-order mark is skipped) unless --encoding\n"
    "names another (windows-1252, latin1, UTF-16, ...). A column is numeric when every value in\n"
    "it is a number ([+|-]DIGITS[.[DIGITS]][e|E[+|-]DIGITS] or .DIGITS, blanks around it; 5. and 1E5 are\n"
    "numbers) or a missing value (empty, . ._ .A to .Z); any other value makes it text, kept as given. A\n"
    "number a double does not keep as given, and one given with leading zeros (007 is stored as 7), is\n"
    "named once for its column on standard error. In a file of one column an empty line is a missing value;\n"
    "in a wider one it is passed over, and the lines passed over are counted in a note. The data set is\n"
    "named by --dest-name, else the file's stem when that is a name, else csv1, csv2, ... (said in a note);\n"
    "a name that differs from another's in case only gets one of its own (SALES_2), said in a note.\n"
    "Options before the first --to go to every destination that does not give that option itself: a\n"
    "destination's own value always wins. Names and words are taken in any case; an option without a\n"
    "value is written as its name alone (--option DEBUG). Every location and option of every destination\n"
    "is checked before anything is sent (a scheme, a value, an option given twice, a user name holding a\n"
    "line feed, an option or flag the transport cannot carry), and so is every file, folder and name the\n"
    "entries give, every flag (given twice, a number out of its range, a flag where its value belongs) and,\n"
    "when the package goes into an archive (ARCHIVE, or --mode archive), every text against the archive's\n"
    "limits: a mistake is named in one line with exit code 2, and nothing is written. The --csv files are\n"
    "then read into data sets: a fault in one (a row of another width, bytes not of its encoding) is named\n"
    "with its line and what to do, and no destination is tried (exit code 1, a not tried line each).\n"
    "Then each destination is published and gets one line: written (and where, on standard output; on\n"
    "standard error when standard output is closed), failed (and why) or not tried (and why); the exit\n"
    "code is 1 unless every destination has the package. A stop signal (Ctrl-C) lets the destination in\n"
    "hand finish or undo its step, prints its line, a not tried line for each destination not begun and\n"
    "a last line that counts those that have the package, and ends the run by the signal. A relative\n"
    "local path is taken from the current folder. Transports (WORD) and their options:\n";

// Unlike publish, which repeats --to for several destinations, this takes one --from and one
// --location.
constexpr const char* kRetrieveUsage = "usage: qelhost retrieve --from WORD --location TEXT [--option NAME[=VALUE]]... --into DIR\n";

// As with kPublishRules, the last line is a heading, and the list of retrieval transports has to
// follow it at once.
constexpr const char* kRetrieveRules =
    "Writes every entry of the package into DIR (a new or empty folder), which gets it whole or not at\n"
    "all: files under their stored names (a ':' or control character in a name becomes '_'), data\n"
    "sets, members and catalogs into the library folder library/ (made only when one comes), each data\n"
    "set also as csv/NAME.csv (UTF-8, CRLF line ends, a row of names, then its rows: publish --csv reads\n"
    "it back to the same data set),\n"
    "references as lines of references.txt, HTML sets and nested packages in folders of their own. An\n"
    "entry whose name is taken gets its entry id before the name. Names and words are taken in any\n"
    "case; an option without a value is written as its name alone (--option DEBUG). The location and the\n"
    "options are checked before anything is read: a flag but --option given twice, an option the\n"
    "transport needs missing, a value no server takes is a mistake, named in one line with exit code 2.\n"
    "A failure is named in one line, failed: WORD LOCATION: why (status), and leaves nothing; the exit code\n"
    "is then 1. A stop signal (SIGPIPE too, when the listing's reader is gone) removes what the run made\n"
    "and says so in that line. A zip written by another tool (zip, 7-Zip, jar, Python) is read as a\n"
    "package of files when its name ends in .qpk (rename a .zip so).\n"
    "Transports (WORD) and their options:\n";

// A function rather than a constant because the limit is a number taken from the queue store's own
// kMaxStoreFileName, so the help follows when that changes. By the counting the text describes, a
// manager named a.b takes 1 + 3 + 1 = 5 bytes of it. The line breaks are set by hand inside the
// literals around the number.
std::string queueCommon() {
    return "PATH is MANAGER/QUEUE, as in the queue URL mqseries://MANAGER/QUEUE: the manager's name up to the\n"
           "first '/' (it holds no ':' or '\\', and takes at most " +
           std::to_string(qelqueue::kMaxStoreFileName) +
           " bytes, a byte but a letter, digit, '_' or\n'-' counting 3), then the queue's (not ending in '/'); "
           "the queues of the embedded store\n(QEL_QUEUE_STORE) and of a broker (QEL_QUEUE_BROKER) alike.\n";
}

// One row of the lookup table: a command as the user names it after help, and its text.
struct Usage {
    // Compared exactly, case included. A subcommand is keyed with its parent and one blank, as in
    // "queue define", and the empty key is the program's general help.
    std::string_view command;
    // The whole usage for most rows. For a "queue ..." row it is only the description in the
    // middle, which queueUsage surrounds with the usage line and the flags.
    const char* text;
};
// publish, retrieve and queue have no row because their help is put together from several parts;
// hasUsage and printUsage therefore name them explicitly. The "queue ..." rows appear in the help
// of queue in the order they have here, so a new subcommand with a row shows up there without
// further changes.
constexpr Usage kUsages[] = {
    {"", kProgram},
    {"help", "usage: qelhost help [COMMAND]\n  the commands, or the usage of one (as qelhost COMMAND --help)\n"},
    {"modules", "usage: qelhost modules\n  loads every module and shows its registration and version\n"},
    {"queue define",
     "  defines the queue PATH (MANAGER/QUEUE) of the queue store, or changes its attributes; a queue of the\n"
     "  store must be defined before it is used. Each flag once:\n"},
    {"queue list",
     "  the queues of MANAGER, or of every manager of the store, one a line: PATH, transactional and\n"
     "  conversion when set, max-length N\n"},
    {"queue browse",
     "  reads the queue PATH (MANAGER/QUEUE) once, leaving it as it is, and prints each message as it comes:\n"
     "  its type, its correlation id and its length\n"},
    {"queue clean",
     "  removes from the queue PATH (MANAGER/QUEUE) what publishers that ended while writing left there\n"
     "  and what removals that did not finish left of a package. The embedded store knows whether a\n"
     "  publisher's process still runs; on a broker (QEL_QUEUE_BROKER) such messages are removed once the\n"
     "  last of them is QEL_QUEUE_BROKER_REMNANT_AGE seconds old (120), and younger ones are counted as\n"
     "  kept. On a full disk the store cannot remove either: free space there first. Its line of what it\n"
     "  removed goes to standard error when standard output is closed; stopped by a signal, it says so.\n"},
};

// The settings, one to a line (or two, wrapped), their meanings in one column.
std::string settingsHelp() {
    // The meanings start after 32 columns, and wrapped is given 104 as the widest line.
    constexpr size_t kColumn = 32, kWidth = 104;
    std::string out;
    for (const Setting& s : kSettings) {
        std::string line = "  " + std::string(s.name);
        // TMPDIR with its two leading blanks is 8 characters long and gets 24 blanks. A line
        // already 32 or longer would run into its meaning, so it is broken and the new line is
        // indented by the full column instead. The test also keeps the unsigned subtraction from
        // wrapping round.
        line += line.size() < kColumn ? std::string(kColumn - line.size(), ' ') : "\n" + std::string(kColumn, ' ');
        out += line + wrapped(s.meaning, kColumn, kWidth) + "\n";
    }
    return out;
}

}  // namespace

// Tells whether printUsage would print something for this command. The empty command counts as
// known, through the first row of kUsages.
bool hasUsage(std::string_view command) {
    // These three are not in the table, so the loop below would miss them.
    if (command == "publish" || command == "retrieve" || command == "queue") return true;
    for (const Usage& u : kUsages)
        if (u.command == command) return true;
    return false;
}

namespace {

// A queue subcommand's usage: its line, what it does, its flags.
std::string queueUsage(std::string_view command) {
    // Drops the 6 characters of "queue ", so "queue define" becomes "define", the form
    // queueUsageLine and queueFlagsHelp are given. The command must begin with that prefix: substr
    // throws on a string shorter than 6.
    const std::string_view word = command.substr(6);
    for (const Usage& u : kUsages)
        if (u.command == command) return queueUsageLine(word) + u.text + queueFlagsHelp(word);
    // Reached only for a subcommand without a row; both calls in printUsage pass commands that
    // have one.
    return {};
}

}  // namespace

// Returns false, with nothing printed, when the command is unknown, which leaves the message to
// the caller.
bool printUsage(std::string_view command) {
    if (command == "publish") {
        std::fputs(kPublishUsage, stdout);
        std::fputs(publishFlagsHelp().c_str(), stdout);
        std::fputs(kPublishRules, stdout);
        std::fputs(transportOptionsHelp(publishTransports()).c_str(), stdout);
        std::fputs(kValuesFromOutside, stdout);
        return true;
    }
    if (command == "retrieve") {
        std::fputs(kRetrieveUsage, stdout);
        std::fputs(retrieveFlagsHelp().c_str(), stdout);
        std::fputs(kRetrieveRules, stdout);
        std::fputs(transportOptionsHelp(retrieveTransports()).c_str(), stdout);
        std::fputs(kValuesFromOutside, stdout);
        return true;
    }
    if (command == "queue") {
        // Every subcommand with every flag it takes.
        for (const Usage& u : kUsages)
            if (u.command.starts_with("queue ")) std::fputs(queueUsage(u.command).c_str(), stdout);
        // Printed once after all the subcommands, since the rules for PATH are the same for each.
        std::fputs(queueCommon().c_str(), stdout);
        return true;
    }
    // Must come before the general loop below, which would also find a "queue ..." row but print
    // its description alone, without usage line, flags or PATH rules. An unknown subcommand such
    // as "queue foo" fails hasUsage, matches nothing below and ends in false.
    if (command.starts_with("queue ") && hasUsage(command)) {
        std::fputs(queueUsage(command).c_str(), stdout);
        std::fputs(queueCommon().c_str(), stdout);
        return true;
    }
    for (const Usage& u : kUsages)
        if (u.command == command) {
            std::fputs(u.text, stdout);
            // The general text ends by introducing the environment variables, so their list
            // follows it directly.
            if (command.empty()) std::fputs(settingsHelp().c_str(), stdout);
            return true;
        }
    return false;
}

// Returns the exit code for a mistaken command line, so a caller can report and end in one
// statement.
int usageError(std::string_view command, const std::string& what) {
    // Copied because a string_view need not end in a null character, which %s relies on.
    std::string name(command);
    // A value given on the command line is shown with its control characters escaped: the
    // mistake stays one line and cannot move the cursor.
    std::fprintf(stderr, "qelhost %s: %s\nsee qelhost help %s\n", name.c_str(), pubShownText(what).c_str(), name.c_str());
    // The same code 2 that the publish and retrieve texts promise for a mistake found before
    // anything is done.
    return 2;
}

std::string unknownCommand(std::string_view name) {
    // The last separator is given as " and " in place of the default " or ", so three names read
    // "A, B and C". The name is put in as typed; its control characters are escaped when the text
    // goes through usageError.
    return "unknown command " + std::string(name) + " (the commands are " + joinedWords(kCommandNames, ", ", " and ") + ")";
}

}  // namespace qelhost
