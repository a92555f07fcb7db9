// qelhost retrieve --from WORD --location TEXT [--option NAME=VALUE]... --into DIR
// Runs RETRIEVE_PACKAGE and the entry routines as a user program would and writes every entry
// under DIR: files as files, data sets, members and catalogs into a library there (data sets
// also as CSV), HTML sets and nested packages in folders; every entry gets a path of its own.
// Everything is first written into a staging folder on DIR's own file system (beside DIR, or
// inside it when DIR is already there, such as an empty mount point), which becomes DIR's
// contents only when every entry came back.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>
#include "common/archive_place.h"
#include "common/contract/archive_engine.h"
#include "common/csv_writer.h"
#include "common/name_rules.h"
#include "common/shown_text.h"
#include "common/status.h"
#include "common/contract/retrieval_session.h"
#include "common/contract/kind_words.h"
#include "host/callrt/call_api.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/core/interrupt_cleanup.h"
#include "host/core/owner_marker.h"
#include "host/datasets/dataset_api.h"
#include "host/files/file_calls.h"
#include "host/libraries/data_state.h"
#include "host/qelhost/secret_options.h"
#include "host/qelhost/commands.h"
#include "host/qelhost/flag_table.h"
#include "host/qelhost/held_errors.h"
#include "host/qelhost/outcome_lines.h"
#include "host/qelhost/caller_paths.h"
#include "host/qelhost/transport_options.h"
#include "host/qelhost/retrieve_limits.h"
#include "host/qelhost/usage.h"
#include "host/publish/option_precedence.h"

namespace qelhost {
namespace {

namespace fs = std::filesystem;
using callrt::Arg;
using callrt::CharVar;

constexpr const char* kLibref = "RETLIB";

// The word of qelhost's own line for a status that did not fail.
const char* severityOf(StatusCode st) { return statusIsNote(st) ? "note" : "warning"; }
// What the output folder holds besides the entries; an entry of the same name gets another.
constexpr const char* kLibraryFolder = "library";
constexpr const char* kCsvFolder = "csv";
constexpr const char* kReferencesFile = "references.txt";

struct Failure {
    StatusCode status;
    std::string what;
};

// One routine call over numeric and character variables, in the routine's order. A variable the
// caller reads after the call is marked with a Var; the one the routine leaves its status in, by
// status().
class Call {
public:
    struct Var {
        size_t index = 0;
    };
    Call& number(double v = 0, Var* at = nullptr) {
        mark(at);
        slots_.push_back({true, v, nullptr});
        return *this;
    }
    Call& text(std::string_view v, uint16_t capacity = 0, Var* at = nullptr) {
        mark(at);
        uint16_t cap = capacity ? capacity : static_cast<uint16_t>(std::min<size_t>(std::max<size_t>(v.size(), 1), 65535));
        slots_.push_back({false, 0, std::make_unique<CharVar>(cap, v)});
        return *this;
    }
    Call& status() { return number(0, &status_); }
    // Runs the routine; its status, as it left it in the status variable.
    StatusCode run(std::string_view routine) {
        std::vector<Arg> args;
        for (auto& s : slots_) args.push_back(s.numeric ? Arg::num(s.number) : Arg::chr(*s.text));
        if (StatusCode st = callrt::callRoutine(routine, args, 'h')) return st;
        return static_cast<StatusCode>(static_cast<int32_t>(numberOf(status_)));
    }
    double numberOf(Var v) const { return slots_.at(v.index).number; }
    std::string textOf(Var v) const { return slots_.at(v.index).text->trimmed(); }
    // The variable's value as long as the routine set it: trailing blanks of the value kept.
    std::string valueOf(Var v) const { return slots_.at(v.index).text->value(); }

private:
    struct Slot {
        bool numeric;
        double number;
        std::unique_ptr<CharVar> text;
    };
    void mark(Var* at) const {
        if (at) at->index = slots_.size();
    }
    std::vector<Slot> slots_;
    Var status_;
};

std::string text(const char* p, int64_t n) { return p && n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string(); }

// A stored name made into one safe file name inside the output folder: its local name (a ':'
// written '_' first, so no stored name reads as a drive), control characters written '_'.
std::string safeName(std::string name, const std::string& fallback) {
    for (char& ch : name)
        if (ch == ':') ch = '_';
    name = pubFileNameText(pubLocalName(name));
    if (!pubSafeName(name, NameFrom::stored)) return fallback;
    return name;
}

// A stored name made into a member name of the library.
std::string memberName(std::string name, const std::string& fallback) {
    name = safeName(name, fallback);
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    std::string out;
    for (char ch : name)
        out += std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' ? ch : '_';
    if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out = "_" + out;
    return out.substr(0, 32);
}

class Retriever {
public:
    explicit Retriever(fs::path staging) : root_(std::move(staging)), rootText_(root_.string()) {
        for (const char* own : {kLibraryFolder, kCsvFolder, kReferencesFile, kOwnerMarkerName})
            used_.insert(key(root_ / own));
    }

