// What `qelhost publish` checks before a session starts: names its own retrieve would refuse,
// entry versions, library and archive folders, and where a relative location points.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <vector>
#include "host/datasets/dataset_api.h"
#include "host/qelhost/caller_paths.h"
#include "host/qelhost/publish_cli.h"
#include "host/qelhost/transport_options.h"
#include "host/publish/option_precedence.h"
#include "common/archive_place.h"
#include "common/name_rules.h"
#include "common/contract/publish_records.h"
#include "common/shown_text.h"
#include "common/url.h"
#include "common/web_option_rows.h"

namespace qelhost {
namespace {

namespace fs = std::filesystem;

// A control character of the one table retrieve writes as '_' (C0, DEL, C1): publish stores none.
bool hasControl(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (pubIsControlByte(static_cast<unsigned char>(s[i])) || pubIsC1At(s, i)) return true;
    return false;
}

// Why a name that becomes part of a member name cannot be stored, or empty.
std::string nameFault(const std::string& what, const std::string& name) {
    if (size_t at = pubFirstInvalidUtf8(name); at != std::string_view::npos)
        return what + " is not valid UTF-8 at byte " + std::to_string(at + 1);
    if (hasControl(name)) return what + " holds a control character";
    return {};
}

std::string fileEntryFault(const publish::EntrySpec& e) {
    const std::string source(pubLocalName(e.path));   // the name it is stored under
    std::string fault = nameFault("the file name " + source, source);
    if (fault.empty() && !e.destinationName.empty()) fault = nameFault("--dest-name", e.destinationName);
    if (fault.empty()) fault = nameFault("--folder", e.folder);
    if (!fault.empty()) return fault;
    std::string member = e.destinationName.empty() ? source : e.destinationName;
    bool topLevel = e.folder.find_first_not_of("/\\") == std::string::npos;
    if (topLevel && strcasecmp(member.c_str(), "PackageMetaData") == 0)
        return "the name " + member + " is the package's own data member";
    return {};
}

std::string entryFault(const publish::EntrySpec& e) {
    switch (entryKindOf(e.kind)) {
    case ENTRY_TEXT_FILE:
    case ENTRY_BINARY_FILE:
    case ENTRY_VIEWER:
        return e.sourceKind == 1 ? fileEntryFault(e) : std::string();
    case ENTRY_PACKAGE:
        if (std::string f = nameFault("the nested package name", e.nestedName); !f.empty()) return f;
        return e.nested ? refusedEntry(*e.nested) : std::string();
    case ENTRY_HTML:
        for (const auto* list : {&e.html().bodies, &e.html().framesets})
            for (const auto& piece : *list) {
                const std::string name(pubLocalName(piece.path));
                if (std::string f = nameFault("the file name " + name, name); !f.empty()) return f;
            }
        return {};
    case ENTRY_DATASET: case ENTRY_MDDB: case ENTRY_DMDB: case ENTRY_FDB: case ENTRY_VIEW: case ENTRY_REFERENCE:
    case ENTRY_CATALOG:
        return {};
    }
    return {};
}

// Every path a file entry reads, with the flag it was given by.
void filePaths(const publish::PackageSpec& package, std::vector<std::pair<std::string, std::string>>& out) {
    for (const auto& e : package.entries) {
        if (e.kind == ENTRY_PACKAGE && e.nested) filePaths(*e.nested, out);
        if (e.kind == ENTRY_HTML) {
            for (const auto* list : {&e.html().bodies, &e.html().framesets})
                for (const auto& piece : *list)
                    if (piece.sourceKind == kSourcePhysicalPath) out.emplace_back("--html", piece.path);
            for (const auto* piece : {&e.html().frame, &e.html().contents, &e.html().pages})
                if (!piece->path.empty() && piece->sourceKind == kSourcePhysicalPath) out.emplace_back("--html", piece->path);
        }
        if (e.sourceKind != kSourcePhysicalPath) continue;
        if (e.kind == ENTRY_TEXT_FILE || e.kind == ENTRY_BINARY_FILE)
            out.emplace_back(e.kind == ENTRY_TEXT_FILE ? "--text-file" : "--file", e.path);
        if (e.kind == ENTRY_VIEWER) out.emplace_back(e.viewerKind == VIEWER_HTML ? "--viewer" : "--text-viewer", e.path);
    }
}

// Whether a destination names its place as its transport needs: a location, an option that names
// the whole place, or every needed part (the place column of the transport's option table). In
// archive mode an ARCHIVE destination without a folder writes a temporary archive; its folder
// option is no place option, as a common one still reaches a destination with a location.
bool hasPlace(const TransportOptions& t, const publish::DestinationSpec& d, const publish::OptionList& options,
              bool archiveMode) {
    auto given = [&](std::string_view name) {
        for (const auto& [n, v] : options)
            if (n == name) return true;
        return false;
    };
    if (!d.location.empty()) return true;
    if (t.rule == LocationRule::archive) return archiveMode || given("ARCHIVE_PATH") || given("PATH");
    bool whole = false, parts = false, everyPart = true;
    for (const TransportOption& o : t.options) {
        if (o.place == Place::whole && given(o.name)) whole = true;
        if (o.place != Place::needed) continue;
        parts = true;
        everyPart = everyPart && given(o.name);
    }
    return whole || (parts && everyPart);
}

bool optionGiven(const publish::OptionList& options, std::string_view name) {
    for (const auto& [n, v] : options)
        if (publish::optionName(n) == name) return true;
    return false;
}

// ARCHIVE_NAME is a file name in ARCHIVE_PATH's folder, never a path out of it.
std::string archiveNameFault(const publish::OptionList& options) {
    std::string name = optionValue(options, "ARCHIVE_NAME");
    if (name.empty()) name = optionValue(options, "NAME");
    const std::string why = name.empty() ? std::string() : pubNameRuleFault(name);
    if (why.empty()) return {};
    return "ARCHIVE_NAME=" + shownValue(name) + ": an archive name is a file name in the ARCHIVE_PATH folder: " + why +
           " (give the folder as ARCHIVE_PATH or --location)";
}

// DEBUG traces the exchange with an ftp:// or http(s):// archive location; a local archive has
// none, so the option would do nothing there. Given before the first --to it is refused only
// when no destination could trace.
std::string localDebugFault(const PublishCommand& c, const publish::DestinationSpec& d,
                            const publish::OptionList& options) {
    auto local = [](const std::string& path) { return pubDescribeArchiveLocation(path).local(); };
    const std::string path = !d.location.empty() ? d.location : archivePath(options);
    if (!optionGiven(options, "DEBUG") || !local(path)) return {};
    if (!optionGiven(d.options, "DEBUG"))
        for (const auto& [word, other] : c.destinations)
            if (!publishFacts(word).writesArchive() ||
                !local(!other.location.empty() ? other.location
                                               : archivePath(publish::destinationOptions(c.spec.options, other))))
                return {};
    return "the option DEBUG traces the exchange with an ftp://, http:// or https:// archive location; " + path +
           " is a local archive, which has none to trace";
}

bool exactName(std::string_view a, std::string_view b) { return a == b; }

// A viewer option names its template as FILENAME:PATH (a file to read) or FILEREF:NAME.
std::string viewerOptionFault(const publish::OptionList& options) {
    for (const auto& [given, value] : options) {
        const std::string name = publish::optionName(given);
        if (name != "VIEWER_NAME" && name != "TEXT_VIEWER_NAME" && name != "APPLIED_VIEWER_NAME" &&
            name != "APPLIED_TEXT_VIEWER_NAME")
            continue;
        std::string_view target;
        const int32_t form = webViewerForm(value, &exactName, &target);
        if (form == 0)
            return name + "=" + value + ": a viewer is given as FILENAME:PATH (a template file) or FILEREF:NAME";
        if (form == 1)
            if (std::string why = unreadableFile(std::string(target)); !why.empty()) return name + "=" + value + ": " + why;
    }
    return {};
}

bool endsWithQpk(const std::string& path) {
    return path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".qpk") == 0;
}

// A --location beside a destination's own option that names the same place (or the same part
// of it): which one was meant cannot be told.
std::string ownPlaceTwice(const TransportOptions& t, const publish::DestinationSpec& d) {
    if (d.location.empty()) return {};
    for (const auto& [name, value] : d.options) {
        const std::string upper = publish::optionName(name);
        bool twice = false;
        if (t.rule == LocationRule::archive)
            twice = upper == "ARCHIVE_PATH" || upper == "PATH" ||
                    ((upper == "ARCHIVE_NAME" || upper == "NAME") && !pubDescribeArchiveLocation(d.location).name.empty());
        else
            twice = publish::namesPlace(upper);
        if (twice)
            return "--location " + pubUrlWithoutUserInfo(d.location) + " and the option " + upper +
                   " both name where the package goes; give one of them";
    }
    return {};
}

// Whether the command gave what a row of the transport's not-carried list speaks of: a flag
// (one that takes a value, with a value; a modifier after an entry flag the row names), or an
// option (with the word the row names).
bool gives(const PublishCommand& c, const publish::OptionList& options, const NotCarried& n) {
    if (!n.given.starts_with("--option ")) {
        for (const auto& [flag, entry] : c.flagsGiven)
            if (flag == n.given && (n.after.empty() || pubListed(n.after, entry))) return true;
        return false;
    }
    const std::string_view option = n.given.substr(9);
    const size_t eq = option.find('=');
    const std::string value = optionValue(options, option.substr(0, eq));
    if (eq == std::string_view::npos) return optionGiven(options, option);
    return strcasecmp(value.c_str(), std::string(option.substr(eq + 1)).c_str()) == 0;
}

// A flag or option the transport cannot carry in this mode is refused, naming why.
std::string notCarriedFault(const PublishCommand& c, const TransportFacts& t, const publish::OptionList& options) {
    for (const NotCarried& n : t.notCarried)
        if (n.carry == Carry::refused && inMode(n.modes, c.spec.mode != 0) && gives(c, options, n))
            return std::string(n.given.substr(n.given.starts_with("--option ") ? 9 : 0)) +
                   (n.after.empty() ? "" : " after " + joinedWords(n.after)) +
                   (n.modes == Modes::both ? "" : c.spec.mode ? " in archive mode" : " in collection mode") +
                   " is not one that " + std::string(t.word()) + " takes: " + std::string(n.why);
    return {};
}

}  // namespace

