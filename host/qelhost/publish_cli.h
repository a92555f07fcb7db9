// `qelhost publish`: what its command line builds, what is checked before a session starts,
// where a local location points, and what a person is told of each destination.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "common/contract/publish_records.h"
#include "host/core/host.h"
#include "host/publish/publish_routine.h"

namespace qelhost {

// What the command line builds: the package, what every destination shares, the destinations
// in order, the libraries to assign and the CSV files to load first.
struct PublishCommand {
    PublishCommand() { stack.push_back(&package); }
    PublishCommand(const PublishCommand&) = delete;
    PublishCommand& operator=(const PublishCommand&) = delete;

    publish::PackageSpec package;
    publish::PublishSpec spec;   // what every destination shares
    std::vector<std::pair<std::string, publish::DestinationSpec>> destinations;
    std::vector<std::pair<std::string, std::string>> libraries;
    std::vector<std::pair<publish::PackageSpec*, size_t>> csvEntries;   // entries move while the list grows
    std::vector<publish::PackageSpec*> stack;                           // the package the entries go into
    publish::EntrySpec* last = nullptr;
    publish::HtmlPieceSpec* lastPiece = nullptr;
    std::string error;
    bool help = false;

    publish::PackageSpec& current() { return *stack.back(); }
    publish::EntrySpec& add(int32_t kind) {
        current().entries.emplace_back();
        last = &current().entries.back();
        last->kind = kind;
        lastPiece = nullptr;
        return *last;
    }
    publish::EntrySpec* html() {
        if (last == nullptr || last->kind != ENTRY_HTML) {
            error = "an --html-... piece needs an --html entry before it";
            return nullptr;
        }
        return last;
    }
    // The entry a modifier flag changes: the last one given.
    publish::EntrySpec* modified(const std::string& flag) {
        if (last == nullptr) error = flag + " needs an entry before it";
        return last;
    }
    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }
};

// Reads the command line into `c`; c.error says what is wrong with it, c.help asks for the usage.
void readPublishCommandLine(PublishCommand& c, int argc, char** argv);

// Why the package cannot be published so that its own retrieve gives it back, or empty:
// a member name that is not UTF-8, holds control characters or is the package's own data
// member.
std::string refusedEntry(const publish::PackageSpec& package);

// An entry version as given on the command line; false when it is not a number that fits.
bool parseVersion(const std::string& text, int32_t& version);

// The folder of a --library that must exist before the session assigns it (the assignment
// would create it).
std::string missingLibraryFolder(const std::vector<std::pair<std::string, std::string>>& libraries);

// An ARCHIVE destination's --location becomes its ARCHIVE_PATH (and ARCHIVE_NAME when it names
// a .qpk file); a local ARCHIVE_PATH that is no folder is named here, before anything is written.
void archiveLocationOptions(publish::DestinationSpec& destination);
std::string missingArchiveFolder(const publish::PublishSpec& spec);

// One line per destination: where it was published, or that it was not; true when every
// destination has the package.
bool reportOutcomes(const std::vector<publish::PublishSpec>& specs, const std::vector<publish::PublishOutcome>& outcomes,
                    StatusCode status, const std::vector<IssuedStatus>& issued);

}  // namespace qelhost
