// qelhost publish --to WORD [--option NAME=VALUE]... ENTRIES...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <strings.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include "host/core/host.h"
#include "host/core/interrupt_cleanup.h"
#include "common/csv_writer.h"
#include "host/datasets/dataset_api.h"
#include "host/libraries/data_state.h"
#include "host/publish/parsed_location.h"
#include "host/publish/publish_routine.h"
#include "host/qelhost/commands.h"
#include "host/qelhost/held_errors.h"
#include "host/qelhost/publish_cli.h"
#include "host/qelhost/usage.h"
#include "host/publish/option_precedence.h"
#include "common/contract/publish_records.h"
#include "common/contract/siteput_status.h"

namespace qelhost {
namespace {
using publish::EntrySpec;
using publish::PackageSpec;

// Queue location options become items of the parsed location.
bool queueLocationItem(const std::string& name, const std::string& value, publish::LocationSpec& spec) {
    static const std::pair<const char*, uint32_t> codes[] = {
        {"QUEUE_MANAGER", LOC_QUEUE_MANAGER}, {"QUEUE_NAME", LOC_QUEUE_NAME}, {"QUEUE_SYSTEM", LOC_QUEUE_SYSTEM},
        {"MSMQ_PATH", LOC_MSMQ_PATH},         {"ARCHIVE_SELECT", LOC_ARCHIVE_SELECT}, {"LIMIT", LOC_LIMIT},
        {"LOCATION", LOC_LOCATION_TEXT}};
    for (const auto& [word, code] : codes)
        if (strcasecmp(name.c_str(), word) == 0) {
            publish::LocationValueSpec v{value, std::atoi(value.c_str()), {}};
            spec.items.push_back(publish::LocationItemSpec{code, {v}});
            return true;
        }
    return false;
}

// One PublishSpec per transport word, in the order the words first appear; `placed` says where
// each destination of the command line went. Queue location options become location items of
// each destination, the common ones among them too.
std::vector<publish::PublishSpec> groupByTransport(const publish::PublishSpec& common,
                                                   const std::vector<std::pair<std::string, publish::DestinationSpec>>& dests,
                                                   std::vector<Placement>& placed) {
    std::vector<publish::PublishSpec> specs;
    for (const auto& [word, d] : dests) {
        const std::string& to = word;
        auto it = std::find_if(specs.begin(), specs.end(), [&](const publish::PublishSpec& s) { return s.to == to; });
        if (it == specs.end()) {
            specs.push_back(common);
            specs.back().to = word;
            if (word == "QUEUE") specs.back().options.clear();
            it = specs.end() - 1;
        }
        publish::DestinationSpec dest = d;
        if (word == "ARCHIVE") archiveLocationOptions(dest);
        if (word == "WEBDAV" && !dest.location.empty()) dest.parsed = publish::webDavLocationItems(dest.location);
        if (word == "QUEUE") {
            publish::OptionList kept;
            for (const auto& [name, value] : publish::destinationOptions(common.options, dest))
                if (!queueLocationItem(name, value, dest.parsed)) kept.emplace_back(name, value);
            dest.options = kept;
        }
        placed.push_back({static_cast<size_t>(it - specs.begin()), it->destinations.size()});
        it->destinations.push_back(std::move(dest));
    }
    // A publish to one destination of zipput keeps the simple form: its options are the request's.
    for (auto& s : specs)
        if (s.to == "ARCHIVE" && s.destinations.size() == 1 && s.destinations[0].location.empty()) {
            s.options = publish::destinationOptions(s.options, s.destinations[0]);
            s.destinations.clear();
        }
    return specs;
}

// What can be refused before a session starts, with its reason: empty when nothing is.
std::string refusedBeforeStart(const PackageSpec& package, const std::vector<std::pair<std::string, std::string>>& libraries,
                               const std::vector<publish::PublishSpec>& specs) {
    if (std::string reason = missingFileEntry(package); !reason.empty()) return reason;
    if (std::string reason = binaryTextFile(package); !reason.empty()) return reason;
    if (std::string reason = refusedEntry(package); !reason.empty())
        return reason + ", and the package could not be retrieved as given";
    if (std::string dir = missingLibraryFolder(libraries); !dir.empty())
        return "the library folder " + dir + " does not exist";
    for (const auto& s : specs)
        if (s.to == "ARCHIVE")
            if (std::string why = missingArchiveFolder(s); !why.empty()) return why;
    return {};
}

// Assigns the --library folders in the running session; false (with a message) on the first
// that fails.
bool assignLibraries(const std::vector<std::pair<std::string, std::string>>& libraries) {
    for (const auto& [libref, dir] : libraries) {
        StatusCode st = data::assignLibrary(libref, dir);
        if (st != 0) {
            std::fprintf(stderr, "qelhost publish: library %s: status 0x%08x %s\n", libref.c_str(), st,
                         statusText(st).c_str());
            return false;
        }
    }
    return true;
}

// The data set each --csv file becomes: --dest-name when given, else the file's stem when that
// is a data set name, else a generated csvN that no other file takes (said on standard
// error). Two files may not take one name; names that differ in case only are two data sets.
// False (with a message) on the first refusal.
bool nameCsvDataSets(std::vector<EntrySpec*>& entries, std::vector<std::string>& names) {
    auto failed = [](const EntrySpec& e, const std::string& why) {
        std::fprintf(stderr, "qelhost publish: --csv %s: %s\n", e.path.c_str(), why.c_str());
        return false;
    };
    std::vector<bool> generated(entries.size());
    for (size_t k = 0; k < entries.size(); ++k) {
        const EntrySpec& e = *entries[k];
        std::string stem = std::filesystem::path(e.path).stem().string();
        if (!e.destinationName.empty() && !data::validName(e.destinationName))
            return failed(e, "--dest-name " + e.destinationName + " is not a data set name (letters, digits and _, "
                             "not beginning with a digit, at most 32 characters).");
        names.push_back(!e.destinationName.empty() ? e.destinationName : stem);
        generated[k] = e.destinationName.empty() && !data::validName(stem);
    }
    auto taken = [&](const std::string& name, size_t except) {
        for (size_t j = 0; j < names.size(); ++j)
            if (j != except && !generated[j] && names[j] == name) return j;
        return names.size();
    };
    for (size_t k = 0; k < entries.size(); ++k)
        if (size_t j = taken(names[k], k); !generated[k] && j < k)
            return failed(*entries[k], "its data set would be named " + names[k] + " as that of --csv " +
                                           entries[j]->path + "; give one of them --dest-name NAME.");
    for (size_t k = 0, n = 1; k < entries.size(); ++k) {
        if (!generated[k]) continue;
        while (taken("csv" + std::to_string(n), k) < names.size()) ++n;
        std::fprintf(stderr,
                     "qelhost publish: note: --csv %s: the file name is not a data set name (letters, digits and _, "
                     "not beginning with a digit, at most 32 characters); its data set is named csv%zu (--dest-name "
                     "NAME chooses one).\n",
                     entries[k]->path.c_str(), n);
        names[k] = "csv" + std::to_string(n);
        generated[k] = false;
    }
    return true;
}

// Why a --csv path cannot be read as a file, or empty.
std::string csvPathFault(const std::string& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec) return ec.message() + ".";
    if (std::filesystem::is_directory(status)) return "it is a folder, not a CSV file.";
    return {};
}

// A numeric column holds numbers its doubles do not keep as the file gives them: said once for
// the column, with the first of them.
void warnChangedNumbers(const std::string& path, const data::CsvNumberNote& n) {
    const bool missing = n.storedAs.starts_with(".");
    std::fprintf(stderr,
                 "qelhost publish: warning: --csv %s: column %lld (%s): %lld value%s cannot be kept as %s; the first, "
                 "on line %lld, is %s, stored as %s%s.\n",
                 path.c_str(), static_cast<long long>(n.column), n.name.c_str(), static_cast<long long>(n.count),
                 n.count == 1 ? "" : "s", n.count == 1 ? "it is given" : "they are given",
                 static_cast<long long>(n.firstLine), n.firstText.c_str(), n.storedAs.c_str(),
                 missing ? " (a missing value: it is beyond the largest number)"
                         : " (the nearest number a double holds)");
}

// CSV files become data sets first, each in a library of its own in the work folder, so that
// two data sets whose names differ in case only (as member names do) stay two; their entries
// then name those.
bool loadCsvEntries(const std::vector<std::pair<PackageSpec*, size_t>>& csvEntries) {
    if (csvEntries.empty()) return true;
    std::vector<EntrySpec*> entries;
    for (const auto& [package, index] : csvEntries) entries.push_back(&package->entries[index]);
    for (const EntrySpec* e : entries)
        if (std::string fault = csvPathFault(e->path); !fault.empty()) {
            std::fprintf(stderr, "qelhost publish: --csv %s: %s\n", e->path.c_str(), fault.c_str());
            return false;
        }
    std::vector<std::string> names;
    if (!nameCsvDataSets(entries, names)) return false;
    std::string dir;
    StatusCode st = workFolder(dir);
    for (size_t k = 0; k < entries.size() && st == 0; ++k) {
        EntrySpec& e = *entries[k];
        char libref[9];
        std::snprintf(libref, sizeof libref, "QELC%04zu", k % 10000);
        std::string folder = dir + "/publish_csv/" + libref;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);   // a failure shows in the assignment
        if ((st = data::assignLibrary(libref, folder)) != 0) break;
        std::vector<data::CsvNumberNote> notes;
        st = data::importCsv(libref, names[k], e.path, 0, kCsvNoLabelsRow, e.encoding, &notes);   // a names row, no labels row
        for (const auto& n : notes) warnChangedNumbers(e.path, n);
        if (st != 0) {
            const char* where = statusIs(st, VX_E_CSV_STORE) ? " (the work folder is in TMPDIR)" : "";
            std::fprintf(stderr, "qelhost publish: --csv %s: %s%s\n", e.path.c_str(), statusText(st).c_str(), where);
            return false;
        }
        e.libref = libref;
        e.member = names[k];
        e.path.clear();
        e.encoding.clear();
    }
    if (st != 0) std::fprintf(stderr, "qelhost publish: CSV files cannot be loaded: status 0x%08x %s\n", st, statusText(st).c_str());
    return st == 0;
}

