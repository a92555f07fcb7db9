// Changes of an item's fields by the UpdateListItems method, and a package folder's completion
// mark: cleared to "writing" and the writer's lease before an update's first change, renewed
// while items go, set after its last, read back when its answer is lost. Every change names the
// version of the item this publish saw (owshiddenversion), so a change another publisher made
// meanwhile is refused instead of overwritten.
#include <string>
#include <vector>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "siteput/site_soap_request.h"
#include "siteput/site_reply_status.h"
#include "webio/site_mark.h"
#include "webio/site_columns.h"
#include "webio/held_journal.h"

namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

StatusCode refused(SiteItemContext& ctx, std::string_view listRelative, StatusCode st, const SoapReplyState& r) {
    if (st != PUB_E_SITE_UPDATE_ITEM) return st;
    bool conflict = sitecode::otherWriter(r.errorValue);
    std::string url = siteputShownUrl(ctx, listRelative);
    Insertion ins[3] = {insText(url.data(), static_cast<int64_t>(url.size())),
                        insText(r.errorCode.data(), static_cast<int64_t>(r.errorCode.size())),
                        insText(r.errorText.data(), static_cast<int64_t>(r.errorText.size()))};
    if (StatusCode s = vxMsgArgsSet(ins, 3)) return s;
    return conflict ? PUB_E_SITE_CONFLICT : PUB_E_SITE_UPDATE_ITEM;
}

StatusCode conflictWith(SiteItemContext& ctx, std::string_view listRelative, std::string_view why) {
    std::string url = siteputShownUrl(ctx, listRelative);
    Insertion ins[2] = {insText(url.data(), static_cast<int64_t>(url.size())),
                        insText(why.data(), static_cast<int64_t>(why.size()))};
    if (StatusCode s = vxMsgArgsSet(ins, 2)) return s;
    return PUB_E_SITE_CHANGED;
}

}  // namespace

StatusCode siteputSendItem(SiteItemContext& ctx, std::string_view cmd, std::string_view listRelative,
                           const SiteItemState& item, const FieldList& fields, ItemReply* reply, Journal* journal) {
    SiteInstance* si = ctx.instance;
    SiteSoapRequest req(si, ctx.destination, journal);
    if (StatusCode st = req.begin(kListsService, "UpdateListItems", soapflag::kDocument)) return st;
    XmlNode* method = siteBatchMethod(req, ctx.list->title, cmd);
    auto field = [&](std::string_view name, std::string_view value) { siteBatchField(req, method, name, value); };
    field("ID", item.id);
    field("FileRef", "/" + siteputServerPath(ctx, listRelative));
    if (cmd == "Update" && !item.version.empty()) field("owshiddenversion", item.version);
    for (const auto& [name, value] : fields) field(name, value);
    siteputKeepItem(*reply);
    return req.invoke(*reply);
}

StatusCode siteputSetMark(SiteItemContext& ctx, const std::string& path, SiteItemState& folder, const std::string& mark) {
    ItemReply reply;
    HeldJournal held;   // said only when the read-back cannot show the mark made
    StatusCode st = siteputSendItem(ctx, "Update", path, folder, {{std::string(siteColumn(SiteColumn::subType)),
                                                                               mark}}, &reply, &held);
    if (!reply.reply.hasCode && st != 0) {
        SiteItemState now;
        if (siteputReadItem(ctx, path, &now) == 0 && now.exists && now.id == folder.id && now.mark == mark) {
            folder.version = now.version;
            folder.mark = mark;
            return 0;
        }
        if (held.empty()) pubJournalMessage(ctx.instance->journal, 4, st);
        held.pass(ctx.instance->journal);
        return siteputJournalStatus(ctx.instance);
    }
    held.pass(ctx.instance->journal);
    if (reply.reply.hasCode) return refused(ctx, path, PUB_E_SITE_UPDATE_ITEM, reply.reply);
    folder.version = reply.version;
    folder.mark = mark;
    return 0;
}

StatusCode siteputClearMark(SiteItemContext& ctx, SiteItemState& folder) {
    return siteputSetMark(ctx, ctx.folderPath, folder,
                          siteMarkWriting(ctx.lease ? ctx.lease->lease : swaprec::newLease(ctx.token)));
}

StatusCode siteputCompletionMark(SiteItemContext& ctx, std::string* mark) {
    int64_t entries = 0;
    if (StatusCode st = siteputCountEntries(ctx, &entries)) return st;
    *mark = siteMarkComplete(entries);
    return 0;
}

StatusCode siteputCompleteFolder(SiteItemContext& ctx, SiteItemState& folder) {
    std::string mark;
    if (StatusCode st = siteputCompletionMark(ctx, &mark)) return st;
    // The folder as it is now: still the one this publish marked, or another publisher's.
    SiteItemState now;
    if (StatusCode st = siteputReadItem(ctx, ctx.folderPath, &now)) return st;
    if (!now.exists || (!folder.id.empty() && now.id != folder.id) || now.mark != folder.mark)
        return conflictWith(ctx, ctx.folderPath, "its completion mark is not the one this publish wrote");
    if (StatusCode st = siteputSetMark(ctx, ctx.folderPath, now, mark)) return st;
    folder = now;
    return 0;
}
