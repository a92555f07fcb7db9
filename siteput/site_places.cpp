// Whether the place of a SharePoint publish lies inside one of our packages: the folders above
// it read, nearest first (webio/package_places.h).
#include "common/host_services.h"
#include "siteput/siteput_internal.h"
#include "siteput/site_swap.h"

// Tells whether a publish would land inside an existing package, by reading the folders above the
// target and classing each as absent, ours or plain. The shared judging code picks the folders and
// calls back for each one; a failed read is returned to it as a status. The refusal check builds
// on this and names the package found in its message.
StatusCode siteputJudgePlace(SiteItemContext& ctx, std::string_view path, bool withSelf, placeio::Judgement* out) {
    return placeio::judgePlace(placeio::foldersUp(path, withSelf),
                               [&](const std::string& folder, placeio::Folder* seen) -> StatusCode {
                                   SiteItemState item;
                                   if (StatusCode st = siteputReadItem(ctx, folder, &item)) return st;
                                   // A folder marked incomplete counts as a package too, even if
                                   // it is not otherwise recognised as ours.
                                   const bool ours = item.ours() || siteputSeen(item).incomplete;
                                   *seen = !item.exists ? placeio::Folder::absent
                                           : ours      ? placeio::Folder::ours
                                                       : placeio::Folder::plain;
                                   return 0;
                               },
                               out);
}

// Returns the given status once the URL is set as its message insertion, or the failure of setting
// it.
StatusCode siteputSayPlace(SiteItemContext& ctx, StatusCode status, std::string_view path) {
    std::string url = siteputItemUrl(ctx, path);
    Insertion ins[1] = {insText(url.data(), static_cast<int64_t>(url.size()))};
    if (StatusCode st = vxMsgArgsSet(ins, 1)) return st;
    return status;
}

// The target itself is left out, so a package already at that very place is not refused here.
StatusCode siteputRefuseInsidePackage(SiteItemContext& ctx, std::string_view target) {
    placeio::Judgement found;
    if (StatusCode st = siteputJudgePlace(ctx, target, false, &found)) return st;
    return found.package.empty() ? 0 : siteputSayPlace(ctx, PUB_E_INSIDE_PACKAGE, found.package);
}
