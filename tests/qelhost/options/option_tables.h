// The option tables of the transports as sets of "NAME", "NAME/ALIAS" and "NAME=WORDS", each
// read in a file of its own (the transports' headers cannot all be included in one).
#pragma once
#include <set>
#include <string>

namespace optiontables {

template <class Rows>
std::set<std::string> entries(const Rows& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) {
        std::string entry = std::string(r.name) + (r.alias.empty() ? "" : "/" + std::string(r.alias));
        out.insert(entry + (r.words.empty() ? "" : "=" + std::string(r.words)));
    }
    return out;
}

std::set<std::string> archiveShared();
std::set<std::string> archivePublish();
std::set<std::string> davput();
std::set<std::string> davget();
std::set<std::string> siteput();
std::set<std::string> siteget();

}  // namespace optiontables
