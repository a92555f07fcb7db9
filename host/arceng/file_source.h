// A libzip source over a file read with pread through a read-ahead window: reading the
// members of a large archive one after another costs no seek and few reads.
#pragma once
#include <zip.h>
#include <string>

namespace arceng {

// A source for zip_open_from_source, or null with *cause set to why the file cannot be read
// (the errno of the open, EISDIR for a folder, EINVAL for another file that is not regular).
zip_source_t* openFileSource(const std::string& path, int* cause);

}  // namespace arceng
