// The usage texts of qelhost's commands; the transports' options come from their one list.
#include "host/qelhost/usage.h"
#include <cstdio>
#include "common/shown_text.h"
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
    "settings: environment variables (each may also be set as a configuration value of the session);\n"
    "  the default in brackets\n";

// One line of the settings' list: the variable and what it sets, with its default.
struct Setting {
    const char* name;
    const char* meaning;
};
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

constexpr const char* kPublishUsage =
    "usage: qelhost publish [--option NAME[=VALUE]]... --to WORD [--location TEXT] [--option NAME[=VALUE]]...\n"
    "         [--to WORD [--location TEXT] [--option NAME[=VALUE]]...]... [PACKAGE FLAGS] ENTRIES...\n"
    "destinations:\n"
    "  --to WORD                 starts a destination of the transport WORD (listed below)\n"
    "  --location TEXT           where this destination's package goes, as its transport takes it (below)\n"
    "  --option NAME[=VALUE]     an option of this destination; before the first --to, of every destination\n"
    "                            that does not give it itself\n"
    "package flags:\n"
    "  --description TEXT        the package's description\n"
    "  --abstract TEXT           its abstract\n"
    "  --properties TEXT         its properties, each NAME=VALUE (NAME2='two words' NAME3=(A B)); a name\n"
    "                            without its value is refused\n"
    "  --expiration SECONDS      when it expires: a date-time in seconds since 1 January 1960 (0: never)\n"
    "  --mode archive|collection WEBDAV, SHAREPOINT, QUEUE: the package as one archive, or (collection, the\n"
    "                            default) entry by entry\n"
    "  --archive-mode            the same as --mode archive\n"
    "  --archive-name NAME       the name the archive of --mode archive gets (without: a generated one);\n"
    "                            one file name, without '/' or '\\'\n"
    "  --return-location         ask each transport for the place it wrote (shown as \"returned: ...\")\n"
    "  --publisher-uri URI       the publisher's URI, recorded with the package\n"
    "  --publisher-alias TEXT    the publisher's name, recorded with the package\n"
    "  --library LIBREF=DIR      the library LIBREF is the folder DIR, which must exist (it is never made); the\n"
    "                            entries below name its members as LIBREF.MEMBER (WORK needs no --library)\n"
    "entries:\n"
    "  --file PATH               a file, every byte as it is\n"
    "  --file-list LIST          a --file for each line of the file LIST\n"
    "  --text-file PATH          a text file, sent as lines: LF or CR LF ends a line and comes back as LF, a\n"
    "                            last line without one gets one, a lone CR stays; a file holding a NUL byte\n"
    "                            is refused (give it as --file)\n"
    "  --csv PATH                a CSV file with a names row, loaded into a data set (see CSV files below)\n"
    "  --dataset LIBREF.MEMBER   a data set, as its image\n"
    "  --dataset-csv LIBREF.MEMBER  a data set, as CSV text\n"
    "  --mddb|--dmdb|--fdb|--view LIBREF.MEMBER  a library member of that kind\n"
    "  --catalog LIBREF.CATALOG  a catalog\n"
    "  --reference [KIND=]TEXT   a reference; KIND is HTML, DATASET, TEXT, BINARY, MDDB, DMDB, FDB, SQLVIEW or\n"
    "                            URL (without: URL)\n"
    "  --viewer PATH             an HTML viewer template; --text-viewer PATH a text one\n"
    "  --html BODY               an HTML set of the body BODY; after it --html-body PATH and --html-frameset\n"
    "                            PATH add pieces, --html-frame, --html-contents and --html-pages PATH set one\n"
    "  --nested [NAME] ENTRIES... --end-nested  a nested package of those entries\n"
    "entry modifiers (of the entry before them):\n"
    "  --entry-description TEXT  the entry's description\n"
    "  --entry-properties TEXT   its properties, each NAME=VALUE, as --properties\n"
    "  --mime TYPE               its MIME type (of the HTML piece before it, after an --html)\n"
    "  --folder DIR              the folder it is stored in (an --html set: its own folder's name)\n"
    "  --dest-name NAME          the name it is stored under (a --csv: its data set's name)\n"
    "  --encoding NAME           the encoding of a --csv file (any name iconv -l lists), or the one recorded\n"
    "                            for a viewer or an HTML piece\n"
    "  --text-columns NAME[,NAME]...  columns of the --csv before it read as text whatever they hold (codes,\n"
    "                            ZIP codes: 00501 stays 00501)\n"
    "  --url URL                 the URL recorded for the HTML piece before it (refused after any other)\n"
    "  --version N               the entry's version, a whole number\n"
    "  --options TEXT            data set options of the --dataset, --dataset-csv or --csv before it (refused\n"
    "                            after any other entry), blank-separated: KEEP=A B, DROP=A B,\n"
    "                            RENAME=(OLD=NEW ...), WHERE=(EXPRESSION), FIRSTOBS=N, OBS=N, LABEL='TEXT'\n"
    "                            (--options \"KEEP=ID AMOUNT WHERE=(AMOUNT>0)\")\n"
    "  --allow-restricted        the data set before it may be sent though its options restrict it\n"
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
    "line feed), and so is every file, folder and name the entries give: a mistake is named in one line\n"
    "with exit code 2, and nothing is written. The --csv files are then read into data sets: a fault in\n"
    "one (a row of another width, bytes not of its encoding) is named with its line and what to do, and no\n"
    "destination is tried (exit code 1, a not tried line each).\nThen each destination is published and gets one line: written (and where), failed (and why)\n"
    "or not tried (and why); the exit code is 1 unless every destination has the package. A stop signal\n"
    "(Ctrl-C) lets the destination in hand finish or undo its step, prints its line and ends the run. A\n"
    "relative local path is taken from the current folder. Transports (WORD) and their options:\n";

