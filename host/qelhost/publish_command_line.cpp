// The command line of `qelhost publish`, read through its table of flags.
#include <iconv.h>
#include <strings.h>
#include <sys/mman.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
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
#include "host/qelhost/transport_options.h"

namespace qelhost {
namespace {
using publish::EntrySpec;
using publish::HtmlPieceSpec;
using publish::PackageSpec;

constexpr std::string_view kReferenceKinds = "HTML DATASET TEXT BINARY MDDB DMDB FDB SQLVIEW URL";

// A reference kind by its word (any case) or number; 0 for neither.
int32_t referenceKind(const std::string& word) {
    int32_t kind = 1;
    for (size_t at = 0; at < kReferenceKinds.size(); ++kind) {
        size_t end = std::min(kReferenceKinds.find(' ', at), kReferenceKinds.size());
        if (strcasecmp(word.c_str(), std::string(kReferenceKinds.substr(at, end - at)).c_str()) == 0) return kind;
        at = end + 1;
    }
    if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos && word.size() < 9)
        return std::atoi(word.c_str());
    return 0;
}

bool splitMember(const std::string& text, std::string& libref, std::string& member) {
    size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return false;
    libref = text.substr(0, dot);
    member = text.substr(dot + 1);
    return true;
}

using Cmd = PublishCommand;

// The transport word as the option list has it (upper case, without TO_).
bool onTo(Cmd& c, const std::string&, const std::string& v) {
    const TransportOptions* t = findTransportOptions(publishTransports(), v);
    if (!t) return c.fail("unknown transport " + v + " (ARCHIVE, WEBDAV, SHAREPOINT or QUEUE)");
    c.destinations.emplace_back(std::string(t->word), publish::DestinationSpec{});
    return true;
}

bool onLocation(Cmd& c, const std::string&, const std::string& v) {
    if (c.destinations.empty()) return c.fail("--location belongs to a destination: give --to WORD before it");
    auto& [word, d] = c.destinations.back();
    const TransportOptions* t = findTransportOptions(publishTransports(), word);
    if (t->location.empty()) return c.fail(word + " takes no --location: give " + std::string(t->needs));
    if (!d.location.empty()) return c.fail("a destination takes one --location (" + word + " has " + d.location + ")");
    d.location = v;
    return true;
}

// Options before the first --to go to every destination, later ones to the last --to. NAME
// alone is NAME with an empty value (--option DEBUG).
bool onOption(Cmd& c, const std::string&, const std::string& v) {
    std::pair<std::string, std::string> option{v, std::string()};
    if (v.find('=') != std::string::npos && !splitNameValue(v, option)) return c.fail("--option takes NAME=VALUE or NAME");
    if (option.first.empty()) return c.fail("--option takes NAME=VALUE or NAME");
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
    c.csvEntries.push_back(CsvEntry{&c.current(), c.current().entries.size() - 1, {}, {}});
    return true;
}

bool isCsvEntry(const EntrySpec* e) { return e && e->kind == ENTRY_DATASET && !e->path.empty(); }

// The columns of the --csv before it that are read as text: NAME[,NAME]...
bool onTextColumns(Cmd& c, const std::string& flag, const std::string& v) {
    if (!isCsvEntry(c.last)) return c.fail(flag + " applies to the --csv before it");
    std::vector<std::string>& names = c.csvEntries.back().textColumns;
    for (size_t at = 0; at <= v.size();) {
        size_t end = std::min(v.find(',', at), v.size());
        std::string name = v.substr(at, end - at);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (name.empty()) return c.fail(flag + " " + v + ": a column name is empty (give NAME[,NAME]...)");
        names.push_back(name);
        at = end + 1;
    }
    return true;
}

// Whether iconv reads text of that encoding.
bool knownEncoding(const std::string& name) {
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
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

// KIND=TEXT, or a URL alone; a URL may hold '=' itself ("http://h/?q=1"), a kind word no ':' or '/'.
bool onReference(Cmd& c, const std::string&, const std::string& v) {
    size_t eq = v.find('=');
    bool kindGiven = eq != std::string::npos && v.find_first_of(":/") > eq;
    EntrySpec& e = c.add(ENTRY_REFERENCE);
    e.referenceKind = kindGiven ? referenceKind(v.substr(0, eq)) : REFERENCE_URL;
    e.reference = kindGiven ? v.substr(eq + 1) : v;
    if (e.referenceKind == 0)
        return c.fail("--reference " + v + ": the kind " + v.substr(0, eq) + " is none of " + joinedWords(kReferenceKinds));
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
    e.html().bodies.push_back(HtmlPieceSpec{v});
    c.lastPiece = &e.html().bodies.back();
    return true;
}

// --html-body and --html-frameset add a piece; --html-frame, -contents and -pages set one.
bool onHtmlPiece(Cmd& c, const std::string& flag, const std::string& v) {
    EntrySpec* e = c.html();
    if (!e) return false;
    if (flag == "--html-body" || flag == "--html-frameset") {
        auto& list = flag == "--html-body" ? e->html().bodies : e->html().framesets;
        list.push_back(HtmlPieceSpec{v});
        c.lastPiece = &list.back();
        return true;
    }
    HtmlPieceSpec& piece = flag == "--html-frame" ? e->html().frame : flag == "--html-contents" ? e->html().contents : e->html().pages;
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
    e->html().setName = v;
    return true;
}

bool onVersion(Cmd& c, const std::string& flag, const std::string& v) {
    EntrySpec* e = c.modified(flag);
    if (!e) return false;
    if (!parseVersion(v, e->version)) return c.fail("--version takes a whole number from 0 to 2147483647, not " + v);
    return true;
}

// The quote that opens a value of a NAME=VALUE list and is not closed, or 0: a quote opens a
// value when it starts it (after '=', or inside a group after its opener, ',' or a blank).
char unclosedQuote(const std::string& text) {
    int depth = 0;
    bool valueStart = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (valueStart && (c == '\'' || c == '"')) {
            size_t close = text.find(c, i + 1);
            if (close == std::string::npos) return c;
            i = close;
            valueStart = false;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        else if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
        valueStart = c == '=' || c == '(' || c == '[' || c == '{' || (c == ' ' && (valueStart || depth > 0)) ||
                     (c == ',' && depth > 0);
    }
    return 0;
}

bool isOpener(char c) { return c == '(' || c == '[' || c == '{'; }

// Past the value that starts at `p`: a quoted text, a group (which may hold quotes and groups),
// or the text up to the next blank.
size_t pastValue(std::string_view t, size_t p) {
    if (t[p] == '\'' || t[p] == '"') {
        size_t close = t.find(t[p], p + 1);
        return close == std::string_view::npos ? t.size() : close + 1;
    }
    if (!isOpener(t[p])) return std::min(t.find(' ', p), t.size());
    int depth = 0;
    for (; p < t.size(); ++p) {
        if (t[p] == '\'' || t[p] == '"') {
            p = std::min(t.find(t[p], p + 1), t.size());
            continue;
        }
        if (isOpener(t[p])) ++depth;
        else if ((t[p] == ')' || t[p] == ']' || t[p] == '}') && --depth == 0) return p + 1;
    }
    return p;
}

// The first name of a NAME=VALUE list that has no value, or empty; read as the list is stored:
// blanks may stand around '=', and a list wholly in one pair of quotes is the text inside them.
std::string nameWithoutValue(std::string_view t) {
    if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0]) t = t.substr(1, t.size() - 2);
    auto blanks = [&](size_t p) { return std::min(t.find_first_not_of(' ', p), t.size()); };
    for (size_t p = blanks(0); p < t.size(); p = blanks(p)) {
        const size_t start = p;
        p = std::min(t.find_first_of(" =", p), t.size());
        const std::string_view name = t.substr(start, p - start);
        p = blanks(p);
        if (name.empty() || p >= t.size() || t[p] != '=') return std::string(name.empty() ? t.substr(start) : name);
        p = blanks(p + 1);
        if (p >= t.size()) return std::string(name) + "=";
        p = pastValue(t, p);
    }
    return {};
}

