// A libzip source over an archive file read through its read-ahead window (ArchiveFile):
// reading the members of a large archive one after another costs no seek and few reads, and
// libzip reads through the archive's own descriptor.
#pragma once
#include <zip.h>
#include "common/contract/archive_engine.h"

namespace arceng {

class ArchiveFile;

// A source for zip_open_from_source over `file`, which must outlive it.
StatusCode openFileSource(ArchiveFile& file, zip_source_t** out);

}  // namespace arceng
