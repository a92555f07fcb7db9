// Whether a place a publish is to write lies inside one of our packages.
#include "webio/package_places.h"

namespace placeio {

// Cuts a path into its folders and climbs them to find the package enclosing a place. judgePlace
// relies on the nearest-first order foldersUp gives, because it takes index 0 as the nearest
// folder and stops at the first plain one. An empty path or "/" yields no folders, so nothing is
// probed.
std::vector<std::string> foldersUp(std::string_view path, bool withSelf) {
    std::vector<std::string> out;
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> segments;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    std::string prefix = rooted ? "/" : "";
    std::vector<std::string> down;
    for (std::string_view s : segments) {
        if (!down.empty()) prefix.push_back('/');
        prefix.append(s);
        down.push_back(prefix);
    }
    if (!withSelf && !down.empty()) down.pop_back();
    out.assign(down.rbegin(), down.rend());
    return out;
}

StatusCode judgePlace(const std::vector<std::string>& folders,
                      const std::function<StatusCode(const std::string& folder, Folder* out)>& look, Judgement* out) {
    *out = {};
    for (size_t i = 0; i < folders.size(); ++i) {
        Folder seen = Folder::absent;
        if (StatusCode st = look(folders[i], &seen)) return st;
        if (i == 0) out->nearestThere = seen != Folder::absent;
        if (seen == Folder::plain) break;
        // Overwritten on the way up, so the outermost wins: "/a/b" and then "/a" both ours leaves
        // "/a".
        if (seen == Folder::ours) out->package = folders[i];
    }
    return 0;
}

}  // namespace placeio
