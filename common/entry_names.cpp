// Safe path segments and one name per entry in a folder.
#include "common/entry_names.h"
#include "common/journal_message.h"
#include "common/name_rules.h"

// Guards entry names in two separate steps: this check refuses an unsafe path segment, and
// PubFolderNames refuses a name already taken in its folder. Taking a name does not check its
// safety, so a caller needs both.
StatusCode pubCheckSegment(Journal* journal, std::string_view name) {
    if (pubSafeName(name)) return 0;
    pubJournalMessage(journal, 4, PUB_E_UNSAFE_SEGMENT, {insText(name.data(), static_cast<int64_t>(name.size()))});
    return PUB_E_UNSAFE_SEGMENT;
}

// Only A to Z are folded; other bytes compare exactly.
std::string PubFolderNames::key(std::string_view name) const {
    std::string k(name);
    if (foldCase_)
        for (char& c : k)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return k;
}

StatusCode PubFolderNames::take(Journal* journal, std::string_view name, std::string_view entry) {
    // A refused emplace keeps the first holder. With foldCase, "Report" then "report" share a key,
    // so the second is refused, even for the same entry.
    auto [it, added] = names_.emplace(key(name), std::string(entry));
    if (added) return 0;
    pubJournalMessage(journal, 4, PUB_E_ENTRY_NAME_TAKEN,
                      {insText(it->second.data(), static_cast<int64_t>(it->second.size())),
                       insText(entry.data(), static_cast<int64_t>(entry.size())),
                       insText(name.data(), static_cast<int64_t>(name.size()))});
    return PUB_E_ENTRY_NAME_TAKEN;
}
