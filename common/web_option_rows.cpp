/*
 * Splits a viewer option's value at its first colon into a form word and a target, so "FILEREF:
 * a:b" gives 2 and the target "a:b".
 */
#include "common/web_option_rows.h"

namespace {

std::string_view trimBlanks(std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return t;
}

}  // namespace

int32_t webViewerForm(std::string_view value, OptionNameEqual equal, std::string_view* target) {
    size_t colon = value.find(':');
    if (colon == std::string_view::npos) return 0;
    std::string_view form = trimBlanks(value.substr(0, colon));
    int32_t kind = equal(form, "FILENAME") ? 1 : equal(form, "FILEREF") ? 2 : 0;
    // With an unknown form *target keeps what the caller had in it.
    if (kind != 0) *target = trimBlanks(value.substr(colon + 1));
    return kind;
}
