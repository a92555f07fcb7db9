// The part file an archive is written into beside its final name ("NAME.qpk.partXXXXXX").
// Its writer holds a lock on it for as long as it writes, so a part file nobody holds is the
// debris of a writer that is gone, and the next writer of the same name removes it.
#pragma once
#include <string>
#include "common/host_service_types.h"

namespace arceng {

// Removes the stale part files of finalPath, then creates and locks a new one; *fd is open for
// reading and writing. The path is held for removal should the process be interrupted.
StatusCode createPartFile(const std::string& finalPath, std::string& path, int* fd);
// Renames the written, synced and closed part file to finalPath (replacing an archive there at
// once, never leaving the name empty), then syncs the folder, so that the archive is durable
// when the publish says it was written. False (errno set) when the rename fails.
bool placePartFile(const std::string& path, const std::string& finalPath);
// After the part file was renamed into place or removed: drops the lock and the hold.
void releasePartFile(const std::string& path);
// Removes the part files of finalPath whose writer is gone; those being written stay.
void removeStalePartFiles(const std::string& finalPath);
// The status of a failed file call, by its errno.
StatusCode osStatus(int err);

}  // namespace arceng
