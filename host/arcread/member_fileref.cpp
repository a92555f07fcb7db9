// Filerefs on one member of a directory: the directory is named by its own fileref.
#include <string>
#include <string_view>
#include "common/name_rules.h"
#include "host/core/host_services_impl.h"

namespace hostsvc {

// Assigns a fileref to one member of a directory that is itself named by a fileref. The directory
// fileref is resolved to its path, the member name is appended and the result goes to
// vxExtFilerefAssign, so "/data" and "a.txt" become "/data/a.txt". A name that breaks the
// relative-path rule is refused before any lookup.
StatusCode vxExtFilerefAssignMember(char* fileref8, HostSession* session, const char* engine8, const char* dirFileref,
                                    int32_t dirLength, const char* name, int32_t nameLength, int32_t,
                                    FileOptionList* options, const char*) {
    if (!fileref8 || !dirFileref || dirLength <= 0 || !name || nameLength <= 0) return VX_E_BAD_ARGUMENT;
    std::string_view member(name, static_cast<size_t>(nameLength));
    // A member name stays inside its directory.
    if (!pubSafeRelativePath(member, NameFrom::stored)) return VX_E_BAD_ARGUMENT;
    char dir[8];
    // The lookup gets eight characters, padded with blanks: "IN" is followed by six, and a longer
    // name is cut.
    for (int i = 0; i < 8; ++i) dir[i] = i < dirLength ? dirFileref[i] : ' ';
    FileInfoText info{};
    StatusCode st = vxExtFileInfoGet(nullptr, dir, session, kFileInfoPath, 0, &info);
    if (st != VX_OK) return st;
    std::string path(info.text ? info.text : "", info.text ? static_cast<size_t>(info.length) : 0);
    if (!path.empty() && path.back() != '/') path += '/';
    path += member;
    return vxExtFilerefAssign(fileref8, session, engine8, path.data(), static_cast<int32_t>(path.size()), options);
}

}  // namespace hostsvc
