// The version a written entry may have; the message of a reader that found a package set aside.
#include "webio/web_reader.h"
#include <string>
#include "common/host_objects.h"
#include "common/host_services.h"
#include "common/url.h"
#include "pkgio/property_keys.h"

int32_t webWrittenVersion(int32_t kind) {
    constexpr int32_t kViewerVersion = 30;
    if (kind == ENTRY_TEXT_FILE || kind == ENTRY_BINARY_FILE) return kHighestEntryVersion;
    return kind == ENTRY_VIEWER ? kViewerVersion : kWebAnyVersion;
}

StatusCode webSayReaderVerdict(std::string_view url, std::string_view aside, swapio::Verdict verdict) {
    std::string shown = pubUrlWithoutUserInfo(url);
    std::string shownAside = aside.empty() ? "" : pubUrlWithoutUserInfo(aside);
    std::string detail = verdict == swapio::Verdict::busy ? swapio::busyDetail(shownAside) : shownAside;
    if (StatusCode s = vxMsgArgsSet({insText(shown.data(), static_cast<int64_t>(shown.size())),
                                     insText(detail.data(), static_cast<int64_t>(detail.size()))}))
        return s;
    return verdict == swapio::Verdict::busy ? PUB_E_BEING_REPLACED : PUB_E_REPLACE_INTERRUPTED;
}
