// Folders a run makes for itself (its work folder, a retrieval's staging folder) carry a marker
// file that the run holds locked while it lives. After a run was killed outright, its marker is
// no longer held, and the next run removes the folder; a folder without a marker is never ours
// to remove.
#pragma once
#include <functional>
#include <string>

namespace qelhost {

constexpr const char* kOwnerMarkerName = ".qel-owner";

// Puts a held marker into `folder`, which this process just made. Returns the descriptor that
// holds it, or -1 (errno set) when none could be made: an unmarked folder would never be swept
// after a kill, so its maker gives it up.
int holdOwnerMarker(const std::string& folder);
// Releases the hold; with removeMarker the marker file goes too (before the folder is renamed).
// False (errno set) when the marker was to go and could not.
bool releaseOwnerMarker(int fd, const std::string& folder, bool removeMarker);
// Removes the folders in `dir` whose names pass `candidate` and whose marker nobody holds.
void removeAbandonedFolders(const std::string& dir, const std::function<bool(const std::string&)>& candidate);

}  // namespace qelhost