void noteNotCarried(const PublishCommand& c) {
    std::set<std::pair<std::string, const NotCarried*>> told;
    for (const auto& [word, d] : c.destinations) {
        const TransportFacts& t = publishFacts(word);
        const publish::OptionList options = publish::destinationOptions(c.spec.options, d);
        for (const NotCarried& n : t.notCarried)
            if (n.carry == Carry::noted && inMode(n.modes, c.spec.mode != 0) && gives(c, options, n) &&
                told.emplace(word, &n).second)
                std::fprintf(stderr, "qelhost publish: note: %s to %s: %s\n", std::string(n.given).c_str(), word.c_str(),
                             std::string(n.why).c_str());
    }
}

std::string singleNameFault(const std::string& flag, const std::string& name, const std::string& noun) {
    const std::string given = flag + " " + shownValue(name) + ": ";
    if (name.empty()) return flag + " needs " + noun;
    if (pubHasDrivePrefix(name))
        return given + "a package reads a second character ':' as a drive letter before the name; give the name without it";
    if (std::string why = nameFault(noun, name); !why.empty()) return given + why;
    if (std::string why = pubNameRuleFault(name); !why.empty())
        return given + noun + " is one name: " + why + (flag == "--dest-name" ? " (give a folder with --folder)" : "");
    return {};
}

