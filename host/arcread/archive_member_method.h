// The access method ARCZ64AM: a fileref on one member of a package archive, and the library
// engine ARC64QPK over a package archive's data sets. Both read through ARCENG64.
#pragma once
#include <string>
#include "common/host_service_types.h"

namespace qelhost::arcread {

// Options of an ARCZ64AM fileref: MEMBER="prefix:member" (nested packages by their member
// paths joined with ':'), ENCODING=UTF8.
struct MemberOptions {
    std::string member;
    bool utf8 = false;
};
StatusCode parseMemberOptions(const FileOptionList* options, MemberOptions& out);

// Opens the member for reading (binary blocks); the file reads through its own read slot and
// is released through slot 2.
StatusCode openArchiveMember(HostSession* session, const char* path, int32_t pathLength, const FileOptionList* options,
                             const FileOpenBlock* block, HostFile** out);
// The physical name item of such a fileref: the archive path, ':' and the member path.
std::string memberPhysicalName(std::string_view archivePath, const MemberOptions& options);
// Closes and frees a file made by openArchiveMember.
void releaseArchiveMember(HostFile* file);
bool isArchiveMemberFile(const HostFile* file);

}  // namespace qelhost::arcread
