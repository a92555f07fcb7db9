// qelhost publish --to WORD [--option NAME=VALUE]... ENTRIES...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include "host/core/host.h"
#include "common/csv_writer.h"
#include "host/data/dataset_api.h"
#include "host/publish/publish_routine.h"
#include "host/qelhost/commands.h"
#include "zipput/publish_records.h"

namespace qelhost {
namespace {
using publish::EntrySpec;
using publish::HtmlPieceSpec;
using publish::PackageSpec;

const char* kUsage =
    "usage: qelhost publish --to WORD [--location TEXT]... [--option NAME=VALUE]... [--mode archive|collection]\n"
    "         [--return-location] [--description TEXT] [--abstract TEXT] [--properties TEXT]\n"
    "         [--expiration SECONDS] [--library LIBREF=DIR]... ENTRIES...\n"
    "entries: --file PATH | --text-file PATH | --csv PATH | --dataset LIBREF.MEMBER\n"
    "         | --dataset-csv LIBREF.MEMBER | --mddb|--dmdb|--fdb|--view LIBREF.MEMBER\n"
    "         | --catalog LIBREF.CATALOG | --reference KIND=TEXT | --viewer PATH | --text-viewer PATH\n"
    "         | --html BODY [--html-body PATH]... [--html-frame|--html-contents|--html-pages PATH]\n"
    "           [--html-frameset PATH]... | --nested [NAME] ENTRIES... --end-nested\n"
    "entry modifiers (the last entry): --entry-description TEXT --entry-properties TEXT --mime TYPE\n"
    "         --folder DIR --dest-name NAME --encoding NAME --url URL --version N --allow-restricted\n";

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

}  // namespace

int cmdPublish(int argc, char** argv) {
    PackageSpec package;
    publish::PublishSpec spec;
    spec.to.clear();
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
            if (!value(spec.to)) break;
        } else if (arg == "--option") {
            if (!value(v)) break;
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) {
                parser.error = "--option takes NAME=VALUE";
                break;
            }
            spec.options.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (arg == "--location") {
            // One destination per --location (a queue URL such as mqseries://MANAGER/QUEUE).
            publish::DestinationSpec d;
            if (!value(d.location)) break;
            spec.destinations.push_back(std::move(d));
        } else if (arg == "--mode") {
            if (!value(v)) break;
            spec.mode = v == "archive" || v == "1" ? 1u : 0u;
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
            } else if (arg == "--folder") e.folder = v;
            else if (arg == "--dest-name") e.destinationName = v;
            else if (arg == "--encoding") {
                if (parser.lastPiece) parser.lastPiece->encoding = v;
                else e.encoding = v;
            } else if (arg == "--url") {
                if (parser.lastPiece) parser.lastPiece->url = v;
            } else if (arg == "--version") e.version = std::atoi(v.c_str());
            else e.options = v;
        } else if (arg == "--allow-restricted") {
            if (parser.last) parser.last->optionFlags |= kDataSetAllowRestricted;
        } else {
            parser.error = "unknown argument " + arg;
            break;
        }
    }
    if (parser.error.empty() && spec.to.empty()) parser.error = "--to WORD is required";
    if (parser.error.empty() && parser.stack.size() != 1) parser.error = "--nested without --end-nested";
    if (!parser.error.empty()) {
        std::fprintf(stderr, "qelhost publish: %s\n%s", parser.error.c_str(), kUsage);
        return 2;
    }

    HostConfig config;
    config.echoMessages = true;
    HostRuntime runtime(config);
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

    publish::PublishOutcome outcome;
    StatusCode st = publish::publishPackage(runtime, package, spec, &outcome);
    if (st != 0) {
        std::fprintf(stderr, "qelhost publish: %s failed: status 0x%08x %s\n", outcome.failedStep.c_str(), st,
                     outcome.message.c_str());
        return 1;
    }
    if (!outcome.archiveName.empty()) std::printf("archive: %s\n", outcome.archiveName.c_str());
    if (!outcome.archivePath.empty()) std::printf("path: %s\n", outcome.archivePath.c_str());
    if (!outcome.publishedLocation.empty()) std::printf("location: %s\n", outcome.publishedLocation.c_str());
    if (!outcome.returnedLocation.empty()) std::printf("returned: %s\n", outcome.returnedLocation.c_str());
    for (const auto& [name, value] : outcome.referenceOptions)
        std::printf("reference option: %s=%s\n", name.c_str(), name == "HTTP_PASSWORD" ? "(given)" : value.c_str());
    return 0;
}

}  // namespace qelhost
