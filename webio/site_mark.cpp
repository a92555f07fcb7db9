// The completion mark of a SharePoint package folder.
#include "webio/site_mark.h"
#include <charconv>
#include "common/contract/kind_words.h"
#include "pkgio/entry_versions.h"

namespace {
// Turns mark texts into states and back. siteMarkRead parses what siteMarkComplete writes, and
// siteMarkLease what siteMarkWriting writes, so each pair must change together. The count has
// meaning only if writer and checker both pick items with siteMarkCounts.
constexpr std::string_view kEntries = "entries=";

// Number columns read "20.0000000000000": the integer part counts.
bool integerPart(std::string_view text, int64_t* value) {
    if (size_t dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}
}  // namespace

std::string siteMarkComplete(int64_t entries) { return std::string(kEntries) + std::to_string(entries); }

SiteMark siteMarkRead(bool present, std::string_view value, int64_t* entries) {
    *entries = 0;
    if (!present) return SiteMark::none;
    if (value.substr(0, kEntries.size()) != kEntries) return SiteMark::incomplete;
    std::string_view digits = value.substr(kEntries.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *entries);
    // from_chars stores what it could read: "entries=12x" leaves 12 in *entries yet is incomplete,
    // so the count holds only with SiteMark::complete.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || *entries < 0)
        return SiteMark::incomplete;
    return SiteMark::complete;
}

bool siteMarkCounts(bool hasType, std::string_view type, std::string_view version) {
    if (!hasType) return false;
    int64_t v = 0;
    // A package whose version is no number still counts; "20.000" is read as 20.
    return type != entryKindWord(ENTRY_PACKAGE) || !integerPart(version, &v) || v < kArchiveDocumentVersion;
}

std::string siteMarkWriting(const swaprec::Lease& lease) {
    return std::string(kSiteMarkWriting) + " " + swaprec::leaseText(lease);
}

swaprec::Lease siteMarkLease(std::string_view mark) {
    // The blank is part of the match, so a bare "writing" gives an empty lease.
    if (mark.substr(0, kSiteMarkWriting.size() + 1) != std::string(kSiteMarkWriting) + " ") return swaprec::Lease{};
    return swaprec::readLease(mark.substr(kSiteMarkWriting.size() + 1));
}
