// The archive and WebDAV transports' option tables.
#include "archive/archive_options.h"
#include "davget/davget_options.h"
#include "davput/dav_options.h"
#include "tests/qelhost/options/option_tables.h"

namespace optiontables {
// The list test compares FROM_ARCHIVE with these rows alone, and ARCHIVE with the union of these
// and the rows of archivePublish().
std::set<std::string> archiveShared() { return entries(arcSharedOptionRows()); }
std::set<std::string> archivePublish() { return entries(arcPublishOptionRows()); }
std::set<std::string> davput() { return entries(davOptionRows()); }
std::set<std::string> davget() { return entries(davgetOptionRows()); }
}  // namespace optiontables
