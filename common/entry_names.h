// The names under which a publish stores entries in a folder of a server (a WebDAV collection,
// a SharePoint folder), shared by every transport that writes such folders:
// - a name that becomes one path segment must be safe (pubSafeName: a server that decodes %2F
//   would otherwise climb out);
// - two entries of one folder never share a name: the second is refused, and the message names
//   both entries and the name, so nothing is silently replaced and retrieval finds each entry.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include "common/host_objects.h"

// The safe-name rule with its message: 0, or PUB_E_UNSAFE_SEGMENT journaled with the name.
StatusCode pubCheckSegment(Journal* journal, std::string_view name);

// The names taken in one folder during one publish. foldCase: the server compares names
// without regard to ASCII case (SharePoint); WebDAV servers on POSIX file systems do not.
class PubFolderNames {
public:
    explicit PubFolderNames(bool foldCase = false) : foldCase_(foldCase) {}
    // Takes the name for the entry (how a person knows it: its path, member or set name).
    // When another entry holds it, PUB_E_ENTRY_NAME_TAKEN is journaled with both entries and
    // the name, and returned.
    StatusCode take(Journal* journal, std::string_view name, std::string_view entry);
    bool holds(std::string_view name) const { return names_.count(key(name)) != 0; }

private:
    std::string key(std::string_view name) const;
    bool foldCase_;
    std::map<std::string, std::string> names_;   // key -> the entry that took it
};
