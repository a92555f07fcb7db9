// An update's staged copy: the package folder there is copied on the server into a staging
// folder beside it (its folders made anew with their columns, its documents by the Copy
// service's CopyIntoItemsLocal, which keeps their columns), so that the update changes only the
// copy and the swap puts it in place as a replace does. The package stays as it was until then.
#include <string>
#include <vector>
#include "webio/site_columns.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "siteput/site_soap_request.h"
#include "siteput/site_reply_status.h"
#include "siteput/site_swap.h"
#include "webio/held_journal.h"

namespace {

constexpr std::string_view kUnknownAction = "did not recognize the value of HTTP Header SOAPAction";
constexpr std::string_view kSourceGone = "SourceInvalid";   // the Copy service's: no such source document

// One CopyIntoItemsLocal of a document: the invoke's status and the reply; failures go to
// `journal` (held until they stand).
StatusCode sendCopy(SiteItemContext& ctx, const std::string& from, const std::string& to, SoapReply* reply,
                    Journal* journal) {
    SiteSoapRequest req(ctx.instance, ctx.destination, journal);
    if (StatusCode st = req.begin(kCopyService, "CopyIntoItemsLocal", soapflag::kDocumentStream)) return st;
    XmlNode* m = req.method();
    req.add(m, "SourceUrl", siteputItemUrl(ctx, from));
    req.add(req.add(m, "DestinationUrls"), "string", siteputItemUrl(ctx, to));
    reply->handlers.onStartElement = reinterpret_cast<void*>(&siteputOnCopyResultElement);
    reply->handlers.onCharacters = reinterpret_cast<void*>(&siteputOnFaultText);
    return req.invoke(*reply);
}

// A send that failed without the server's word on it (no reply came): the copy may be made.
bool answerLost(StatusCode st, const SoapReply& reply) {
    return st != 0 && st != VX_E_SOAP_FAULT && !reply.reply.hasCode && !reply.reply.hasFaultCode;
}

// A server without the Copy service's CopyIntoItemsLocal: the method it lacks named.
StatusCode copyNotOffered(SiteItemContext& ctx, const std::string& fault) {
    std::string need = "an update of " + siteputItemUrl(ctx, ctx.targetRoot);
    Insertion ins[4] = {insText("CopyIntoItemsLocal", 18), insText("Copy", 4),
                        insText(need.data(), static_cast<int64_t>(need.size())),
                        insText(fault.data(), static_cast<int64_t>(fault.size()))};
    if (StatusCode s = vxMsgArgsSet(ins, 4)) return s;
    return PUB_E_SITE_NO_OPERATION;
}

// CopyIntoItemsLocal of one document into this publish's staging; any answer but the copy's
// success fails the update. An answer that did not come is looked up, as nobody else writes
// there and the name is new in it: the copy there is made; else it is sent once more, and a
// second lost answer is looked up the same way.
StatusCode copyDocument(SiteItemContext& ctx, const std::string& from, const std::string& to) {
    HeldJournal held;
    SoapReply reply;
    StatusCode st = sendCopy(ctx, from, to, &reply, &held);
    for (int attempt = 0; answerLost(st, reply); ++attempt) {
        SiteItemState there;
        if (siteputReadItem(ctx, to, &there) == 0 && there.exists) return 0;
        if (attempt == 1) break;
        reply = SoapReply{};
        st = sendCopy(ctx, from, to, &reply, &held);
    }
    held.pass(ctx.instance->journal);
    const SoapReplyState& r = reply.reply;
    if (r.hasFaultText && r.faultText.find(kUnknownAction) != std::string::npos) return copyNotOffered(ctx, r.faultText);
    // The package's document went meanwhile: another writer moved the package away.
    if (r.hasCode && r.errorCode == kSourceGone)
        return swapio::saySwapStatus(ctx.instance->journal, PUB_E_BEING_REPLACED,
                                     {siteputItemUrl(ctx, ctx.targetRoot),
                                      "the package was moved away while this update copied it"});
    if (r.hasCode || r.hasFaultCode) {
        std::string shown = siteputShownUrl(ctx, to);
        const std::string& code = r.hasCode ? r.errorCode : r.faultCode;
        const std::string& message = r.hasCode ? r.errorText : r.faultText;
        return siteputUploadRefused(shown, code, message);
    }
    if (st != 0) {
        pubJournalMessage(ctx.instance->journal, 4, st);
        return siteputJournalStatus(ctx.instance);
    }
    return 0;
}

// A folder of the copy, made anew with the columns of the one it copies.
StatusCode newFolder(SiteItemContext& ctx, const std::string& path, const SiteFieldList& fields) {
    SiteItemState made;
    return siteputNewFolder(ctx, path, fields, PUB_E_SITE_FOLDER, &made);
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
        StatusCode st = row.folder ? newFolder(ctx, copy, row.fields) : copyDocument(ctx, source, copy);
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
    if (StatusCode st = siteputNewFolder(ctx, staging, fields, PUB_E_SITE_FOLDER, staged)) return st;
    staged->position = target.position;
    staged->mark = mark;
    return 0;
}

StatusCode siteputCopyFolderItems(SiteItemContext& ctx, const std::string& target, const std::string& staging) {
    return copyItems(ctx, target, staging, 0);
}
