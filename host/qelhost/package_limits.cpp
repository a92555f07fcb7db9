// What a package can hold, checked before anything is sent: the texts a package archive keeps
// within its format's limits (when the package goes into an archive, as an ARCHIVE destination
// or in archive mode), and no two entries stored under one name in one folder.
#include <map>
#include <string>
#include <vector>
#include "common/contract/archive_engine.h"
#include "common/contract/publish_records.h"
#include "host/qelhost/publish_cli.h"
#include "host/qelhost/transport_options.h"

namespace qelhost {
namespace {

// A member's comment holds its entry's texts after keys of a few hundred bytes at most; a
// package's own ("__type__=package __desc__=''") 28 bytes of keys.
constexpr size_t kCommentMost = 0xffff;
constexpr size_t kEntryKeys = 512;
constexpr size_t kPackageKeys = 28;

std::string tooLong(const std::string& flag, size_t length, size_t most, const std::string& what) {
    return flag + " is " + std::to_string(length) + " bytes long; a package archive keeps at most " +
           std::to_string(most) + " bytes of " + what;
}

// One member's texts: the entry's description with a piece's (or the entry's) MIME type, URL
// and encoding.
std::string memberTextFault(const std::vector<std::pair<const char*, const std::string*>>& texts) {
    size_t total = 0;
    const std::pair<const char*, const std::string*>* longest = &texts.front();
    for (const auto& t : texts) {
        total += t.second->size();
        if (t.second->size() > longest->second->size()) longest = &t;
    }
    if (total <= kCommentMost - kEntryKeys) return {};
    return tooLong(longest->first, longest->second->size(), kCommentMost - kEntryKeys,
                   "an entry's description, MIME type, URL and encoding together");
}

std::string entryTextFault(const publish::EntrySpec& e) {
    if (e.nameValue.size() > static_cast<size_t>(kArchiveExtraTextMax))
        return tooLong("--entry-properties", e.nameValue.size(), kArchiveExtraTextMax, "an entry's properties");
    if (e.kind != ENTRY_HTML) return memberTextFault({{"--entry-description", &e.description}, {"--mime", &e.mimeType},
                                                      {"--encoding", &e.encoding}});
    std::vector<const publish::HtmlPieceSpec*> pieces;
    for (const auto* list : {&e.html().bodies, &e.html().framesets})
        for (const auto& piece : *list) pieces.push_back(&piece);
    for (const auto* piece : {&e.html().frame, &e.html().contents, &e.html().pages}) pieces.push_back(piece);
    for (const publish::HtmlPieceSpec* piece : pieces)
        if (std::string why = memberTextFault({{"--entry-description", &e.description}, {"--mime", &piece->mimeType},
                                               {"--url", &piece->url}, {"--encoding", &piece->encoding}});
            !why.empty())
            return why;
    return {};
}

std::string archiveTextFault(const publish::PackageSpec& package) {
    if (package.description.size() > kCommentMost - kPackageKeys)
        return tooLong("--description", package.description.size(), kCommentMost - kPackageKeys, "a package's description");
    if (package.nameValue.size() > static_cast<size_t>(kArchiveExtraTextMax))
        return tooLong("--properties", package.nameValue.size(), kArchiveExtraTextMax, "a package's properties");
    for (const auto& e : package.entries) {
        if (std::string why = entryTextFault(e); !why.empty()) return why;
        if (e.kind == ENTRY_PACKAGE && e.nested)
            if (std::string why = archiveTextFault(*e.nested); !why.empty()) return why;
    }
    return {};
}

// The flag of an entry stored as a file under its own name; null for the other kinds.
const char* fileFlag(const publish::EntrySpec& e) {
    if (e.kind == ENTRY_TEXT_FILE) return "--text-file";
    if (e.kind == ENTRY_BINARY_FILE) return "--file";
    if (e.kind == ENTRY_VIEWER) return e.viewerKind == VIEWER_HTML ? "--viewer" : "--text-viewer";
    return nullptr;
}

// Two files of one package stored under one name in one folder: the second would replace the
// first, or be refused by the transport after the first was sent.
std::string sameNameFault(const publish::PackageSpec& package) {
    std::map<std::string, const publish::EntrySpec*> stored;
    for (const auto& e : package.entries) {
        if (e.kind == ENTRY_PACKAGE && e.nested)
            if (std::string why = sameNameFault(*e.nested); !why.empty()) return why;
        if (!fileFlag(e) || e.sourceKind != kSourcePhysicalPath) continue;
        std::string folder = e.folder;
        while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
        const std::string name = e.destinationName.empty() ? archiveMemberName(e) : e.destinationName;
        auto [at, fresh] = stored.try_emplace(folder + '\n' + name, &e);
        if (!fresh)
            return std::string(fileFlag(e)) + " " + e.path + " is stored under the name " + name +
                   (folder.empty() ? "" : " in " + folder) + ", as " + fileFlag(*at->second) + " " + at->second->path +
                   " is: give one of them --dest-name NAME or --folder DIR";
    }
    return {};
}

}  // namespace

std::string packageFault(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs) {
    if (std::string why = sameNameFault(c.package); !why.empty()) return why;
    for (const auto& s : specs)
        if (s.mode != 0 || publishFacts(s.to).writesArchive()) return archiveTextFault(c.package);
    return {};
}

}  // namespace qelhost
