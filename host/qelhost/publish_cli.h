// Pieces of `qelhost publish` beside its argument parser: what is checked before a session
// starts, where a local location points, and what a person is told of each destination.
#pragma once
#include <string>
#include <utility>
#include <vector>
#include "host/core/host.h"
#include "host/publish/publish_routine.h"

namespace qelhost {

// Why the package cannot be published so that its own retrieve gives it back, or empty:
// a member name that is not UTF-8, holds control characters or is the package's own data
// member.
std::string refusedEntry(const publish::PackageSpec& package);

// An entry version as given on the command line; false when it is not a number that fits.
bool parseVersion(const std::string& text, int32_t& version);

// The folder of a --library that must exist before the session assigns it (the assignment
// would create it).
std::string missingLibraryFolder(const std::vector<std::pair<std::string, std::string>>& libraries);

// An ARCHIVE destination's --location becomes its ARCHIVE_PATH (and ARCHIVE_NAME when it names
// a .qpk file); a local ARCHIVE_PATH that is no folder is named here, before anything is written.
void archiveLocationOptions(publish::DestinationSpec& destination);
std::string missingArchiveFolder(const publish::PublishSpec& spec);

// One line per destination: where it was published, or that it was not; true when every
// destination has the package.
bool reportOutcomes(const std::vector<publish::PublishSpec>& specs, const std::vector<publish::PublishOutcome>& outcomes,
                    StatusCode status, const std::vector<IssuedStatus>& issued);

}  // namespace qelhost
