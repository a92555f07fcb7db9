// Every fact about a transport in one row: its words (TO_, FROM_ and the kind), its two
// modules, how the host's publish routine hands it destinations, and what qelhost shows and
// checks of it (how --location names its place, what a destination must name, its option
// tables, what of a package it cannot carry as it went). The retrieval session's transport
// table, the publish routine and qelhost all read these rows; a new transport or a new rule of
// one is a row or a column here, never a branch on its word. Header-only: the modules' table is
// filled from it as the host layer reads it.
#pragma once
#include <span>
#include <string_view>
#include "common/queue_schemes.h"
#include "common/transport_option_names.h"

// How the publish routine hands a transport its destinations.
enum class PublishForm : unsigned char {
    none,                    // not published by the host (no module here)
    perDestinationPublish,   // one option record per destination, one publish call each (zipput)
    optionChain,             // one option record per destination, chained, one publish (siteput)
    locationChain,           // openLocation per destination, chained, one publish (davput, msgput)
};

// How a --location names a transport's place.
enum class LocationRule : unsigned char {
    none,        // no --location: its options name the place
    archive,     // a folder, a .qpk file in one, or a URL the archive library reads (archive_place.h)
    webUrl,      // an http or https URL the web URL rule takes
    webParent,   // the same, or PARENT: before the URL of a collection for a generated one
    queueUrl,    // SCHEME://MANAGER/QUEUE, SCHEME one of the queue schemes
};

// The publish modes a row speaks of.
enum class Modes : unsigned char { collection = 1, archive = 2, both = 3 };
constexpr bool inMode(Modes modes, bool archiveMode) {
    return (static_cast<unsigned>(modes) & (archiveMode ? 2u : 1u)) != 0;
}

// A publish flag, entry flag or option a transport cannot carry as it went: refused before
// anything is sent, sent with a note that says what comes back instead, or taken with nothing
// handed back to show. `given` is a flag ("--return-location"; a flag that takes a value counts
// when its value is not empty: "--nested" for a nested package with a name), or an option
// ("--option NAME" given at all, "--option NAME=WORD" given with that word); `after` the entry
// flags a modifier counts after (blank-separated; empty: after any). The help, publish's checks
// and the round-trip test read these rows: what a transport does not carry is said here alone.
enum class Carry : unsigned char { refused, noted, unsaid };
struct NotCarried {
    std::string_view given;
    Modes modes;
    Carry carry;
    std::string_view why;
    std::string_view after = {};
};

// The entry flags that add a file stored under its own name.
inline constexpr std::string_view kFileEntryFlags = "--file --text-file --file-list";

struct TransportFacts {
    int shown;                       // its place in qelhost's lists, from 1; 0: not shown
    const char* toWord;              // TO_ARCHIVE
    const char* fromWord;            // FROM_ARCHIVE
    const char* kindWord;            // as the transport table names the kind
    const char* publishModule;       // 8 characters, blank-padded
    const char* retrieveModule;      // 8 characters, blank-padded; blanks: none
    std::string_view module = {};    // the publishing module's name, as the host loads it
    PublishForm form = PublishForm::none;
    bool optionsOnDestination = false;   // locationChain: a destination's options go to its own record
    // Every option the transport is given it reads once per publish call (from the request's
    // record or the first destination's); else only the options whose rows say so (keptOnce).
    bool everyOptionKeptOnce = false;
    // A stop signal waits while a destination is published, which its writing then notices and
    // undoes (the archive writer, at its next member or block); the others take such holds
    // themselves where they have steps to finish or undo.
    bool stopsWait = false;
    // qelhost: how --location names a place for a publish and for a retrieve, what it names in
    // words, what a destination or a retrieve must give (as messages name it), the schemes of a
    // queue URL, the option tables, and what the transport cannot carry.
    LocationRule publishRule = LocationRule::none;
    LocationRule retrieveRule = LocationRule::none;
    std::string_view publishLocation = {};
    std::string_view publishNeeds = {};
    std::string_view retrieveLocation = {};
    std::string_view retrieveNeeds = {};
    std::span<const QueueScheme> schemes = {};
    std::span<const TransportOption> publishOptions = {};
    std::span<const TransportOption> retrieveOptions = {};
    std::span<const NotCarried> notCarried = {};
    // The word without TO_: the publishing word qelhost takes.
    constexpr std::string_view word() const { return std::string_view(toWord).substr(3); }
    constexpr bool published() const { return form != PublishForm::none; }
    // Every destination is a package archive (so is any destination in archive mode).
    constexpr bool writesArchive() const { return publishRule == LocationRule::archive; }
};

