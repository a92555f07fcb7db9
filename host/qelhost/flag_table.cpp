// The one rule every command line is read by: whole numbers, values as messages show them, and
// the help's flag lines.
#include "host/qelhost/flag_table.h"
#include <cerrno>
#include <cstdlib>
#include "common/url.h"
#include "host/qelhost/transport_options.h"

namespace qelhost {

bool readWhole(std::string_view text, long long least, long long most, long long& out) {
    const std::string_view digits = text.starts_with("-") ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const std::string whole(text);
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(whole.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0' || v < least || v > most) return false;
    out = v;
    return true;
}

std::string wholeRange(long long least, long long most) {
    return "a whole number from " + std::to_string(least) + " to " + std::to_string(most);
}

std::string shownValue(std::string_view value) {
    constexpr size_t kShown = 40;
    if (value.size() > kShown) return std::string(value.substr(0, kShown)) + "... (" + std::to_string(value.size()) + " bytes)";
    // A login in a URL is never shown.
    return pubUrlWithoutUserInfo(value);
}

std::string flagHelpLine(std::string_view form, std::string_view help) {
    constexpr size_t kColumn = 28, kWidth = 104;
    std::string line = "  " + std::string(form);
    line += line.size() + 1 < kColumn ? std::string(kColumn - line.size(), ' ') : "\n" + std::string(kColumn, ' ');
    return line + wrapped(help, kColumn, kWidth) + "\n";
}

}  // namespace qelhost