constexpr const char* kRetrieveUsage =
    "usage: qelhost retrieve --from WORD --location TEXT [--option NAME[=VALUE]]... --into DIR\n"
    "WORD is FROM_ARCHIVE, FROM_WEBDAV, FROM_SHAREPOINT or FROM_QUEUE, also without FROM_ (--from ARCHIVE).\n"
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
    "A failure is named in one line, failed: WORD LOCATION: why (status), and leaves nothing; the exit code is then 1. A zip written by\n"
    "another tool (zip, 7-Zip, jar, Python) is read as a package of files when its name ends in .qpk (rename\n"
    "a .zip so).\n"
    "Transports (WORD) and their options:\n";

constexpr const char* kQueueCommon =
    "PATH is MANAGER/QUEUE, as in the queue URL mqseries://MANAGER/QUEUE; the queues of the embedded store\n"
    "(QEL_QUEUE_STORE) and of a broker (QEL_QUEUE_BROKER) alike.\n";

struct Usage {
    std::string_view command;
    const char* text;
};
constexpr Usage kUsages[] = {
    {"", kProgram},
    {"help", "usage: qelhost help [COMMAND]\n  the commands, or the usage of one (as qelhost COMMAND --help)\n"},
    {"modules", "usage: qelhost modules\n  loads every module and shows its registration and version\n"},
    {"queue define",
     "usage: qelhost queue define PATH [--transactional] [--conversion] [--max-length N]\n"
     "  defines the queue PATH (MANAGER/QUEUE) of the queue store, or changes its attributes; a queue of the\n"
     "  store must be defined before it is used:\n"
     "  --transactional  a publish to it is one transaction: its messages appear at its commit, all at once\n"
     "  --conversion     retrieval converts bodies written in another data representation (byte order,\n"
     "                   encoding) into the session's\n"
     "  --max-length N   the largest message, in bytes, 1 or more (default 4 MiB)\n"},
    {"queue list",
     "usage: qelhost queue list [MANAGER]\n"
     "  the queues of MANAGER, or of every manager of the store, one a line: PATH, transactional and\n"
     "  conversion when set, max-length N\n"},
    {"queue browse",
     "usage: qelhost queue browse PATH\n"
     "  reads the queue PATH (MANAGER/QUEUE) once, leaving it as it is, and prints each message as it comes:\n"
     "  its type, its correlation id and its length\n"},
    {"queue clean",
     "usage: qelhost queue clean PATH\n"
     "  removes from the queue PATH (MANAGER/QUEUE) what publishers that ended while writing left there\n"
     "  and what removals that did not finish left of a package. The embedded store knows whether a\n"
     "  publisher's process still runs; on a broker (QEL_QUEUE_BROKER) such messages are removed once the\n"
     "  last of them is QEL_QUEUE_BROKER_REMNANT_AGE seconds old (120), and younger ones are counted as\n"
     "  kept. On a full disk the store cannot remove either: free space there first.\n"},
};

// The settings, one to a line (or two, wrapped), their meanings in one column.
std::string settingsHelp() {
    constexpr size_t kColumn = 32, kWidth = 104;
    std::string out;
    for (const Setting& s : kSettings) {
        std::string line = "  " + std::string(s.name);
        line += line.size() < kColumn ? std::string(kColumn - line.size(), ' ') : "\n" + std::string(kColumn, ' ');
        out += line + wrapped(s.meaning, kColumn, kWidth) + "\n";
    }
    return out;
}

}  // namespace

bool hasUsage(std::string_view command) {
    if (command == "publish" || command == "retrieve" || command == "queue") return true;
    for (const Usage& u : kUsages)
        if (u.command == command) return true;
    return false;
}

bool printUsage(std::string_view command) {
    if (command == "publish") {
        std::fputs(kPublishUsage, stdout);
        std::fputs(transportOptionsHelp(publishTransports()).c_str(), stdout);
        std::fputs(kValuesFromOutside, stdout);
        return true;
    }
    if (command == "retrieve") {
        std::fputs(kRetrieveUsage, stdout);
        std::fputs(transportOptionsHelp(retrieveTransports()).c_str(), stdout);
        std::fputs(kValuesFromOutside, stdout);
        return true;
    }
    if (command == "queue") {
        // Every subcommand with every flag it takes.
        for (const Usage& u : kUsages)
            if (u.command.starts_with("queue ")) std::fputs(u.text, stdout);
        std::fputs(kQueueCommon, stdout);
        return true;
    }
    for (const Usage& u : kUsages)
        if (u.command == command) {
            std::fputs(u.text, stdout);
            if (command.empty()) std::fputs(settingsHelp().c_str(), stdout);
            return true;
        }
    return false;
}

int usageError(std::string_view command, const std::string& what) {
    std::string name(command);
    // A value given on the command line is shown with its control characters escaped: the
    // mistake stays one line and cannot move the cursor.
    std::fprintf(stderr, "qelhost %s: %s\nsee qelhost help %s\n", name.c_str(), pubShownText(what).c_str(), name.c_str());
    return 2;
}

std::string unknownCommand(std::string_view name) {
    return "unknown command " + std::string(name) + " (the commands are " + joinedWords(kCommandNames, ", ", " and ") + ")";
}

}  // namespace qelhost