std::string destinationFault(const PublishCommand& c) {
    for (size_t i = 0; i < c.destinations.size(); ++i) {
        const auto& [word, d] = c.destinations[i];
        const TransportOptions* t = findTransportOptions(publishTransports(), word);
        const std::string which = "destination " + std::to_string(i + 1) + " (--to " + word + ")";
        for (const auto& [name, value] : d.options)
            if (std::string why = refusedOption(*t, name, value); !why.empty()) return which + ": " + why;
        if (std::string why = repeatedOption(*t, d.options); !why.empty()) return which + ": " + why;
        if (std::string why = ownPlaceTwice(*t, d); !why.empty()) return which + ": " + why;
        if (!d.location.empty())
            if (std::string why = refusedLocation(*t, d.location); !why.empty()) return which + ": " + why;
        publish::OptionList options = publish::destinationOptions(c.spec.options, d);
        for (const auto& [name, value] : c.spec.options)
            if (std::string why = refusedOption(*t, name, value); !why.empty())
                for (const auto& [used, v] : options)
                    if (used == publish::optionName(name)) return which + ", given before the first --to: " + why;
        if (std::string why = repeatedOption(*t, c.spec.options); !why.empty()) return "given before the first --to: " + why;
        if (!hasPlace(*t, d, options, c.spec.mode == 1)) return which + " needs " + std::string(t->needs);
        if (t->rule == LocationRule::archive)
            for (std::string why : {archiveNameFault(options), localDebugFault(c, d, options)})
                if (!why.empty()) return which + ": " + why;
        if (std::string why = viewerOptionFault(options); !why.empty()) return which + ": " + why;
        if (std::string why = notCarriedFault(c, *t->facts, options); !why.empty()) return which + ": " + why;
    }
    return {};
}

