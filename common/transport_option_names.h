// Every option each transport takes by name, one table per transport: the name and its alias,
// how the value is written, the words of a word option, what it does, the longest value, and
// what it sets for the precedence between the options of every destination and a destination's
// own. qelhost's help and checks and its precedence rule read these tables; the options both
// web publishers take come from kWebOptions (web_option_rows.h), so their names, aliases and
// words are written once. Header-only: the host layer reads it as the modules do.
#pragma once
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include "common/web_option_rows.h"

// How an option names a destination's place: not at all; a part of it; the whole place alone
// (COLLECTION_URL, QUEUE_NAME); a part that every place of the transport needs with the others
// of its kind (SITE_URL and LIST_NAME). Any but none keeps a common value off a destination that
// has a location.
enum class Place : unsigned char { none, part, whole, needed };

struct TransportOption {
    std::string_view name;
    std::string_view alias;   // a second name for the same option, or empty
    std::string_view value;   // how the value is written ("URL", "FOLDER"); empty: none (a flag)
    std::string_view words;   // a word option's words, one blank between; empty for others
    std::string_view help;    // what it does, in a few words
    size_t longest = 0;       // the most bytes a value may have (trailing blanks not counted); 0: no limit
    // Precedence: what the option sets when that is not its own name (names that set the same
    // thing are one option), what else it rules out, and how it names a destination's place.
    std::string_view sets = {};
    std::array<std::string_view, 4> rulesOut = {"", "", "", ""};   // spelt out: GCC 12 takes {} for no constant
    Place place = Place::none;
    // A whole number's range (N, BYTES, SECONDS): what the transport reads it into and takes.
    long long least = 0, most = 0;
    // The transport reads it once per publish call, so every destination of a chain gives it alike.
    bool keptOnce = false;
};

