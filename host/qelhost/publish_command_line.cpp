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
#include "host/qelhost/retrieve_limits.h"
#include "host/qelhost/secret_options.h"
#include "host/qelhost/transport_options.h"
#include "common/name_rules.h"

namespace qelhost {
namespace {
using publish::EntrySpec;
using publish::HtmlPieceSpec;
using publish::PackageSpec;

// Reads the words of a publish command into a PublishCommand through kPublishFlags, whose rows
// pair a flag with the handler that checks and stores its value. The handlers share the command's
// state: the destinations, the stack of open packages, the last entry and the last HTML piece, so
// what a flag applies to depends on the flags before it. readPublishCommandLine makes room, runs
// the table, then makes the checks that need the whole command. Help text and flag facts come from
// the same table, and scopeKey and scopeWords give the scope within which a flag may stand once.
constexpr std::string_view kReferenceKinds = "HTML DATASET TEXT BINARY MDDB DMDB FDB SQLVIEW URL";

// A reference kind by its word (any case) or number; 0 for neither.
int32_t referenceKind(const std::string& word) {
    // The kind is the word's place in the list, counted from 1, so the order of kReferenceKinds is
    // part of the result: "text" matches the third word and gives 3. A new word belongs at the
    // end, or the numbers after it shift.
    int32_t kind = 1;
    for (size_t at = 0; at < kReferenceKinds.size(); ++kind) {
        // After the last word find gives npos, which min turns into the end of the list; at then
        // lands past the end and the loop stops.
        size_t end = std::min(kReferenceKinds.find(' ', at), kReferenceKinds.size());
        if (strcasecmp(word.c_str(), std::string(kReferenceKinds.substr(at, end - at)).c_str()) == 0) return kind;
        at = end + 1;
    }
    // Fewer than nine digits keeps the number within an int, so atoi cannot overflow. A sign or a
    // blank is not a digit and ends in 0.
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
    if (!t) return c.fail(unknownTransport(publishTransports(), v));
    // The table's own spelling is stored, not the one typed, so that onLocation can look the
    // transport up again by this word.
    c.destinations.emplace_back(std::string(t->word), publish::DestinationSpec{});
    return true;
}

bool onLocation(Cmd& c, const std::string&, const std::string& v) {
    if (c.destinations.empty()) return c.fail("--location belongs to a destination: give --to WORD before it");
    auto& [word, d] = c.destinations.back();
    // The result is used without a null test: it relies on the word having been taken from this
    // same table by onTo.
    const TransportOptions* t = findTransportOptions(publishTransports(), word);
    // An empty location text in the transport's row means that the transport takes none; the
    // message then shows what it needs instead.
    if (t->location.empty()) return c.fail(word + " takes no --location: give " + std::string(t->needs));
    d.location = v;
    return true;
}

// Options before the first --to go to every destination, later ones to the last --to. NAME
// alone is NAME with an empty value (--option DEBUG).
bool onOption(Cmd& c, const std::string&, const std::string& v) {
    // Starts as the bare-name form, the whole word with an empty value; splitNameValue replaces it
    // when there is an '='.
    std::pair<std::string, std::string> option{v, std::string()};
    if (v.find('=') != std::string::npos && !splitNameValue(v, option)) return c.fail("--option takes NAME=VALUE or NAME");
    if (option.first.empty()) return c.fail("--option takes NAME=VALUE or NAME");
    // Runs before the option is stored, so one that is refused here reaches neither list.
    if (std::string why; !resolveSecretOption(option, why)) return c.fail(why);
    (c.destinations.empty() ? c.spec.options : c.destinations.back().second.options).push_back(option);
    return true;
}

// Takes the pair as written; whether DIR exists is not looked at here. A second --library for the
// same LIBREF is caught through the Once::key scope, see scopeKey.
bool onLibrary(Cmd& c, const std::string&, const std::string& v) {
    std::pair<std::string, std::string> library;
    if (!splitNameValue(v, library)) return c.fail("--library takes LIBREF=DIR");
    c.libraries.push_back(library);
    return true;
}

// One handler serves --file and --text-file and tells them apart by the flag's name.
bool onFile(Cmd& c, const std::string& flag, const std::string& v) {
    c.add(flag == "--file" ? ENTRY_BINARY_FILE : ENTRY_TEXT_FILE).path = v;
    return true;
}

// The entries of a command of many files fill megabytes: touched in large pages, they cost a
// few page faults instead of one for every 4 KiB (a fault is the dearest part of an entry in a
// virtual machine).
void adviseLargePages(void* at, size_t bytes) {
    constexpr uintptr_t kLarge = uintptr_t{2} << 20;
    // Rounds the start up and the end down to 2 MiB bounds, so that only whole large pages inside
    // the block are named. A block of 4 MiB at address 3 MiB covers 3 to 7 MiB and gets advice for
    // 4 to 6 MiB.
    auto begin = (reinterpret_cast<uintptr_t>(at) + kLarge - 1) & ~(kLarge - 1);
    auto end = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(kLarge - 1);
    // A block that holds no whole large page, or an empty one, gives end <= begin and is left
    // alone. The result of madvise is ignored because it is a hint: without it the memory works
    // the same, with more page faults.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A binary file entry for each line of the list: more files than a command line holds.
bool onFileList(Cmd& c, const std::string& flag, const std::string& v) {
    if (std::string why = unreadableFile(v); !why.empty()) return c.fail(flag + " " + v + ": " + why + " (give a file that names one file a line)");
    std::ifstream list(v);
    if (!list) return c.fail("--file-list cannot read " + v + ": " + std::strerror(errno));
    // The paths are gathered first so that their number is known before the entries are made.
    std::vector<std::string> paths;
    for (std::string line; std::getline(list, line);) {
        // getline removes the LF; a list with CR LF line ends would otherwise leave a CR at the
        // end of each path. Empty lines are skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) paths.push_back(std::move(line));
    }
    // Growing once here may move the entries already made, so no reference to an entry may be held
    // across this line. An empty list asks for the present size and moves nothing.
    c.current().entries.reserve(c.current().entries.size() + paths.size());
    // Has to stand between the reserve and the adds: the room exists by then, but its new part has
    // not been touched yet, which is when the advice can still save faults.
    adviseLargePages(c.current().entries.data(), c.current().entries.capacity() * sizeof(publish::EntrySpec));
    for (auto& path : paths) c.add(ENTRY_BINARY_FILE).path = std::move(path);
    return true;
}

// A CSV file is loaded into a data set once the session runs.
bool onCsv(Cmd& c, const std::string&, const std::string& v) {
    c.add(ENTRY_DATASET).path = v;
    // The entry is remembered by its package and index, not by address, because the list of
    // entries may move as it grows. The index is that of the entry just added, so this must follow
    // c.add.
    c.csvEntries.push_back(CsvEntry{&c.current(), c.current().entries.size() - 1, {}, {}});
    return true;
}

// A data set entry with a path is one made by --csv; --dataset and --dataset-csv fill libref and
// member and leave the path empty. Takes null, for a command with no entry before the flag.
bool isCsvEntry(const EntrySpec* e) { return e && e->kind == ENTRY_DATASET && !e->path.empty(); }

// The two kinds for which --folder stores a path of folders and --dest-name a file name.
bool isFileEntry(const EntrySpec& e) { return e.kind == ENTRY_TEXT_FILE || e.kind == ENTRY_BINARY_FILE; }

// The columns of the --csv before it that are read as text: NAME[,NAME]...
bool onTextColumns(Cmd& c, const std::string& flag, const std::string& v) {
    if (!isCsvEntry(c.last)) return c.fail(flag + " applies to the --csv before it");
    // onCsv adds the entry and its CsvEntry together, so when the last entry is a CSV one the last
    // CsvEntry belongs to it.
    std::vector<std::string>& names = c.csvEntries.back().textColumns;
    // The bound is <= so that the empty piece after a trailing comma is looked at too: "A,B," has
    // size 4, gives A at 0 and B at 2, then an empty name at 4, which is refused. An empty value
    // is refused in the same way.
    for (size_t at = 0; at <= v.size();) {
        size_t end = std::min(v.find(',', at), v.size());
        std::string name = v.substr(at, end - at);
        // Blanks around a name are dropped, so "ID, ZIP" names ID and ZIP. For a piece of blanks
        // find_first_not_of gives npos, the erase empties the name, and the test below refuses it.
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
    // Opening a converter to UTF-8 is the test itself; nothing is converted, and the descriptor is
    // closed at once so that it does not leak.
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

// The entry is added first and the value split straight into its fields. --dataset and
// --dataset-csv differ in asCsv alone.
bool onDataSet(Cmd& c, const std::string& flag, const std::string& v) {
    EntrySpec& e = c.add(ENTRY_DATASET);
    if (!splitMember(v, e.libref, e.member)) return c.fail(flag + " takes LIBREF.MEMBER");
    e.asCsv = flag == "--dataset-csv";
    return true;
}

bool onMember(Cmd& c, const std::string& flag, const std::string& v) {
    // ENTRY_CATALOG is what remains when no other name matches, so a new flag given to this
    // handler needs its own case here or it makes a catalog entry.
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
    // 0 comes from referenceKind for a word that is neither in the list nor a number, and for the
    // number 0.
    if (e.referenceKind == 0)
        return c.fail("--reference " + v + ": the kind " + v.substr(0, eq) + " is none of " + joinedWords(kReferenceKinds));
    // The length is that of the text after the kind, not of the whole value.
    if (e.reference.size() > kLongestReference)
        return c.fail("--reference " + shownValue(e.reference) + ": a reference holds at most 65,535 bytes, the most a "
                      "retrieve hands back (this one holds " + std::to_string(e.reference.size()) + ")");
    return true;
}

// A template file that is recorded as HTML or as text by the flag's name; its encoding can be
// given afterwards with --encoding.
bool onViewer(Cmd& c, const std::string& flag, const std::string& v) {
    EntrySpec& e = c.add(ENTRY_VIEWER);
    e.path = v;
    e.viewerKind = flag == "--viewer" ? VIEWER_HTML : VIEWER_TEXT;
    return true;
}

bool onHtml(Cmd& c, const std::string&, const std::string& v) {
    EntrySpec& e = c.add(ENTRY_HTML);
    e.html().bodies.push_back(HtmlPieceSpec{v});
    // The address is taken after the push_back, which may have moved the pieces. It makes the new
    // body the piece that a following --mime, --encoding or --url lands on.
    c.piece(&e.html().bodies.back());
    return true;
}

// --html-body and --html-frameset add a piece; --html-frame, -contents and -pages set one.
bool onHtmlPiece(Cmd& c, const std::string& flag, const std::string& v) {
    // Null means that there is no HTML set to add to; the handler then stops without a message of
    // its own.
    EntrySpec* e = c.html();
    if (!e) return false;
    if (flag == "--html-body" || flag == "--html-frameset") {
        auto& list = flag == "--html-body" ? e->html().bodies : e->html().framesets;
        list.push_back(HtmlPieceSpec{v});
        // Taken anew from the list after it has grown: an address of an earlier piece in the same
        // list may no longer hold.
        c.piece(&list.back());
        return true;
    }
    HtmlPieceSpec& piece = flag == "--html-frame" ? e->html().frame : flag == "--html-contents" ? e->html().contents : e->html().pages;
    // Assigns a fresh piece, so a frame, contents or pages piece given again loses the MIME type,
    // encoding and URL set for the former one.
    piece = HtmlPieceSpec{v};
    c.piece(&piece);
    return true;
}

// Opens a package inside the current one: entries and package texts that follow go to it until
// --end-nested. The name may be left out; a given one must be a single name.
bool onNested(Cmd& c, const std::string& flag, const std::string& name) {
    if (!name.empty())
        if (std::string why = singleNameFault(flag, name, "a nested package's name"); !why.empty()) return c.fail(why);
    EntrySpec& e = c.add(ENTRY_PACKAGE);
    e.nestedName = name;
    e.nested = std::make_shared<PackageSpec>();
    // The stack holds plain pointers, and the entry's shared_ptr owns the package. The package has
    // its own place on the heap, so the pointer stays good when the list that holds the entry
    // grows and moves.
    c.stack.push_back(e.nested.get());
    // Without this a modifier right after --nested could still land on an entry of the outer
    // package.
    c.last = nullptr;
    return true;
}

bool onEndNested(Cmd& c, const std::string&, const std::string&) {
    // The bottom of the stack is the package of the command itself and must stay, so one element
    // means that nothing is open.
    if (c.stack.size() < 2) return c.fail("--end-nested without --nested");
    c.stack.pop_back();
    // The last entry belonged to the package just closed; a modifier after --end-nested must not
    // reach back into it.
    c.last = nullptr;
    return true;
}

// A folder in the package: names below its top, never a path out of it (a set's own folder:
// one name).
bool onFolder(Cmd& c, const std::string& flag, const std::string& v) {
    // Null ends the handler with plain false, as c.modified has found no entry for this flag to
    // change.
    EntrySpec* e = c.modified(flag);
    if (!e) return false;
    if (!isFileEntry(*e) && e->kind != ENTRY_HTML)
        return c.fail(flag + " applies to the --file, --text-file, --file-list or --html before it, not to the entry "
                      "before it");
    if (e->kind != ENTRY_HTML) {
        // The writer reads a '\\' in a folder as a folder separator.
        std::string folder = v;
        // Done on a copy used for the check alone: "a\\b/" is tested as "a/b". The loop after it
        // stops at one character, so that "/" is not emptied and is judged as it stands.
        std::replace(folder.begin(), folder.end(), '\\', '/');
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (!pubSafeRelativePath(folder))
            return c.fail(flag + " " + v + ": a folder in a package is a relative path of names: not empty, no leading "
                          "'/' or drive, no empty, . or .. part");
        // The text as typed is stored, not the checked copy, so whoever reads the folder later may
        // meet '\\' or a trailing '/'.
        e->folder = v;
        return true;
    }
    // The folder of an HTML set is one name, so the name rule applies here and not the path rule
    // used above.
    if (std::string why = pubNameRuleFault(v); !why.empty())
        return c.fail("--folder of an --html entry must be one folder name: " + v + " (" + why + ")");
    e->html().setName = v;
    return true;
}

// The bounds in the message are those of the flag's row in the table, 0 and kVersionMost; the
// three places change together.
bool onVersion(Cmd& c, const std::string& flag, const std::string& v) {
    EntrySpec* e = c.modified(flag);
    if (!e) return false;
    if (!parseVersion(v, e->version)) return c.fail("--version takes a whole number from 0 to 2147483647, not " + v);
    return true;
}

// The quote that opens a value of a NAME=VALUE list and is not closed, or 0: a quote opens a
// value when it starts it (after '=', or inside a group after its opener, ',' or a blank).
char unclosedQuote(const std::string& text) {
    // depth counts the open groups, and valueStart tells whether a quote at the next character
    // would open a value. A quote elsewhere is plain text: B=O'Neil returns 0, while B='O Neil
    // returns the quote.
    int depth = 0;
    bool valueStart = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (valueStart && (c == '\'' || c == '"')) {
            // The text up to the closing quote is jumped over, so brackets, commas and '=' inside
            // it do not count.
            size_t close = text.find(c, i + 1);
            if (close == std::string::npos) return c;
            i = close;
            valueStart = false;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        else if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
        // A blank keeps the wait for a value going after '=' (A= 'x') and starts one inside a
        // group, as in (A 'c d'); a blank between two properties does not. A comma starts a value
        // only inside a group.
        valueStart = c == '=' || c == '(' || c == '[' || c == '{' || (c == ' ' && (valueStart || depth > 0)) ||
                     (c == ',' && depth > 0);
    }
    return 0;
}

// Groups are counted by depth and not matched by kind, so a closing bracket of another kind ends a
// group too.
bool isOpener(char c) { return c == '(' || c == '[' || c == '{'; }

// Past the value that starts at `p`: a quoted text, a group (which may hold quotes and groups),
// or the text up to the next blank.
size_t pastValue(std::string_view t, size_t p) {
    // Reads t[p] at once, so p must lie inside the text; nameWithoutValue tests that before it
    // calls. A quote without its partner runs to the end.
    if (t[p] == '\'' || t[p] == '"') {
        size_t close = t.find(t[p], p + 1);
        return close == std::string_view::npos ? t.size() : close + 1;
    }
    if (!isOpener(t[p])) return std::min(t.find(' ', p), t.size());
    int depth = 0;
    for (; p < t.size(); ++p) {
        if (t[p] == '\'' || t[p] == '"') {
            // Moves to the closing quote, and the loop's ++p steps past it. In "(A 'x)' B) C=1"
            // the ')' at 5 lies in quotes and is not counted, so the group ends at 9 and the
            // result is 10.
            p = std::min(t.find(t[p], p + 1), t.size());
            continue;
        }
        if (isOpener(t[p])) ++depth;
        else if ((t[p] == ')' || t[p] == ']' || t[p] == '}') && --depth == 0) return p + 1;
    }
    // A group that is not closed takes the rest of the text as its value.
    return p;
}

// The first name of a NAME=VALUE list that has no value, or empty; read as the list is stored:
// blanks may stand around '=', and a list wholly in one pair of quotes is the text inside them.
std::string nameWithoutValue(std::string_view t) {
    if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0]) t = t.substr(1, t.size() - 2);
    // Gives the end of the text when only blanks are left, so p can be compared with t.size() and
    // npos never turns up.
    auto blanks = [&](size_t p) { return std::min(t.find_first_not_of(' ', p), t.size()); };
    for (size_t p = blanks(0); p < t.size(); p = blanks(p)) {
        const size_t start = p;
        // A name ends at a blank or at '=', and blanks before the '=' are skipped below, so "A =
        // 1" reads like "A=1".
        p = std::min(t.find_first_of(" =", p), t.size());
        const std::string_view name = t.substr(start, p - start);
        p = blanks(p);
        // For "KEY B=2" the character after KEY and its blank is B, not '=', so KEY is returned.
        // For "=5" the name is empty and the rest of the text is returned, so that the caller
        // still gets something to show.
        if (name.empty() || p >= t.size() || t[p] != '=') return std::string(name.empty() ? t.substr(start) : name);
        p = blanks(p + 1);
        // A list that ends right after '=' returns the name with its '=', as "A=".
        if (p >= t.size()) return std::string(name) + "=";
        p = pastValue(t, p);
    }
    return {};
}

// A NAME=VALUE list with a quote left open, or a name without its value, would be stored as it
// is; it is refused.
bool onProperties(Cmd& c, const std::string& flag, const std::string& v, std::string& into) {
    // Comes before the check for bare names because pastValue lets an open quote run to the end:
    // A='two words would pass that check as a complete property.
    if (char q = unclosedQuote(v))
        return c.fail(flag + " " + v + ": the quote " + q + " that opens a value is not closed (NAME='two words')");
    // Catches a value of two words without quotes: in NAME=two words the value ends at the blank
    // and "words" is left as a name without a value.
    if (std::string bare = nameWithoutValue(v); !bare.empty())
        return c.fail(flag + " " + v + ": " + bare + " is no NAME=VALUE; each property is a name and its value "
                      "(NAME=VALUE NAME2='two words')");
    // Written after both checks, so a refused list leaves the target as it was. An empty list
    // passes both and empties the target.
    into = v;
    return true;
}

// Data set options and --allow-restricted belong to a data set entry (--dataset, --dataset-csv,
// --csv); after any other entry they would do nothing.
bool dataSetModifier(Cmd& c, const std::string& flag, publish::EntrySpec*& e) {
    // The entry goes back through e for the caller to change. On false the caller must stop and
    // not use e, which may be null or an entry of another kind.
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
    // The branches go by flag name and the end returns true, so a new table row that uses this
    // handler needs its own branch or it is accepted and does nothing.
    if (flag == "--entry-description") e->description = v;
    else if (flag == "--entry-properties") return onProperties(c, flag, v, e->nameValue);
    else if (flag == "--dest-name") {
        // Entries with no name of a file or of a loaded data set to change are turned away, as the
        // name would have no effect on them.
        if (!isFileEntry(*e) && !isCsvEntry(e))
            return c.fail(flag + " applies to the --file, --text-file, --file-list or --csv before it, not to the entry "
                          "before it");
        if (std::string why = singleNameFault(flag, v, "a file name"); !why.empty()) return c.fail(why);
        e->destinationName = v;
    }
    else if (flag == "--options") {
        if (!dataSetModifier(c, flag, e)) return false;
        e->options = v;
    }
    else if (flag == "--mime") (c.lastPiece ? c.lastPiece->mimeType : e->mimeType) = v;
    else if (flag == "--encoding") {
        // The encoding a CSV file is read in, or the one recorded for a viewer or an HTML piece.
        bool csv = isCsvEntry(e);
        // Whether an HTML piece is the target is looked at first; without one, the entry must be a
        // CSV or a viewer.
        if (!c.lastPiece && !csv && e->kind != ENTRY_VIEWER)
            return c.fail("--encoding applies to --csv, --viewer, --text-viewer and --html pieces, not to the entry before it");
        if (v.empty()) return c.fail("--encoding needs the name of an encoding (iconv -l lists the names it takes)");
        // Only a CSV file is tested against iconv, since it is the one read in this encoding; for
        // the others the name is just recorded.
        if (csv && !knownEncoding(v))
            return c.fail("--encoding " + v + ": the encoding is not known (iconv -l lists the names it takes)");
        (c.lastPiece ? c.lastPiece->encoding : e->encoding) = v;
    }
    else if (flag == "--url" && !c.lastPiece) return c.fail("--url applies to the --html piece before it");
    else if (flag == "--url") c.lastPiece->url = v;
    return true;
}

constexpr auto kNone = FlagValue::kNone;
// A flag with kValue must be followed by a value, one with kNone takes none; the short names keep
// the rows of the table readable.
constexpr auto kValue = FlagValue::kRequired;

// Takes the words in any case, or the numbers they are stored as: "Archive" and "1" both set 1,
// "collection" and "0" both set 0.
bool onMode(Cmd& c, const std::string&, const std::string& v) {
    if (strcasecmp(v.c_str(), "archive") == 0 || v == "1") c.spec.mode = 1;
    else if (strcasecmp(v.c_str(), "collection") == 0 || v == "0") c.spec.mode = 0;
    else return c.fail("--mode " + v + ": the mode is none of archive or collection");
    return true;
}

// Whether the mode is archive cannot be judged here, because --mode may come later on the line;
// readPublishCommandLine checks it at the end.
bool onArchiveName(Cmd& c, const std::string& flag, const std::string& v) {
    if (std::string why = singleNameFault(flag, v, "an archive's name"); !why.empty()) return c.fail(why);
    c.spec.archiveName = v;
    return true;
}

// A date-time in seconds, written as a decimal number: what another form means cannot be told.
bool onExpiration(Cmd& c, const std::string& flag, const std::string& v) {
    // The sign is set aside for the check of the digits alone; strtod further down reads the whole
    // value. A leading '+' is not taken off and so is refused.
    const std::string_view digits = std::string_view(v).substr(v.starts_with("-") ? 1 : 0);
    const size_t point = digits.find('.');
    const std::string_view whole = digits.substr(0, point);
    const std::string_view part = point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
    // Digits are needed on at least one side of the point: "-12.5", ".5" and "5." pass, "." and
    // the empty value do not. In "1.2.3" the part after the first point still holds a '.', which
    // is no digit.
    const bool decimal = (!whole.empty() || !part.empty()) && whole.find_first_not_of("0123456789") == std::string_view::npos &&
                         part.find_first_not_of("0123456789") == std::string_view::npos;
    // strtod sees only text that passed the check. On its own it would also take "inf", "0x1F" and
    // "1e5", and would stop quietly at trailing letters.
    const double seconds = decimal ? std::strtod(v.c_str(), nullptr) : 0;
    // A very long row of digits passes the check but overflows to infinity, which isfinite
    // refuses.
    if (!decimal || !std::isfinite(seconds))
        return c.fail(flag + " " + v + ": the value is not a number of seconds (a decimal number, 0: never)");
    // Goes to the package open at this point, so a nested package has an expiration of its own.
    c.current().expiration = seconds;
    return true;
}

// --archive-mode sets the same field as --mode archive, which is why its row in the table names
// --mode as well.
bool onFlag(Cmd& c, const std::string& flag, const std::string&) {
    if (flag == "--archive-mode") c.spec.mode = 1;
    if (flag == "--return-location") c.spec.returnLocation = true;
    return true;
}

// Description, abstract and properties go to the package that is open, the publisher to the whole
// command even inside a nested package. The last branch is --properties, so a new flag for this
// handler must be tested before it.
bool onPackageText(Cmd& c, const std::string& flag, const std::string& v) {
    if (flag == "--description") c.current().description = v;
    else if (flag == "--abstract") c.current().abstract = v;
    else if (flag == "--publisher-uri") c.spec.publisher.uri = v;
    else if (flag == "--publisher-alias") c.spec.publisher.alias = v;
    else return onProperties(c, flag, v, c.current().nameValue);
    return true;
}

bool onAllowRestricted(Cmd& c, const std::string& flag, const std::string&) {
    publish::EntrySpec* e = nullptr;
    if (!dataSetModifier(c, flag, e)) return false;
    // Sets one bit and keeps the others that the entry may hold already.
    e->optionFlags |= kDataSetAllowRestricted;
    return true;
}

// The largest value of a signed 32-bit integer, the upper bound of --version; the message in
// onVersion repeats it as text.
constexpr long long kVersionMost = 2147483647;

using F = Flag<Cmd>;
// A handler that serves several flags compares their names, so renaming a flag here means changing
// its handler too. The Once value chooses the scope that scopeKey works out; the last fields,
// where given, are a flag it stands in for, the least and greatest number, and a heading. Some
// help texts repeat facts of the code, such as the kinds in kReferenceKinds, and must change with
// them.
const F kPublishFlags[] = {
    {"--to", kValue, onTo, "WORD", "starts a destination of the transport WORD (listed below)", Once::many, nullptr, 0, 0,
     "destinations:"},
    {"--location", kValue, onLocation, "TEXT", "where this destination's package goes, as its transport takes it (below)",
     Once::destination},
    {"--option", kValue, onOption, "NAME[=VALUE]",
     "an option of this destination; before the first --to, of every destination that does not give it itself"},
    {"--description", kValue, onPackageText, "TEXT", "the package's description (of a nested package: its own)",
     Once::package, nullptr, 0, 0, "package flags (each once; in a nested package, once for it):"},
    {"--abstract", kValue, onPackageText, "TEXT", "its abstract", Once::package},
    {"--properties", kValue, onPackageText, "TEXT",
     "its properties, each NAME=VALUE (NAME2='two words' NAME3=(A B)); a name without its value is refused", Once::package},
    {"--expiration", kValue, onExpiration, "SECONDS",
     "when it expires: a date-time in seconds since 1 January 1960, a decimal number (0: never)", Once::package},
    {"--mode", kValue, onMode, "archive|collection",
     "the package as one archive, or (collection, the default) entry by entry", Once::command},
    {"--archive-mode", kNone, onFlag, "", "the same as --mode archive", Once::command, "--mode"},
    {"--archive-name", kValue, onArchiveName, "NAME",
     "the name the archive of --mode archive gets (without: a generated one; an ARCHIVE destination's own name wins): "
     "one file name, without '/' or '\\'; refused without --mode archive",
     Once::command},
    {"--return-location", kNone, onFlag, "", "ask each transport for the place it wrote (shown as \"returned: ...\")",
     Once::command},
    {"--publisher-uri", kValue, onPackageText, "URI", "the publisher's URI, recorded with the package", Once::command},
    {"--publisher-alias", kValue, onPackageText, "TEXT", "the publisher's name, recorded with the package", Once::command},
    {"--library", kValue, onLibrary, "LIBREF=DIR",
     "the library LIBREF is the folder DIR, which must exist (it is never made); the entries below name its members as "
     "LIBREF.MEMBER (WORK needs no --library); once for each LIBREF",
     Once::key},
    {"--file", kValue, onFile, "PATH", "a file, every byte as it is", Once::many, nullptr, 0, 0,
     "entries (a package has one at least):"},
    {"--file-list", kValue, onFileList, "LIST", "a --file for each line of the file LIST"},
    {"--text-file", kValue, onFile, "PATH",
     "a text file, sent as lines: LF or CR LF ends a line and comes back as LF, a last line without one gets one, a lone "
     "CR stays; a file holding a NUL byte is refused (give it as --file)"},
    {"--csv", kValue, onCsv, "PATH", "a CSV file with a names row, loaded into a data set (see CSV files below)"},
    {"--dataset", kValue, onDataSet, "LIBREF.MEMBER", "a data set, as its image"},
    {"--dataset-csv", kValue, onDataSet, "LIBREF.MEMBER", "a data set, as CSV text"},
    {"--mddb", kValue, onMember, "LIBREF.MEMBER", "an MDDB library member"},
    {"--dmdb", kValue, onMember, "LIBREF.MEMBER", "a DMDB library member"},
    {"--fdb", kValue, onMember, "LIBREF.MEMBER", "an FDB library member"},
    {"--view", kValue, onMember, "LIBREF.MEMBER", "a view library member"},
    {"--catalog", kValue, onMember, "LIBREF.CATALOG", "a catalog"},
    {"--reference", kValue, onReference, "[KIND=]TEXT",
     "a reference; KIND is HTML, DATASET, TEXT, BINARY, MDDB, DMDB, FDB, SQLVIEW or URL (without: URL)"},
    {"--viewer", kValue, onViewer, "PATH", "an HTML viewer template"},
    {"--text-viewer", kValue, onViewer, "PATH", "a text viewer template"},
    {"--html", kValue, onHtml, "BODY", "an HTML set of the body BODY; the pieces below add to it"},
    {"--html-body", kValue, onHtmlPiece, "PATH", "adds a body piece to the --html set before it"},
    {"--html-frameset", kValue, onHtmlPiece, "PATH", "adds a frameset piece"},
    {"--html-frame", kValue, onHtmlPiece, "PATH", "sets its frame piece"},
    {"--html-contents", kValue, onHtmlPiece, "PATH", "sets its contents piece"},
    {"--html-pages", kValue, onHtmlPiece, "PATH", "sets its pages piece"},
    {"--nested", FlagValue::kOptional, onNested, "[NAME]",
     "begins a nested package (named NAME: one name, without '/' or '\\') of the entries up to its --end-nested"},
    {"--end-nested", kNone, onEndNested, "", "ends the nested package"},
    {"--entry-description", kValue, onEntryText, "TEXT", "the entry's description", Once::entry, nullptr, 0, 0,
     "entry modifiers (of the entry before them, each once for it):"},
    {"--entry-properties", kValue, onEntryText, "TEXT", "its properties, each NAME=VALUE, as --properties", Once::entry},
    {"--mime", kValue, onEntryText, "TYPE", "its MIME type (of the HTML piece before it, after an --html)", Once::piece},
    {"--folder", kValue, onFolder, "DIR",
     "the folder a file is stored in, names below the package's top (no leading '/', no . or ..); an --html set: its "
     "own folder's name (refused after any other entry)",
     Once::entry},
    {"--dest-name", kValue, onEntryText, "NAME",
     "the name a file is stored under: one file name of at most 255 bytes (a --csv: its data set's name; refused after "
     "any other entry)",
     Once::entry},
    {"--encoding", kValue, onEntryText, "NAME",
     "the encoding of a --csv file (any name iconv -l lists), or the one recorded for a viewer or an HTML piece",
     Once::piece},
    {"--text-columns", kValue, onTextColumns, "NAME[,NAME]...",
     "columns of the --csv before it read as text whatever they hold (codes, ZIP codes: 00501 stays 00501)", Once::entry},
    {"--url", kValue, onEntryText, "URL", "the URL recorded for the HTML piece before it (refused after any other)",
     Once::piece},
    {"--version", kValue, onVersion, "N", "the entry's version", Once::entry, nullptr, 0, kVersionMost},
    {"--options", kValue, onEntryText, "TEXT",
     "data set options of the --dataset, --dataset-csv or --csv before it (refused after any other entry), "
     "blank-separated: KEEP=A B, DROP=A B, RENAME=(OLD=NEW ...), WHERE=(EXPRESSION), FIRSTOBS=N, OBS=N, LABEL='TEXT' "
     "(--options \"KEEP=ID AMOUNT WHERE=(AMOUNT>0)\")",
     Once::entry},
    {"--allow-restricted", kNone, onAllowRestricted, "", "the data set before it may be sent though its options restrict it",
     Once::entry},
};

}  // namespace

// Leaves the outcome in c.error: empty when the command can be used, otherwise one message. It
// expects the command's stack to hold its top package already, since the handlers work on the
// package at its back.
void readPublishCommandLine(PublishCommand& c, int argc, char** argv) {
    // Every entry takes two words at least: room for all of them is made once, so that a
    // command of many files does not move the entries (about 1 KiB each) as the list grows.
    c.package.entries.reserve(static_cast<size_t>(argc / 2));
    // Comes before readFlags, while the reserved room is still untouched.
    adviseLargePages(c.package.entries.data(), c.package.entries.capacity() * sizeof(publish::EntrySpec));
    FlagStop stop = readFlags<Cmd>(kPublishFlags, c, argc, argv);
    // For kStep and kEnd c.error stays as it is, so that the message a handler left there is not
    // replaced; the other kinds of stop get their text from flagStopWhy.
    if (stop.kind != FlagStop::kStep && stop.kind != FlagStop::kEnd) c.error = flagStopWhy(stop);
    if (!c.error.empty()) return;
    // These checks wait until the whole line is read, because a later flag could still satisfy
    // them. The first that fails gives the message. A stack of more than one means that a nested
    // package is still open.
    if (c.destinations.empty()) c.error = "--to WORD is required";
    else if (c.stack.size() != 1) c.error = "--nested without --end-nested";
    else if (!c.spec.archiveName.empty() && c.spec.mode == 0)
        c.error = "--archive-name names the archive of --mode archive: give --archive-mode with it";
}

// Made from the table that also drives the reading, so a new row shows up in the help without
// further work.
std::string publishFlagsHelp() { return flagsHelp<Cmd>(kPublishFlags); }
std::vector<FlagFacts> publishFlagFacts() { return flagFacts<Cmd>(kPublishFlags); }

// Names the scope a flag stands in at this moment: two uses of a flag that give the same key fall
// in the same scope. It reads the command's current state, so the answer changes as entries,
// pieces and destinations are added.
std::string PublishCommand::scopeKey(Once once, const std::string& value) const {
    switch (once) {
    case Once::many:
    case Once::command: return {};
    // The number of destinations so far: 1 after the first --to, 2 after the second, so --location
    // may be given again for the new one.
    case Once::destination: return std::to_string(destinations.size());
    // The address of the open package serves as its name. After --end-nested the outer package is
    // at the back again and gives the same key as before, so its flags still count as given.
    case Once::package: return std::to_string(reinterpret_cast<uintptr_t>(stack.back()));
    case Once::entry: return "e" + std::to_string(entries);
    // The letters keep the two counts apart: piece 3 is "p3" and entry 3 is "e3", which would
    // otherwise be one key.
    case Once::piece: return lastPiece ? "p" + std::to_string(pieces) : "e" + std::to_string(entries);
    case Once::key: {
        // The key is the LIBREF in upper case, so sales=/a and SALES=/b are the same library.
        // Without '=' the whole value is the key.
        std::string key = value.substr(0, value.find('='));
        // The cast to unsigned char is needed because toupper is undefined for the negative values
        // a plain char can hold.
        for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return key;
    }
    }
    return {};
}

// The words begin with a blank so that they can be joined to the end of a message. An empty result
// means that there is no narrower scope to name.
std::string PublishCommand::scopeWords(Once once) const {
    switch (once) {
    case Once::many:
    case Once::command: return {};
    case Once::destination: return " for one destination";
    case Once::package: return stack.size() > 1 ? " for one nested package" : " for the package";
    case Once::entry: return " for one entry";
    // Makes the same choice between piece and entry as scopeKey; if the two differed, a message
    // would name the wrong scope.
    case Once::piece: return lastPiece ? " for one HTML piece" : " for one entry";
    case Once::key: return " for one library";
    }
    return {};
}

}  // namespace qelhost
