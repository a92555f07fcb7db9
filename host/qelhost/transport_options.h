// Every option each transport takes, as qelhost shows them in its help and checks them before a
// session starts: the name and its alias, the value, the words of a word option, from the one
// table of each transport (common/transport_option_names.h). The tests compare those tables
// with the transports' own rows, so neither drifts from the other.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "common/transport_facts.h"
#include "common/transport_option_names.h"

namespace qelhost {

// A row of a transport's option table (common/transport_option_names.h).
using TransportOption = ::TransportOption;

// A transport as one command sees it, from its row of the transport facts.
struct TransportOptions {
    std::string_view word;       // ARCHIVE, FROM_WEBDAV, ...
    std::string_view location;   // what --location names; empty: the transport takes none
    std::string_view needs;      // what a destination must give, as the message names it
    std::span<const TransportOption> options;
    LocationRule rule = LocationRule::none;   // how --location names the place
    const TransportFacts* facts = nullptr;
};

// The publishing transports (ARCHIVE, WEBDAV, SHAREPOINT, QUEUE) and the retrieval ones
// (FROM_ARCHIVE, FROM_WEBDAV, FROM_SHAREPOINT, FROM_QUEUE).
std::span<const TransportOptions> publishTransports();
std::span<const TransportOptions> retrieveTransports();

// The entry of a transport word, in any case (a TO_ or FROM_ prefix is taken off or added as
// the list needs); null when the list has no such word.
const TransportOptions* findTransportOptions(std::span<const TransportOptions> list, std::string_view word);
// The facts of a publishing word qelhost takes (ARCHIVE, WEBDAV, ...): every word the command
// line stored is one.
const TransportFacts& publishFacts(std::string_view word);
// "unknown transport WORD (A, B, C or D)", the list's words named.
std::string unknownTransport(std::span<const TransportOptions> list, std::string_view word);

// The option of that name or alias, in any case; null when the transport takes none.
const TransportOption* findOption(const TransportOptions& transport, std::string_view name);

// Why NAME=VALUE cannot be given to the transport ("IF_EXISTS=UPDATES: the value is none of
// NOREPLACE, UPDATE, UPDATEANY"), or empty. Names and words are taken in any case. A value is
// checked as its kind says: present (a password may be empty), a URL by the web transports'
// rule, a whole number, an id, no longer than the option's limit.
std::string refusedOption(const TransportOptions& transport, std::string_view name, std::string_view value);

// Why a --location cannot name a place of the transport (a scheme it does not take, a URL the
// rule refuses), or empty.
std::string refusedLocation(const TransportOptions& transport, std::string_view location);

// Why a retrieval transport cannot read with these options: one that every place of it needs
// (FROM_SHAREPOINT's LIST_NAME) is missing. Empty when none is.
std::string missingNeededOption(const TransportOptions& transport, const std::vector<std::pair<std::string, std::string>>& options);

// Why a list of options cannot be given together (one option twice, under its name or its
// alias, or two that set the same thing, as COLLECTION_URL and PARENT_URL), or empty.
std::string repeatedOption(const TransportOptions& transport, const std::vector<std::pair<std::string, std::string>>& options);

// The words of a list (one blank between) joined for a message: "A, B or C".
std::string joinedWords(std::string_view words, std::string_view between = ", ", std::string_view last = " or ");

// Text wrapped into lines of at most `width` columns, every line after the first indented.
std::string wrapped(std::string_view text, size_t indent, size_t width);

// The help text of every transport of the list: where --location points, its options one per
// line, and (publishing) what it cannot carry.
std::string transportOptionsHelp(std::span<const TransportOptions> list);

// Why a queue path (MANAGER/QUEUE, as the queue command and a queue URL name it) names no queue
// the service would take as meant, or empty: the manager before the first '/', the queue after
// it; a ':' or '\' in the manager (the service would end it there), a path without a manager or
// a queue or ending in a separator, a control character, a manager too long for its store file.
std::string queuePathFault(std::string_view path);
// The same of a manager's name alone.
std::string queueManagerFault(std::string_view manager);

}  // namespace qelhost
