// Command lines read through a table of flags, one table a command, which its help is printed
// from: each flag says whether it takes a value and what it is written as, how often it may be
// given, the range of a number, and which step stores it. Every command reads its table by the
// one rule below, so a flag given twice, a number out of range and a flag where a value belongs
// are refused alike.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qelhost {

enum class FlagValue {
    kNone,       // the flag alone
    kRequired,   // the next argument, unless it is a flag of the table
    kOptional,   // the next argument when there is one that does not begin with '-'
};

// How often a flag may be given: any number of times, or once for the command, a destination, a
// package (the nested one it is inside), an entry, the HTML piece it follows (else the entry),
// or a key (the value's part before '=', in any case: --library L=DIR once for L).
enum class Once : unsigned char { many, command, destination, package, entry, piece, key };

template <class Target>
struct Flag {
    const char* name;
    FlagValue value;
    // Stores what the flag says; false stops the reading (the step says why in the target).
    bool (*apply)(Target& target, const std::string& flag, const std::string& value);
    const char* form = "";      // the value as the help writes it ("TEXT", "LIBREF=DIR")
    const char* help = "";      // what it does, for the help; empty: told with the row above
    Once once = Once::many;
    const char* sets = nullptr;   // another flag whose setting this one makes too (--archive-mode: --mode)
    long long least = 0, most = 0;   // a whole number's range; most == least: no number
    const char* heading = nullptr;   // the help's heading for the rows from this one on
};

// Why the reading ended: every argument read, a step stopped it, or `arg` is no flag of the
// table, lacks its value, was given twice, or its number is out of range (`why` says which).
struct FlagStop {
    enum Kind { kEnd, kStep, kUnknown, kMissingValue, kTwice, kNumber } kind = kEnd;
    std::string arg;
    std::string why;
};

// A NAME=VALUE value (or LIBREF=DIR): false when there is no name before the '='.
inline bool splitNameValue(const std::string& text, std::pair<std::string, std::string>& out) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    out = {text.substr(0, eq), text.substr(eq + 1)};
    return true;
}

// A whole number read whole (an optional '-', then digits and nothing else) within [least,
// most]; false for any other text.
bool readWhole(std::string_view text, long long least, long long most, long long& out);
// "a whole number from LEAST to MOST", as messages say what a number takes.
std::string wholeRange(long long least, long long most);
// A value as a message shows it: at most 40 bytes of it, "..." after a longer one.
std::string shownValue(std::string_view value);

namespace flag_detail {

template <class Target>
const Flag<Target>* find(std::span<const Flag<Target>> table, std::string_view arg) {
    for (const auto& f : table)
        if (arg == f.name) return &f;
    return nullptr;
}

}  // namespace flag_detail

// Reads argv through the table. The target names a flag's scope (scopeKey(once, value): empty
// for none) and, for a message, the scope in words (scopeWords(once): " for one entry").
template <class Target>
FlagStop readFlags(std::span<const Flag<Target>> table, Target& target, int argc, char** argv) {
    std::unordered_map<std::string, std::pair<const char*, std::string>> given;   // key: the flag and its value
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        const Flag<Target>* flag = flag_detail::find(table, arg);
        if (!flag) return {FlagStop::kUnknown, arg, {}};
        std::string value;
        if (flag->value == FlagValue::kRequired) {
            if (i + 1 >= argc) return {FlagStop::kMissingValue, arg, {}};
            if (flag_detail::find(table, argv[i + 1]))
                return {FlagStop::kMissingValue, arg, std::string(", not the flag ") + argv[i + 1]};
            value = argv[++i];
        } else if (flag->value == FlagValue::kOptional && i + 1 < argc && argv[i + 1][0] != '-') {
            value = argv[++i];
        }
        if (flag->most != flag->least) {
            long long number = 0;
            if (!readWhole(value, flag->least, flag->most, number))
                return {FlagStop::kNumber, arg, arg + " takes " + wholeRange(flag->least, flag->most) + ", not " + shownValue(value)};
        }
        if (flag->once != Once::many) {
            const std::string sets = flag->sets ? flag->sets : flag->name;
            auto [at, fresh] = given.try_emplace(sets + '\n' + target.scopeKey(flag->once, value), flag->name, value);
            if (!fresh) {
                const std::string earlier = at->second.first;
                const std::string values = value.empty() && at->second.second.empty()
                                               ? std::string()
                                               : " (" + shownValue(at->second.second) + " and " + shownValue(value) + ")";
                return {FlagStop::kTwice, arg,
                        earlier == arg ? arg + " is given twice" + target.scopeWords(flag->once) + values + "; give it once"
                                       : arg + " sets what " + earlier + " set already" + target.scopeWords(flag->once) +
                                             "; give one of them"};
            }
        }
        if (!flag->apply(target, arg, value)) return {FlagStop::kStep, arg, {}};
        if constexpr (requires { target.noteGiven(arg); })
            if (flag->value == FlagValue::kNone || !value.empty()) target.noteGiven(arg);
    }
    return {};
}

// The usual words of a stop that is no step's: what the command's usage error says.
inline std::string flagStopWhy(const FlagStop& stop) {
    switch (stop.kind) {
    case FlagStop::kUnknown: return "unknown argument " + stop.arg;
    case FlagStop::kMissingValue: return stop.arg + " needs a value" + stop.why;
    case FlagStop::kTwice:
    case FlagStop::kNumber: return stop.why;
    case FlagStop::kEnd:
    case FlagStop::kStep: break;
    }
    return {};
}

// A flag of a table as a test reads it.
struct FlagFacts {
    std::string_view name;
    FlagValue value;
    std::string_view form;
    Once once;
    long long least, most;
};
template <class Target>
std::vector<FlagFacts> flagFacts(std::span<const Flag<Target>> table) {
    std::vector<FlagFacts> out;
    for (const auto& f : table) out.push_back({f.name, f.value, f.form, f.once, f.least, f.most});
    return out;
}

// The help's lines of a table: each heading, then every flag with its value's form and what it
// does, wrapped to the width.
template <class Target>
std::string flagsHelp(std::span<const Flag<Target>> table);

std::string flagHelpLine(std::string_view form, std::string_view help);

template <class Target>
std::string flagsHelp(std::span<const Flag<Target>> table) {
    std::string out;
    for (const auto& f : table) {
        if (f.heading) out += std::string(f.heading) + "\n";
        if (!*f.help) continue;
        out += flagHelpLine(std::string(f.name) + (*f.form ? std::string(" ") + f.form : std::string()),
                            std::string(f.help) + (f.most != f.least ? ", " + wholeRange(f.least, f.most) : std::string()));
    }
    return out;
}

}  // namespace qelhost
