// The words of the entry kinds and of the reference kinds, spelled here once: an archive
// member's "__type__" and a web resource's type name its entry kind by these words, a
// reference is written and read with its kind's word, the call routines hand it out and
// qelhost's listing shows it.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include "common/text_helpers.h"
#include "common/contract/publish_records.h"

// Position i holds the word of kind i + 1 (ENTRY_PACKAGE .. ENTRY_VIEWER).
inline constexpr std::string_view kEntryKindWords[] = {"package", "html", "dataset", "txtfile", "binfile", "mddb",
                                                       "dmdb",    "fdb",  "view",    "referen", "catalog", "viewer"};
// Position i holds the word of reference kind i + 1 (REFERENCE_HTML .. REFERENCE_URL).
inline constexpr std::string_view kReferenceKindWords[] = {"HTML", "DATASET", "TEXT", "BINARY", "MDDB",
                                                           "DMDB", "FDB",     "SQLVIEW", "URL"};
static_assert(std::size(kEntryKindWords) == kEntryKindCount);
static_assert(kEntryKindWords[ENTRY_REFERENCE - 1] == "referen" && kEntryKindWords[ENTRY_VIEWER - 1] == "viewer");
static_assert(std::size(kReferenceKindWords) == REFERENCE_URL);
static_assert(kReferenceKindWords[REFERENCE_SQLVIEW - 1] == "SQLVIEW");

// The word of a kind; empty for a value that is no kind.
constexpr std::string_view entryKindWord(int32_t kind) {
    return kind >= 1 && kind <= kEntryKindCount ? kEntryKindWords[kind - 1] : std::string_view();
}
constexpr std::string_view referenceKindWord(int64_t kind) {
    return kind >= 1 && kind <= REFERENCE_URL ? kReferenceKindWords[kind - 1] : std::string_view();
}

// The kind whose word equals text ignoring case as the session folds it (equal length); 0 for
// none. Every reader of a stored word compares so.
inline int32_t kindOfWordNoCase(std::span<const std::string_view> words, std::string_view text) {
    for (size_t i = 0; i < words.size(); ++i)
        if (pubEqualNoCase(text.data(), static_cast<int32_t>(text.size()), words[i].data(),
                           static_cast<int32_t>(words[i].size())))
            return static_cast<int32_t>(i + 1);
    return 0;
}
inline int32_t entryKindOfWord(std::string_view text) { return kindOfWordNoCase(kEntryKindWords, text); }
inline uint32_t referenceKindOfWord(std::string_view text) {
    return static_cast<uint32_t>(kindOfWordNoCase(kReferenceKindWords, text));
}
