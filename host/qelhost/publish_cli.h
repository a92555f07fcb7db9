// `qelhost publish`: what its command line builds, what is checked before a session starts,
// where a local location points, and what a person is told of each destination.
#pragma once
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "common/contract/publish_records.h"
#include "host/core/host.h"
#include "host/publish/publish_routine.h"
#include "host/qelhost/flag_table.h"

namespace qelhost {

// A --csv entry: where it is in the package, the columns read as text whatever they hold, and
// the data set it becomes (named before the session starts).
struct CsvEntry {
    publish::PackageSpec* package = nullptr;   // entries move while the list grows: found by index
    size_t index = 0;
    std::vector<std::string> textColumns;
    std::string dataSet;

    publish::EntrySpec& entry() const { return package->entries[index]; }
};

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
    std::vector<CsvEntry> csvEntries;
    std::vector<publish::PackageSpec*> stack;                           // the package the entries go into
    publish::EntrySpec* last = nullptr;
    publish::HtmlPieceSpec* lastPiece = nullptr;
    std::string error;
    // The flags given (one that takes a value: with one), each with the flag of the entry it
    // came after, for what a transport cannot carry.
    std::set<std::pair<std::string, std::string>> flagsGiven;
    // What a flag given once is once for: the entries and HTML pieces in the order given.
    size_t entries = 0, pieces = 0;
    // The flag of the last entry, and the entry count when it was noted.
    std::string entryFlag;
    size_t entriesNoted = 0;

