// Owner markers of the folders a run makes, and the sweep of folders whose owner is gone.
#include "host/core/owner_marker.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include "host/files/file_calls.h"

namespace qelhost {

namespace {

// A folder itself, not a link to one.
bool isFolderHere(int dirFd, const dirent& e) {
    if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
    struct stat info {};
    return fstatat(dirFd, e.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int holdOwnerMarker(const std::string& folder) {
    // Made under a passing name and locked before it takes its name, so a marker is never seen
    // unheld while its owner lives.
    std::string passing = folder + "/" + kOwnerMarkerName + ".XXXXXX";
    int fd = os::mkostemp(passing.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX) != 0 || os::rename(passing.c_str(), (folder + "/" + kOwnerMarkerName).c_str()) != 0) {
        const int err = errno;
        os::unlink(passing.c_str());
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool releaseOwnerMarker(int fd, const std::string& folder, bool removeMarker) {
    const bool removed = !removeMarker || os::unlink((folder + "/" + kOwnerMarkerName).c_str()) == 0;
    const int err = errno;
    if (fd >= 0) close(fd);
    errno = err;
    return removed;
}

// Every run sweeps TMPDIR, which may hold hundreds of names: the names are read as they come and
// only a candidate's marker is looked at.
void removeAbandonedFolders(const std::string& dir, const std::function<bool(const std::string&)>& candidate) {
    DIR* listing = opendir(dir.c_str());
    if (!listing) return;
    int dirFd = dirfd(listing);
    std::string name;
    while (const dirent* e = readdir(listing)) {
        name.assign(e->d_name);
        if (name == "." || name == ".." || !candidate(name) || !isFolderHere(dirFd, *e)) continue;
        int fd = openat(dirFd, (name + "/" + kOwnerMarkerName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // The lock is kept while the folder goes, so a second sweeper skips it.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code gone;
            std::filesystem::remove_all(std::filesystem::path(dir) / name, gone);
        }
        close(fd);
    }
    closedir(listing);
}

}  // namespace qelhost
