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
#include "common/contract/publish_records.h"

namespace qelhost {
namespace {
using publish::EntrySpec;
using publish::HtmlPieceSpec;
using publish::PackageSpec;

const char* kUsage =
    "usage: qelhost publish [--option NAME=VALUE]... --to WORD [--location TEXT] [--option NAME=VALUE]...\n"
    "         [--to WORD [--location TEXT] [--option NAME=VALUE]...]... [--archive-mode] [--archive-name NAME]\n"
    "         [--mode archive|collection] [--return-location] [--publisher-uri URI] [--publisher-alias TEXT]\n"
    "         [--description TEXT] [--abstract TEXT] [--properties TEXT]\n"
    "         [--expiration SECONDS] [--library LIBREF=DIR]... ENTRIES...\n"
    "entries: --file PATH | --text-file PATH | --csv PATH | --dataset LIBREF.MEMBER\n"
    "         | --dataset-csv LIBREF.MEMBER | --mddb|--dmdb|--fdb|--view LIBREF.MEMBER\n"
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

int32_t referenceKind(const std::string& word) {
    static const char* words[] = {"HTML", "DATASET", "TEXT", "BINARY", "MDDB", "DMDB", "FDB", "SQLVIEW", "URL"};
    for (int i = 0; i < 9; ++i)
        if (strcasecmp(word.c_str(), words[i]) == 0) return i + 1;
    return std::atoi(word.c_str());
}

bool splitMember(const std::string& text, std::string& libref, std::string& member) {
    size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return false;
    libref = text.substr(0, dot);
    member = text.substr(dot + 1);
    return true;
}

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

struct Parser {
    std::vector<PackageSpec*> stack;
    EntrySpec* last = nullptr;
    HtmlPieceSpec* lastPiece = nullptr;
    std::string error;

