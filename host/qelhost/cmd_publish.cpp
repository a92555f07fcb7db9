// qelhost publish --to WORD [--option NAME=VALUE]... ENTRIES...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <strings.h>
#include <memory>
#include <string>
#include <vector>
#include "host/core/host.h"
#include "host/core/interrupt_cleanup.h"
#include "host/datasets/dataset_api.h"
#include "host/libraries/data_state.h"
#include "host/publish/parsed_location.h"
#include "host/publish/publish_routine.h"
#include "host/qelhost/commands.h"
#include "host/qelhost/held_errors.h"
#include "host/qelhost/publish_stops.h"
#include "host/qelhost/transport_options.h"
#include "host/qelhost/publish_cli.h"
#include "host/qelhost/usage.h"
#include "host/publish/option_precedence.h"
#include "common/contract/publish_records.h"
#include "common/status.h"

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
// each destination of the command line went. Each destination's --location becomes what its
// transport's location rule makes of it: an archive's options, WebDAV's location items, a
// queue's location items (its location options, the common ones among them, too).
std::vector<publish::PublishSpec> groupByTransport(const PublishCommand& c, std::vector<Placement>& placed) {
    const publish::PublishSpec& common = c.spec;
    std::vector<publish::PublishSpec> specs;
    for (const auto& [word, d] : c.destinations) {
        const TransportFacts& t = publishFacts(word);
        const std::string& to = word;
        auto it = std::find_if(specs.begin(), specs.end(), [&](const publish::PublishSpec& s) { return s.to == to; });
        if (it == specs.end()) {
            specs.push_back(common);
            specs.back().to = word;
            if (t.publishRule == LocationRule::queueUrl) specs.back().options.clear();
            it = specs.end() - 1;
        }
        publish::DestinationSpec dest = d;
        switch (t.publishRule) {
        case LocationRule::archive: archiveLocationOptions(dest, common.options, common.mode == 1, common.archiveName); break;
        case LocationRule::webParent:
        case LocationRule::webUrl:
            if (!dest.location.empty()) dest.parsed = publish::webDavLocationItems(dest.location);
            break;
        case LocationRule::queueUrl: {
            publish::OptionList kept;
            for (const auto& [name, value] : publish::destinationOptions(common.options, dest))
                if (!queueLocationItem(name, value, dest.parsed)) kept.emplace_back(name, value);
            dest.options = kept;
            break;
        }
        case LocationRule::none: break;
        }
        placed.push_back({static_cast<size_t>(it - specs.begin()), it->destinations.size()});
        it->destinations.push_back(std::move(dest));
    }
    // A publish to one destination of a transport published once per destination keeps the
    // simple form: its options are the request's.
    for (auto& s : specs)
        if (publishFacts(s.to).form == PublishForm::perDestinationPublish && s.destinations.size() == 1 &&
            s.destinations[0].location.empty()) {
            s.options = publish::destinationOptions(s.options, s.destinations[0]);
            s.destinations.clear();
        }
    return specs;
}