    void retrievePackage(RetrievalSession* s, PackageHandle* p, const fs::path& folder, int depth) {
        const std::string description = pubShownText(text(p->description, p->descriptionLength));
        std::printf("%*spackage record %d%s%s\n", depth * 2, "", p->id, description.empty() ? " (no description)" : ": ",
                    description.c_str());
        if (p->abstractLength > 0) std::printf("%*s  abstract: %s\n", depth * 2, "", pubShownText(text(p->abstract, p->abstractLength)).c_str());
        if (p->nameValueLength > 0)
            std::printf("%*s  properties: %s\n", depth * 2, "", pubShownText(text(p->nameValueText, p->nameValueLength)).c_str());
        std::printf("%*s  %4s  %-8s %-28s %s\n", depth * 2, "", "id", "kind", "stored name", "written to");
        std::error_code ec;
        os::createDirectories(folder, ec);
        if (ec) {
            failures.push_back({VX_E_IO, "package " + std::to_string(p->id) + ": cannot create " + folder.string() + ": " +
                                             ec.message()});
            return;
        }
        for (PackageEntry* e = p->entries; e; e = e->next) {
            // Once the target's file system is full, every later entry would fail the same way;
            // once an entry could not be had, nothing is kept, and the others would only cost
            // their time (a server that stalls would stall every one).
            if (full_ || failedEntry_) {
                if (!endSaid_)
                    failures.push_back({full_ ? VX_E_IO : failures.front().status,
                                        "entry " + std::to_string(e->id) + " and the entries after it were not retrieved: " +
                                            (full_ ? std::string("the file system of --into is full")
                                                   : "entry " + std::to_string(failedEntry_) +
                                                         " failed, and a retrieve keeps nothing unless every entry arrives")});
                endSaid_ = true;
                continue;
            }
            size_t before = failures.size();
            retrieveEntry(s, e, folder, depth);
            if (failures.size() > before && !failedEntry_) failedEntry_ = e->id > 0 ? e->id : -1;
        }
    }

    std::vector<Failure> failures;
    bool libraryAssigned = false;

private:
    fs::path root_;
    std::string rootText_;
    std::unordered_set<std::string> used_;   // output paths taken, as keys below root_
    std::unordered_set<std::string> members_;
    bool full_ = false, endSaid_ = false;    // a write found no room; the entries left were named
    int failedEntry_ = 0;                     // the first entry that failed

    // Every output path is built under root_: what follows it names the output (short texts
    // for a package of many entries).
    std::string key(const fs::path& p) const {
        const std::string& t = p.native();
        return t.compare(0, rootText_.size(), rootText_) == 0 ? t.substr(rootText_.size()) : t;
    }

    // A path no other output took: the name, else the entry id before it (and a counter after
    // that when a stored name already reads so).
    fs::path unique(const fs::path& folder, const std::string& name, int id) {
        fs::path p = folder / name;
        for (int k = 1; !used_.insert(key(p)).second; ++k)
            p = folder / (std::to_string(id) + (k > 1 ? "-" + std::to_string(k) : "") + "-" + name);
        return p;
    }

    // Member names are case-blind: members_ holds them in upper case.
    static std::string folded(std::string name, int (*fold)(int)) {
        for (char& ch : name) ch = static_cast<char>(fold(static_cast<unsigned char>(ch)));
        return name;
    }

    // The library folder is made when the first data set, member or catalog comes.
    bool libraryReady(int id) {
        if (libraryAssigned) return true;
        StatusCode st = data::assignLibrary(kLibref, (root_ / kLibraryFolder).string());
        if (st == 0) return libraryAssigned = true;
        failures.push_back({st, "entry " + std::to_string(id) + ": the library folder " +
                                    (root_ / kLibraryFolder).string() + ": " + statusText(st)});
        return false;
    }

    std::string uniqueMember(const std::string& name, int id) {
        if (members_.insert(folded(name, ::toupper)).second) return name;
        std::string other = (name + "_" + std::to_string(id)).substr(0, 32);
        members_.insert(folded(other, ::toupper));
        return other;
    }

    // An entry copied to the part file out before the transport knew its name: renamed after
    // the name it now has (out stays the part file when the rename fails). Returns that name.
    fs::path settle(fs::path& out, const fs::path& folder, const std::string& name, const std::string& fallback, int id) {
        fs::path named = unique(folder, safeName(name, fallback), id);
        std::error_code ec;
        os::rename(out, named, ec);
        if (!ec)
            out = named;
        else
            failures.push_back({VX_E_IO, "entry " + std::to_string(id) + ": cannot rename " + out.string() + " to " +
                                             named.string() + ": " + ec.message()});
        return named;
    }

    // Every output path is built under root_, so the relative name needs no file system.
    std::string rel(const fs::path& p) const { return p.lexically_relative(root_).string(); }

    // "entry 3 (name)", or "entry 3" when the name is not known.
    static std::string entryLabel(int id, const std::string& name) {
        return "entry " + std::to_string(id) + (name.empty() ? "" : " (" + pubShownText(name) + ")");
    }

    bool check(StatusCode st, int id, const std::string& name) {
        if (st == 0) return true;
        std::string msg = callrt::lastMessage();
        if (statusFailed(st)) {
            full_ = full_ || lastFileError() == ENOSPC || lastFileError() == EDQUOT;
            failures.push_back({st, entryLabel(id, name) + ": " + (msg.empty() ? statusText(st) : msg)});
            return false;
        }
        std::fprintf(stderr, "qelhost retrieve: %s: %s: %s (status 0x%08x)\n", severityOf(st),
                     entryLabel(id, name).c_str(), msg.c_str(), st);
        return true;
    }