    PackageSpec& current() { return *stack.back(); }
    EntrySpec& add(int32_t kind) {
        current().entries.emplace_back();
        last = &current().entries.back();
        last->kind = kind;
        lastPiece = nullptr;
        return *last;
    }
    EntrySpec* html() {
        if (last == nullptr || last->kind != ENTRY_HTML) {
            error = "an --html-... piece needs an --html entry before it";
            return nullptr;
        }
        return last;
    }
};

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

}  // namespace

int cmdPublish(int argc, char** argv) {
    PackageSpec package;
    publish::PublishSpec spec;   // what every destination shares
    std::vector<std::pair<std::string, publish::DestinationSpec>> destinations;
    Parser parser;
    parser.stack.push_back(&package);
    std::vector<std::pair<std::string, std::string>> libraries;
    std::vector<std::pair<PackageSpec*, size_t>> csvEntries;   // entries move while the list grows

    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                parser.error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--to") {
            if (!value(v)) break;
            if (publish::transportModule(v).empty()) {
                parser.error = "unknown transport " + v + " (ARCHIVE, WEBDAV, SHAREPOINT or QUEUE)";
                break;
            }
            destinations.emplace_back(v, publish::DestinationSpec{});
        } else if (arg == "--location") {
            if (!value(v)) break;
            if (destinations.empty()) {
                parser.error = "--location belongs to a destination: give --to WORD before it";
                break;
            }
            destinations.back().second.location = v;
        } else if (arg == "--option") {
            if (!value(v)) break;
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) {
                parser.error = "--option takes NAME=VALUE";
                break;
            }
            auto& list = destinations.empty() ? spec.options : destinations.back().second.options;
            list.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (arg == "--mode") {
            if (!value(v)) break;
            spec.mode = v == "archive" || v == "1" ? 1u : 0u;
        } else if (arg == "--archive-mode") {
            spec.mode = 1;
        } else if (arg == "--archive-name") {
            if (!value(spec.archiveName)) break;
        } else if (arg == "--publisher-uri") {
            if (!value(spec.publisher.uri)) break;
        } else if (arg == "--publisher-alias") {
            if (!value(spec.publisher.alias)) break;
        } else if (arg == "--return-location") {
            spec.returnLocation = true;
        } else if (arg == "--description") {
            if (!value(parser.current().description)) break;
        } else if (arg == "--abstract") {
            if (!value(parser.current().abstract)) break;
        } else if (arg == "--properties") {
            if (!value(parser.current().nameValue)) break;
        } else if (arg == "--expiration") {
            if (!value(v)) break;
            parser.current().expiration = std::atof(v.c_str());
        } else if (arg == "--library") {
            if (!value(v)) break;
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) {
                parser.error = "--library takes LIBREF=DIR";
                break;
            }
            libraries.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (arg == "--file" || arg == "--text-file") {
            if (!value(v)) break;
            parser.add(arg == "--file" ? ENTRY_BINARY_FILE : ENTRY_TEXT_FILE).path = v;
        } else if (arg == "--csv") {
            if (!value(v)) break;
            EntrySpec& e = parser.add(ENTRY_DATASET);
            e.path = v;
            csvEntries.emplace_back(&parser.current(), parser.current().entries.size() - 1);
        } else if (arg == "--dataset" || arg == "--dataset-csv") {
            if (!value(v)) break;
            EntrySpec& e = parser.add(ENTRY_DATASET);
            if (!splitMember(v, e.libref, e.member)) {
                parser.error = arg + " takes LIBREF.MEMBER";
                break;
            }
            e.asCsv = arg == "--dataset-csv";
        } else if (arg == "--mddb" || arg == "--dmdb" || arg == "--fdb" || arg == "--view" || arg == "--catalog") {
            if (!value(v)) break;
            int32_t kind = arg == "--mddb" ? ENTRY_MDDB : arg == "--dmdb" ? ENTRY_DMDB : arg == "--fdb" ? ENTRY_FDB
                         : arg == "--view" ? ENTRY_VIEW : ENTRY_CATALOG;
            EntrySpec& e = parser.add(kind);
            if (!splitMember(v, e.libref, e.member)) {
                parser.error = arg + " takes LIBREF.MEMBER";
                break;
            }
        } else if (arg == "--reference") {
            if (!value(v)) break;
            size_t eq = v.find('=');
            EntrySpec& e = parser.add(ENTRY_REFERENCE);
            e.referenceKind = eq == std::string::npos ? REFERENCE_URL : referenceKind(v.substr(0, eq));
            e.reference = eq == std::string::npos ? v : v.substr(eq + 1);
        } else if (arg == "--viewer" || arg == "--text-viewer") {
            if (!value(v)) break;
            EntrySpec& e = parser.add(ENTRY_VIEWER);
            e.path = v;
            e.viewerKind = arg == "--viewer" ? VIEWER_HTML : VIEWER_TEXT;
        } else if (arg == "--html") {
            if (!value(v)) break;
            EntrySpec& e = parser.add(ENTRY_HTML);
            e.bodies.push_back(HtmlPieceSpec{v});
            parser.lastPiece = &e.bodies.back();
        } else if (arg == "--html-body" || arg == "--html-frameset") {
            if (!value(v)) break;
            EntrySpec* e = parser.html();
            if (!e) break;
            auto& list = arg == "--html-body" ? e->bodies : e->framesets;
            list.push_back(HtmlPieceSpec{v});
            parser.lastPiece = &list.back();
        } else if (arg == "--html-frame" || arg == "--html-contents" || arg == "--html-pages") {
            if (!value(v)) break;
            EntrySpec* e = parser.html();
            if (!e) break;
            HtmlPieceSpec& piece = arg == "--html-frame" ? e->frame : arg == "--html-contents" ? e->contents : e->pages;
            piece = HtmlPieceSpec{v};
            parser.lastPiece = &piece;
        } else if (arg == "--nested") {
            EntrySpec& e = parser.add(ENTRY_PACKAGE);
            if (i + 1 < argc && argv[i + 1][0] != '-') e.nestedName = argv[++i];
            e.nested = std::make_shared<PackageSpec>();
            parser.stack.push_back(e.nested.get());
            parser.last = nullptr;
        } else if (arg == "--end-nested") {
            if (parser.stack.size() < 2) {
                parser.error = "--end-nested without --nested";
                break;
            }
            parser.stack.pop_back();
            parser.last = nullptr;
        } else if (arg == "--entry-description" || arg == "--entry-properties" || arg == "--mime" ||
                   arg == "--folder" || arg == "--dest-name" || arg == "--encoding" || arg == "--url" ||
                   arg == "--version" || arg == "--options") {
            if (!value(v)) break;
            if (parser.last == nullptr) {
                parser.error = arg + " needs an entry before it";
                break;
            }
            EntrySpec& e = *parser.last;
            if (arg == "--entry-description") e.description = v;
            else if (arg == "--entry-properties") e.nameValue = v;
            else if (arg == "--mime") {
                if (parser.lastPiece) parser.lastPiece->mimeType = v;
                else e.mimeType = v;
            } else if (arg == "--folder" && e.kind == ENTRY_HTML) {
                // The set's own folder: one name, never a path out of the package's folder.
                if (v.empty() || v == "." || v == ".." || v.find_first_of("/\\") != std::string::npos) {
                    parser.error = "--folder of an --html entry must be one folder name: " + v;
                    break;
                }
                e.setName = v;
            } else if (arg == "--folder") e.folder = v;
            else if (arg == "--dest-name") e.destinationName = v;
            else if (arg == "--encoding") {
                if (parser.lastPiece) parser.lastPiece->encoding = v;
                else e.encoding = v;
            } else if (arg == "--url") {
                if (parser.lastPiece) parser.lastPiece->url = v;
            } else if (arg == "--version") {
                if (!parseVersion(v, e.version)) {
                    parser.error = "--version takes a whole number from 0 to 2147483647, not " + v;
                    break;
                }
            } else {
                e.options = v;
            }
        } else if (arg == "--allow-restricted") {
            if (parser.last) parser.last->optionFlags |= kDataSetAllowRestricted;
        } else {
            parser.error = "unknown argument " + arg;
            break;
        }
    }
    if (parser.error.empty() && destinations.empty()) parser.error = "--to WORD is required";
    if (parser.error.empty() && parser.stack.size() != 1) parser.error = "--nested without --end-nested";
    if (!parser.error.empty()) {
        std::fprintf(stderr, "qelhost publish: %s\n%s", parser.error.c_str(), kUsage);
        return 2;
    }
    std::vector<publish::PublishSpec> specs = groupByTransport(spec, destinations);
    if (int rc = refusedBeforeStart(package, libraries, specs)) return rc;

    HostConfig config;
    config.echoMessages = true;
    HostRuntime runtime(config);
    if (StatusCode st = runtime.startStatus()) {
        std::fprintf(stderr, "qelhost publish: %s (status 0x%08x)\n", runtime.startError().c_str(), st);
        return 1;
    }
    for (const auto& [libref, dir] : libraries) {
        StatusCode st = data::assignLibrary(libref, dir);
        if (st != 0) {
            std::fprintf(stderr, "qelhost publish: library %s: status 0x%08x %s\n", libref.c_str(), st,
                         statusText(st).c_str());
            return 1;
        }
    }
    if (!csvEntries.empty()) {
        // CSV files become data sets of a work library first.
        std::string dir = runtime.workDir() + "/publish_csv";
        std::filesystem::create_directories(dir);
        StatusCode st = data::assignLibrary("QELCSV", dir);
        for (size_t k = 0; k < csvEntries.size() && st == 0; ++k) {
            EntrySpec& e = csvEntries[k].first->entries[csvEntries[k].second];
            std::string stem = std::filesystem::path(e.path).stem().string();
            if (stem.empty() || stem.size() > 32) stem = "csv" + std::to_string(k + 1);
            st = data::importCsv("QELCSV", stem, e.path, 0, kCsvNoLabelsRow);   // a names row, no labels row
            if (st != 0) {
                std::fprintf(stderr, "qelhost publish: CSV file %s: status 0x%08x %s\n", e.path.c_str(), st,
                             statusText(st).c_str());
                return 1;
            }
            e.libref = "QELCSV";
            e.member = stem;
            e.path.clear();
        }
    }

    std::vector<publish::PublishOutcome> outcomes;
    StatusCode st = publish::publishPackages(runtime, package, specs, &outcomes);
    return reportOutcomes(specs, outcomes, st, issuedStatuses()) ? 0 : 1;
}

}  // namespace qelhost
