// What a transport and mode does not bring back of a publish flag, as the round trip reads it:
// the transport table's `notCarried` rows (common/transport_facts.h), the rows publish refuses
// and notes by. Every flag not named there comes back as it went through every transport and
// mode; one named there is refused by publish before anything is sent, comes back in the one
// way named, or is taken with nothing handed back to show.
#pragma once
#include <string_view>
#include "common/transport_facts.h"

namespace roundtrip {

// The entry flags that start an entry: a modifier belongs to the last one before it.
inline constexpr std::string_view kEntryFlags =
    "--file --file-list --text-file --csv --dataset --dataset-csv --mddb --dmdb --fdb --view --catalog --reference "
    "--viewer --text-viewer --html --nested";

inline bool listed(std::string_view words, std::string_view word) { return pubListed(words, word); }

// How a flag (or "--option NAME=VALUE", "--option NAME") after the entry flag `entry` fares
// through a transport and mode; nullptr when it comes back as it went.
inline const NotCarried* uncarried(std::string_view transport, bool archiveMode, std::string_view given,
                                   std::string_view entry) {
    for (const TransportFacts& t : kTransportFacts)
        if (t.word() == transport) return pubNotCarried(t, archiveMode, given, entry);
    return nullptr;
}

}  // namespace roundtrip
