// Names and load options of CSV data set entries. The SharePoint retrieval transport loads its
// CSV documents with these too.
#pragma once
#include "webio/dav_records.h"

// The data set a CSV document loads into: the caller's name (at most 32 characters), else the
// document's name less ".csv", cut to 32; a generation suffix ("#001") is dropped. Both web
// readers name it here, by the rule the archive reader keeps for its data set entries.
StatusCode webCsvDataSetName(const PackageEntry& entry, int32_t nameLength, const char* name,
                             DataSetMemberName& out);
// The separator and load flags: the entry's stored ones, when it has them, over the caller's
// (with a note for each one replaced), keeping the caller's no-truncation flag.
void webCsvOptions(DavEntry* entry, uint8_t& separator, uint32_t& flags);
