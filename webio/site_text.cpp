// Counted texts of the SharePoint transports.
#include "webio/site_text.h"
#include <cstring>
#include "common/pub_alloc.h"

namespace {
// Allocates and frees owned texts, keeping the allocated size at length + 1 so that siteFreeText
// can hand the same size back.
constexpr uint32_t kSiteTextFlags = 0x2000;
}

StatusCode siteCopyText(HostAllocator* a, SiteText& field, std::string_view value) {
    // The old text goes first, so value must not point into it; on VX_E_NOMEM the field stays
    // empty.
    siteFreeText(a, field);
    auto* t = static_cast<char*>(pubAlloc(a, static_cast<int64_t>(value.size()) + 1, kSiteTextFlags));
    if (!t) return VX_E_NOMEM;
    if (!value.empty()) std::memcpy(t, value.data(), value.size());
    t[value.size()] = 0;
    field.text = t;
    field.length = static_cast<int32_t>(value.size());
    return 0;
}

void siteFreeText(HostAllocator* a, SiteText& field) {
    if (field.text) pubFree(a, field.text, int64_t{field.length} + 1, 0);
    field.text = nullptr;
    field.length = 0;
}