namespace transportfacts {
namespace on = optionnames;

inline constexpr std::string_view kNoFileFolder =
    "a file is stored under its file name alone; give --archive-mode to keep its folder";
inline constexpr NotCarried kQueueNotCarried[] = {
    {"--return-location", Modes::both, Carry::refused, "the queue transport hands back no place it wrote"},
    {"--folder", Modes::collection, Carry::refused, kNoFileFolder, kFileEntryFlags},
    {"--nested", Modes::collection, Carry::noted,
     "the queue format's message for a nested package carries no name: it comes back as entry-N"},
    {"--option ARCHIVE_SELECT", Modes::collection, Carry::refused,
     "ARCHIVE_SELECT chooses the archive or the reference archive of --mode archive; give --archive-mode with it"},
    {"--option ARCHIVE_SELECT=2", Modes::archive, Carry::refused,
     "the reference archive names the package archive of the work folder, which the publish removes when it ends, so "
     "no retrieve could read it; give ARCHIVE_SELECT=1 or leave it out"},
};
// Archive mode sends one archive, which replaces what is there whole; it cannot be added to.
inline constexpr std::string_view kNoArchiveUpdate =
    "a package archive is published whole and cannot be added to: give IF_EXISTS=NOREPLACE, or none to replace it";
inline constexpr std::string_view kCollectionIsThePlace =
    "the place written is the one given: the written line names it";
inline constexpr NotCarried kWebDavNotCarried[] = {
    {"--folder", Modes::collection, Carry::refused, kNoFileFolder, kFileEntryFlags},
    {"--return-location", Modes::collection, Carry::unsaid, kCollectionIsThePlace},
    {"--option IF_EXISTS=UPDATE", Modes::archive, Carry::refused, kNoArchiveUpdate},
    {"--option IF_EXISTS=UPDATEANY", Modes::archive, Carry::refused, kNoArchiveUpdate},
};
inline constexpr NotCarried kSharePointNotCarried[] = {
    {"--folder", Modes::collection, Carry::refused, kNoFileFolder, kFileEntryFlags},
    {"--options", Modes::collection, Carry::refused,
     "a --dataset goes as the host's transport file of the whole data set, which applies no options; give "
     "--dataset-csv or --archive-mode to keep them",
     "--dataset"},
    {"--return-location", Modes::collection, Carry::unsaid, kCollectionIsThePlace},
    {"--option IF_EXISTS=UPDATE", Modes::archive, Carry::refused, kNoArchiveUpdate},
    {"--option IF_EXISTS=UPDATEANY", Modes::archive, Carry::refused, kNoArchiveUpdate},
};
}  // namespace transportfacts

