// The one URL split: any text splits without a fault into parts that put back together give
// the text, every part is a piece of it, and the shown form never holds the login.
#include <cstdint>
#include <cstdlib>
#include <string>
#include "common/url.h"

namespace {

bool within(std::string_view part, std::string_view text) {
    return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    PubUrl u = PubUrl::parse(text);
    for (std::string_view part : {u.scheme, u.authority, u.login, u.user, u.password, u.server, u.host, u.port, u.path, u.tail})
        if (!within(part, text)) std::abort();
    std::string whole = u.hasScheme ? std::string(u.scheme) + "://" + std::string(u.authority) : std::string();
    if (whole + std::string(u.fromPath()) != text) std::abort();
    std::string shown = u.shown();
    if (u.hasLogin && shown.size() != text.size() - u.login.size() - 1) std::abort();
    if (PubUrl::parse(shown).hasLogin) std::abort();
    std::string_view last = u.lastSegment();
    if (!within(last, text) || last.find('/') != std::string_view::npos) std::abort();
    for (std::string_view s : u.segments())
        if (!within(s, text) || s.find('/') != std::string_view::npos) std::abort();
    std::string parent = u.parent();
    if (parent.empty() || parent.back() != '/') std::abort();
    return 0;
}
