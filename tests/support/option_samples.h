// A value every option of a kind accepts, for tests that walk an option table.
#pragma once
#include <string>
#include "common/option_table.h"

// Gives tests that walk an option table one value per option kind, and the lower-case spelling of
// an option name; flags and merely accepted options get empty text.
inline std::string optionSampleValue(OptionKind kind, std::string_view words) {
    switch (kind) {
        case OptionKind::text: return "x";
        // With a single word, find answers npos and substr takes the whole text.
        case OptionKind::word: return std::string(words.substr(0, words.find(' ')));
        case OptionKind::url: return "http://127.0.0.1/a/b";
        case OptionKind::viewer: return "FILENAME:/tmp/v.html";
        case OptionKind::integer: return "3";
        case OptionKind::uuid: return "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
        case OptionKind::flag:
        case OptionKind::accepted: break;
    }
    return {};
}

inline std::string optionLowerCase(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return lower;
}
