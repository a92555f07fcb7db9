// Member names within a package archive.
#include "pkgio/member_names.h"
#include <vector>
#include "common/name_rules.h"
#include "common/status.h"

// Builds the path in a private copy, cuts it into segments that are kept as a stack, and joins
// what is left with single slashes. For example, folder "a" and name "b\..\c" give "a/c", while
// "../x" without a folder is refused. out is assigned only on success.
StatusCode pkgMemberPath(std::string_view folder, std::string_view name, std::string& out) {
    std::string whole(folder);
    if (!whole.empty()) whole.push_back('/');
    whole.append(name);
    for (char& c : whole)
        if (c == '\\') c = '/';
    std::string_view rest(whole);
    if (pubHasDrivePrefix(rest)) rest.remove_prefix(2);
    // The segments are views into whole, which must stay unchanged until they are joined.
    std::vector<std::string_view> segments;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (segments.empty()) return PUB_E_MEMBER_PATH;
            segments.pop_back();
            continue;
        }
        segments.push_back(seg);
    }
    if (segments.empty()) return PUB_E_MEMBER_PATH;
    std::string joined;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i) joined.push_back('/');
        joined.append(segments[i]);
    }
    out = std::move(joined);
    return 0;
}