// A NAME=VALUE list with a quote left open, or a name without its value, would be stored as it
// is; it is refused.
bool onProperties(Cmd& c, const std::string& flag, const std::string& v, std::string& into) {
    if (char q = unclosedQuote(v))
        return c.fail(flag + " " + v + ": the quote " + q + " that opens a value is not closed (NAME='two words')");
    if (std::string bare = nameWithoutValue(v); !bare.empty())
        return c.fail(flag + " " + v + ": " + bare + " is no NAME=VALUE; each property is a name and its value "
                      "(NAME=VALUE NAME2='two words')");
    into = v;
    return true;
}

// Data set options and --allow-restricted belong to a data set entry (--dataset, --dataset-csv,
// --csv); after any other entry they would do nothing.
bool dataSetModifier(Cmd& c, const std::string& flag, publish::EntrySpec*& e) {
    e = c.modified(flag);
    if (!e) return false;
    if (e->kind == ENTRY_DATASET) return true;
    return c.fail(flag + " applies to the --dataset, --dataset-csv or --csv before it, not to the entry before it");
}

// Modifiers of the last entry that land in one text; --mime, --encoding and --url go to the
// last HTML piece when there is one.
bool onEntryText(Cmd& c, const std::string& flag, const std::string& v) {
    EntrySpec* e = c.modified(flag);
    if (!e) return false;
    if (flag == "--entry-description") e->description = v;
    else if (flag == "--entry-properties") return onProperties(c, flag, v, e->nameValue);
    else if (flag == "--dest-name" && v.find_first_of("/\\") != std::string::npos)
        return c.fail("--dest-name " + v + ": a file name holds no folder (give the folder with --folder)");
    else if (flag == "--dest-name" && v.size() >= 2 && v[1] == ':')
        return c.fail("--dest-name " + v + ": a package reads a second character ':' as a drive letter before the "
                      "name; give the name without it");
    else if (flag == "--dest-name") e->destinationName = v;
    else if (flag == "--options") {
        if (!dataSetModifier(c, flag, e)) return false;
        e->options = v;
    }
    else if (flag == "--mime") (c.lastPiece ? c.lastPiece->mimeType : e->mimeType) = v;
    else if (flag == "--encoding") {
        // The encoding a CSV file is read in, or the one recorded for a viewer or an HTML piece.
        bool csv = isCsvEntry(e);
        if (!c.lastPiece && !csv && e->kind != ENTRY_VIEWER)
            return c.fail("--encoding applies to --csv, --viewer, --text-viewer and --html pieces, not to the entry before it");
        if (v.empty()) return c.fail("--encoding needs the name of an encoding (iconv -l lists the names it takes)");
        if (csv && !knownEncoding(v))
            return c.fail("--encoding " + v + ": the encoding is not known (iconv -l lists the names it takes)");
        (c.lastPiece ? c.lastPiece->encoding : e->encoding) = v;
    }
    else if (flag == "--url" && !c.lastPiece) return c.fail("--url applies to the --html piece before it");
    else if (flag == "--url") c.lastPiece->url = v;
    return true;
}

