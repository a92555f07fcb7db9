// Names and load options of CSV data set entries. The SharePoint retrieval transport loads its
// CSV documents with these too.
#pragma once
#include <string>
#include "webio/dav_records.h"

// Drops a generation suffix ("#001"), which is not part of the data set's name.
void webDropGeneration(std::string& name);
// The member name record of `name` (at most 32 characters, checked by the caller).
DataSetMemberName webMemberName(const std::string& name);
// The separator and load flags: the entry's stored ones, when it has them, over the caller's
// (with a note for each one replaced), keeping the caller's no-truncation flag.
void webCsvOptions(DavEntry* entry, uint8_t& separator, uint32_t& flags);
