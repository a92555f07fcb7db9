// Owner markers of the folders a run makes, and the sweep of folders whose owner is gone.
#include "host/core/owner_marker.h"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>

namespace qelhost {

int holdOwnerMarker(const std::string& folder) {
    // Made under a passing name and locked before it takes its name, so a marker is never seen
    // unheld while its owner lives.
    std::string passing = folder + "/" + kOwnerMarkerName + ".XXXXXX";
    int fd = mkostemp(passing.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX) != 0 || std::rename(passing.c_str(), (folder + "/" + kOwnerMarkerName).c_str()) != 0) {
        unlink(passing.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

void releaseOwnerMarker(int fd, const std::string& folder, bool removeMarker) {
    if (removeMarker) unlink((folder + "/" + kOwnerMarkerName).c_str());
    if (fd >= 0) close(fd);
}

void removeAbandonedFolders(const std::string& dir, const std::function<bool(const std::string&)>& candidate) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!candidate(name)) continue;
        std::error_code kind;
        if (!fs::is_directory(it->symlink_status(kind))) continue;
        std::string folder = it->path().string();
        int fd = open((folder + "/" + kOwnerMarkerName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // The lock is kept while the folder goes, so a second sweeper skips it.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code gone;
            fs::remove_all(folder, gone);
        }
        close(fd);
    }
}

}  // namespace qelhost
