/*
 * Walks a blank-separated word list with the caller's comparison and answers the first match's
 * position, or -1 for none.
 */
#include "common/option_table.h"

int32_t optionWordIndex(std::string_view words, std::string_view value, OptionNameEqual equal) {
    int32_t index = 0;
    while (!words.empty()) {
        size_t blank = words.find(' ');
        if (equal(words.substr(0, blank), value)) return index;
        if (blank == std::string_view::npos) break;
        words.remove_prefix(blank + 1);
        ++index;
    }
    return -1;
}
