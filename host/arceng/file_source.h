// A libzip source over an archive file read through its read-ahead window (ArchiveFile):
// reading the members of a large archive one after another costs no seek and few reads.
#pragma once
#include <zip.h>
#include <string>
#include "common/contract/archive_engine.h"

namespace arceng {

// A source for zip_open_from_source; else the status ArchiveFile::open gives the file.
StatusCode openFileSource(const std::string& path, zip_source_t** out);

}  // namespace arceng
