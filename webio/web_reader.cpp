// The message of a reader that found a package set aside.
#include "webio/web_reader.h"
#include <string>
#include "common/host_objects.h"
#include "common/host_services.h"
#include "common/url.h"

// Turns a reader's verdict into message arguments and a status. The arguments go in a fixed order:
// the package URL, the detail, the writer's operation. A busy verdict passes the aside URL through
// busyDetail, the others show it bare. If the arguments cannot be set, that failure is returned in
// place of the verdict's status.
StatusCode webSayReaderVerdict(std::string_view url, std::string_view aside, swapio::Verdict verdict) {
    std::string shown = pubUrlWithoutUserInfo(url);
    std::string shownAside = aside.empty() ? "" : pubUrlWithoutUserInfo(aside);
    std::string detail = verdict == swapio::Verdict::busy ? swapio::busyDetail(shownAside) : shownAside;
    std::string_view what = verdict == swapio::Verdict::interruptedUpdate ? "an update" : "a replace or an update";
    if (StatusCode s = vxMsgArgsSet({insText(shown.data(), static_cast<int64_t>(shown.size())),
                                     insText(detail.data(), static_cast<int64_t>(detail.size())),
                                     insText(what.data(), static_cast<int64_t>(what.size()))}))
        return s;
    return verdict == swapio::Verdict::busy ? PUB_E_BEING_REPLACED : PUB_E_REPLACE_INTERRUPTED;
}
