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
#include "host/libraries/data_state.h"
#include "host/publish/parsed_location.h"
#include "host/publish/publish_routine.h"
#include "host/qelhost/commands.h"
#include "host/qelhost/publish_cli.h"
#include "common/contract/publish_records.h"

namespace qelhost {
namespace {
using publish::EntrySpec;
using publish::PackageSpec;

const char* kUsage =
    "usage: qelhost publish [--option NAME=VALUE]... --to WORD [--location TEXT] [--option NAME=VALUE]...\n"
    "         [--to WORD [--location TEXT] [--option NAME=VALUE]...]... [--archive-mode] [--archive-name NAME]\n"
    "         [--mode archive|collection] [--return-location] [--publisher-uri URI] [--publisher-alias TEXT]\n"
    "         [--description TEXT] [--abstract TEXT] [--properties TEXT]\n"
    "         [--expiration SECONDS] [--library LIBREF=DIR]... ENTRIES...\n"
    "entries: --file PATH | --file-list LIST (a --file for each line) | --text-file PATH | --csv PATH\n"
    "         | --dataset LIBREF.MEMBER | --dataset-csv LIBREF.MEMBER | --mddb|--dmdb|--fdb|--view LIBREF.MEMBER\n"
    "         | --catalog LIBREF.CATALOG | --reference KIND=TEXT | --viewer PATH | --text-viewer PATH\n"
    "         | --html BODY [--html-body PATH]... [--html-frame|--html-contents|--html-pages PATH]\n"
    "           [--html-frameset PATH]... | --nested [NAME] ENTRIES... --end-nested\n"
    "entry modifiers (the last entry): --entry-description TEXT --entry-properties TEXT --mime TYPE\n"
    "         --folder DIR --dest-name NAME --encoding NAME --url URL --version N --allow-restricted\n"
    "transports: ARCHIVE, WEBDAV, SHAREPOINT, QUEUE. Each --to starts a destination; the --location and\n"
    "--option flags after it are that destination's, options before the first --to go to every one.\n"
    "A relative local path is taken from the current folder. Every option is checked by its transport\n"
    "before anything is sent.\n"
    "ARCHIVE options: ARCHIVE_PATH=FOLDER (must exist; or an ftp://, http:// or https:// URL), ARCHIVE_NAME=NAME\n"
    "         (a file name: no '/', '\\', '.' or '..'), ARCHIVE_FULLPATH, UUID=ID, HTTP_USER, HTTP_PASSWORD,\n"
    "         HTTP_PROXY_URL, FTP_USER, FTP_PASSWORD, METAUSER, METAPASS, DEBUG. Its --location is a folder, or a\n"
    "         .qpk file in one (taken as ARCHIVE_PATH and ARCHIVE_NAME).\n"
    "WEBDAV options: COLLECTION_URL=URL or PARENT_URL=URL (a collection with a generated name under it),\n"
    "         IF_EXISTS=NOREPLACE|UPDATE|UPDATEANY, HTTP_USER, HTTP_PASSWORD, HTTP_PROXY_URL, HTTP_TOKENAUTH=YES|NO,\n"
    "         VIEWER_NAME=FILENAME:PATH, TEXT_VIEWER_NAME=FILENAME:PATH, TARGET_VIEW_NAME, TARGET_VIEW_MIMETYPE,\n"
    "         DEBUG. Its --location is a collection URL, or PARENT: and a parent collection's URL.\n"
    "SHAREPOINT options: no --location; SITE_URL, LIST_NAME and COLLECTION_FOLDER or PARENT_FOLDER (or\n"
    "         COLLECTION_URL or PARENT_URL alone) name the folder, HTTP_USER (DOMAIN\\user or user@domain) and\n"
    "         HTTP_PASSWORD the login, IF_EXISTS=NOREPLACE|UPDATE|UPDATEANY what happens to an existing folder,\n"
    "         INITIALIZE_SITE= sets up the site's columns and content types first, DEBUG_FILE=PATH traces the\n"
    "         exchanges. --folder NAME on an --html entry gives the set a folder of its own.\n"
    "QUEUE options: CORRELATIONID=TEXT; location items QUEUE_MANAGER, QUEUE_NAME, QUEUE_SYSTEM, MSMQ_PATH,\n"
    "         ARCHIVE_SELECT and LIMIT. Its --location is a queue URL (mqseries://MANAGER/QUEUE, msmq://,\n"
    "         mqseries-c://).\n";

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

// One PublishSpec per transport word, in the order the words first appear.
std::vector<publish::PublishSpec> groupByTransport(const publish::PublishSpec& common,
                                                   const std::vector<std::pair<std::string, publish::DestinationSpec>>& dests) {
    std::vector<publish::PublishSpec> specs;
    for (const auto& [word, d] : dests) {
        std::string upper = word;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto it = std::find_if(specs.begin(), specs.end(), [&](const publish::PublishSpec& s) { return s.to == upper; });
        if (it == specs.end()) {
            specs.push_back(common);
            specs.back().to = upper;
            it = specs.end() - 1;
        }
        publish::DestinationSpec dest = d;
        if (upper == "ARCHIVE") archiveLocationOptions(dest);
        if (upper == "WEBDAV" && !dest.location.empty()) dest.parsed = publish::webDavLocationItems(dest.location);
        if (upper == "QUEUE") {
            publish::OptionList kept;
            for (const auto& [name, value] : dest.options)
                if (!queueLocationItem(name, value, dest.parsed)) kept.emplace_back(name, value);
            dest.options = kept;
        }
        it->destinations.push_back(std::move(dest));
    }
    // A publish to one destination of zipput keeps the simple form: its options are the request's.
    for (auto& s : specs)
        if (s.to == "ARCHIVE" && s.destinations.size() == 1 && s.destinations[0].location.empty()) {
            for (auto& o : s.destinations[0].options) s.options.push_back(o);
            s.destinations.clear();
        }
    return specs;
}

// What can be refused before a session starts, with its reason: 0 when nothing is.
int refusedBeforeStart(const PackageSpec& package, const std::vector<std::pair<std::string, std::string>>& libraries,
                       const std::vector<publish::PublishSpec>& specs) {
    if (std::string reason = refusedEntry(package); !reason.empty()) {
        std::fprintf(stderr, "qelhost publish: not published: %s, and the package could not be retrieved as given.\n",
                     reason.c_str());
        return 1;
    }
    if (std::string dir = missingLibraryFolder(libraries); !dir.empty()) {
        std::fprintf(stderr, "qelhost publish: the library folder %s does not exist.\n", dir.c_str());
        return 1;
    }
    for (const auto& s : specs)
        if (s.to == "ARCHIVE")
            if (std::string dir = missingArchiveFolder(s); !dir.empty()) {
                std::fprintf(stderr, "qelhost publish: the ARCHIVE_PATH folder %s does not exist; create it first.\n",
                             dir.c_str());
                return 1;
            }
    return 0;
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
// error). Two files may not take one name. False (with a message) on the first refusal.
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
            if (j != except && !generated[j] && strcasecmp(names[j].c_str(), name.c_str()) == 0) return j;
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

// CSV files become data sets of a work library first; their entries then name those.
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
    if (st == 0) {
        dir += "/publish_csv";
        std::error_code ec;
        std::filesystem::create_directory(dir, ec);   // a failure shows in the assignment
        st = data::assignLibrary("QELCSV", dir);
    }
    if (st != 0) {
        std::fprintf(stderr, "qelhost publish: CSV files cannot be loaded: status 0x%08x %s\n", st, statusText(st).c_str());
        return false;
    }
    for (size_t k = 0; k < entries.size(); ++k) {
        EntrySpec& e = *entries[k];
        st = data::importCsv("QELCSV", names[k], e.path, 0, kCsvNoLabelsRow, e.encoding);   // a names row, no labels row
        if (st != 0) {
            const char* where = statusIs(st, data::VX_E_CSV_STORE) ? " (the work folder is in TMPDIR)" : "";
            std::fprintf(stderr, "qelhost publish: --csv %s: %s%s\n", e.path.c_str(), statusText(st).c_str(), where);
            return false;
        }
        e.libref = "QELCSV";
        e.member = names[k];
        e.path.clear();
        e.encoding.clear();
    }
    return true;
}

// The session: libraries, CSV files, then every destination.
int publishInSession(PublishCommand& c, const std::vector<publish::PublishSpec>& specs) {
    HostConfig config;
    config.echoMessages = true;
    config.keepModulesMapped = true;
    HostRuntime runtime(config);
    if (StatusCode st = runtime.startStatus()) {
        std::fprintf(stderr, "qelhost publish: %s (status 0x%08x)\n", runtime.startError().c_str(), st);
        return 1;
    }
    if (!assignLibraries(c.libraries) || !loadCsvEntries(c.csvEntries)) return 1;
    std::vector<publish::PublishOutcome> outcomes;
    StatusCode st = publish::publishPackages(runtime, c.package, specs, &outcomes);
    return reportOutcomes(specs, outcomes, st, issuedStatuses()) ? 0 : 1;
}

}  // namespace

int cmdPublish(int argc, char** argv) {
    PublishCommand c;
    readPublishCommandLine(c, argc, argv);
    if (c.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!c.error.empty()) {
        std::fprintf(stderr, "qelhost publish: %s\n%s", c.error.c_str(), kUsage);
        return 2;
    }
    std::vector<publish::PublishSpec> specs = groupByTransport(c.spec, c.destinations);
    if (int rc = refusedBeforeStart(c.package, c.libraries, specs)) return rc;
    return publishInSession(c, specs);
}

}  // namespace qelhost
