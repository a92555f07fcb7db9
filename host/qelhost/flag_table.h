// Command lines read through a table of flags: each flag says whether it takes a value and
// which step stores it, so a command's flags read as one list.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qelhost {

enum class FlagValue {
    kNone,       // the flag alone
    kRequired,   // the next argument, whatever it is
    kOptional,   // the next argument when there is one that is not a flag
};

template <class Target>
struct Flag {
    const char* name;
    FlagValue value;
    // Stores what the flag says; false stops the reading (the step says why in the target).
    bool (*apply)(Target& target, const std::string& flag, const std::string& value);
};

// Why the reading ended: every argument read, a step stopped it, or `arg` is no flag of the
// table or lacks its value.
struct FlagStop {
    enum Kind { kEnd, kStep, kUnknown, kMissingValue } kind = kEnd;
    std::string arg;
};

// A NAME=VALUE value (or LIBREF=DIR): false when there is no name before the '='.
inline bool splitNameValue(const std::string& text, std::pair<std::string, std::string>& out) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    out = {text.substr(0, eq), text.substr(eq + 1)};
    return true;
}

template <class Target>
FlagStop readFlags(std::span<const Flag<Target>> table, Target& target, int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        const Flag<Target>* flag = nullptr;
        for (const auto& f : table)
            if (arg == f.name) {
                flag = &f;
                break;
            }
        if (!flag) return {FlagStop::kUnknown, arg};
        std::string value;
        if (flag->value == FlagValue::kRequired) {
            if (i + 1 >= argc) return {FlagStop::kMissingValue, arg};
            value = argv[++i];
        } else if (flag->value == FlagValue::kOptional && i + 1 < argc && argv[i + 1][0] != '-') {
            value = argv[++i];
        }
        if (!flag->apply(target, arg, value)) return {FlagStop::kStep, arg};
    }
    return {};
}

}  // namespace qelhost