    // One line per reference; a line that did not reach the file is a failure of its entry.
    bool addReference(int id, const std::string& kind, const std::string& reference) {
        fs::path path = root_ / kReferencesFile;
        const std::string line = std::to_string(id) + ' ' + kind + ' ' + reference + '\n';
        FILE* refs = os::fopen(path.c_str(), "ab");
        const bool written = refs && os::fwrite(line.data(), 1, line.size(), refs) == line.size();
        if (refs && os::fcloseWritten(refs) == 0 && written) return true;
        failures.push_back({VX_E_IO, "entry " + std::to_string(id) + ": reference not saved in " + path.string() + ": " +
                                         std::strerror(errno)});
        return false;
    }

    // What one entry's step works with; the step may learn the stored name (`stored`).
    struct EntryAt {
        PackageEntry* e;
        const fs::path& folder;
        int id;
        std::string stored;
        std::string fallback;
    };

    // Files are copied under their stored name. A transport that learns the stored name only
    // while copying (a queue) keeps it with the entry: the file is then renamed after it.
    std::string retrieveFile(EntryAt& x) {
        const FileArea& f = x.e->area.file;
        std::string name = f.storedName ? text(f.storedName, f.storedNameLength) : x.stored;
        const bool nameLater = name.empty();
        fs::path out = unique(x.folder, nameLater ? "." + x.fallback + ".part" : safeName(name, x.fallback), x.id);
        Call c;
        c.number(x.id).text("FILENAME:" + out.string()).status();
        if (!check(c.run("RETRIEVE_FILE"), x.id, x.stored)) return {};
        if (nameLater) {
            fs::path named = settle(out, x.folder, text(f.storedName, f.storedNameLength), x.fallback, x.id);
            if (x.stored.empty()) x.stored = named.filename().string();
        }
        return rel(out);
    }

    // A transport that learns an entry's name only while reading it (a queue) is given none: it
    // stores the member under the stored name and keeps that with the entry. It does so in a
    // library of the entry's own, so that it cannot replace a member of the same name (names are
    // case-blind) that came before; the member then moves into the library under a name of its own.
    class ScratchLibrary {
    public:
        static constexpr const char* kLibref = "RETNEXT";
        ScratchLibrary(const fs::path& root, int id) : dir_(root / (".entry-" + std::to_string(id))) {
            status = data::assignLibrary(kLibref, dir_.string());
        }
        ~ScratchLibrary() {
            data::clearLibrary(kLibref);
            std::error_code ec;
            os::removeAll(dir_, ec);
        }
        StatusCode status;

    private:
        fs::path dir_;
    };

    // The member `stored` of the scratch library becomes `name` of the library: its one file
    // (<dir>/<lower name>.<type>) moves.
    bool moveMember(const std::string& stored, const std::string& name, const char* type, int id) {
        std::string from, to;
        StatusCode st = data::memberPath(ScratchLibrary::kLibref, stored, type, from);
        if (st == 0) st = data::memberPath(kLibref, name, type, to);
        std::error_code ec;
        if (st == 0) os::rename(from, to, ec);
        if (st == 0 && !ec) return true;
        failures.push_back({st ? st : VX_E_IO, entryLabel(id, stored) + ": cannot move it into the library as " + name + ": " +
                                                   (st ? statusText(st) : ec.message())});
        return false;
    }

    // The library an entry's member is stored in first: the library, or for a name learnt while
    // reading, a scratch library of the entry's own (opened into `scratch`); null after a failure.
    const char* libraryFor(int id, bool nameLater, std::optional<ScratchLibrary>& scratch) {
        if (!libraryReady(id)) return nullptr;
        if (!nameLater) return kLibref;
        scratch.emplace(root_, id);
        if (scratch->status == 0) return ScratchLibrary::kLibref;
        failures.push_back({scratch->status, entryLabel(id, "") + ": " + statusText(scratch->status)});
        return nullptr;
    }

    // A data set goes into the library and out again as CSV, written as its rows are stored
    // (exported from the library when that could not be done).
    std::string retrieveDataSet(EntryAt& x) {
        std::string own = text(x.e->area.dataSet.name, x.e->area.dataSet.nameLength);
        const bool nameLater = own.empty() && x.stored.empty();
        std::optional<ScratchLibrary> scratch;
        const char* libref = libraryFor(x.id, nameLater, scratch);
        if (!libref) return {};
        std::string name = nameLater ? std::string() : uniqueMember(own.empty() ? memberName(x.stored, x.fallback) : own, x.id);
        std::error_code ec;
        os::createDirectories(root_ / kCsvFolder, ec);   // a failure is reported below
        // One header row, the names: publish --csv reads the file back to the same data set.
        data::CsvCapture capture(libref, (root_ / kCsvFolder / ("." + std::to_string(x.id) + ".part")).string(), 0,
                                 kCsvNoLabelsRow);
        Call c;
        c.number(x.id).text(libref).text(name).status();
        if (!check(c.run("RETRIEVE_DATASET"), x.id, x.stored)) return {};
        std::string stored = name;
        if (nameLater) {
            stored = x.stored = text(x.e->name, x.e->nameLength);
            if (stored.empty()) return {};
            name = uniqueMember(stored, x.id);
        }
        // Member names are case-blind: the file is named in lower case, however the
        // transport spelled the name.
        fs::path csv = unique(root_ / kCsvFolder, folded(name, ::tolower) + ".csv", x.id);
        os::createDirectories(csv.parent_path(), ec);
        StatusCode st = ec ? fileFailure(VX_E_IO, csv.parent_path().string(), ec.value())
                           : data::exportCsv(capture, libref, stored, csv.string());
        if (st) {
            full_ = full_ || lastFileError() == ENOSPC || lastFileError() == EDQUOT;
            failures.push_back({st, "data set " + name + " as CSV: " + statusText(st)});
        }
        if (nameLater && !moveMember(stored, name, "qds", x.id)) return {};
        return "library " + name + ", " + rel(csv);
    }