namespace optionnames {

inline constexpr std::array<std::string_view, 4> kNoRule = {"", "", "", ""};

// A shared web option's row: name, alias and words from kWebOptions.
constexpr TransportOption web(WebOption which, std::string_view value, std::string_view help,
                              std::string_view sets = {}, std::array<std::string_view, 4> rulesOut = kNoRule,
                              Place place = Place::none) {
    const WebOptionName& o = kWebOptions[static_cast<size_t>(which)];
    return {o.name, o.alias, value, o.words, help, 0, sets, rulesOut, place};
}
// The same row for an option the transport reads once per publish call.
constexpr TransportOption once(TransportOption row) {
    row.keptOnce = true;
    return row;
}
// A whole number's row with its range.
constexpr TransportOption whole(TransportOption row, long long least, long long most) {
    row.least = least;
    row.most = most;
    return row;
}
inline constexpr long long kInt32Max = 2147483647;

template <size_t A, size_t B>
constexpr std::array<TransportOption, A + B> join(const std::array<TransportOption, A>& a,
                                                  const std::array<TransportOption, B>& b) {
    std::array<TransportOption, A + B> out{};
    for (size_t i = 0; i < A; ++i) out[i] = a[i];
    for (size_t i = 0; i < B; ++i) out[A + i] = b[i];
    return out;
}

using O = TransportOption;
using W = WebOption;
inline constexpr std::array<std::string_view, 4> kPlaceParts = {"SITE_URL", "LIST_NAME", "FOLDER", "PLACE_URL"};
inline constexpr std::array<std::string_view, 4> kWholePlace = {"PLACE_URL", "", "", ""};

// Options of the archive transports, publishing and retrieving alike.
inline constexpr std::array<O, 9> kArchiveAccess = {{
    {"HTTP_USER", {}, "USER", {}, "login of an http:// or https:// archive location"},
    {"HTTP_PASSWORD", {}, "PASSWORD", {}, "its password (also {qel1}-encoded)"},
    {"HTTP_PROXY_URL", {}, "URL", {}, "an http or https proxy for such a location"},
    {"FTP_USER", {}, "USER", {}, "login of an ftp:// archive location"},
    {"FTP_PASSWORD", {}, "PASSWORD", {}, "its password"},
    {"METAUSER", {}, "USER", {}, "login of the metadata server the archive is registered with"},
    {"METAPASS", {}, "PASSWORD", {}, "its password"},
    {"GENERATED_NAME", {}, "ANY", {}, "taken and ignored"},
    {"DEBUG", {}, {}, {}, "traces the exchange with an ftp://, http:// or https:// location (refused for a local archive)"},
}};

inline constexpr auto kArchive = join(std::array<O, 4>{{
    {"ARCHIVE_PATH", "PATH", "FOLDER",
     {}, "a folder that exists, an ftp://, http:// or https:// URL, or TEMPFILE (a temporary file)"},
    {"ARCHIVE_NAME", "NAME", "NAME", {}, "the archive's file name, without '/', '\\', '.' or '..' (.qpk is added)"},
    {"ARCHIVE_FULLPATH", {}, {}, {}, "hand back the archive's fileref as well as its path"},
    {"UUID", {}, "ID", {}, "the package's id, 8-4-4-4-12 hexadecimal digits"},
}}, kArchiveAccess);

// Options both web publishers take (their place options are each transport's own rows);
// SharePoint reads the applied viewer once per publish call as well.
constexpr std::array<O, 10> webPublish(bool appliedViewerOnce) {
    const O applied =
        web(W::appliedViewer, "FILENAME:PATH", "the viewer the package names as applied (or FILEREF:NAME)", "APPLIED_VIEWER");
    return {{
        web(W::ifExists, {}, "an existing package: NOREPLACE refuses it, UPDATE and UPDATEANY add to it (without: it is replaced)"),
        web(W::httpUser, "USER", "the login"),
        web(W::httpPassword, "PASSWORD", "its password (also {qel1}-encoded)"),
        once(web(W::viewer, "FILENAME:PATH", "an HTML viewer template (or FILEREF:NAME), rendered into index.html", "VIEWER")),
        once(web(W::textViewer, "FILENAME:PATH", "a text viewer template (or FILEREF:NAME)", "VIEWER")),
        appliedViewerOnce ? once(applied) : applied,
        web(W::targetName, "NAME", "the rendered viewer's file name"),
        web(W::targetMimeType, "TYPE", "the rendered viewer's MIME type"),
        web(W::archiveFullPath, "ANY", "taken and ignored"),
        web(W::generatedName, "ANY", "taken and ignored"),
    }};
}

inline constexpr auto kWebDav = join(join(std::array<O, 2>{{
    web(W::collectionUrl, "URL", "the package's collection (http or https)", "PLACE_URL", kPlaceParts, Place::whole),
    web(W::parentUrl, "URL", "a collection under which the package gets a collection of a generated name", "PLACE_URL",
        kPlaceParts, Place::whole),
}}, webPublish(false)), std::array<O, 3>{{
    {"HTTP_PROXY_URL", {}, "URL", {}, "an http or https proxy"},
    {"HTTP_TOKENAUTH", {}, {}, "YES TRUE NO FALSE", "YES or TRUE: log in with a token of the token service"},
    {"DEBUG", {}, {}, {}, "traces what the transport does"},
}});

inline constexpr auto kSharePoint = join(join(std::array<O, 6>{{
    {"SITE_URL", {}, "URL", {}, "the site (http or https)", 0, {}, kWholePlace, Place::needed},
    {"LIST_NAME", {}, "NAME", {}, "the document library, by its title or URL name", 0, {}, kWholePlace, Place::needed},
    {"COLLECTION_FOLDER", {}, "FOLDER", {}, "the package's folder in the library (made when missing; in archive mode the folder, which must exist and not be a package, that the archive goes into)", 0, "FOLDER",
     kWholePlace, Place::part},
    {"PARENT_FOLDER", {}, "FOLDER", {}, "a folder under which the package gets a folder of a generated name", 0,
     "FOLDER", kWholePlace, Place::part},
    web(W::collectionUrl, "URL", "alone: the package folder's whole URL", "PLACE_URL", kPlaceParts, Place::whole),
    web(W::parentUrl, "URL", "alone: the whole URL of a folder for a generated one", "PLACE_URL", kPlaceParts, Place::whole),
}}, webPublish(true)), std::array<O, 3>{{
    once({"INITIALIZE_SITE", {}, {}, {}, "first set up the site's columns and content types"}),
    whole({"FILE_ISA", {}, "BYTES", {}, "the size of the buffer a library member is written through"}, 1, kInt32Max),
    {"DEBUG_FILE", {}, "PATH", {}, "appends each exchange to PATH (the login left out)"},
}});

inline constexpr std::array<O, 8> kQueue = {{
    {"CORRELATIONID", {}, "TEXT", {}, "the package's correlation id (at most 256 bytes; without: generated)", 256},
    {"QUEUE_SYSTEM", {}, {}, "WEBSPHERE MSMQ", "with QUEUE_NAME, in place of --location: the queue service", 0, {}, kNoRule,
     Place::part},
    {"QUEUE_NAME", {}, "NAME", {}, "the queue", 0, {}, kNoRule, Place::whole},
    {"QUEUE_MANAGER", {}, "NAME", {}, "its queue manager (WEBSPHERE)", 0, {}, kNoRule, Place::part},
    {"MSMQ_PATH", {}, "PATH", {}, "its path (MSMQ)", 0, {}, kNoRule, Place::part},
    {"ARCHIVE_SELECT", {}, {}, "1 2", "in archive mode: 1 the archive, 2 the reference archive"},
    whole({"LIMIT", {}, "N", {}, "a whole number the transport only checks: 2000000 or more is refused; a smaller one "
           "changes nothing"}, 0, 1999999),
    {"LOCATION", {}, "TEXT", {}, "a queue URL, as --location", 0, {}, kNoRule, Place::whole},
}};

inline constexpr auto kFromArchive = kArchiveAccess;

inline constexpr std::array<O, 5> kFromWebDav = {{
    {"HTTP_USER", {}, "USER", {}, "the login"},
    {"HTTP_PASSWORD", {}, "PASSWORD", {}, "its password (also {qel1}-encoded)"},
    {"HTTP_PROXY_URL", {}, "URL", {}, "an http or https proxy"},
    {"NAMESPACES", {}, "TEXT", {}, "property namespaces to read besides the package's"},
    {"DEBUG", {}, {}, {}, "traces what the transport does"},
}};

inline constexpr std::array<O, 5> kFromSharePoint = {{
    {"LIST_NAME", {}, "NAME", {}, "the document library, by its title or URL name (needed)", 0, {}, kNoRule, Place::needed},
    {"COLLECTION_FOLDER", {}, "FOLDER", {}, "the package's folder in the library (needed)", 0, {}, kNoRule, Place::needed},
    {"HTTP_USER", {}, "USER", {}, "the login (DOMAIN\\user or user@domain)"},
    {"HTTP_PASSWORD", {}, "PASSWORD", {}, "its password (also {qel1}-encoded)"},
    {"DEBUG", {}, {}, {}, "traces what the transport does"},
}};

inline constexpr std::array<O, 2> kFromQueue = {{
    whole({"QUEUE_TIMEOUT", {}, "SECONDS", {}, "wait up to that long for the first package (default 0: no wait)"},
          -kInt32Max - 1, kInt32Max),
    {"CORRELATIONID", {}, "TEXT", {}, "take only the packages published with that CORRELATIONID (at most 256 bytes)", 256},
}};

// The publishing tables, where the precedence rule looks a name up.
inline constexpr std::array<std::span<const O>, 4> kPublishTables = {kArchive, kWebDav, kSharePoint, kQueue};

constexpr bool sameRule(const O& a, const O& b) {
    for (size_t i = 0; i < a.rulesOut.size(); ++i)
        if (a.rulesOut[i] != b.rulesOut[i]) return false;
    return a.sets == b.sets && a.place == b.place;
}

// A name that two publishing tables hold sets the same thing in both.
template <size_t A, size_t B>
constexpr bool samePrecedence(const std::array<O, A>& a, const std::array<O, B>& b) {
    for (const O& x : a)
        for (const O& y : b)
            if (x.name == y.name && (x.alias != y.alias || !sameRule(x, y))) return false;
    return true;
}
template <class... T>
constexpr bool onePrecedencePerName(const T&... tables) {
    return ([&](const auto& a) { return (samePrecedence(a, tables) && ...); }(tables) && ...);
}
static_assert(onePrecedencePerName(kArchive, kWebDav, kSharePoint, kQueue));

}  // namespace optionnames
