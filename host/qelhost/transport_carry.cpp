#include "host/qelhost/transport_carry.h"
#include <cstdio>
#include <functional>
#include "common/shown_text.h"
#include "host/publish/option_precedence.h"

namespace qelhost {
namespace {

using publish::EntrySpec;
using publish::PackageSpec;

// Every entry of the package, nested ones too; the first non-empty answer of `check`.
std::string firstOf(const PackageSpec& package, const std::function<std::string(const EntrySpec&)>& check) {
    for (const EntrySpec& e : package.entries) {
        if (std::string why = check(e); !why.empty()) return why;
        if (e.kind == ENTRY_PACKAGE && e.nested)
            if (std::string why = firstOf(*e.nested, check); !why.empty()) return why;
    }
    return {};
}

// A text as a message shows it: its beginning, when it is long.
std::string opening(const std::string& text) {
    return pubShownText(text.size() > 40 ? text.substr(0, 40) + "..." : text);
}

// The place (from 1) of the first destination of that transport, or 0; in collection mode
// only, when `collection` says so.
size_t destinationOf(const PublishCommand& c, std::string_view word, bool collection) {
    if (collection && c.spec.mode != 0) return 0;
    for (size_t i = 0; i < c.destinations.size(); ++i)
        if (c.destinations[i].first == word) return i + 1;
    return 0;
}

std::string longReference(const EntrySpec& e) {
    if (e.kind != ENTRY_REFERENCE || e.reference.size() <= kLongestReference) return {};
    return "--reference " + opening(e.reference) + ": a reference holds at most 65,535 bytes, the most a retrieve hands "
           "back (this one holds " + std::to_string(e.reference.size()) + ")";
}

// A file's destination name and a nested package's name become a file or folder of the
// retrieve, whose file system takes no longer name.
std::string longName(const EntrySpec& e) {
    const bool file = e.kind == ENTRY_TEXT_FILE || e.kind == ENTRY_BINARY_FILE;
    const std::string& name = file ? e.destinationName : e.kind == ENTRY_PACKAGE ? e.nestedName : std::string();
    if (name.size() <= kLongestName) return {};
    return std::string(file ? "--dest-name " : "--nested ") + opening(name) +
           ": a name holds at most 255 bytes, the most a file system takes for the file or folder a retrieve "
           "writes (this one holds " + std::to_string(name.size()) + ")";
}

// In collection mode a file is one message, resource or document named by its file name alone:
// only a package archive keeps the folder a file is in.
std::string fileFolder(const PublishCommand& c) {
    for (std::string_view word : {"QUEUE", "WEBDAV", "SHAREPOINT"}) {
        const size_t destination = destinationOf(c, word, true);
        if (!destination) continue;
        std::string why = firstOf(c.package, [&](const EntrySpec& e) -> std::string {
            if ((e.kind != ENTRY_TEXT_FILE && e.kind != ENTRY_BINARY_FILE) || e.folder.empty()) return {};
            return "--folder " + pubShownText(e.folder) + ": " + std::string(word) + " (destination " +
                   std::to_string(destination) + ") keeps no folder of a file in collection mode, where a file is "
                   "stored under its file name alone; give --archive-mode to keep it, or leave --folder out";
        });
        if (!why.empty()) return why;
    }
    return {};
}

// In collection mode SharePoint stores a data set (not asked for as CSV) as the host's transport
// file of the whole data set: the export applies no options.
std::string siteDataSetOptions(const PublishCommand& c) {
    const size_t destination = destinationOf(c, "SHAREPOINT", true);
    if (!destination) return {};
    return firstOf(c.package, [&](const EntrySpec& e) -> std::string {
        if (e.kind != ENTRY_DATASET || e.asCsv || e.options.find_first_not_of(' ') == std::string::npos) return {};
        return "--options " + opening(e.options) + ": SHAREPOINT (destination " + std::to_string(destination) +
               ") stores a data set in collection mode as the host's transport file of the whole data set, which "
               "applies no options; give --dataset-csv or --archive-mode to keep them, or leave --options out";
    });
}

// A queue is written by messages; it has no place of the package to hand back.
std::string queueReturnLocation(const PublishCommand& c) {
    const size_t destination = c.spec.returnLocation ? destinationOf(c, "QUEUE", false) : 0;
    if (!destination) return {};
    return "--return-location: QUEUE (destination " + std::to_string(destination) +
           ") hands back no place of the package (its queue is the --location given); leave --return-location out";
}

// The reference archive names the package archive of the work folder, which the publish
// removes when it ends: no retrieve could follow it.
std::string referenceArchive(const PublishCommand& c) {
    if (c.spec.mode == 0) return {};
    for (size_t i = 0; i < c.destinations.size(); ++i) {
        const auto& [word, d] = c.destinations[i];
        if (word != "QUEUE" || optionValue(publish::destinationOptions(c.spec.options, d), "ARCHIVE_SELECT") != "2")
            continue;
        return "--option ARCHIVE_SELECT=2: QUEUE (destination " + std::to_string(i + 1) +
               ") would be sent the reference archive, which names the package archive in the work folder, removed "
               "when the publish ends: no retrieve could read it; give ARCHIVE_SELECT=1 or leave it out";
    }
    return {};
}

}  // namespace

std::string uncarriedByDestination(const PublishCommand& c) {
    if (std::string why = firstOf(c.package, longReference); !why.empty()) return why;
    if (std::string why = firstOf(c.package, longName); !why.empty()) return why;
    if (std::string why = fileFolder(c); !why.empty()) return why;
    if (std::string why = siteDataSetOptions(c); !why.empty()) return why;
    if (std::string why = queueReturnLocation(c); !why.empty()) return why;
    return referenceArchive(c);
}

void noteRenamedByDestination(const PublishCommand& c) {
    if (!destinationOf(c, "QUEUE", true)) return;
    firstOf(c.package, [](const EntrySpec& e) {
        if (e.kind == ENTRY_PACKAGE && !e.nestedName.empty())
            std::fprintf(stderr,
                         "qelhost publish: note: --nested %s: a QUEUE in collection mode keeps no name of a nested "
                         "package, so it comes back in a folder named by its entry id (entry-N).\n",
                         pubShownText(e.nestedName).c_str());
        return std::string();
    });
}

}  // namespace qelhost