// What can be refused before a session starts, as the mistake: empty when nothing is. Every
// check that needs no server and no session is made here, so that a mistake is a usage error
// and nothing is written anywhere.
std::string refusedBeforeStart(PublishCommand& c, const std::vector<publish::PublishSpec>& specs) {
    if (std::string reason = missingFileEntry(c.package); !reason.empty()) return reason;
    if (std::string reason = binaryTextFile(c.package); !reason.empty()) return reason;
    if (std::string reason = refusedEntry(c.package); !reason.empty())
        return reason + ", and the package could not be retrieved as given";
    if (std::string reason = missingLibraryFolder(c.libraries); !reason.empty()) return reason;
    if (std::string reason = packageFault(c, specs); !reason.empty()) return reason;
    for (const auto& s : specs)
        if (publishFacts(s.to).writesArchive())
            if (std::string why = missingArchiveFolder(s); !why.empty()) return why;
    return nameCsvEntries(c.csvEntries);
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

// Whether the package goes into a package archive somewhere: an ARCHIVE destination, or any
// destination in archive mode.
bool intoArchive(const std::vector<publish::PublishSpec>& specs) {
    for (const auto& s : specs)
        if (publishFacts(s.to).writesArchive() || s.mode != 0) return true;
    return false;
}

// Messages that only say a destination failed, which its own line says: the transports' "could
// not be published to URL" (an error of davput, a note and an error of siteput).
constexpr StatusCode kDestinationFailedMessages[] = {PUB_E_DESTINATION_FAILED, PUB_N_DESTINATION_FAILED, PUB_E_DESTINATIONS_FAILED_SITE};

// Messages the destination lines say already, held and never shown: where an archive-mode
// package went (the written line names the archive) and a refusal to replace (the failed line).
constexpr StatusCode kToldByTheLines[] = {PUB_N_ARCHIVE_IN_FOLDER, PUB_E_EXISTS_NOREPLACE};

// Each failure is told once, by its destination's line, which holds the message of its status.
void showOtherErrors(const std::vector<publish::PublishOutcome>& outcomes) {
    std::vector<StatusCode> told(std::begin(kDestinationFailedMessages), std::end(kDestinationFailedMessages));
    told.insert(told.end(), std::begin(kToldByTheLines), std::end(kToldByTheLines));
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
    config.heldStatuses.insert(config.heldStatuses.end(), std::begin(kToldByTheLines), std::end(kToldByTheLines));
    HostRuntime runtime(config);
    std::vector<publish::PublishOutcome> outcomes;
    std::vector<bool> reported;
    if (StatusCode st = runtime.startStatus()) {
        std::fprintf(stderr, "qelhost publish: %s (status 0x%08x)\n", runtime.startError().c_str(), st);
        outcomes = notTried(specs, "the host session did not start");
    } else if (!assignLibraries(c.libraries)) {
        outcomes = notTried(specs, "the package's libraries could not be made ready");
    } else if (std::string missing = missingDataSet(c); !missing.empty()) {
        // A mistake of the command line all the same, found once the libraries are there.
        return usageError("publish", missing);
    } else if (int rc = loadCsvEntries(c.csvEntries); rc == 2) {
        return rc;
    } else if (rc != 0) {
        outcomes = notTried(specs, "the package's CSV files could not be loaded");
    } else {
        // Each destination is reported the moment it is done; a stop signal that waited while a
        // destination finished or undid its step ends the run right after that one's line, and
        // every destination not begun gets a line of its own.
        StopCheckpoint checkpoint;
        PublishStops stops(c, specs, placed);
        stops.arm(true);
        std::vector<StatusCode> told(std::begin(kDestinationFailedMessages), std::end(kDestinationFailedMessages));
        told.insert(told.end(), std::begin(kToldByTheLines), std::end(kToldByTheLines));
        publish::publishPackages(runtime, c.package, specs, &outcomes,
                                 [&](size_t spec, size_t index, const publish::PublishOutcome& destination,
                                     const publish::PublishOutcome& whole) {
                                     // Told first: a stop while its line goes out counts it as it is.
                                     stops.told(spec, index, destination.delivery);
                                     stops.arm(true);
                                     reportDestination(c, specs, placed, spec, index, destination, whole, reported);
                                     if (destination.delivery == publish::Delivery::failed) told.push_back(destination.status);
                                     // The run may end here: what else was held (where a package was
                                     // left, say) is out before it does.
                                     if (stopPending() != 0) showOtherHeldErrors(told);
                                     stops.endIfStopped(checkpoint,
                                                        statusIs(destination.status, PUB_E_PUBLISH_STOPPED));
                                 });
    }
    const bool all = reportOutcomes(c, specs, placed, outcomes, reported);
    // A run in which every destination was written has no failure to tell: what a transport
    // journalled on the way (an answer lost, then read back and found done) goes unsaid.
    if (all) takeHeldMessages();
    else showOtherErrors(outcomes);
    return all ? 0 : 1;
}

}  // namespace

int cmdPublish(int argc, char** argv) {
    PublishCommand c;
    readPublishCommandLine(c, argc, argv);
    if (c.error.empty()) c.error = destinationFault(c);
    if (c.error.empty()) c.error = unassignedLibrary(c);
    if (c.error.empty() && c.package.entries.empty())
        c.error = "the package has no entry: give one at least (--file PATH, --text-file PATH, ...)";
    if (!c.error.empty()) return usageError("publish", c.error);
    std::vector<Placement> placed;
    std::vector<publish::PublishSpec> specs = groupByTransport(c, placed);
    if (std::string reason = refusedBeforeStart(c, specs); !reason.empty()) return usageError("publish", reason);
    if (intoArchive(specs)) noteDriveLetterNames(c.package);
    noteNotCarried(c);
    PublishStops(c, specs, placed).arm(false);
    return publishInSession(c, specs, placed);
}

}  // namespace qelhost