    // Members and catalogs go into the library.
    std::string retrieveMember(EntryAt& x) {
        static const std::map<int, std::pair<const char*, const char*>> routines{
            {ENTRY_MDDB, {"RETRIEVE_MDDB", "mddb"}}, {ENTRY_DMDB, {"RETRIEVE_DMDB", "dmdb"}},
            {ENTRY_FDB, {"RETRIEVE_FDB", "fdb"}},    {ENTRY_VIEW, {"RETRIEVE_SQLVIEW", "view"}},
            {ENTRY_CATALOG, {"RETRIEVE_CATALOG", "qcat"}}};
        const bool nameLater = x.stored.empty();
        std::optional<ScratchLibrary> scratch;
        const char* libref = libraryFor(x.id, nameLater, scratch);
        if (!libref) return {};
        std::string name = nameLater ? std::string() : uniqueMember(memberName(x.stored, x.fallback), x.id);
        const auto& [routine, type] = routines.at(x.e->kind);
        Call c;
        c.number(x.id).text(libref).text(name).status();
        if (!check(c.run(routine), x.id, x.stored)) return {};
        if (nameLater) {
            std::string stored = x.stored = text(x.e->name, x.e->nameLength);
            name = uniqueMember(stored, x.id);
            if (!moveMember(stored, name, type, x.id)) return {};
        }
        return "library " + name;
    }

    std::string retrieveReference(EntryAt& x) {
        Call c;
        Call::Var type, reference;
        // The largest character variable there is: what publish takes comes back whole.
        c.number(x.id).text("", 16, &type).text("", kLongestReference, &reference).status();
        if (!check(c.run("RETRIEVE_REF"), x.id, x.stored)) return {};
        if (!addReference(x.id, c.textOf(type), c.valueOf(reference))) return {};
        return std::string(kReferencesFile) + " (" + c.textOf(type) + " " + pubShownText(c.valueOf(reference)) + ")";
    }

    // As for files: a viewer whose name the transport learns while copying is renamed after it.
    std::string retrieveViewer(EntryAt& x) {
        const bool nameLater = x.stored.empty();
        fs::path out = unique(x.folder, nameLater ? "." + x.fallback + ".part" : safeName(x.stored, x.fallback), x.id);
        Call c;
        c.number(x.id).text("FILENAME:" + out.string()).status();
        if (!check(c.run("RETRIEVE_VIEWER"), x.id, x.stored)) return {};
        if (nameLater) {
            const ViewerArea& v = x.e->area.viewer;
            x.stored = v.nameKind != kNameKindFileref ? text(v.fileref, v.filerefLength) : std::string();
            settle(out, x.folder, x.stored, x.fallback, x.id);
        }
        return rel(out);
    }

    std::string retrieveHtml(EntryAt& x) {
        fs::path dir = unique(x.folder, "html-" + std::to_string(x.id), x.id);
        std::error_code ec;
        if (os::createDirectories(dir, ec); ec) {
            failures.push_back({VX_E_IO, "entry " + std::to_string(x.id) + ": cannot create " + dir.string() + ": " +
                                             ec.message()});
            return {};
        }
        Call c;
        Call::Var total;
        c.number(x.id).text(dir.string());
        for (int i = 0; i < 8; ++i) c.text("", 1024);   // the pieces' names, not read here
        c.status().text("FILE_TOTAL").number(0, &total);
        if (!check(c.run("RETRIEVE_HTML"), x.id, x.stored)) return {};
        return rel(dir) + "/ (" + std::to_string(static_cast<int>(c.numberOf(total))) + " files)";
    }

    // The package of a nested entry, found among the session's packages by its id: the one
    // just opened is the last of its chain, so a package of many nested ones is not walked for
    // each of them.
    static PackageHandle* sessionPackage(RetrievalSession* s, int32_t id) {
        for (RetrievedPackage* r = s->packages; r; r = r->next)
            if (r->last && r->last->id == id) return r->last;
        for (RetrievedPackage* r = s->packages; r; r = r->next)
            for (PackageHandle* q = r->first; q; q = q->sessionNext)
                if (q->id == id) return q;
        return nullptr;
    }

    // A nested package goes into a folder of its own, named in its own line.
    void retrieveNested(RetrievalSession* s, EntryAt& x, int depth) {
        Call c;
        Call::Var nestedId;
        c.number(x.id).number(0, &nestedId).number().text("", 1024).number().text("", 4096).status();
        if (!check(c.run("RETRIEVE_NESTED"), x.id, x.stored)) return;
        PackageHandle* nested = sessionPackage(s, static_cast<int32_t>(c.numberOf(nestedId)));
        const NestedPackageArea& area = x.e->area.nested;
        std::string name = area.name ? text(area.name, area.nameLength) : x.stored;
        fs::path dir = unique(x.folder, safeName(name, x.fallback), x.id);
        std::printf("%*s  %4d  %-8s %-28s %s/\n", depth * 2, "", x.id, entryKindWord(ENTRY_PACKAGE).data(), pubShownText(x.stored).c_str(),
                    rel(dir).c_str());
        // Every transport's nesting is bounded as the archive engine bounds it.
        if (nested && depth + 1 > kArchiveMaxNestedDepth)
            failures.push_back({ARC_E_NESTED_TOO_DEEP, entryLabel(x.id, x.stored) + ": " + statusText(ARC_E_NESTED_TOO_DEEP)});
        else if (nested)
            retrievePackage(s, nested, dir, depth + 1);
    }

