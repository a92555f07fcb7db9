// What the WebDAV and SharePoint readers share in answering a caller: entries of a package
// stored as one archive resource are zipget's, the rest are checked against the version the
// operation reads; and what a reader says of a package it found set aside by a writer.
#pragma once
#include <cstdint>
#include <limits>
#include <string_view>
#include "common/contract/retrieve_records.h"
#include "common/status.h"
#include "webio/swap_machine.h"

// No version limit of the operation's own before the entry's kind is known.
constexpr int32_t kWebAnyVersion = std::numeric_limits<int32_t>::max();

// An entry of a package handed to zipget is answered by `forward` with zipget's operations;
// otherwise an entry newer than `highest` is refused, and `own` answers the rest.
template <class Forward, class Own>
StatusCode webReadEntry(PackageEntry* entry, bool forwarded, RetrieveOps& zip, int32_t highest, Forward forward,
                        Own own) {
    if (forwarded) return forward(zip);
    if (entry->version > highest) return PUB_E_ENTRY_VERSION;
    return own();
}

// The status and message of a reader that found no package at `url` because a writer set it
// aside at `aside` ("" when none is): being replaced (busy) or an interrupted replace or
// update, named an update when the staging shows it. The URLs are shown without user information.
StatusCode webSayReaderVerdict(std::string_view url, std::string_view aside, swapio::Verdict verdict);
