// The options of every transport as qelhost lists and checks them.
#include "host/qelhost/transport_options.h"
#include "host/qelhost/caller_paths.h"
#include <strings.h>
#include <algorithm>
#include <array>

namespace qelhost {
namespace {

using O = TransportOption;

constexpr std::string_view kIfExists = "NOREPLACE UPDATE UPDATEANY";

// Options of the archive transports, publishing and retrieving alike.
#define QEL_ARCHIVE_ACCESS_OPTIONS                                                                            \
    O{"HTTP_USER", {}, "USER", {}, "login of an http:// or https:// archive location"},                        \
        O{"HTTP_PASSWORD", {}, "PASSWORD", {}, "its password (also {qel1}-encoded)"},                          \
        O{"HTTP_PROXY_URL", {}, "URL", {}, "an http or https proxy for such a location"},                     \
        O{"FTP_USER", {}, "USER", {}, "login of an ftp:// archive location"},                                  \
        O{"FTP_PASSWORD", {}, "PASSWORD", {}, "its password"},                                                 \
        O{"METAUSER", {}, "USER", {}, "login of the metadata server the archive is registered with"},          \
        O{"METAPASS", {}, "PASSWORD", {}, "its password"},                                                     \
        O{"GENERATED_NAME", {}, "ANY", {}, "taken and ignored"},                                               \
        O{"DEBUG", {}, {}, {}, "traces what the transport does"}

constexpr O kArchive[] = {
    O{"ARCHIVE_PATH", "PATH", "FOLDER",
      {}, "a folder that exists, an ftp://, http:// or https:// URL, or TEMPFILE (a temporary file)"},
    O{"ARCHIVE_NAME", "NAME", "NAME", {}, "the archive's file name, without '/', '\\', '.' or '..' (.qpk is added)"},
    O{"ARCHIVE_FULLPATH", {}, {}, {}, "hand back the archive's fileref as well as its path"},
    O{"UUID", {}, "ID", {}, "the package's id, 8-4-4-4-12 hexadecimal digits"},
    QEL_ARCHIVE_ACCESS_OPTIONS,
};

// Options both web publishers take.
#define QEL_WEB_PUBLISH_OPTIONS                                                                                 \
    O{"IF_EXISTS", {}, {}, kIfExists,                                                                           \
      "an existing package: NOREPLACE refuses it, UPDATE and UPDATEANY add to it (without: it is replaced)"},  \
        O{"HTTP_USER", {}, "USER", {}, "the login"},                                                           \
        O{"HTTP_PASSWORD", {}, "PASSWORD", {}, "its password (also {qel1}-encoded)"},                          \
        O{"VIEWER_NAME", {}, "FILENAME:PATH", {},                                                              \
          "an HTML viewer template (or FILEREF:NAME), rendered into index.html"},                              \
        O{"TEXT_VIEWER_NAME", {}, "FILENAME:PATH", {}, "a text viewer template (or FILEREF:NAME)"},            \
        O{"APPLIED_VIEWER_NAME", "APPLIED_TEXT_VIEWER_NAME", "FILENAME:PATH", {},                              \
          "the viewer the package names as applied (or FILEREF:NAME)"},                                        \
        O{"TARGET_VIEW_NAME", "TARGET_VIEWER_NAME", "NAME", {}, "the rendered viewer's file name"},            \
        O{"TARGET_VIEW_MIMETYPE", "TARGET_VIEWER_MIMETYPE", "TYPE", {}, "the rendered viewer's MIME type"},    \
        O{"ARCHIVE_FULLPATH", {}, "ANY", {}, "taken and ignored"},                                             \
        O{"GENERATED_NAME", {}, "ANY", {}, "taken and ignored"}

constexpr O kWebDav[] = {
    O{"COLLECTION_URL", {}, "URL", {}, "the package's collection (http or https)"},
    O{"PARENT_URL", {}, "URL", {}, "a collection under which the package gets a collection of a generated name"},
    QEL_WEB_PUBLISH_OPTIONS,
    O{"HTTP_PROXY_URL", {}, "URL", {}, "an http or https proxy"},
    O{"HTTP_TOKENAUTH", {}, {}, "YES TRUE NO FALSE", "YES or TRUE: log in with a token of the token service"},
    O{"DEBUG", {}, {}, {}, "traces what the transport does"},
};

constexpr O kSharePoint[] = {
    O{"SITE_URL", {}, "URL", {}, "the site (http or https)"},
    O{"LIST_NAME", {}, "NAME", {}, "the document library, by its title or URL name"},
    O{"COLLECTION_FOLDER", {}, "FOLDER", {}, "the package's folder in the library (made when missing)"},
    O{"PARENT_FOLDER", {}, "FOLDER", {}, "a folder under which the package gets a folder of a generated name"},
    O{"COLLECTION_URL", {}, "URL", {}, "alone: the package folder's whole URL"},
    O{"PARENT_URL", {}, "URL", {}, "alone: the whole URL of a folder for a generated one"},
    QEL_WEB_PUBLISH_OPTIONS,
    O{"INITIALIZE_SITE", {}, {}, {}, "first set up the site's columns and content types"},
    O{"FILE_ISA", {}, "BYTES", {}, "the size of the buffer a library member is written through"},
    O{"DEBUG_FILE", {}, "PATH", {}, "appends each exchange to PATH (the login left out)"},
};

constexpr O kQueue[] = {
    O{"CORRELATIONID", {}, "TEXT", {}, "the package's correlation id (at most 16 bytes; without: generated)"},
    O{"QUEUE_SYSTEM", {}, {}, "WEBSPHERE MSMQ", "with QUEUE_NAME, in place of --location: the queue service"},
    O{"QUEUE_NAME", {}, "NAME", {}, "the queue"},
    O{"QUEUE_MANAGER", {}, "NAME", {}, "its queue manager (WEBSPHERE)"},
    O{"MSMQ_PATH", {}, "PATH", {}, "its path (MSMQ)"},
    O{"ARCHIVE_SELECT", {}, "1|2", {}, "in archive mode: 1 the archive, 2 the reference archive"},
    O{"LIMIT", {}, "N", {}, "refused at 2000000 or more"},
    O{"LOCATION", {}, "TEXT", {}, "a queue URL, as --location"},
};

constexpr O kFromArchive[] = {QEL_ARCHIVE_ACCESS_OPTIONS};

constexpr O kFromWebDav[] = {
    O{"HTTP_USER", {}, "USER", {}, "the login"},
    O{"HTTP_PASSWORD", {}, "PASSWORD", {}, "its password (also {qel1}-encoded)"},
    O{"HTTP_PROXY_URL", {}, "URL", {}, "an http or https proxy"},
    O{"NAMESPACES", {}, "TEXT", {}, "property namespaces to read besides the package's"},
    O{"DEBUG", {}, {}, {}, "traces what the transport does"},
};

constexpr O kFromSharePoint[] = {
    O{"LIST_NAME", {}, "NAME", {}, "the document library, by its title or URL name"},
    O{"COLLECTION_FOLDER", {}, "FOLDER", {}, "the package's folder in the library"},
    O{"HTTP_USER", {}, "USER", {}, "the login (DOMAIN\\user or user@domain)"},
    O{"HTTP_PASSWORD", {}, "PASSWORD", {}, "its password (also {qel1}-encoded)"},
    O{"DEBUG", {}, {}, {}, "traces what the transport does"},
};

constexpr O kFromQueue[] = {
    O{"QUEUE_TIMEOUT", {}, "SECONDS", {}, "wait up to that long for the first package (default 0: no wait)"},
    O{"CORRELATIONID", {}, "TEXT", {}, "take only the packages published with that CORRELATIONID"},
};

#undef QEL_ARCHIVE_ACCESS_OPTIONS
#undef QEL_WEB_PUBLISH_OPTIONS

constexpr TransportOptions kPublish[] = {
    {"ARCHIVE", "a folder, or a .qpk file in one (taken as ARCHIVE_PATH and ARCHIVE_NAME)", "ARCHIVE_PATH", kArchive},
    {"WEBDAV", "the package's collection URL, or PARENT: and the URL of a collection for a generated one",
     "--location URL, or the option COLLECTION_URL or PARENT_URL", kWebDav},
    {"SHAREPOINT", {}, "the options SITE_URL, LIST_NAME and COLLECTION_FOLDER or PARENT_FOLDER, or COLLECTION_URL or PARENT_URL",
     kSharePoint},
    {"QUEUE", "a queue URL: mqseries://MANAGER/QUEUE, mqseries-c://..., msmq://...",
     "--location URL, or the options QUEUE_SYSTEM and QUEUE_NAME", kQueue},
};

constexpr TransportOptions kRetrieve[] = {
    {"FROM_ARCHIVE", "a .qpk file, or an ftp://, http:// or https:// URL of one", {}, kFromArchive},
    {"FROM_WEBDAV", "the package's collection URL", {}, kFromWebDav},
    {"FROM_SHAREPOINT", "the site URL (with LIST_NAME and COLLECTION_FOLDER)", {}, kFromSharePoint},
    {"FROM_QUEUE", "a queue URL: mqseries://MANAGER/QUEUE, mqseries-c://..., msmq://...", {}, kFromQueue},
};

bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::span<const TransportOptions> publishTransports() { return kPublish; }
std::span<const TransportOptions> retrieveTransports() { return kRetrieve; }

const TransportOptions* findTransportOptions(std::span<const TransportOptions> list, std::string_view word) {
    for (const TransportOptions& t : list) {
        if (same(t.word, word)) return &t;
        // TO_WEBDAV for WEBDAV; WEBDAV for FROM_WEBDAV
        if (word.size() > 3 && same(word.substr(0, 3), "TO_") && same(t.word, word.substr(3))) return &t;
        if (t.word.size() > 5 && same(t.word.substr(5), word) && same(t.word.substr(0, 5), "FROM_")) return &t;
    }
    return nullptr;
}

const TransportOption* findOption(const TransportOptions& transport, std::string_view name) {
    for (const TransportOption& o : transport.options)
        if (same(o.name, name) || (!o.alias.empty() && same(o.alias, name))) return &o;
    return nullptr;
}

std::string joinedWords(std::string_view words, std::string_view between, std::string_view last) {
    std::string out;
    size_t count = 0;
    for (size_t at = 0; at < words.size();) {
        size_t end = words.find(' ', at);
        if (end == std::string_view::npos) end = words.size();
        ++count;
        at = end + 1;
    }
    size_t k = 0;
    for (size_t at = 0; at < words.size(); ++k) {
        size_t end = words.find(' ', at);
        if (end == std::string_view::npos) end = words.size();
        if (k > 0) out += k + 1 == count ? last : between;
        out += words.substr(at, end - at);
        at = end + 1;
    }
    return out;
}

std::string refusedOption(const TransportOptions& transport, std::string_view name, std::string_view value) {
    const TransportOption* o = findOption(transport, name);
    if (!o) {
        std::string names;
        for (const TransportOption& each : transport.options) names += (names.empty() ? "" : " ") + std::string(each.name);
        return "the option " + std::string(name) + " is not one that " + std::string(transport.word) +
               " takes (it takes " + joinedWords(names, ", ", " and ") + ")";
    }
    if (o->value == "URL" && !(value.size() > 7 && strncasecmp(value.data(), "http://", 7) == 0) &&
        !(value.size() > 8 && strncasecmp(value.data(), "https://", 8) == 0))
        return std::string(o->name) + "=" + withoutLogin(std::string(value)) + ": the value is not an http:// or https:// URL";
    if (o->words.empty()) return {};
    for (size_t at = 0; at < o->words.size();) {
        size_t end = o->words.find(' ', at);
        if (end == std::string_view::npos) end = o->words.size();
        if (same(o->words.substr(at, end - at), value)) return {};
        at = end + 1;
    }
    return std::string(o->name) + "=" + std::string(value) + ": the value is none of " + joinedWords(o->words);
}

// Text wrapped into lines of at most `width` columns, every line after the first indented.
std::string wrapped(std::string_view text, size_t indent, size_t width) {
    std::string out, line;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find(' ', at), text.size());
        std::string_view word = text.substr(at, end - at);
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
        at = end + 1;
    }
    return out + line;
}

std::string transportOptionsHelp(std::span<const TransportOptions> list) {
    constexpr size_t kColumn = 42, kWidth = 100;
    std::string out;
    for (const TransportOptions& t : list) {
        out += wrapped(std::string(t.word) + ", " +
                           (t.location.empty() ? "no --location: its options name the place"
                                               : "--location: " + std::string(t.location)),
                       4, kWidth) +
               "\n";
        for (const TransportOption& o : t.options) {
            std::string form = "    " + std::string(o.name);
            if (!o.words.empty()) form += "=" + joinedWords(o.words, "|", "|");
            else if (!o.value.empty()) form += "=" + std::string(o.value);
            if (!o.alias.empty()) form += " (or " + std::string(o.alias) + ")";
            form += form.size() < kColumn ? std::string(kColumn - form.size(), ' ') : "\n" + std::string(kColumn, ' ');
            out += form + wrapped(o.help, kColumn, kWidth) + "\n";
        }
    }
    return out;
}

}  // namespace qelhost