    publish::PackageSpec& current() { return *stack.back(); }
    publish::EntrySpec& add(int32_t kind) {
        current().entries.emplace_back();
        last = &current().entries.back();
        last->kind = kind;
        lastPiece = nullptr;
        ++entries;
        return *last;
    }
    void piece(publish::HtmlPieceSpec* p) {
        lastPiece = p;
        ++pieces;
    }
    // A flag read: one that added an entry becomes the entry flag of the modifiers after it.
    void noteGiven(const std::string& flag) {
        if (entries != entriesNoted) {
            entriesNoted = entries;
            entryFlag = flag;
        }
        flagsGiven.emplace(flag, entryFlag);
    }
    std::string scopeKey(Once once, const std::string& value) const;
    std::string scopeWords(Once once) const;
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

// The value of the option of that name (in any case) among `options`; empty when none.
std::string optionValue(const publish::OptionList& options, std::string_view name);
// ARCHIVE_PATH (or PATH) among the options.
std::string archivePath(const publish::OptionList& options);

// Reads the command line into `c`; c.error says what is wrong with it.
void readPublishCommandLine(PublishCommand& c, int argc, char** argv);
// The help's lines of every publish flag, from the table the command line is read by; the table.
std::string publishFlagsHelp();
std::vector<FlagFacts> publishFlagFacts();

// Why a name from the command line cannot be one name in a package as a retrieve writes it
// back (`noun` says whose: "a file name"): empty, . or .., a '/' or '\', a second character ':'
// (read as a drive letter), a control character, not UTF-8, longer than a file name may be.
std::string singleNameFault(const std::string& flag, const std::string& name, const std::string& noun);

// The data set each --csv file becomes: --dest-name, else the file's stem when it is a data set
// name, else a generated csvN; a name that differs from an earlier one in case only gets one of
// its own (NAME_2). Generated names are said on standard error. The mistake (a file that cannot
// be read, a --dest-name that is no name, two files of one name), or empty.
std::string nameCsvEntries(std::vector<CsvEntry>& entries);
// Loads each --csv file into a data set of a library of its own in the work folder, with what
// the load changed said on standard error. 0, or the exit code after the first failure's
// message: 2 for a mistake of the command line (a --text-columns name the file lacks), else 1.
int loadCsvEntries(std::vector<CsvEntry>& entries);

// What is wrong with the destinations as given, checked against the options each transport
// takes: an option it does not take, a word none of its words, what it needs but was not
// given. Empty when nothing is.
std::string destinationFault(const PublishCommand& c);

// An entry of a library (--dataset, --mddb, ...) whose library no --library assigns (WORK is
// always there); empty when there is none.
std::string unassignedLibrary(const PublishCommand& c);
// A --dataset whose library, assigned in the running session, holds no such data set.
std::string missingDataSet(const PublishCommand& c);

// A file entry that names no file it may read: a folder, nothing, a file it may not read; empty
// when every one names a file.
std::string missingFileEntry(const publish::PackageSpec& package);
// Why a local file cannot be read ("No such file or directory", "Permission denied", a folder),
// or empty.
std::string unreadableFile(const std::string& path);
// The name a file entry gets in a package archive: the part after the last '/' or '\\', without
// a drive prefix (a second character ':') when no folder is put before it.
std::string archiveMemberName(const publish::EntrySpec& e);
// A note for each file entry stored in a package archive under a name other than its own: a
// name whose second character is ':' reads there as a drive letter and its file name.
void noteDriveLetterNames(const publish::PackageSpec& package);
// A --text-file that holds a NUL byte: a binary file, which the text entry's line rule would
// change; empty when there is none.
std::string binaryTextFile(const publish::PackageSpec& package);

// Why the package cannot be published so that its own retrieve gives it back, or empty:
// a member name that is not UTF-8, holds control characters or is the package's own data
// member.
std::string refusedEntry(const publish::PackageSpec& package);

// An entry version as given on the command line; false when it is not a number that fits.
bool parseVersion(const std::string& text, int32_t& version);

// A --library whose folder does not exist (the assignment would create it), as the mistake.
std::string missingLibraryFolder(const std::vector<std::pair<std::string, std::string>>& libraries);

// An ARCHIVE destination's --location becomes its ARCHIVE_PATH (and ARCHIVE_NAME when it names
// a .qpk file); a local ARCHIVE_PATH that is no folder is named here, with why, before anything
// is written. In archive mode one given no place at all writes a temporary archive.
void archiveLocationOptions(publish::DestinationSpec& destination, const publish::OptionList& common, bool archiveMode,
                            const std::string& archiveName);
std::string missingArchiveFolder(const publish::PublishSpec& spec);

// Where each destination of the command line went: its transport's spec and its place there.
struct Placement {
    size_t spec = 0;
    size_t index = 0;
};

// One line per destination of the command line, in its order: written (and where), failed
// (and why) or not tried (and why). True when every destination has the package.
bool reportOutcomes(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs,
                    const std::vector<Placement>& placed, const std::vector<publish::PublishOutcome>& outcomes,
                    const std::vector<bool>& reported = {});
// The line of one destination the moment its publish returned (`reported` marks it, so that
// reportOutcomes passes over it at the end).
void reportDestination(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs,
                       const std::vector<Placement>& placed, size_t spec, size_t index,
                       const publish::PublishOutcome& destination, const publish::PublishOutcome& whole,
                       std::vector<bool>& reported);

// Every destination not tried, for a refusal before anything was made: `why`.
std::vector<publish::PublishOutcome> notTried(const std::vector<publish::PublishSpec>& specs, const std::string& why);

// The line of destination i of the command line that says `what` became of it ("not tried",
// "failed") and why, with its status when there is one, its '\n' at the end.
std::string destinationLine(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs,
                            const std::vector<Placement>& placed, size_t i, const std::string& what,
                            const std::string& why, StatusCode status = 0);

// What of the package the command's mode and transports cannot carry as it went, or what an
// archive cannot hold: a text over the package archive's limit (when the package goes into an
// archive), two entries stored under one name; empty when nothing.
std::string packageFault(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs);
// The notes of what a destination's transport sends but does not bring back as it went.
void noteNotCarried(const PublishCommand& c);

}  // namespace qelhost
