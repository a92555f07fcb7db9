// Changes of items a publish makes whole: the UpdateListItems method on one item, a folder's
// completion mark (cleared to "writing" and the writer's lease before an update's first change,
// set after its last, read back when its answer is lost), and the removal of what a failed
// publish staged. Every change of a folder or document names the version of it that this
// publish saw (owshiddenversion), so a change another publisher made meanwhile is refused
// instead of overwritten. Putting a staged package in place is the swap's (site_swap.h).
#include <cstdio>
#include <string>
#include <vector>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "siteput/site_reply_status.h"
#include "webio/site_mark.h"

namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// One UpdateListItems method on an item there, named by its ID and FileRef, an Update also by
// the version it saw (which then follows the change). Sets no message insertions: a clean-up
// after a failure keeps the failure's own.
StatusCode sendItemMethod(SiteItemContext& ctx, std::string_view cmd, std::string_view listRelative,
                          SiteItemState& item, const FieldList& fields, SoapReplyState* refusal) {
    SiteInstance* si = ctx.instance;
    bool update = cmd == "Update";
    ItemReply reply;
    StatusCode st = siteputSendItem(ctx, cmd, listRelative, item, fields, &reply);
    *refusal = reply.reply;
    if (reply.reply.hasCode) return update ? PUB_E_SITE_UPDATE_ITEM : PUB_E_SITE_DELETE;
    if (st) {
        pubJournalMessage(si->journal, 4, st);
        return siteputJournalStatus(si);
    }
    // A server that does not tell the new version gets the next change without one.
    if (update) item.version = reply.version;
    return 0;
}

StatusCode sendUpdate(SiteItemContext& ctx, std::string_view listRelative, SiteItemState& item, const FieldList& fields,
                      SoapReplyState* refusal) {
    return sendItemMethod(ctx, "Update", listRelative, item, fields, refusal);
}

StatusCode sendDelete(SiteItemContext& ctx, std::string_view listRelative, const SiteItemState& item,
                      SoapReplyState* refusal) {
    SiteItemState gone = item;
    return sendItemMethod(ctx, "Delete", listRelative, gone, {}, refusal);
}

// A warning that names the item left behind and why.
void leftBehind(SiteItemContext& ctx, StatusCode warning, std::string_view listRelative, StatusCode st,
                const SoapReplyState& refusal) {
    std::string url = siteputItemUrl(ctx, listRelative);
    std::string code = refusal.errorCode, text = refusal.errorText;
    if (!refusal.hasCode) {
        // The request itself failed; the journal holds why.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", st);
        code = hex;
        text = "the request failed";
    }
    Insertion ins[3] = {insText(url.data(), static_cast<int64_t>(url.size())),
                        insText(code.data(), static_cast<int64_t>(code.size())),
                        insText(text.data(), static_cast<int64_t>(text.size()))};
    vxMessageIssue(warning, ins, 3);
}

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
    Insertion ins[3] = {insText(url.data(), static_cast<int64_t>(url.size())), insText("", 0),
                        insText(why.data(), static_cast<int64_t>(why.size()))};
    if (StatusCode s = vxMsgArgsSet(ins, 3)) return s;
    return PUB_E_SITE_CONFLICT;
}

}  // namespace

StatusCode siteputSendItem(SiteItemContext& ctx, std::string_view cmd, std::string_view listRelative,
                           const SiteItemState& item, const FieldList& fields, ItemReply* reply) {
    SiteInstance* si = ctx.instance;
    SiteSoapRequest req(si, ctx.destination);
    if (StatusCode st = req.begin(kListsService, "UpdateListItems", 0xac000000u)) return st;
    XmlNode* method = siteBatchMethod(req, ctx.list->title, cmd);
    auto field = [&](std::string_view name, std::string_view value) {
        req.attribute(req.add(method, "Field", value), "Name", name);
    };
    field("ID", item.id);
    field("FileRef", "/" + siteputServerPath(ctx, listRelative));
    if (cmd == "Update" && !item.version.empty()) field("owshiddenversion", item.version);
    for (const auto& [name, value] : fields) field(name, value);
    siteputKeepItem(*reply);
    return req.invoke(*reply);
}

StatusCode siteputUpdateItem(SiteItemContext& ctx, std::string_view listRelative, SiteItemState& item, SiteFields fields) {
    FieldList list;
    for (const auto& [name, value] : fields) list.emplace_back(name, value);
    SoapReplyState refusal;
    StatusCode st = sendUpdate(ctx, listRelative, item, list, &refusal);
    return refused(ctx, listRelative, st, refusal);
}

namespace {

// Sets a folder's mark. An answer that did not come is read back: the folder carries the mark
// now (the change was made) or it does not (the failure stands).
StatusCode setMark(SiteItemContext& ctx, SiteItemState& folder, const std::string& mark) {
    ItemReply reply;
    StatusCode st = siteputSendItem(ctx, "Update", ctx.folderPath, folder, {{"QELsubType", mark}}, &reply);
    if (!reply.reply.hasCode && st != 0) {
        SiteItemState now;
        if (siteputReadItem(ctx, ctx.folderPath, &now) == 0 && now.exists && now.id == folder.id && now.mark == mark) {
            folder.version = now.version;
            folder.mark = mark;
            return 0;
        }
        pubJournalMessage(ctx.instance->journal, 4, st);
        return siteputJournalStatus(ctx.instance);
    }
    if (reply.reply.hasCode) return refused(ctx, ctx.folderPath, PUB_E_SITE_UPDATE_ITEM, reply.reply);
    folder.version = reply.version;
    folder.mark = mark;
    return 0;
}

}  // namespace

StatusCode siteputClearMark(SiteItemContext& ctx, SiteItemState& folder) {
    return setMark(ctx, folder, siteMarkWriting(ctx.lease ? ctx.lease->lease : swaprec::newLease(ctx.token)));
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
    if (StatusCode st = setMark(ctx, now, mark)) return st;
    folder = now;
    return 0;
}

void siteputRemoveStaged(SiteItemContext& ctx, std::string_view listRelative, const SiteItemState& item) {
    if (!item.exists) return;
    SoapReplyState refusal;
    if (StatusCode st = sendDelete(ctx, listRelative, item, &refusal))
        leftBehind(ctx, PUB_W_SITE_LEFT_BEHIND, listRelative, st, refusal);
}
