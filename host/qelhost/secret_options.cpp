// Option values read from the environment or a file.
#include "host/qelhost/secret_options.h"
#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace qelhost {
namespace {

bool endsWithNoCase(const std::string& text, const char* suffix) {
    size_t n = std::strlen(suffix);
    // The text must be strictly longer than the suffix, so an option called just "_FROM_ENV" does
    // not match and is never cut down to an empty name.
    return text.size() > n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// The file's first line, at most 64 KiB: a secret, not a document.
bool firstLine(const std::string& path, std::string& out, std::string& why) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    out.assign(65536, '\0');
    f.read(out.data(), static_cast<std::streamsize>(out.size()));
    // Cut to what was really read, so an empty file gives an empty value and still succeeds.
    out.resize(static_cast<size_t>(f.gcount()));
    if (size_t end = out.find('\n'); end != std::string::npos) out.resize(end);
    // A file saved with CRLF line ends gives "abc\r" at this point, and the value must be "abc".
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
}

}  // namespace

bool resolveSecretOption(std::pair<std::string, std::string>& option, std::string& why) {
    auto& [name, value] = option;
    if (endsWithNoCase(name, "_FROM_ENV")) {
        const char* v = std::getenv(value.c_str());
        // Only an unset variable is refused; one set to nothing gives an empty value.
        if (!v) {
            why = name + ": the environment variable " + value + " is not set";
            return false;
        }
        // Drops the 9 characters of "_FROM_ENV": HTTP_PASSWORD_FROM_ENV becomes HTTP_PASSWORD.
        name.resize(name.size() - 9);
        value = v;
        return true;
    }
    if (endsWithNoCase(name, "_FROM_FILE")) {
        std::string text;
        if (!firstLine(value, text, why)) {
            why = name + ": " + why;
            return false;
        }
        name.resize(name.size() - 10);
        value.swap(text);
        return true;
    }
    return true;
}

}  // namespace qelhost