// Messages that only say a destination failed, which its own line says: the transports' "could
// not be published to URL" (an error of davput, a note and an error of siteput).
constexpr StatusCode kDestinationFailedMessages[] = {PUB_E_DESTINATION_FAILED, PUB_N_DESTINATION_FAILED, PUB_E_DESTINATIONS_FAILED_SITE};

// Each failure is told once, by its destination's line, which holds the message of its status.
void showOtherErrors(const std::vector<publish::PublishOutcome>& outcomes) {
    std::vector<StatusCode> told(std::begin(kDestinationFailedMessages), std::end(kDestinationFailedMessages));
    for (const auto& spec : outcomes)
        for (const auto& o : spec.perDestination)
            if (o.delivery == publish::Delivery::failed) told.push_back(o.status);
    showOtherHeldErrors(told);
}

// The session: libraries, CSV files, then every destination.
int publishInSession(PublishCommand& c, const std::vector<publish::PublishSpec>& specs, const std::vector<Placement>& placed) {
    HostConfig config;
    config.echoMessages = true;
    config.holdErrors = true;
    config.heldStatuses.assign(std::begin(kDestinationFailedMessages), std::end(kDestinationFailedMessages));
    HostRuntime runtime(config);
    std::vector<publish::PublishOutcome> outcomes;
    std::vector<bool> reported;
    if (StatusCode st = runtime.startStatus()) {
        std::fprintf(stderr, "qelhost publish: %s (status 0x%08x)\n", runtime.startError().c_str(), st);
        outcomes = notTried(specs, "the host session did not start");
    } else if (!assignLibraries(c.libraries) || !loadCsvEntries(c.csvEntries)) {
        outcomes = notTried(specs, "the package's libraries or CSV files could not be made ready");
    } else if (std::string missing = missingDataSet(c); !missing.empty()) {
        std::fprintf(stderr, "qelhost publish: not published: %s.\n", missing.c_str());
        outcomes = notTried(specs, "the package was refused before anything was sent");
    } else {
        // Each destination is reported the moment it is done; a stop signal that waited while a
        // destination finished or undid its step ends the run right after that one's line.
        StopCheckpoint checkpoint;
        std::vector<StatusCode> told(std::begin(kDestinationFailedMessages), std::end(kDestinationFailedMessages));
        publish::publishPackages(runtime, c.package, specs, &outcomes,
                                 [&](size_t spec, size_t index, const publish::PublishOutcome& destination,
                                     const publish::PublishOutcome& whole) {
                                     reportDestination(c, specs, placed, spec, index, destination, whole, reported);
                                     if (destination.delivery == publish::Delivery::failed) told.push_back(destination.status);
                                     // The run may end here: what else was held (where a package was
                                     // left, say) is out before it does.
                                     if (stopPending() != 0) showOtherHeldErrors(told);
                                     std::fflush(stderr);
                                     checkpoint.endIfStopped();
                                 });
    }
    const bool all = reportOutcomes(c, specs, placed, outcomes, reported);
    showOtherErrors(outcomes);
    return all ? 0 : 1;
}

}  // namespace

int cmdPublish(int argc, char** argv) {
    PublishCommand c;
    readPublishCommandLine(c, argc, argv);
    if (c.error.empty()) c.error = destinationFault(c);
    if (c.error.empty()) c.error = unassignedLibrary(c);
    if (!c.error.empty()) return usageError("publish", c.error);
    std::vector<Placement> placed;
    std::vector<publish::PublishSpec> specs = groupByTransport(c.spec, c.destinations, placed);
    if (std::string reason = refusedBeforeStart(c.package, c.libraries, specs); !reason.empty()) {
        std::fprintf(stderr, "qelhost publish: not published: %s.\n", reason.c_str());
        reportOutcomes(c, specs, placed, notTried(specs, "the package was refused before anything was sent"));
        return 1;
    }
    return publishInSession(c, specs, placed);
}

}  // namespace qelhost