    // One entry by its kind, then its line: where it was written, or that it failed.
    void retrieveEntry(RetrievalSession* s, PackageEntry* e, const fs::path& folder, int depth) {
        fileFailure(0, {}, 0);   // a message of this entry names no file of an earlier one
        EntryAt x{e, folder, e->id, text(e->name, e->nameLength), "entry-" + std::to_string(e->id)};
        std::string written;
        switch (entryKindOf(e->kind)) {
        case ENTRY_TEXT_FILE:
        case ENTRY_BINARY_FILE: written = retrieveFile(x); break;
        case ENTRY_DATASET: written = retrieveDataSet(x); break;
        case ENTRY_MDDB:
        case ENTRY_DMDB:
        case ENTRY_FDB:
        case ENTRY_VIEW:
        case ENTRY_CATALOG: written = retrieveMember(x); break;
        case ENTRY_REFERENCE: written = retrieveReference(x); break;
        case ENTRY_VIEWER: written = retrieveViewer(x); break;
        case ENTRY_HTML: written = retrieveHtml(x); break;
        case ENTRY_PACKAGE: retrieveNested(s, x, depth); return;
        }
        std::string_view word = entryKindWord(e->kind);   // a literal's view: NUL-terminated
        if (word.empty())
            failures.push_back({VX_E_NOT_SUPPORTED, "entry " + std::to_string(x.id) + " (" + pubShownText(x.stored) +
                                                              "): its kind " + std::to_string(e->kind) +
                                                              " is not known; it was not retrieved"});
        const char* kind = word.empty() ? "?" : word.data();
        std::printf("%*s  %4d  %-8s %-28s %s\n", depth * 2, "", x.id, kind, pubShownText(x.stored).c_str(),
                    written.empty() ? "(failed)" : written.c_str());
        showEntryTexts(e, depth);
    }

    // What the package says of an entry, under its line: a person sees all that came back.
    static void showEntryTexts(const PackageEntry* e, int depth) {
        if (e->descriptionLength > 0)
            std::printf("%*s        description: %s\n", depth * 2, "",
                        pubShownText(text(e->description, e->descriptionLength)).c_str());
        if (e->nameValueLength > 0)
            std::printf("%*s        properties: %s\n", depth * 2, "",
                        pubShownText(text(e->nameValueText, e->nameValueLength)).c_str());
    }
};

// The statuses of the failures this run told in lines of its own (held messages of those
// statuses are not shown again).
std::vector<StatusCode>& toldStatuses() {
    static std::vector<StatusCode> told;
    return told;
}

// A failure of the whole retrieval, told as publish tells a destination's: what failed (the
// transport and where), why, and the status.
int fail(const std::string& what, StatusCode st, const std::string& message) {
    std::fprintf(stderr, "qelhost retrieve: failed: %s: %s (status 0x%08x)\n", what.c_str(),
                 message.empty() ? statusText(st).c_str() : message.c_str(), st);
    toldStatuses().push_back(st);
    return 1;
}

constexpr const char* kInsideStagingPrefix = ".qelhost-partial-";
constexpr const char* kBesideStagingSuffix = ".partial-";

// Staging folders of runs into this target that were killed outright.
void removeAbandonedStaging(const fs::path& target) {
    const std::string beside = "." + target.filename().string() + kBesideStagingSuffix;
    removeAbandonedFolders(target.parent_path().string(), [&](const std::string& n) { return n.rfind(beside, 0) == 0; });
    std::error_code ec;
    if (fs::is_directory(target, ec))
        removeAbandonedFolders(target.string(),
                               [](const std::string& n) { return n.rfind(kInsideStagingPrefix, 0) == 0; });
}

// A rename that never replaces what is at `to`: another run's output stays as it is.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    if (os::renameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: the check and the rename are apart, but nothing is
    // replaced that was there before the check.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
    return os::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Moves every item of the staging folder into the target, all or none: when one cannot be moved
// (another run wrote that name meanwhile, a failing disk), those moved before go back. Empty,
// else why not, after a line for each item that could not be moved or taken back.
std::string moveItems(const fs::path& staging, const fs::path& target) {
    std::vector<fs::path> names;
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename());
    if (ec) return "cannot read " + staging.string() + ": " + ec.message() + "; nothing of this package was written";
    size_t moved = 0;
    for (; moved < names.size(); ++moved)
        if (int err = renameNoReplace(staging / names[moved], target / names[moved])) {
            std::fprintf(stderr, "qelhost retrieve: %s was not written: %s\n", (target / names[moved]).c_str(),
                         err == EEXIST || err == ENOTEMPTY ? "another run wrote that name meanwhile" : std::strerror(err));
            break;
        }
    if (moved == names.size()) return {};
    bool back = true;
    while (moved-- > 0)
        if (int err = renameNoReplace(target / names[moved], staging / names[moved])) {
            std::fprintf(stderr, "qelhost retrieve: %s stays there, though the package is not whole: it cannot be taken back: %s\n",
                         (target / names[moved]).c_str(), std::strerror(err));
            back = false;
        }
    return back ? "nothing of this package was written into " + target.string()
                : "the items named above stay in " + target.string() + " of a package that is not whole";
}

// True when the target holds nothing but our staging folder.
bool stillEmpty(const fs::path& target, const fs::path& staging) {
    std::error_code ec;
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != staging.filename()) return false;
    return !ec;
}

