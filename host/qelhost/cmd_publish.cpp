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
#include "common/csv_writer.h"
#include "host/datasets/dataset_api.h"
#include "host/publish/parsed_location.h"
#include "host/publish/publish_routine.h"
#include "host/qelhost/commands.h"
#include "host/qelhost/publish_cli.h"
#include "host/qelhost/usage.h"
#include "host/publish/option_precedence.h"
#include "common/contract/publish_records.h"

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
        auto it = std::find_if(specs.begin(), specs.end(), [&](const publish::PublishSpec& s) { return s.to == word; });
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

// CSV files become data sets first, each in a library of its own in the work folder, so that
// two files of one name (or of names that differ in case only, as member names do) stay two
// data sets; their entries then name those.
bool loadCsvEntries(const std::vector<std::pair<PackageSpec*, size_t>>& csvEntries) {
    if (csvEntries.empty()) return true;
    std::string dir;
    StatusCode st = workFolder(dir);
    for (size_t k = 0; k < csvEntries.size() && st == 0; ++k) {
        EntrySpec& e = csvEntries[k].first->entries[csvEntries[k].second];
        char libref[9];
        std::snprintf(libref, sizeof libref, "QELC%04zu", k % 10000);
        std::string folder = dir + "/publish_csv/" + libref;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);   // a failure shows in the assignment
        st = data::assignLibrary(libref, folder);
        if (st != 0) {
            std::fprintf(stderr, "qelhost publish: CSV files cannot be loaded: status 0x%08x %s\n", st,
                         statusText(st).c_str());
            return false;
        }
        std::string stem = std::filesystem::path(e.path).stem().string();
        if (stem.empty() || stem.size() > 32) stem = "csv" + std::to_string(k + 1);
        st = data::importCsv(libref, stem, e.path, 0, kCsvNoLabelsRow);   // a names row, no labels row
        if (st != 0) {
            std::fprintf(stderr, "qelhost publish: CSV file %s: status 0x%08x %s\n", e.path.c_str(), st,
                         statusText(st).c_str());
            return false;
        }
        e.libref = libref;
        e.member = stem;
        e.path.clear();
    }
    if (st != 0) std::fprintf(stderr, "qelhost publish: CSV files cannot be loaded: status 0x%08x %s\n", st, statusText(st).c_str());
    return st == 0;
}

// The session: libraries, CSV files, then every destination.
int publishInSession(PublishCommand& c, const std::vector<publish::PublishSpec>& specs, const std::vector<Placement>& placed) {
    HostConfig config;
    config.echoMessages = true;
    config.keepModulesMapped = true;
    HostRuntime runtime(config);
    std::vector<publish::PublishOutcome> outcomes;
    if (StatusCode st = runtime.startStatus()) {
        std::fprintf(stderr, "qelhost publish: %s (status 0x%08x)\n", runtime.startError().c_str(), st);
        outcomes = notTried(specs, "the host session did not start");
    } else if (!assignLibraries(c.libraries) || !loadCsvEntries(c.csvEntries)) {
        outcomes = notTried(specs, "the package's libraries or CSV files could not be made ready");
    } else if (std::string missing = missingDataSet(c); !missing.empty()) {
        std::fprintf(stderr, "qelhost publish: not published: %s.\n", missing.c_str());
        outcomes = notTried(specs, "the package was refused before anything was sent");
    } else {
        publish::publishPackages(runtime, c.package, specs, &outcomes);
    }
    return reportOutcomes(c, specs, placed, outcomes) ? 0 : 1;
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
