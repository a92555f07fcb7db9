// Every fact about a transport in one row: its words (TO_, FROM_ and the kind), its two
// modules, how the host's publish routine hands it destinations, and what qelhost shows and
// checks of it (where --location points, what a destination must name, its option tables).
// The retrieval session's transport table, the publish routine and qelhost all read these
// rows. Header-only: the modules' table is filled from it as the host layer reads it.
#pragma once
#include <span>
#include <string_view>
#include "common/transport_option_names.h"

// How the publish routine hands a transport its destinations.
enum class PublishForm : unsigned char {
    none,                    // not published by the host (no module here)
    perDestinationPublish,   // one option record per destination, one publish call each (zipput)
    optionChain,             // one option record per destination, chained, one publish (siteput)
    locationChain,           // openLocation per destination, chained, one publish (davput, msgput)
};

struct TransportFacts {
    int shown;                       // its place in qelhost's lists, from 1; 0: not shown
    const char* toWord;              // TO_ARCHIVE
    const char* fromWord;            // FROM_ARCHIVE
    const char* kindWord;            // as the transport table names the kind
    const char* publishModule;       // 8 characters, blank-padded
    const char* retrieveModule;      // 8 characters, blank-padded; blanks: none
    std::string_view module;         // the publishing module's name, as the host loads it
    PublishForm form;
    bool optionsOnDestination;       // locationChain: a destination's options go to its own record
    // Options a transport reads once per publish call (from the request's record or the first
    // destination's), blank-separated; "*" every option.
    std::string_view keptOnce;
    // A stop signal waits while a destination is published, which its writing then notices and
    // undoes (the archive writer, at its next member or block); the others take such holds
    // themselves where they have steps to finish or undo.
    bool stopsWait;
    // qelhost: what --location names for a publish (empty: the transport takes none) and for a
    // retrieve, what a destination or a retrieve must give, as messages name it.
    std::string_view publishLocation;
    std::string_view publishNeeds;
    std::string_view retrieveLocation;
    std::string_view retrieveNeeds;
    std::span<const TransportOption> publishOptions;
    std::span<const TransportOption> retrieveOptions;
    // The word without TO_: the publishing word qelhost takes.
    constexpr std::string_view word() const { return std::string_view(toWord).substr(3); }
    constexpr bool published() const { return form != PublishForm::none; }
};

namespace transportfacts {
namespace on = optionnames;
inline constexpr std::span<const TransportOption> kNone{};
}  // namespace transportfacts

// In the transport table's order; qelhost shows the transports in the order `shown` gives.
inline constexpr TransportFacts kTransportFacts[] = {
    {4, "TO_QUEUE", "FROM_QUEUE", "QUEUE", "MSGPUT  ", "MSGGET  ", "msgput", PublishForm::locationChain, false, "*", false,
     "a queue URL: mqseries://MANAGER/QUEUE, mqseries-c://..., msmq://...",
     "--location URL, or the options QUEUE_SYSTEM and QUEUE_NAME",
     "a queue URL: mqseries://MANAGER/QUEUE, mqseries-c://..., msmq://...", {}, transportfacts::on::kQueue,
     transportfacts::on::kFromQueue},
    // No e-mail retrieval module exists: its row names eight blanks.
    {0, "TO_EMAIL", "FROM_EMAIL", "EMAIL", "MAILPUT ", "        ", {}, PublishForm::none, false, {}, false, {}, {}, {}, {},
     transportfacts::kNone, transportfacts::kNone},
    {1, "TO_ARCHIVE", "FROM_ARCHIVE", "ARCHIVE", "ZIPPUT  ", "ZIPGET  ", "zipput", PublishForm::perDestinationPublish, true,
     {}, true,
     "a folder, or a .qpk file in one (taken as ARCHIVE_PATH and ARCHIVE_NAME); a path, or an ftp://, http:// or https:// "
     "URL",
     "--location PATH, or the option ARCHIVE_PATH", "a .qpk file, or an ftp://, http:// or https:// URL of one", {},
     transportfacts::on::kArchive, transportfacts::on::kFromArchive},
    {0, "TO_REQUESTER", "FROM_REQUESTER", "REQUESTER", "REQPUT  ", "REQGET  ", {}, PublishForm::none, false, {}, false, {},
     {}, {}, {}, transportfacts::kNone, transportfacts::kNone},
    {2, "TO_WEBDAV", "FROM_WEBDAV", "WEBDAV", "DAVPUT  ", "DAVGET  ", "davput", PublishForm::locationChain, true,
     "VIEWER_NAME TEXT_VIEWER_NAME", false,
     "the package's collection URL, or PARENT: and the URL of a collection for a generated one",
     "--location URL, or the option COLLECTION_URL or PARENT_URL", "the package's collection URL", {},
     transportfacts::on::kWebDav, transportfacts::on::kFromWebDav},
    {3, "TO_SHAREPOINT", "FROM_SHAREPOINT", "SharePoint", "SITEPUT ", "SITEGET ", "siteput", PublishForm::optionChain, true,
     "VIEWER_NAME TEXT_VIEWER_NAME APPLIED_VIEWER_NAME APPLIED_TEXT_VIEWER_NAME INITIALIZE_SITE", false, {},
     "the options SITE_URL, LIST_NAME and COLLECTION_FOLDER or PARENT_FOLDER, or COLLECTION_URL or PARENT_URL",
     "the site URL (with LIST_NAME and COLLECTION_FOLDER)", "the options LIST_NAME and COLLECTION_FOLDER",
     transportfacts::on::kSharePoint, transportfacts::on::kFromSharePoint},
};