// The staged result becomes the target's: the staging folder takes the target's name when
// there is none, else its items move in, all or none. Another run that filled the target
// meanwhile keeps what it wrote. Empty, else why the package was not written.
std::string settleOutput(const fs::path& staging, const fs::path& target, bool inside, bool& keepStaging) {
    if (!inside) {
        int err = renameNoReplace(staging, target);
        if (err == 0) {
            keepStaging = true;
            return {};
        }
        if (err != EEXIST && err != ENOTEMPTY)
            return "cannot move the retrieved entries into " + target.string() + ": " + std::strerror(err);
    }
    std::error_code ec;
    if (!fs::is_directory(target, ec) || !stillEmpty(target, staging))
        return target.string() + " was filled by another run meanwhile; nothing of this package was written";
    return moveItems(staging, target);
}

// The command line: where from, which options, and the folder the entries go into.
struct RetrieveCommand {
    std::string from, location, into;
    std::string given;   // the location as given, for the lines that name it
    std::vector<std::pair<std::string, std::string>> options;
    std::string fault;  // why a step stopped the reading
    const TransportOptions* transport = nullptr;

    std::string scopeKey(Once, const std::string&) const { return {}; }
    std::string scopeWords(Once) const { return {}; }
};

bool onRetrieveText(RetrieveCommand& c, const std::string& flag, const std::string& v) {
    (flag == "--from" ? c.from : flag == "--location" ? c.location : c.into) = v;
    return true;
}

// NAME alone is NAME with an empty value (--option DEBUG).
bool onRetrieveOption(RetrieveCommand& c, const std::string&, const std::string& v) {
    std::pair<std::string, std::string> option{v, std::string()};
    if ((v.find('=') != std::string::npos && !splitNameValue(v, option)) || option.first.empty()) {
        c.fault = "--option takes NAME=VALUE or NAME";
        return false;
    }
    if (!resolveSecretOption(option, c.fault)) return false;
    c.options.push_back(option);
    return true;
}

const Flag<RetrieveCommand> kRetrieveFlags[] = {
    {"--from", FlagValue::kRequired, onRetrieveText, "WORD",
     "FROM_ARCHIVE, FROM_WEBDAV, FROM_SHAREPOINT or FROM_QUEUE, also without FROM_ (--from ARCHIVE)", Once::command,
     nullptr, 0, 0, "flags (each once but --option):"},
    {"--location", FlagValue::kRequired, onRetrieveText, "TEXT", "where the package is, as its transport takes it (below)",
     Once::command},
    {"--option", FlagValue::kRequired, onRetrieveOption, "NAME[=VALUE]", "an option of the transport (below)"},
    {"--into", FlagValue::kRequired, onRetrieveText, "DIR", "the folder the entries are written into: a new or empty one",
     Once::command},
};

}  // namespace

std::string retrieveFlagsHelp() { return flagsHelp<RetrieveCommand>(kRetrieveFlags); }