namespace {

// Every entry that names a library member, with the flag it was given by.
void memberEntries(const publish::PackageSpec& package, std::vector<std::pair<std::string, const publish::EntrySpec*>>& out) {
    static const std::pair<int32_t, const char*> kFlags[] = {{ENTRY_MDDB, "--mddb"}, {ENTRY_DMDB, "--dmdb"},
                                                             {ENTRY_FDB, "--fdb"},   {ENTRY_VIEW, "--view"},
                                                             {ENTRY_CATALOG, "--catalog"}};
    for (const auto& e : package.entries) {
        if (e.kind == ENTRY_PACKAGE && e.nested) memberEntries(*e.nested, out);
        if (e.libref.empty() || !e.path.empty()) continue;   // a --csv file is loaded into a library later
        if (e.kind == ENTRY_DATASET) out.emplace_back(e.asCsv ? "--dataset-csv" : "--dataset", &e);
        for (const auto& [kind, flag] : kFlags)
            if (e.kind == kind) out.emplace_back(flag, &e);
    }
}

const std::pair<std::string, std::string>* libraryOf(const PublishCommand& c, const std::string& libref) {
    for (const auto& library : c.libraries)
        if (strcasecmp(library.first.c_str(), libref.c_str()) == 0) return &library;
    return nullptr;
}

}  // namespace

std::string unassignedLibrary(const PublishCommand& c) {
    std::vector<std::pair<std::string, const publish::EntrySpec*>> entries;
    memberEntries(c.package, entries);
    for (const auto& [flag, e] : entries)
        if (strcasecmp(e->libref.c_str(), "WORK") != 0 && !libraryOf(c, e->libref))
            return flag + " " + e->libref + "." + e->member + ": the library " + e->libref +
                   " is not assigned; give --library " + e->libref + "=FOLDER";
    return {};
}

std::string missingDataSet(const PublishCommand& c) {
    std::vector<std::pair<std::string, const publish::EntrySpec*>> entries;
    memberEntries(c.package, entries);
    for (const auto& [flag, e] : entries) {
        if (e->kind != ENTRY_DATASET || data::dataSetExists(e->libref, e->member)) continue;
        const auto* library = libraryOf(c, e->libref);
        return flag + " " + e->libref + "." + e->member + ": the library " + e->libref +
               (library ? " (" + library->second + ")" : std::string()) + " holds no data set " + e->member;
    }
    return {};
}

std::string unreadableFile(const std::string& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status)) return "this is a folder, not a file";
    if (!fs::exists(status)) return ec ? ec.message() : std::strerror(ENOENT);
    // Asked as the run will open it (its effective user), without opening it: a pipe would wait.
    if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) return std::strerror(errno);
    return {};
}

std::string missingFileEntry(const publish::PackageSpec& package) {
    std::vector<std::pair<std::string, std::string>> paths;
    filePaths(package, paths);
    for (const auto& [flag, path] : paths)
        if (std::string why = unreadableFile(path); !why.empty()) return flag + " " + path + ": " + why;
    return {};
}

std::string archiveMemberName(const publish::EntrySpec& e) {
    std::string_view name = pubLocalName(e.path);
    // The writer joins folder and name and drops a drive prefix at the start of the two.
    if (e.folder.empty() && pubHasDrivePrefix(name)) name.remove_prefix(2);
    return std::string(name);
}

void noteDriveLetterNames(const publish::PackageSpec& package) {
    for (const auto& e : package.entries) {
        if (e.kind == ENTRY_PACKAGE && e.nested) noteDriveLetterNames(*e.nested);
        // A --dest-name holding '\' or ':' is refused by the writer, not stored otherwise.
        if ((e.kind != ENTRY_TEXT_FILE && e.kind != ENTRY_BINARY_FILE) || e.sourceKind != kSourcePhysicalPath ||
            !e.destinationName.empty())
            continue;
        const std::string given = fs::path(e.path).filename().string();
        const std::string stored = archiveMemberName(e);
        if (stored == given || stored.empty()) continue;
        std::fprintf(stderr,
                     "qelhost publish: note: %s %s: in a package archive a '\\' ends a folder name and a second "
                     "character ':' a drive letter, so the name %s is stored there as %s (--dest-name NAME names it "
                     "otherwise).\n",
                     e.kind == ENTRY_TEXT_FILE ? "--text-file" : "--file", e.path.c_str(), given.c_str(), stored.c_str());
    }
}

