// What `qelhost publish` tells a person of each destination, one line each, in the order of the
// command line: "written: WORD WHERE" on standard output, "failed: WORD WHERE: WHY (status
// 0xNNNNNNNN)" and "not tried: WORD WHERE: WHY" on standard error.
#include <cstdio>
#include "host/publish/option_precedence.h"
#include "host/qelhost/caller_paths.h"
#include "host/qelhost/outcome_lines.h"
#include "host/qelhost/publish_cli.h"
#include "host/qelhost/transport_options.h"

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

std::string archivePath(const publish::OptionList& options) {
    std::string path = optionValue(options, "ARCHIVE_PATH");
    return path.empty() ? optionValue(options, "PATH") : path;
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
std::string givenWhere(const TransportFacts& t, const publish::DestinationSpec& d, const publish::OptionList& options) {
    if (!d.location.empty()) return shownUrl(d.location);
    if (t.publishRule == LocationRule::archive) {
        std::string name = optionValue(options, "ARCHIVE_NAME");
        if (name.empty()) name = optionValue(options, "NAME");
        return joined(archivePath(options), name);
    }
    if (t.publishRule == LocationRule::queueUrl) {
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
    const TransportFacts& t = publishFacts(spec.to);
    std::string where = givenWhere(t, given, options);
    const bool parent = !given.location.empty() ? given.location.rfind("PARENT:", 0) == 0
                                                : !optionValue(options, "PARENT_URL").empty() ||
                                                      !optionValue(options, "PARENT_FOLDER").empty();
    if (parent && where.rfind("PARENT:", 0) == 0) where = where.substr(7);
    if (t.writesArchive()) {
        const std::string path = archivePath(options);
        if (path == "TEMPFILE" || (path.empty() && spec.mode))
            return "a temporary archive " + o.archiveName + " (removed when the session ends)";
        return joined(shownUrl(path), o.archiveName);
    }
    // A queue holds the package in either mode.
    if (t.publishRule == LocationRule::queueUrl) return where;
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

// The options of the destination at position i as its transport was given them: an archive
// destination's where its --location took them (ARCHIVE_PATH taken from the current folder), the
// others' as given.
publish::OptionList givenOptions(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs,
                                 const std::vector<Placement>& placed, size_t i) {
    const Placement& p = placed[i];
    const publish::PublishSpec& spec = specs[p.spec];
    if (!publishFacts(spec.to).writesArchive()) return publish::destinationOptions(c.spec.options, c.destinations[i].second);
    const publish::DestinationSpec& placedSpec =
        spec.destinations.empty() ? publish::DestinationSpec{} : spec.destinations[p.index];
    return publish::destinationOptions(spec.options, placedSpec);
}

// The line of the destination at position i of the command line.
void reportLine(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs,
                const std::vector<Placement>& placed, const std::vector<PublishOutcome>& outcomes, size_t i,
                const PublishOutcome& o, const PublishOutcome& whole) {
    const auto& [word, given] = c.destinations[i];
    const publish::PublishSpec& spec = specs[placed[i].spec];
    const publish::OptionList options = givenOptions(c, specs, placed, i);
    if (o.delivery == Delivery::written) {
        sayWritten("written: " + word + " " + writtenWhere(spec, given, options, o, whole) +
                   (o.returnedLocation.empty() ? "" : " (returned: " + o.returnedLocation + ")"));
        return;
    }
    std::fputs(destinationLine(c, specs, placed, i, o.delivery == Delivery::failed ? "failed" : "not tried",
                               o.delivery == Delivery::failed || !o.message.empty() ? o.message
                                                                                    : whyNotTried(c, placed, outcomes),
                               o.delivery == Delivery::failed ? o.status : 0)
                   .c_str(),
               stderr);
}

}  // namespace

std::string destinationLine(const PublishCommand& c, const std::vector<publish::PublishSpec>& specs,
                            const std::vector<Placement>& placed, size_t i, const std::string& what,
                            const std::string& why, StatusCode status) {
    const std::string where = givenWhere(publishFacts(c.destinations[i].first), c.destinations[i].second,
                                         givenOptions(c, specs, placed, i));
    char code[32] = "";
    if (status != 0) std::snprintf(code, sizeof code, " (status 0x%08x)", status);
    return "qelhost publish: " + what + ": " + c.destinations[i].first + " " + where + ": " + why + code + "\n";
}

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
