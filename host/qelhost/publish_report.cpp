// What `qelhost publish` tells a person of each destination: where the package went, or that
// it did not get there. A transport that reports a destination's failure and goes on answers
// 0 for the whole publish; those reports name the destination, and its line says so.
#include <strings.h>
#include <algorithm>
#include <cstdio>
#include "host/qelhost/publish_cli.h"

namespace qelhost {
namespace {

constexpr uint32_t kDestinationFailedKey = 0x14992fu;     // "The package could not be published to %2."
constexpr uint32_t kNextDestinationKey = 0x1499a7u;       // the same, as a note before the next one

std::string optionValue(const publish::PublishSpec& spec, const publish::DestinationSpec* d, const char* name) {
    std::string value;
    for (const auto& [n, v] : spec.options)
        if (strcasecmp(n.c_str(), name) == 0) value = v;
    if (d)
        for (const auto& [n, v] : d->options)
            if (strcasecmp(n.c_str(), name) == 0) value = v;
    return value;
}

// The URL without "user:password@" and without a trailing '/', as messages show it.
std::string shownUrl(std::string url) {
    size_t scheme = url.find("://");
    size_t at = url.find('@');
    size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    if (scheme != std::string::npos && at != std::string::npos && (slash == std::string::npos || at < slash))
        url.erase(scheme + 3, at - scheme - 2);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

struct Destination {
    std::string where;        // what the person gave: location, COLLECTION_URL or PARENT_URL
    bool parent = false;      // a PARENT_URL: the collection gets a generated name
};

Destination destinationOf(const publish::PublishSpec& spec, const publish::DestinationSpec* d) {
    if (d && !d->location.empty()) {
        bool parent = strncasecmp(d->location.c_str(), "PARENT:", 7) == 0;
        return {parent ? d->location.substr(7) : d->location, parent};
    }
    std::string collection = optionValue(spec, d, "COLLECTION_URL");
    if (!collection.empty()) return {collection, false};
    std::string parent = optionValue(spec, d, "PARENT_URL");
    return {parent, !parent.empty()};
}

// The failure a transport reported for this destination before it went on: the status it
// issued just before naming the destination, or empty when it named none.
std::string reportedFailure(const Destination& d, const std::vector<IssuedStatus>& issued) {
    std::string mine = shownUrl(d.where);
    for (size_t j = 0; j < issued.size(); ++j) {
        const IssuedStatus& s = issued[j];
        uint32_t key = s.code & 0x3fffffu;
        if ((key != kDestinationFailedKey && key != kNextDestinationKey) || s.insertions.size() < 2) continue;
        if (!mine.empty() && shownUrl(s.insertions[1]) == mine) return issued[j > 0 ? j - 1 : j].line;
    }
    return {};
}

void printArchive(const publish::PublishOutcome& o) {
    if (!o.archiveName.empty()) std::printf("archive: %s\n", o.archiveName.c_str());
    if (!o.archivePath.empty()) std::printf("path: %s\n", o.archivePath.c_str());
    if (!o.publishedLocation.empty() && o.publishedLocation != o.archivePath)
        std::printf("location: %s\n", o.publishedLocation.c_str());
    for (const auto& [name, value] : o.referenceOptions)
        std::printf("reference option: %s=%s\n", name.c_str(), name == "HTTP_PASSWORD" ? "(given)" : value.c_str());
}

std::string referenceOption(const publish::PublishOutcome& o, const char* name) {
    for (const auto& [n, v] : o.referenceOptions)
        if (strcasecmp(n.c_str(), name) == 0) return v;
    return {};
}

// A destination of a network transport that has the package: its URL, never the local
// work file an archive-mode publish wrote first.
void printPublished(const publish::PublishSpec& spec, const Destination& d, const publish::PublishOutcome& o) {
    if (spec.to != "WEBDAV") {
        std::printf("%s destination: %s\n", spec.to.c_str(), d.where.empty() ? "(given by its options)" : d.where.c_str());
    } else if (spec.mode) {
        std::printf("archive URL: %s/%s\n", shownUrl(d.where).c_str(), referenceOption(o, "NAME").c_str());
    } else if (!o.collectionLocation.empty()) {
        std::printf("collection URL: %s\n", o.collectionLocation.c_str());
    } else if (!d.parent) {
        std::printf("collection URL: %s/\n", shownUrl(d.where).c_str());
    } else if (!o.archiveName.empty()) {
        std::printf("collection URL: %s/%s/\n", shownUrl(d.where).c_str(), o.archiveName.c_str());
    } else {
        std::printf("collection under %s/ (its generated name was not handed back)\n", shownUrl(d.where).c_str());
    }
    if (!o.returnedLocation.empty()) std::printf("returned: %s\n", o.returnedLocation.c_str());
}

}  // namespace

bool reportOutcomes(const std::vector<publish::PublishSpec>& specs, const std::vector<publish::PublishOutcome>& outcomes,
                    StatusCode status, const std::vector<IssuedStatus>& issued) {
    bool all = status == 0;
    for (size_t i = 0; i < outcomes.size() && i < specs.size(); ++i) {
        const publish::PublishSpec& spec = specs[i];
        const publish::PublishOutcome& outcome = outcomes[i];
        if (outcome.status != 0) {
            std::fprintf(stderr, "qelhost publish: %s %s failed: status 0x%08x %s\n", spec.to.c_str(),
                         outcome.failedStep.c_str(), outcome.status, outcome.message.c_str());
            all = false;
            continue;
        }
        if (status != 0) continue;   // another transport failed first: nothing of this one was sent
        if (spec.to == "ARCHIVE") {
            if (outcome.perDestination.size() > 1)
                for (const auto& one : outcome.perDestination) printArchive(one);
            else
                printArchive(outcome);
            continue;
        }
        size_t count = std::max<size_t>(spec.destinations.size(), 1);
        for (size_t k = 0; k < count; ++k) {
            Destination d = destinationOf(spec, spec.destinations.empty() ? nullptr : &spec.destinations[k]);
            std::string failure = reportedFailure(d, issued);
            if (failure.empty()) {
                printPublished(spec, d, outcome);
                continue;
            }
            std::fprintf(stderr, "qelhost publish: %s %s: not published: %s\n", spec.to.c_str(),
                         shownUrl(d.where).c_str(), failure.c_str());
            all = false;
        }
    }
    return all;
}

}  // namespace qelhost
