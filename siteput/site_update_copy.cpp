// An update's staged copy: the package folder there is copied on the server into a staging
// folder beside it (its folders made anew with their columns, its documents by the Copy
// service's CopyIntoItemsLocal, which keeps their columns), so that the update changes only the
// copy and the swap puts it in place as a replace does. The package stays as it was until then.
#include <string>
#include <vector>
#include "webio/site_columns.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "siteput/site_reply_status.h"
#include "siteput/site_swap.h"

namespace {

// UpdateListItems New of a folder with the given columns.
StatusCode newFolder(SiteItemContext& ctx, const std::string& path, const SiteFieldList& fields, SiteItemState* out) {
    SiteInstance* si = ctx.instance;
    SiteSoapRequest req(si, ctx.destination);
    if (StatusCode st = req.begin(kListsService, "UpdateListItems", 0xac000000u)) return st;
    XmlNode* method = siteBatchMethod(req, ctx.list->title, "New");
    auto field = [&](std::string_view name, std::string_view value) { siteBatchField(req, method, name, value); };
    field("ID", "New");
    field("FSObjType", "1");
    field("BaseName", path);
    for (const auto& [name, value] : fields) field(name, value);
    ItemReply reply;
    siteputKeepItem(reply);
    StatusCode invokeStatus = req.invoke(reply);
    std::string url = siteputShownUrl(ctx, path);
    if (StatusCode st = siteputRequestOutcome(si, invokeStatus, reply.reply, PUB_E_SITE_FOLDER,
                                              {insInt(static_cast<int64_t>(url.size())),
                                               insText(url.data(), static_cast<int64_t>(url.size()))}))
        return st;
    if (out) {
        *out = SiteItemState{};
        out->exists = true;
        out->id = reply.id;
        out->version = reply.version;
    }
    return 0;
}

// CopyIntoItemsLocal of one document; any answer but the copy's success fails the update.
StatusCode copyDocument(SiteItemContext& ctx, const std::string& from, const std::string& to) {
    SiteInstance* si = ctx.instance;
    SiteSoapRequest req(si, ctx.destination);
    if (StatusCode st = req.begin(kCopyService, "CopyIntoItemsLocal", 0x88000000u)) return st;
    XmlNode* m = req.method();
    req.add(m, "SourceUrl", siteputItemUrl(ctx, from));
    req.add(req.add(m, "DestinationUrls"), "string", siteputItemUrl(ctx, to));
    SoapReply reply;
    reply.handlers.onStartElement = reinterpret_cast<void*>(&siteputOnCopyResultElement);
    reply.handlers.onCharacters = reinterpret_cast<void*>(&siteputOnFaultText);
    StatusCode st = req.invoke(reply);
    const SoapReplyState& r = reply.reply;
    if (r.hasCode || r.has3) {
        std::string shown = siteputShownUrl(ctx, to);
        const std::string& code = r.hasCode ? r.errorCode : r.extra3;
        const std::string& message = r.hasCode ? r.errorText : r.extra4;
        return siteputUploadRefused(shown, code, message);
    }
    if (st != 0) {
        pubJournalMessage(si->journal, 4, st);
        return siteputJournalStatus(si);
    }
    return 0;
}

// What the folder `from` holds, into the folder `to` (there already), folder by folder.
StatusCode copyItems(SiteItemContext& ctx, const std::string& from, const std::string& to, int depth) {
    if (depth > 64) return PUB_E_BAD_FOLDER;
    std::vector<SiteRow> rows;
    if (StatusCode st = siteputReadRows(ctx, from, &rows)) return st;
    for (const SiteRow& row : rows) {
        if (vxStopPending()) return siteputStopped(ctx);
        if (StatusCode st = siteputKeepAlive(ctx)) return st;
        const std::string source = siteputJoin(from, row.leaf), copy = siteputJoin(to, row.leaf);
        StatusCode st = row.folder ? newFolder(ctx, copy, row.fields, nullptr) : copyDocument(ctx, source, copy);
        if (st == 0 && row.folder) st = copyItems(ctx, source, copy, depth + 1);
        if (st != 0) return st;
    }
    return 0;
}

}  // namespace

StatusCode siteputCopyIntoStaging(SiteItemContext& ctx, const SiteItemState& target, const std::string& staging,
                                  const std::string& mark, SiteItemState* staged) {
    SiteFieldList fields;
    for (const auto& [name, value] : target.fields)
        if (name != siteColumn(SiteColumn::type) && name != siteColumn(SiteColumn::subType)) fields.emplace_back(name, value);
    fields.emplace_back(std::string(siteColumn(SiteColumn::subType)), mark);
    if (StatusCode st = newFolder(ctx, staging, fields, staged)) return st;
    staged->position = target.position;
    staged->mark = mark;
    return 0;
}

StatusCode siteputCopyFolderItems(SiteItemContext& ctx, const std::string& target, const std::string& staging) {
    return copyItems(ctx, target, staging, 0);
}
