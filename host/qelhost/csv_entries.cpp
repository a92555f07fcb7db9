// The --csv files of `qelhost publish`: the data set each becomes, and its load into the work
// folder with every change the load made said.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include "common/csv_writer.h"
#include "common/shown_text.h"
#include "host/core/host.h"
#include "host/datasets/dataset_api.h"
#include "host/libraries/data_state.h"
#include "host/qelhost/publish_cli.h"
#include "host/qelhost/usage.h"

namespace qelhost {
namespace {

constexpr const char* kNameRule = "letters, digits and _, not beginning with a digit, at most 32 characters";

// The names given so far, and the ones to come, compared as data set names are: without case.
struct TakenNames {
    const std::vector<std::string>& names;
    const std::vector<bool>& settled;
    // Whether a settled name other than entry `except` is `name` in any case.
    bool taken(const std::string& name, size_t except) const {
        for (size_t j = 0; j < names.size(); ++j)
            if (j != except && settled[j] && data::equalNoCase(names[j], name)) return true;
        return false;
    }
};

// NAME_2, NAME_3, ...: the first no other entry takes (cut to fit 32 characters).
std::string ownName(const std::string& name, const TakenNames& t, size_t k) {
    for (int n = 2;; ++n) {
        const std::string suffix = "_" + std::to_string(n);
        std::string candidate = name.substr(0, 32 - suffix.size()) + suffix;
        if (!t.taken(candidate, k)) return candidate;
    }
}

// Two files of the very same name are refused, naming both: which one was meant is unknown.
std::string sameNameTwice(const std::vector<CsvEntry>& entries, const std::vector<std::string>& names,
                          const std::vector<bool>& given) {
    for (size_t k = 0; k < entries.size(); ++k)
        for (size_t j = 0; j < k; ++j)
            if (given[k] && given[j] && names[j] == names[k])
                return "--csv " + entries[k].entry().path + ": its data set would be named " + names[k] +
                       " as that of --csv " + entries[j].entry().path + "; give one of them --dest-name NAME";
    return {};
}

// A name that differs from an earlier one in case only names the same member of a library (and
// of an archive): it gets one of its own, said in a note.
void ownNamesForCase(const std::vector<CsvEntry>& entries, std::vector<std::string>& names, const std::vector<bool>& given) {
    const TakenNames t{names, given};
    for (size_t k = 0; k < entries.size(); ++k)
        for (size_t j = 0; j < k && given[k]; ++j) {
            if (!given[j] || !data::equalNoCase(names[j], names[k])) continue;
            const std::string own = ownName(names[k], t, k);
            std::fprintf(stderr,
                         "qelhost publish: note: --csv %s: its data set name %s differs from %s (of --csv %s) in case "
                         "only, which data set names do not tell apart; its data set is named %s (--dest-name NAME "
                         "chooses one).\n",
                         entries[k].entry().path.c_str(), names[k].c_str(), names[j].c_str(),
                         entries[j].entry().path.c_str(), own.c_str());
            names[k] = own;
            break;
        }
}

// csv1, csv2, ... for files whose names are no data set names: the first no other file takes.
void generatedNames(const std::vector<CsvEntry>& entries, std::vector<std::string>& names, std::vector<bool>& settled) {
    const TakenNames t{names, settled};
    for (size_t k = 0, n = 1; k < entries.size(); ++k) {
        if (settled[k]) continue;
        while (t.taken("csv" + std::to_string(n), k)) ++n;
        names[k] = "csv" + std::to_string(n);
        settled[k] = true;
        std::fprintf(stderr,
                     "qelhost publish: note: --csv %s: the file name is not a data set name (%s); its data set is "
                     "named %s (--dest-name NAME chooses one).\n",
                     entries[k].entry().path.c_str(), kNameRule, names[k].c_str());
    }
}

// A numeric column's values that the load changed, or the empty lines it passed over: said once
// for the column (or the file), with the first of them.
void tellNote(const std::string& path, const data::CsvLoadNote& n) {
    const auto count = static_cast<long long>(n.count);
    const auto line = static_cast<long long>(n.firstLine);
    const char* s = n.count == 1 ? "" : "s";
    if (n.kind == data::CsvLoadNote::kEmptyLines) {
        std::fprintf(stderr,
                     "qelhost publish: note: --csv %s: %lld empty line%s passed over, the first on line %lld (in a file "
                     "of more than one column an empty line holds no row).\n",
                     path.c_str(), count, n.count == 1 ? " was" : "s were", line);
        return;
    }
    if (n.kind == data::CsvLoadNote::kTrimmedNames) {
        std::fprintf(stderr,
                     "qelhost publish: note: --csv %s: %lld name%s of the names row %s given with blanks around %s, "
                     "which a name does not keep; the first, column %lld, \"%s\", is named %s.\n",
                     path.c_str(), count, s, n.count == 1 ? "is" : "are", n.count == 1 ? "it" : "them",
                     static_cast<long long>(n.column), pubShownText(n.firstText).c_str(), n.name.c_str());
        return;
    }
    const std::string column = "column " + std::to_string(n.column) + " (" + n.name + ")";
    if (n.kind == data::CsvLoadNote::kControlChars || n.kind == data::CsvLoadNote::kControlCharsNotWindows) {
        // windows-1252 is advised only where it reads every one of them.
        const bool windows = n.kind == data::CsvLoadNote::kControlChars;
        std::fprintf(stderr,
                     "qelhost publish: note: --csv %s: %s: %lld value%s hold%s control characters U+0080 to U+009F, the "
                     "first on line %lld; %s.\n",
                     path.c_str(), column.c_str(), count, s, n.count == 1 ? "s" : "", line,
                     windows ? "a file Windows wrote has its quotes, dashes and euro sign there: if so, read it with "
                               "--encoding windows-1252"
                             : "some are none that windows-1252 has, so the file is in no Windows encoding: if the "
                               "text is not as meant, name the file's encoding with --encoding");
        return;
    }
    if (n.kind == data::CsvLoadNote::kLeadingZeros) {
        std::fprintf(stderr,
                     "qelhost publish: note: --csv %s: %s: %lld number%s lost %s leading zeros; the first, on line "
                     "%lld, is %s, stored as %s. To keep such a column as text (codes, ZIP codes), give "
                     "--text-columns %s after --csv %s.\n",
                     path.c_str(), column.c_str(), count, s, n.count == 1 ? "its" : "their", line,
                     n.firstText.c_str(), n.storedAs.c_str(), n.name.c_str(), path.c_str());
        return;
    }
    const bool missing = n.storedAs.starts_with(".");
    std::fprintf(stderr,
                 "qelhost publish: warning: --csv %s: %s: %lld value%s cannot be kept as %s; the first, on line %lld, "
                 "is %s, stored as %s%s.\n",
                 path.c_str(), column.c_str(), count, s, n.count == 1 ? "it is given" : "they are given", line,
                 n.firstText.c_str(), n.storedAs.c_str(),
                 missing ? " (a missing value: it is beyond the largest number)" : " (the nearest number a double holds)");
}

}  // namespace

std::string nameCsvEntries(std::vector<CsvEntry>& entries) {
    std::vector<std::string> names;
    std::vector<bool> given;
    for (const CsvEntry& c : entries) {
        const publish::EntrySpec& e = c.entry();
        if (std::string why = unreadableFile(e.path); !why.empty()) return "--csv " + e.path + ": " + why;
        if (!e.destinationName.empty() && !data::validName(e.destinationName))
            return "--csv " + e.path + ": --dest-name " + e.destinationName + " is not a data set name (" + kNameRule + ")";
        std::string stem = std::filesystem::path(e.path).stem().string();
        names.push_back(!e.destinationName.empty() ? e.destinationName : stem);
        given.push_back(!e.destinationName.empty() || data::validName(stem));
    }
    if (std::string why = sameNameTwice(entries, names, given); !why.empty()) return why;
    ownNamesForCase(entries, names, given);
    generatedNames(entries, names, given);
    for (size_t k = 0; k < entries.size(); ++k) entries[k].dataSet = names[k];
    return {};
}

// Each file becomes a data set of a library of its own, so that two whose names differ in case
// only never meet in one library; their entries then name those.
int loadCsvEntries(std::vector<CsvEntry>& entries) {
    if (entries.empty()) return 0;
    std::string dir;
    StatusCode st = workFolder(dir);
    for (size_t k = 0; k < entries.size() && st == 0; ++k) {
        publish::EntrySpec& e = entries[k].entry();
        char libref[9];
        std::snprintf(libref, sizeof libref, "QELC%04zu", k % 10000);
        std::string folder = dir + "/publish_csv/" + libref;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);   // a failure shows in the assignment
        if ((st = data::assignLibrary(libref, folder)) != 0) break;
        std::vector<data::CsvLoadNote> notes;
        // A names row, no labels row.
        st = data::importCsv(libref, entries[k].dataSet, e.path, 0, kCsvNoLabelsRow, e.encoding, &notes,
                             entries[k].textColumns);
        for (const auto& n : notes) tellNote(e.path, n);
        // A --text-columns name the file has no column of is a mistake of the command line.
        if (statusIs(st, VX_E_CSV_NO_COLUMN)) return usageError("publish", "--csv " + e.path + ": " + statusText(st));
        if (st != 0) {
            const char* where = statusIs(st, VX_E_CSV_STORE) ? " (the work folder is in TMPDIR)" : "";
            std::fprintf(stderr, "qelhost publish: --csv %s: %s%s\n", e.path.c_str(), statusText(st).c_str(), where);
            return 1;
        }
        e.libref = libref;
        e.member = entries[k].dataSet;
        e.path.clear();
        e.encoding.clear();
    }
    if (st != 0) std::fprintf(stderr, "qelhost publish: CSV files cannot be loaded: status 0x%08x %s\n", st, statusText(st).c_str());
    return st == 0 ? 0 : 1;
}

}  // namespace qelhost
