// The command line of `qelhost publish`, read through its table of flags.
#include <strings.h>
#include <sys/mman.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "common/contract/publish_records.h"
#include "host/qelhost/flag_table.h"
#include "host/qelhost/publish_cli.h"
#include "host/qelhost/secret_options.h"

namespace qelhost {
namespace {
using publish::EntrySpec;
using publish::HtmlPieceSpec;
using publish::PackageSpec;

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

using Cmd = PublishCommand;

bool onTo(Cmd& c, const std::string&, const std::string& v) {
    if (publish::transportModule(v).empty())
        return c.fail("unknown transport " + v + " (ARCHIVE, WEBDAV, SHAREPOINT or QUEUE)");
    c.destinations.emplace_back(v, publish::DestinationSpec{});
    return true;
}

bool onLocation(Cmd& c, const std::string&, const std::string& v) {
    if (c.destinations.empty()) return c.fail("--location belongs to a destination: give --to WORD before it");
    c.destinations.back().second.location = v;
    return true;
}

// Options before the first --to go to every destination, later ones to the last --to.
bool onOption(Cmd& c, const std::string&, const std::string& v) {
    std::pair<std::string, std::string> option;
    if (!splitNameValue(v, option)) return c.fail("--option takes NAME=VALUE");
    if (std::string why; !resolveSecretOption(option, why)) return c.fail(why);
    (c.destinations.empty() ? c.spec.options : c.destinations.back().second.options).push_back(option);
    return true;
}

bool onLibrary(Cmd& c, const std::string&, const std::string& v) {
    std::pair<std::string, std::string> library;
    if (!splitNameValue(v, library)) return c.fail("--library takes LIBREF=DIR");
    c.libraries.push_back(library);
    return true;
}

bool onFile(Cmd& c, const std::string& flag, const std::string& v) {
    c.add(flag == "--file" ? ENTRY_BINARY_FILE : ENTRY_TEXT_FILE).path = v;
    return true;
}

// The entries of a command of many files fill megabytes: touched in large pages, they cost a
// few page faults instead of one for every 4 KiB (a fault is the dearest part of an entry in a
// virtual machine).
void adviseLargePages(void* at, size_t bytes) {
    constexpr uintptr_t kLarge = uintptr_t{2} << 20;
    auto begin = (reinterpret_cast<uintptr_t>(at) + kLarge - 1) & ~(kLarge - 1);
    auto end = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(kLarge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A binary file entry for each line of the list: more files than a command line holds.
bool onFileList(Cmd& c, const std::string&, const std::string& v) {
    std::ifstream list(v);
    if (!list) return c.fail("--file-list cannot read " + v + ": " + std::strerror(errno));
    std::vector<std::string> paths;
    for (std::string line; std::getline(list, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) paths.push_back(std::move(line));
    }
    c.current().entries.reserve(c.current().entries.size() + paths.size());
    adviseLargePages(c.current().entries.data(), c.current().entries.capacity() * sizeof(publish::EntrySpec));
    for (auto& path : paths) c.add(ENTRY_BINARY_FILE).path = std::move(path);
    return true;
}

// A CSV file is loaded into a data set once the session runs.
bool onCsv(Cmd& c, const std::string&, const std::string& v) {
    c.add(ENTRY_DATASET).path = v;
    c.csvEntries.emplace_back(&c.current(), c.current().entries.size() - 1);
    return true;
}

bool onDataSet(Cmd& c, const std::string& flag, const std::string& v) {
    EntrySpec& e = c.add(ENTRY_DATASET);
    if (!splitMember(v, e.libref, e.member)) return c.fail(flag + " takes LIBREF.MEMBER");
    e.asCsv = flag == "--dataset-csv";
    return true;
}

bool onMember(Cmd& c, const std::string& flag, const std::string& v) {
    int32_t kind = flag == "--mddb" ? ENTRY_MDDB : flag == "--dmdb" ? ENTRY_DMDB : flag == "--fdb" ? ENTRY_FDB
                 : flag == "--view" ? ENTRY_VIEW : ENTRY_CATALOG;
    EntrySpec& e = c.add(kind);
    if (!splitMember(v, e.libref, e.member)) return c.fail(flag + " takes LIBREF.MEMBER");
    return true;
}

bool onReference(Cmd& c, const std::string&, const std::string& v) {
    size_t eq = v.find('=');
    EntrySpec& e = c.add(ENTRY_REFERENCE);
    e.referenceKind = eq == std::string::npos ? REFERENCE_URL : referenceKind(v.substr(0, eq));
    e.reference = eq == std::string::npos ? v : v.substr(eq + 1);
    return true;
}

bool onViewer(Cmd& c, const std::string& flag, const std::string& v) {
    EntrySpec& e = c.add(ENTRY_VIEWER);
    e.path = v;
    e.viewerKind = flag == "--viewer" ? VIEWER_HTML : VIEWER_TEXT;
    return true;
}

bool onHtml(Cmd& c, const std::string&, const std::string& v) {
    EntrySpec& e = c.add(ENTRY_HTML);
    e.bodies.push_back(HtmlPieceSpec{v});
    c.lastPiece = &e.bodies.back();
    return true;
}

// --html-body and --html-frameset add a piece; --html-frame, -contents and -pages set one.
bool onHtmlPiece(Cmd& c, const std::string& flag, const std::string& v) {
    EntrySpec* e = c.html();
    if (!e) return false;
    if (flag == "--html-body" || flag == "--html-frameset") {
        auto& list = flag == "--html-body" ? e->bodies : e->framesets;
        list.push_back(HtmlPieceSpec{v});
        c.lastPiece = &list.back();
        return true;
    }
    HtmlPieceSpec& piece = flag == "--html-frame" ? e->frame : flag == "--html-contents" ? e->contents : e->pages;
    piece = HtmlPieceSpec{v};
    c.lastPiece = &piece;
    return true;
}

bool onNested(Cmd& c, const std::string&, const std::string& name) {
    EntrySpec& e = c.add(ENTRY_PACKAGE);
    e.nestedName = name;
    e.nested = std::make_shared<PackageSpec>();
    c.stack.push_back(e.nested.get());
    c.last = nullptr;
    return true;
}

bool onEndNested(Cmd& c, const std::string&, const std::string&) {
    if (c.stack.size() < 2) return c.fail("--end-nested without --nested");
    c.stack.pop_back();
    c.last = nullptr;
    return true;
}

// The set's own folder: one name, never a path out of the package's folder.
bool onFolder(Cmd& c, const std::string& flag, const std::string& v) {
    EntrySpec* e = c.modified(flag);
    if (!e) return false;
    if (e->kind != ENTRY_HTML) {
        e->folder = v;
        return true;
    }
    if (v.empty() || v == "." || v == ".." || v.find_first_of("/\\") != std::string::npos)
        return c.fail("--folder of an --html entry must be one folder name: " + v);
    e->setName = v;
    return true;
}

bool onVersion(Cmd& c, const std::string& flag, const std::string& v) {
    EntrySpec* e = c.modified(flag);
    if (!e) return false;
    if (!parseVersion(v, e->version)) return c.fail("--version takes a whole number from 0 to 2147483647, not " + v);
    return true;
}

// Modifiers of the last entry that land in one text; --mime, --encoding and --url go to the
// last HTML piece when there is one.
bool onEntryText(Cmd& c, const std::string& flag, const std::string& v) {
    EntrySpec* e = c.modified(flag);
    if (!e) return false;
    if (flag == "--entry-description") e->description = v;
    else if (flag == "--entry-properties") e->nameValue = v;
    else if (flag == "--dest-name") e->destinationName = v;
    else if (flag == "--options") e->options = v;
    else if (flag == "--mime") (c.lastPiece ? c.lastPiece->mimeType : e->mimeType) = v;
    else if (flag == "--encoding") {
        // The encoding a CSV file is read in, or the one recorded for a viewer or an HTML piece.
        bool csv = e->kind == ENTRY_DATASET && !e->path.empty();
        if (!c.lastPiece && !csv && e->kind != ENTRY_VIEWER)
            return c.fail("--encoding applies to --csv, --viewer, --text-viewer and --html pieces, not to the entry before it");
        (c.lastPiece ? c.lastPiece->encoding : e->encoding) = v;
    }
    else if (flag == "--url" && c.lastPiece) c.lastPiece->url = v;
    return true;
}

// Help ends the reading: the usage is all the command does then.
bool onHelp(Cmd& c, const std::string&, const std::string&) {
    c.help = true;
    return false;
}

constexpr auto kNone = FlagValue::kNone;
constexpr auto kValue = FlagValue::kRequired;

const Flag<Cmd> kPublishFlags[] = {
    {"--help", kNone, onHelp},
    {"-h", kNone, onHelp},
    {"--to", kValue, onTo},
    {"--location", kValue, onLocation},
    {"--option", kValue, onOption},
    {"--mode", kValue, [](Cmd& c, const std::string&, const std::string& v) {
         c.spec.mode = v == "archive" || v == "1" ? 1u : 0u;
         return true;
     }},
    {"--archive-mode", kNone, [](Cmd& c, const std::string&, const std::string&) {
         c.spec.mode = 1;
         return true;
     }},
    {"--archive-name", kValue, [](Cmd& c, const std::string&, const std::string& v) { c.spec.archiveName = v; return true; }},
    {"--publisher-uri", kValue, [](Cmd& c, const std::string&, const std::string& v) { c.spec.publisher.uri = v; return true; }},
    {"--publisher-alias", kValue,
     [](Cmd& c, const std::string&, const std::string& v) { c.spec.publisher.alias = v; return true; }},
    {"--return-location", kNone, [](Cmd& c, const std::string&, const std::string&) {
         c.spec.returnLocation = true;
         return true;
     }},
    {"--description", kValue, [](Cmd& c, const std::string&, const std::string& v) { c.current().description = v; return true; }},
    {"--abstract", kValue, [](Cmd& c, const std::string&, const std::string& v) { c.current().abstract = v; return true; }},
    {"--properties", kValue, [](Cmd& c, const std::string&, const std::string& v) { c.current().nameValue = v; return true; }},
    {"--expiration", kValue,
     [](Cmd& c, const std::string&, const std::string& v) { c.current().expiration = std::atof(v.c_str()); return true; }},
    {"--library", kValue, onLibrary},
    {"--file", kValue, onFile},
    {"--file-list", kValue, onFileList},
    {"--text-file", kValue, onFile},
    {"--csv", kValue, onCsv},
    {"--dataset", kValue, onDataSet},
    {"--dataset-csv", kValue, onDataSet},
    {"--mddb", kValue, onMember},
    {"--dmdb", kValue, onMember},
    {"--fdb", kValue, onMember},
    {"--view", kValue, onMember},
    {"--catalog", kValue, onMember},
    {"--reference", kValue, onReference},
    {"--viewer", kValue, onViewer},
    {"--text-viewer", kValue, onViewer},
    {"--html", kValue, onHtml},
    {"--html-body", kValue, onHtmlPiece},
    {"--html-frameset", kValue, onHtmlPiece},
    {"--html-frame", kValue, onHtmlPiece},
    {"--html-contents", kValue, onHtmlPiece},
    {"--html-pages", kValue, onHtmlPiece},
    {"--nested", FlagValue::kOptional, onNested},
    {"--end-nested", kNone, onEndNested},
    {"--entry-description", kValue, onEntryText},
    {"--entry-properties", kValue, onEntryText},
    {"--mime", kValue, onEntryText},
    {"--folder", kValue, onFolder},
    {"--dest-name", kValue, onEntryText},
    {"--encoding", kValue, onEntryText},
    {"--url", kValue, onEntryText},
    {"--version", kValue, onVersion},
    {"--options", kValue, onEntryText},
    {"--allow-restricted", kNone, [](Cmd& c, const std::string&, const std::string&) {
         if (c.last) c.last->optionFlags |= kDataSetAllowRestricted;
         return true;
     }},
};

}  // namespace

void readPublishCommandLine(PublishCommand& c, int argc, char** argv) {
    // Every entry takes two words at least: room for all of them is made once, so that a
    // command of many files does not move the entries (about 1 KiB each) as the list grows.
    c.package.entries.reserve(static_cast<size_t>(argc / 2));
    adviseLargePages(c.package.entries.data(), c.package.entries.capacity() * sizeof(publish::EntrySpec));
    FlagStop stop = readFlags<Cmd>(kPublishFlags, c, argc, argv);
    if (stop.kind == FlagStop::kUnknown) c.error = "unknown argument " + stop.arg;
    if (stop.kind == FlagStop::kMissingValue) c.error = stop.arg + " needs a value";
    if (c.help || !c.error.empty()) return;
    if (c.destinations.empty()) c.error = "--to WORD is required";
    else if (c.stack.size() != 1) c.error = "--nested without --end-nested";
}

}  // namespace qelhost