namespace {

// The staging folder while this run writes into it: messages name the target, where the
// entries end up; it is removed unless kept, and held against interruptions and other runs.
struct StagingGuard {
    fs::path path;
    int marker = -1;
    bool keep = false;
    StagingGuard(fs::path p, const fs::path& target) : path(std::move(p)) { showPathAs(path.string(), target.string()); }
    ~StagingGuard() {
        showPathAs({}, {});
        std::error_code e;
        if (!keep && os::removeAll(path, e) == static_cast<std::uintmax_t>(-1))
            std::fprintf(stderr, "qelhost retrieve: warning: cannot remove %s: %s\n", path.c_str(), e.message().c_str());
        releaseOwnerMarker(marker, path.string(), false);
        releaseFromCleanup(path.string());
    }
};

// Staged on the target's own file system, so that moving the result in is a rename: inside the
// target when it is a folder already, else beside it.
fs::path stagingFolder(const fs::path& target, bool inside) {
    return inside ? target / (kInsideStagingPrefix + std::to_string(getpid()))
                  : target.parent_path() / ("." + target.filename().string() + kBesideStagingSuffix +
                                            std::to_string(getpid()));
}

// Makes the staging folder and takes hold of it; empty, else why it cannot (naming the target:
// the staging folder is no name of the user's).
std::string openStaging(const fs::path& staging, const fs::path& target, bool inside, std::optional<StagingGuard>& guard) {
    std::error_code ec;
    os::removeAll(staging, ec);
    auto noInterruptYet = pauseCleanup();
    if (!os::createDirectories(staging, ec))
        return "cannot write " + (inside ? "into " + target.string() : "the folder " + target.string()) + ": " +
               (ec ? ec.message() : "another run holds it");
    guard.emplace(staging, target);
    holdForCleanup(staging.string());
    guard->marker = holdOwnerMarker(staging.string());
    if (guard->marker < 0)
        return "cannot write " + (inside ? "into " + target.string() : "the folder " + target.string()) + ": " +
               std::strerror(errno);
    return {};
}

// RETRIEVE_PACKAGE with the command's options; false (after a message) when no package came.
// *entriesLeftOut: the package came without some of its entries.
bool openPackage(const RetrieveCommand& cmd, int32_t& packageId, bool& entriesLeftOut) {
    Call pkg;
    std::string names;
    for (auto& [n, v] : cmd.options) names += (names.empty() ? "" : ",") + n;
    Call::Var id, records;
    pkg.number(0, &id).text(cmd.from).text(cmd.location).number(0, &records).status();
    if (!cmd.options.empty()) {
        pkg.text(names);
        for (auto& [n, v] : cmd.options) pkg.text(v);
    }
    StatusCode st = pkg.run("RETRIEVE_PACKAGE");
    if (statusFailed(st) || st == PUB_W_NO_PACKAGE) {
        fail(cmd.from + " " + cmd.given, st, callrt::lastMessage());
        return false;
    }
    if (st)
        std::fprintf(stderr, "qelhost retrieve: %s: status 0x%08x %s\n", severityOf(st), st,
                     callrt::lastMessage().c_str());
    // Members the transport left out are entries that did not come back.
    entriesLeftOut = statusIs(st, PUB_W_ENTRIES_SKIPPED);
    packageId = static_cast<int32_t>(pkg.numberOf(id));
    // Said as it is being written: whether it all came back is the last line's to say.
    std::printf("package %d from %s %s: %d package record(s)\n", packageId, cmd.from.c_str(), cmd.given.c_str(),
                static_cast<int>(pkg.numberOf(records)));
    return true;
}

// Every package record of the package into the staging folder: the first at its top, the
// others in folders of their own. The failures, each told in a line of its own.
std::vector<Failure> writePackages(HostRuntime& host, int32_t packageId, const fs::path& staging) {
    void* block = nullptr;
    hostsvc::vxNameGet(host.session(), kNameScopeOwn, kSessionBlockName, kSessionBlockNameLength, &block, 0);
    auto* session = static_cast<RetrievalSession*>(block);
    RetrievedPackage* rp = session ? session->packages : nullptr;
    while (rp && rp->id != packageId) rp = rp->next;
    Retriever r(staging);
    int index = 0;
    for (PackageHandle* p = rp ? rp->first : nullptr; p; p = p->next, ++index)
        r.retrievePackage(session, p, index == 0 ? staging : staging / ("package-" + std::to_string(p->id)), 0);
    if (r.libraryAssigned) data::clearLibrary(kLibref);
    for (auto& f : r.failures) {
        std::fprintf(stderr, "qelhost retrieve: %s (status 0x%08x)\n", f.what.c_str(), f.status);
        toldStatuses().push_back(f.status);
    }
    return std::move(r.failures);
}

// One host session: the package is retrieved and its entries written into the staging folder.
// When it returns, the session has ended: packages closed, modules terminated.
int retrieveInSession(const RetrieveCommand& cmd, const fs::path& staging) {
    // Messages go to standard error as they are issued: notes and warnings of a run that
    // succeeds (a missing package data member, a version warning) as well as errors.
    // Notes that a file was written: a failed run keeps none of its files, so they are said only
    // of a run that succeeds.
    static constexpr StatusCode kWrittenNotes[] = {PUB_N_HTML_BODY, PUB_N_HTML_FRAME, PUB_N_HTML_CONTENTS,
                                                   PUB_N_HTML_PAGES, PUB_N_HTML_FRAMESET, PUB_N_FILE_WRITTEN};
    HostConfig config;
    config.echoMessages = true;
    config.holdErrors = true;
    config.heldStatuses.assign(std::begin(kWrittenNotes), std::end(kWrittenNotes));
    HostRuntime host(config);
    // Error messages are held while the session runs; each failure gets a line of its own
    // below, and what the held ones say beside those lines is shown at the end.
    struct ShowHeld {
        bool succeeded = false;
        ~ShowHeld() {
            std::vector<StatusCode> told = toldStatuses();
            if (!succeeded) told.insert(told.end(), std::begin(kWrittenNotes), std::end(kWrittenNotes));
            showOtherHeldErrors(told);
        }
    } showHeld;
    if (StatusCode st = host.startStatus()) return fail("starting the host session", st, host.startError());
    if (StatusCode st = callrt::loadRoutines()) return fail("loading getcalls", st, statusText(st));
    int32_t packageId = 0;
    bool entriesLeftOut = false;
    if (!openPackage(cmd, packageId, entriesLeftOut)) return 1;
    std::vector<Failure> failures = writePackages(host, packageId, staging);
    if (!failures.empty())
        return fail(cmd.from + " " + cmd.given, failures.front().status,
                    failures.size() == 1 ? "the failure above left the package incomplete; nothing was written into --into"
                                         : std::to_string(failures.size()) +
                                               " failures above left the package incomplete; nothing was written into --into");
    if (entriesLeftOut) return fail(cmd.from + " " + cmd.given, PUB_W_ENTRIES_SKIPPED, statusText(PUB_W_ENTRIES_SKIPPED));
    showHeld.succeeded = true;
    return 0;
}

// What is wrong with the command line, or empty: the transport word (taken in any case, as
// its FROM_ word), its options and their words are checked against what the transport takes.
std::string commandLineFault(RetrieveCommand& cmd, int argc, char** argv) {
    FlagStop stop = readFlags<RetrieveCommand>(kRetrieveFlags, cmd, argc, argv);
    if (stop.kind == FlagStop::kStep) return cmd.fault;
    if (stop.kind != FlagStop::kEnd) return flagStopWhy(stop);
    if (cmd.from.empty() || cmd.location.empty() || cmd.into.empty()) {
        std::string missing;
        for (const auto& [flag, value] : {std::pair{"--from WORD", &cmd.from}, std::pair{"--location TEXT", &cmd.location},
                                          std::pair{"--into DIR", &cmd.into}})
            if (value->empty()) missing += (missing.empty() ? "" : ", ") + std::string(flag);
        return missing + (missing.find(',') == std::string::npos ? " is" : " are") + " required";
    }
    const TransportOptions* t = findTransportOptions(retrieveTransports(), cmd.from);
    if (!t) return unknownTransport(retrieveTransports(), cmd.from);
    cmd.from = std::string(t->word);
    cmd.transport = t;
    // Shown as publish shows a place: without its login and without a trailing '/'.
    cmd.given = pubUrlWithoutUserInfo(cmd.location);
    while (cmd.given.size() > 1 && cmd.given.back() == '/') cmd.given.pop_back();
    for (auto& [name, value] : cmd.options)
        if (std::string why = refusedOption(*t, name, value); !why.empty()) return why;
    if (std::string why = repeatedOption(*t, cmd.options); !why.empty()) return why;
    if (std::string why = missingNeededOption(*t, cmd.options); !why.empty()) return why;
    for (auto& [name, value] : cmd.options) name = publish::optionName(name);
    // DEBUG traces the exchange with an archive's server; a local archive has none.
    const bool debug = std::any_of(cmd.options.begin(), cmd.options.end(), [](const auto& o) { return o.first == "DEBUG"; });
    if (t->rule == LocationRule::archive && debug && pubDescribeArchiveLocation(cmd.location).local())
        return "the option DEBUG traces the exchange with an ftp://, http:// or https:// archive location; " + cmd.given +
               " is a local archive, which has none to trace";
    return refusedLocation(*t, cmd.location);
}

// Why --into cannot take the entries, or empty: they go into a new folder or an empty one.
std::string intoFault(const std::string& given, const fs::path& target) {
    std::error_code ec;
    const fs::file_status st = fs::status(target, ec);
    if (!fs::exists(st)) return {};
    if (!fs::is_directory(st)) return "--into " + given + " is a file; name a new folder or an empty one";
    if (!fs::is_empty(target, ec))
        return "--into " + given + " is a folder that holds something; name a new folder or an empty one";
    return {};
}

// Why a FROM_ARCHIVE location on this machine names no archive, or empty. An archive's name
// ends in .qpk, which the transport adds when it is missing.
std::string localArchiveFault(const ArchiveLocation& where) {
    const std::string& path = where.path;
    if (path.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(path, ec)) return "this is a folder; name a package archive (.qpk) in it";
    const bool qpk = path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".qpk") == 0;
    const std::string archive = qpk ? path : path + ".qpk";
    if (fs::exists(archive, ec)) return {};
    if (!qpk && fs::exists(path, ec))
        return "this is no package archive (a package archive's name ends in .qpk, and " + archive + " does not exist)";
    return "no package archive " + archive + " exists";
}

}  // namespace

