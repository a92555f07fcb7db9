// A place inside one of our packages belongs to that package: only its own swap writes there.
// A member written into a package (or into a nested package or HTML set of one) is one its
// completion mark does not count, and a nested package replaced by its own URL mixes two
// publishes in one: the package would no longer read as it was. So every place a publish is
// to write (the folder a collection goes into, the folder of an archive, the folders above a
// collection it replaces) is judged here, by every writer, before anything is changed.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "common/host_objects.h"

namespace placeio {

// What a folder holds, as a transport's probe of it says.
enum class Folder {
    absent,   // nothing there
    plain,    // a folder (or anything else) that is no part of a package of ours
    ours,     // a package of ours, a part of one (a nested package, an HTML set), or one being written
};

// The folders of a '/'-separated path, nearest first: "/a/b//c/" gives "/a/b/c", "/a/b", "/a"
// (an empty segment names nothing, as servers read it; a leading '/' is kept on each).
// withSelf false leaves the path itself out.
std::vector<std::string> foldersUp(std::string_view path, bool withSelf);

struct Judgement {
    std::string package;          // the outermost package of ours the place lies in; empty: none
    bool nearestThere = false;    // the nearest folder judged is there
};

// Looks at the folders, nearest first, and stops at the first that is there and no part of a
// package of ours: a package holds only its own folders, so nothing above a plain folder can
// hold the place. A folder that is not there is passed over. look: the transport's probe; its
// failure is reported by it and ends the walk.
StatusCode judgePlace(const std::vector<std::string>& folders,
                      const std::function<StatusCode(const std::string& folder, Folder* out)>& look, Judgement* out);

}  // namespace placeio
