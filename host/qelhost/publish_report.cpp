// What `qelhost publish` tells a person of each destination, one line each, in the order of the
// command line: "written: WORD WHERE" on standard output, "failed: WORD WHERE: WHY (status
// 0xNNNNNNNN)" and "not tried: WORD WHERE: WHY" on standard error.
#include <cstdio>
#include "host/publish/option_precedence.h"
#include "host/qelhost/caller_paths.h"
#include "host/qelhost/publish_cli.h"

namespace qelhost {
namespace {

using publish::Delivery;
using publish::PublishOutcome;

}  // namespace

std::string optionValue(const publish::OptionList& options, std::string_view name) {
    for (const auto& [n, v] : options)
        if (publish::optionName(n) == name) return v;
    return {};
}

namespace {

// The URL without "user:password@" and without a trailing '/', as the lines show it.
std::string shownUrl(const std::string& url) {
    std::string shown = pubUrlWithoutUserInfo(url);
    while (!shown.empty() && shown.back() == '/') shown.pop_back();
    return shown;
}

std::string joined(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a + b;
    return a + (a.back() == '/' ? "" : "/") + b;
}

// Where the person sent the destination: its location, else what its options name.
std::string givenWhere(const std::string& word, const publish::DestinationSpec& d, const publish::OptionList& options) {
    if (!d.location.empty()) return shownUrl(d.location);
    if (word == "ARCHIVE") {
        std::string path = optionValue(options, "ARCHIVE_PATH");
        if (path.empty()) path = optionValue(options, "PATH");
        std::string name = optionValue(options, "ARCHIVE_NAME");
        if (name.empty()) name = optionValue(options, "NAME");
        return joined(path, name);
    }
    if (word == "QUEUE") {
        std::string queue = optionValue(options, "QUEUE_NAME");
        std::string manager = optionValue(options, "QUEUE_MANAGER");
        return optionValue(options, "LOCATION").empty() ? joined(manager, queue) : optionValue(options, "LOCATION");
    }
    for (const char* url : {"COLLECTION_URL", "PARENT_URL"})
        if (std::string v = optionValue(options, url); !v.empty()) return shownUrl(v);
    std::string folder = optionValue(options, "COLLECTION_FOLDER");
    if (folder.empty()) folder = optionValue(options, "PARENT_FOLDER");
    return joined(joined(shownUrl(optionValue(options, "SITE_URL")), optionValue(options, "LIST_NAME")), folder);
}

std::string referenceOption(const PublishOutcome& o, const char* name) {
    for (const auto& [n, v] : o.referenceOptions)
        if (publish::optionName(n) == name) return v;
    return {};
}

// Where a destination that has the package holds it: the archive file or URL, the WebDAV
// collection or archive resource (never the local work file of archive mode), the SharePoint
// folder, the queue.
std::string writtenWhere(const publish::PublishSpec& spec, const publish::DestinationSpec& given,
                         const publish::OptionList& options, const PublishOutcome& o, const PublishOutcome& whole) {
    std::string where = givenWhere(spec.to, given, options);
    const bool parent = !given.location.empty() ? given.location.rfind("PARENT:", 0) == 0
                                                : !optionValue(options, "PARENT_URL").empty() ||
                                                      !optionValue(options, "PARENT_FOLDER").empty();
    if (parent && where.rfind("PARENT:", 0) == 0) where = where.substr(7);
    if (spec.to == "ARCHIVE") {
        std::string path = optionValue(options, "ARCHIVE_PATH");
        if (path.empty()) path = optionValue(options, "PATH");
        if (path == "TEMPFILE" || (path.empty() && spec.mode))
            return "a temporary archive " + o.archiveName + " (removed when the session ends)";
        return joined(shownUrl(path), o.archiveName);
    }
    if (spec.to == "QUEUE") return where;
    if (spec.mode) {
        // The archive resource or document itself, named by the archive's name.
        return joined(where, referenceOption(whole, "NAME"));
    }
    if (!o.collectionLocation.empty()) return o.collectionLocation;
    if (parent) return o.archiveName.empty() ? where + "/ (a collection of a name not handed back)" : joined(where, o.archiveName) + "/";
    return where + "/";
}

// A destination is not tried when another was refused before anything was sent.
std::string whyNotTried(const PublishCommand& c, const std::vector<Placement>& placed,
                        const std::vector<PublishOutcome>& outcomes) {
    for (size_t i = 0; i < placed.size(); ++i) {
        const Placement& p = placed[i];
        const PublishOutcome& o = outcomes[p.spec].perDestination[p.index];
        if (o.delivery == Delivery::failed)
            return "nothing was sent, because destination " + std::to_string(i + 1) + " (--to " + c.destinations[i].first +
                   ") was refused";
    }
    return "nothing was sent, because the transport could not be made ready";
}

// The line of the destination at position i of the command line.
void reportLine(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs,
                const std::vector<Placement>& placed, const std::vector<PublishOutcome>& outcomes, size_t i,
                const PublishOutcome& o, const PublishOutcome& whole) {
    const auto& [word, given] = c.destinations[i];
    const Placement& p = placed[i];
    const publish::PublishSpec& spec = specs[p.spec];
    // ARCHIVE: where its --location and options took it (ARCHIVE_PATH taken from the current
    // folder); the others: as given.
    const publish::DestinationSpec& placedSpec =
        spec.destinations.empty() ? publish::DestinationSpec{} : spec.destinations[p.index];
    const publish::OptionList options = word == "ARCHIVE" ? publish::destinationOptions(spec.options, placedSpec)
                                                          : publish::destinationOptions(c.spec.options, given);
    if (o.delivery == Delivery::written) {
        std::string where = writtenWhere(spec, given, options, o, whole);
        std::printf("written: %s %s%s\n", word.c_str(), where.c_str(),
                    o.returnedLocation.empty() ? "" : (" (returned: " + o.returnedLocation + ")").c_str());
        std::fflush(stdout);
        return;
    }
    std::string where = givenWhere(word, given, options);
    if (o.delivery == Delivery::failed)
        std::fprintf(stderr, "qelhost publish: failed: %s %s: %s (status 0x%08x)\n", word.c_str(), where.c_str(),
                     o.message.c_str(), o.status);
    else
        std::fprintf(stderr, "qelhost publish: not tried: %s %s: %s\n", word.c_str(), where.c_str(),
                     o.message.empty() ? whyNotTried(c, placed, outcomes).c_str() : o.message.c_str());
}

}  // namespace

std::vector<PublishOutcome> notTried(const std::vector<publish::PublishSpec>& specs, const std::string& why) {
    std::vector<PublishOutcome> out(specs.size());
    for (size_t s = 0; s < specs.size(); ++s) {
        out[s].perDestination.assign(std::max<size_t>(specs[s].destinations.size(), 1), PublishOutcome{});
        for (auto& d : out[s].perDestination) d.message = why;
    }
    return out;
}

void reportDestination(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs,
                       const std::vector<Placement>& placed, size_t spec, size_t index,
                       const PublishOutcome& destination, const PublishOutcome& whole, std::vector<bool>& reported) {
    reported.resize(c.destinations.size());
    for (size_t i = 0; i < c.destinations.size() && i < placed.size(); ++i) {
        if (placed[i].spec != spec || placed[i].index != index || reported[i]) continue;
        reportLine(c, specs, placed, {}, i, destination, whole);
        reported[i] = true;
    }
}

bool reportOutcomes(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs,
                    const std::vector<Placement>& placed, const std::vector<PublishOutcome>& outcomes,
                    const std::vector<bool>& reported) {
    bool all = true;
    for (size_t i = 0; i < c.destinations.size() && i < placed.size(); ++i) {
        const Placement& p = placed[i];
        const PublishOutcome& o = outcomes[p.spec].perDestination[p.index];
        all = all && o.delivery == Delivery::written;
        if (i < reported.size() && reported[i]) continue;
        reportLine(c, specs, placed, outcomes, i, o, outcomes[p.spec]);
    }
    return all;
}

}  // namespace qelhost