namespace {

// Where the first NUL byte of a file is, or -1 (also when it cannot be read: the publish then
// names that).
int64_t firstNulByte(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Not zeroed: most text files are small, and a zeroed block costs every page of it.
    constexpr size_t kBlock = size_t{64} << 10;
    auto block = std::make_unique_for_overwrite<char[]>(kBlock);
    for (int64_t at = 0; in;) {
        in.read(block.get(), static_cast<std::streamsize>(kBlock));
        const size_t got = static_cast<size_t>(in.gcount());
        if (const void* nul = std::memchr(block.get(), 0, got)) return at + (static_cast<const char*>(nul) - block.get());
        at += static_cast<int64_t>(got);
    }
    return -1;
}

}  // namespace

std::string binaryTextFile(const publish::PackageSpec& package) {
    std::vector<std::pair<std::string, std::string>> paths;
    filePaths(package, paths);
    for (const auto& [flag, path] : paths) {
        if (flag != "--text-file") continue;
        if (int64_t at = firstNulByte(path); at >= 0)
            return "--text-file " + path + " holds a NUL byte (at byte " + std::to_string(at) +
                   "), so it is no text: a text file is sent as lines, its line ends changed; give it as --file " + path +
                   " to keep its bytes";
    }
    return {};
}

std::string refusedEntry(const publish::PackageSpec& package) {
    for (const auto& e : package.entries)
        if (std::string fault = entryFault(e); !fault.empty()) return fault;
    return {};
}

bool parseVersion(const std::string& text, int32_t& version) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v > 0x7fffffffull) return false;
    version = static_cast<int32_t>(v);
    return true;
}

std::string missingLibraryFolder(const std::vector<std::pair<std::string, std::string>>& libraries) {
    for (const auto& [libref, dir] : libraries) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec))
            return "--library " + libref + "=" + dir + ": the folder " + dir + " does not exist (a library folder is "
                   "never created; make it first)";
    }
    return {};
}

void archiveLocationOptions(publish::DestinationSpec& d, const publish::OptionList& common, bool archiveMode,
                            const std::string& archiveName) {
    // In archive mode a destination without a place writes a temporary archive, named by
    // --archive-name when it names none itself.
    const publish::OptionList given = publish::destinationOptions(common, d);
    if (d.location.empty() && archiveMode && archivePath(given).empty())
        d.options.insert(d.options.begin(), {"ARCHIVE_PATH", "TEMPFILE"});
    std::string path, name;
    if (!d.location.empty()) {
        // A file: URL of this machine is its path here; a relative path is the caller's.
        const ArchiveLocation where = pubDescribeArchiveLocation(fromCallerFolder(d.location));
        path = where.path.empty() ? where.folder : where.folder.empty() ? std::string(".") : where.folder;
        name = where.name;
        d.location.clear();
    }
    if (name.empty() && !archiveName.empty() && optionValue(given, "ARCHIVE_NAME").empty() &&
        optionValue(given, "NAME").empty())
        name = archiveName;
    if (!name.empty()) d.options.insert(d.options.begin(), {"ARCHIVE_NAME", name});
    if (!path.empty()) d.options.insert(d.options.begin(), {"ARCHIVE_PATH", path});
}

std::string missingArchiveFolder(const publish::PublishSpec& spec) {
    std::vector<publish::OptionList> lists;
    for (const auto& d : spec.destinations) lists.push_back(publish::destinationOptions(spec.options, d));
    if (spec.destinations.empty()) lists.push_back(spec.options);
    for (const auto& options : lists) {
        const std::string given = archivePath(options);
        const ArchiveLocation where = pubDescribeArchiveLocation(given);
        if (where.path.empty()) continue;   // no folder of this machine
        const std::string& path = where.path;
        std::error_code ec;
        if (!fs::is_directory(path, ec)) {
            if (fs::exists(path, ec))
                return "the ARCHIVE_PATH " + given + " is a file, not a folder (an ARCHIVE --location names a folder, or a "
                       ".qpk file in one)";
            return "the ARCHIVE_PATH folder " + given + " does not exist; create it first";
        }
        std::string name = optionValue(options, "ARCHIVE_NAME");
        if (name.empty()) name = optionValue(options, "NAME");
        if (name.empty()) continue;
        if (!endsWithQpk(name)) name += ".qpk";
        const fs::path archive = fs::path(path) / name;
        if (fs::is_directory(archive, ec))
            return "the package archive " + archive.string() + " would replace a folder of that name (to publish into "
                   "that folder, give --location " + archive.string() + "/)";
    }
    return {};
}

}  // namespace qelhost