constexpr auto kNone = FlagValue::kNone;
constexpr auto kValue = FlagValue::kRequired;

const Flag<Cmd> kPublishFlags[] = {
    {"--to", kValue, onTo},
    {"--location", kValue, onLocation},
    {"--option", kValue, onOption},
    {"--mode", kValue, [](Cmd& c, const std::string&, const std::string& v) {
         if (strcasecmp(v.c_str(), "archive") == 0 || v == "1") c.spec.mode = 1;
         else if (strcasecmp(v.c_str(), "collection") == 0 || v == "0") c.spec.mode = 0;
         else return c.fail("--mode " + v + ": the mode is none of archive or collection");
         return true;
     }},
    {"--archive-mode", kNone, [](Cmd& c, const std::string&, const std::string&) {
         c.spec.mode = 1;
         return true;
     }},
    {"--archive-name", kValue, [](Cmd& c, const std::string&, const std::string& v) {
         if (v.empty() || v == "." || v == ".." || v.find_first_of("/\\") != std::string::npos)
             return c.fail("--archive-name " + v + ": an archive's name is one file name: no '/' or '\\', and not "
                           "empty, . or ..");
         c.spec.archiveName = v;
         return true;
     }},
    {"--publisher-uri", kValue, [](Cmd& c, const std::string&, const std::string& v) { c.spec.publisher.uri = v; return true; }},
    {"--publisher-alias", kValue,
     [](Cmd& c, const std::string&, const std::string& v) { c.spec.publisher.alias = v; return true; }},
    {"--return-location", kNone, [](Cmd& c, const std::string&, const std::string&) {
         c.spec.returnLocation = true;
         return true;
     }},
    {"--description", kValue, [](Cmd& c, const std::string&, const std::string& v) { c.current().description = v; return true; }},
    {"--abstract", kValue, [](Cmd& c, const std::string&, const std::string& v) { c.current().abstract = v; return true; }},
    {"--properties", kValue,
     [](Cmd& c, const std::string& flag, const std::string& v) { return onProperties(c, flag, v, c.current().nameValue); }},
    {"--expiration", kValue, [](Cmd& c, const std::string&, const std::string& v) {
         char* end = nullptr;
         double seconds = std::strtod(v.c_str(), &end);
         if (v.empty() || *end != '\0' || !std::isfinite(seconds))
             return c.fail("--expiration " + v + ": the value is not a number of seconds");
         c.current().expiration = seconds;
         return true;
     }},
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
    {"--text-columns", kValue, onTextColumns},
    {"--allow-restricted", kNone, [](Cmd& c, const std::string& flag, const std::string&) {
         publish::EntrySpec* e = nullptr;
         if (!dataSetModifier(c, flag, e)) return false;
         e->optionFlags |= kDataSetAllowRestricted;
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
    if (!c.error.empty()) return;
    if (c.destinations.empty()) c.error = "--to WORD is required";
    else if (c.stack.size() != 1) c.error = "--nested without --end-nested";
}

}  // namespace qelhost