int cmdRetrieve(int argc, char** argv) {
    RetrieveCommand cmd;
    if (std::string fault = commandLineFault(cmd, argc, argv); !fault.empty()) return usageError("retrieve", fault);
    std::error_code ec;
    fs::path target = fs::absolute(cmd.into, ec).lexically_normal();
    if (target.filename().empty()) target = target.parent_path();
    removeAbandonedStaging(target);
    if (std::string fault = intoFault(cmd.into, target); !fault.empty()) return usageError("retrieve", fault);
    const std::string what = cmd.from + " " + cmd.given;
    setStopLine("qelhost retrieve: failed: " + pubShownText(what) + ": stopped by %SIGNAL%: nothing was written into " +
                target.string());
    if (cmd.transport->rule == LocationRule::archive) {
        // A local path from the caller's folder; a file: URL of this machine as its path here.
        const ArchiveLocation where = pubDescribeArchiveLocation(fromCallerFolder(cmd.location));
        if (std::string fault = localArchiveFault(where); !fault.empty()) return fail(what, VX_E_NOT_FOUND, fault);
        if (!where.path.empty()) cmd.location = where.path;
    }
    const bool inside = fs::is_directory(target, ec);
    fs::path staging = stagingFolder(target, inside);
    std::optional<StagingGuard> guard;
    if (std::string why = openStaging(staging, target, inside, guard); !why.empty()) return fail(what, VX_E_IO, why);
    if (int rc = retrieveInSession(cmd, staging)) return rc;
    // The marker is no output of ours: one that cannot go would be written into the target.
    const bool unmarked = releaseOwnerMarker(guard->marker, staging.string(), true);
    guard->marker = -1;
    if (!unmarked)
        return fail(what, VX_E_IO, std::string("cannot remove the staging folder's owner marker: ") + std::strerror(errno) +
                                       "; nothing was written into " + target.string());
    // The listing is out before the entries move in: a reader of it that is gone (SIGPIPE) stops
    // the run while nothing is written yet, never after.
    std::fflush(stdout);
    // A stop while the entries move in waits for the move, so that the line says what is there.
    StopCheckpoint checkpoint;
    holdStops();
    std::string why = settleOutput(staging, target, inside, guard->keep);
    releaseStops();
    if (!why.empty()) {
        setStopLine("qelhost retrieve: stopped by %SIGNAL% after the failure above");
        fail(what, VX_E_IO, why);
        checkpoint.endIfStopped();
        return 1;
    }
    setStopLine("qelhost retrieve: stopped by %SIGNAL% after the package was written into " + target.string());
    sayWritten("written to " + target.string());
    checkpoint.endIfStopped();
    return 0;
}

}  // namespace qelhost
