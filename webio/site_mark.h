// The completion mark of a package folder in a SharePoint list, which the publishing transport
// writes and the retrieval transport checks: the folder item's QELsubType reads "entries=N"
// once every item of the package is stored (N of them count, see siteMarkCounts), and
// "writing" while a publish stores or updates them. A folder without QELsubType is a package
// written before the mark existed and reads as it always did.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "webio/swap_record.h"

constexpr std::string_view kSiteMarkWriting = "writing";

enum class SiteMark { none, incomplete, complete };

std::string siteMarkComplete(int64_t entries);
// The mark a QELsubType value gives (absent: none); the entry count of a complete one.
SiteMark siteMarkRead(bool present, std::string_view value, int64_t* entries);
// Whether a listed item counts toward the mark: it carries a QELtype, and is no archive
// document (a package of version 20 on), which one upload writes whole.
bool siteMarkCounts(bool hasType, std::string_view type, std::string_view version);

// The mark of a folder being written: "writing" and the writer's lease (its token, until when
// it is at work, its process), so that a later writer or reader can tell a live writer from
// one that stopped; a mark of a writer before leases reads without one.
std::string siteMarkWriting(const swaprec::Lease& lease);
swaprec::Lease siteMarkLease(std::string_view mark);
