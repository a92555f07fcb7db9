// Paths and URLs of list items. Inside the transport a path is kept decoded; it is escaped
// only where it becomes part of a URL, so that item keys compare with SharePoint's FileRef
// (server-relative, decoded, without a leading '/').
#include <string>
#include "common/percent_decode.h"
#include "common/percent_encode.h"
#include "siteput/siteput_internal.h"

namespace {
bool keptInPath(unsigned char c) {
    return pubUnreserved(c) || c == '/' || c == '!' || c == '$' || c == '\'' || c == '(' || c == ')' || c == '*' ||
           c == '+' || c == ',' || c == ';' || c == '=' || c == '@';
}
}  // namespace

std::string siteputEscapePath(std::string_view decoded) { return pubPercentEncoded(decoded, keptInPath); }

std::string siteputDecode(std::string_view escaped) { return pubPercentDecoded(escaped); }

std::string siteputJoin(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    if (out.back() != '/') out += '/';
    out.append(b.front() == '/' ? b.substr(1) : b);
    return out;
}

std::string siteputServerPath(const SiteItemContext& ctx, std::string_view listRelative) {
    return siteputJoin(ctx.list->root, listRelative);
}

std::string siteputItemUrl(const SiteItemContext& ctx, std::string_view listRelative) {
    return ctx.list->origin + "/" + siteputEscapePath(siteputServerPath(ctx, listRelative));
}

std::string siteputKey(std::string_view text) {
    std::string key = siteputDecode(text);
    while (!key.empty() && key.front() == '/') key.erase(0, 1);
    return key;
}

std::string siteputShownUrl(const SiteItemContext& ctx, std::string_view listRelative) {
    const std::string& staged = ctx.stagedRoot;
    if (!staged.empty() && listRelative.substr(0, staged.size()) == staged &&
        (listRelative.size() == staged.size() || listRelative[staged.size()] == '/'))
        return siteputItemUrl(ctx, ctx.targetRoot + std::string(listRelative.substr(staged.size())));
    return siteputItemUrl(ctx, listRelative);
}