// In the transport table's order; qelhost shows the transports in the order `shown` gives.
inline constexpr TransportFacts kTransportFacts[] = {
    {.shown = 4, .toWord = "TO_QUEUE", .fromWord = "FROM_QUEUE", .kindWord = "QUEUE", .publishModule = "MSGPUT  ",
     .retrieveModule = "MSGGET  ", .module = "msgput", .form = PublishForm::locationChain, .everyOptionKeptOnce = true,
     .publishRule = LocationRule::queueUrl, .retrieveRule = LocationRule::queueUrl,
     .publishLocation = "a queue URL, SCHEME://MANAGER/QUEUE",
     .publishNeeds = "--location URL, or the options QUEUE_SYSTEM and QUEUE_NAME",
     .retrieveLocation = "a queue URL, SCHEME://MANAGER/QUEUE", .schemes = kQueueSchemes,
     .publishOptions = transportfacts::on::kQueue, .retrieveOptions = transportfacts::on::kFromQueue,
     .notCarried = transportfacts::kQueueNotCarried},
    // No e-mail retrieval module exists: its row names eight blanks.
    {.shown = 0, .toWord = "TO_EMAIL", .fromWord = "FROM_EMAIL", .kindWord = "EMAIL", .publishModule = "MAILPUT ",
     .retrieveModule = "        "},
    {.shown = 1, .toWord = "TO_ARCHIVE", .fromWord = "FROM_ARCHIVE", .kindWord = "ARCHIVE", .publishModule = "ZIPPUT  ",
     .retrieveModule = "ZIPGET  ", .module = "zipput", .form = PublishForm::perDestinationPublish,
     .optionsOnDestination = true, .stopsWait = true, .publishRule = LocationRule::archive,
     .retrieveRule = LocationRule::archive,
     .publishLocation = "a folder, or a .qpk file in one (taken as ARCHIVE_PATH and ARCHIVE_NAME); a path, or a file://, "
                        "ftp://, http:// or https:// URL",
     .publishNeeds = "--location PATH, or the option ARCHIVE_PATH",
     .retrieveLocation = "a .qpk file, or a file://, ftp://, http:// or https:// URL of one",
     .publishOptions = transportfacts::on::kArchive, .retrieveOptions = transportfacts::on::kFromArchive},
    {.shown = 0, .toWord = "TO_REQUESTER", .fromWord = "FROM_REQUESTER", .kindWord = "REQUESTER",
     .publishModule = "REQPUT  ", .retrieveModule = "REQGET  "},
    {.shown = 2, .toWord = "TO_WEBDAV", .fromWord = "FROM_WEBDAV", .kindWord = "WEBDAV", .publishModule = "DAVPUT  ",
     .retrieveModule = "DAVGET  ", .module = "davput", .form = PublishForm::locationChain, .optionsOnDestination = true,
     .publishRule = LocationRule::webParent, .retrieveRule = LocationRule::webUrl,
     .publishLocation = "the package's collection URL, or PARENT: and the URL of a collection for a generated one",
     .publishNeeds = "--location URL, or the option COLLECTION_URL or PARENT_URL",
     .retrieveLocation = "the package's collection URL", .publishOptions = transportfacts::on::kWebDav,
     .retrieveOptions = transportfacts::on::kFromWebDav, .notCarried = transportfacts::kWebDavNotCarried},
    {.shown = 3, .toWord = "TO_SHAREPOINT", .fromWord = "FROM_SHAREPOINT", .kindWord = "SharePoint",
     .publishModule = "SITEPUT ", .retrieveModule = "SITEGET ", .module = "siteput", .form = PublishForm::optionChain,
     .optionsOnDestination = true, .publishRule = LocationRule::none, .retrieveRule = LocationRule::webUrl,
     .publishNeeds = "the options SITE_URL, LIST_NAME and COLLECTION_FOLDER or PARENT_FOLDER, or COLLECTION_URL or "
                     "PARENT_URL",
     .retrieveLocation = "the site URL (with LIST_NAME and COLLECTION_FOLDER)",
     .retrieveNeeds = "the options LIST_NAME and COLLECTION_FOLDER", .publishOptions = transportfacts::on::kSharePoint,
     .retrieveOptions = transportfacts::on::kFromSharePoint, .notCarried = transportfacts::kSharePointNotCarried},
};

// The transport's publishing option of that name or alias (as the host hands names: upper
// case), or null.
constexpr const TransportOption* pubPublishOption(const TransportFacts& t, std::string_view name) {
    for (const TransportOption& o : t.publishOptions)
        if (o.name == name || (!o.alias.empty() && o.alias == name)) return &o;
    return nullptr;
}

// Whether the transport reads the option once per publish call.
constexpr bool pubKeptOnce(const TransportFacts& t, std::string_view name) {
    if (t.everyOptionKeptOnce) return true;
    const TransportOption* o = pubPublishOption(t, name);
    return o && o->keptOnce;
}

// Whether a blank-separated list of words holds the word.
constexpr bool pubListed(std::string_view words, std::string_view word) {
    for (size_t at = 0; at < words.size();) {
        const size_t end = words.find(' ', at) == std::string_view::npos ? words.size() : words.find(' ', at);
        if (words.substr(at, end - at) == word) return true;
        at = end + 1;
    }
    return false;
}

// The row of the transport that speaks of `given` after the entry flag `entry` in that mode, or
// null: what a transport does with a flag, as every reader asks it.
constexpr const NotCarried* pubNotCarried(const TransportFacts& t, bool archiveMode, std::string_view given,
                                          std::string_view entry = {}) {
    for (const NotCarried& n : t.notCarried)
        if (n.given == given && inMode(n.modes, archiveMode) && (n.after.empty() || pubListed(n.after, entry))) return &n;
    return nullptr;
}
