// Collection folders and list queries: the folder item with the package's columns, the
// IF_EXISTS rules, deleting by ID and FileRef, and GetListItems paged to the end.
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/name_value.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"
#include "siteput/site_soap.h"

namespace {

constexpr int32_t kFolderExistsCode = static_cast<int32_t>(0x8107090Du);
constexpr int32_t kCode9A9 = static_cast<int32_t>(0x81020014u);
constexpr int32_t kCode9B3 = static_cast<int32_t>(0x8107026Fu);

// One row of a GetListItems reply.
struct Row {
    std::string id, fileRef;
    int32_t position = -2;
    int32_t htmlSetId = -1;
};

struct RowsReply : SoapReply {
    std::vector<Row>* rows = nullptr;
    std::string next;           // ListItemCollectionPositionNext of the page
};

int32_t readInteger(std::string_view text, bool* ok) {
    // Numbers come back as "12.0000000000000": the integer part counts when the rest is zeros.
    auto dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    if (dot != std::string_view::npos && text.substr(dot + 1).find_first_not_of('0') != std::string_view::npos) {
        *ok = false;
        return 0;
    }
    int32_t used = 0, v = 0;
    *ok = !whole.empty() && vxIntegerRead(whole.data(), static_cast<int32_t>(whole.size()), 0, &used, &v) == 0 &&
          used == static_cast<int32_t>(whole.size());
    return *ok ? v : 0;
}

int32_t htmlSetIdOf(std::string_view subtype) {
    if (subtype.size() <= 9 || !siteNameIs(subtype.data(), 9, "htmlType=")) return -1;
    auto open = subtype.find('(', 9);
    auto close = open == std::string_view::npos ? open : subtype.find(')', open);
    if (open == std::string_view::npos || open == 9 || close == std::string_view::npos || close == open + 1) return -1;
    bool ok = false;
    int32_t v = readInteger(subtype.substr(open + 1, close - open - 1), &ok);
    return ok ? v : -1;
}

StatusCode onListRow(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local, int64_t ll,
                     const char*, int64_t, int32_t count, int32_t, const XmlAttributeRecord* a) {
    auto* r = static_cast<RowsReply*>(soapReplyOf(h));
    if (siteNameIs(local, ll, "data")) {
        r->next.assign(siteAttribute(count, a, "ListItemCollectionPositionNext"));
        return 0;
    }
    if (!siteNameIs(local, ll, "row")) return 0;
    Row row;
    std::string_view ref = siteAttribute(count, a, "ows_FileRef");
    auto hash = ref.find('#');
    row.fileRef = hash == std::string_view::npos ? std::string() : siteputKey(ref.substr(hash + 1));
    row.id.assign(siteAttribute(count, a, "ows_ID"));
    std::string_view pos = siteAttribute(count, a, "ows_QELposition");
    bool ok = false;
    int32_t v = pos.empty() ? 0 : readInteger(pos, &ok);
    row.position = ok ? v : -2;
    row.htmlSetId = htmlSetIdOf(siteAttribute(count, a, "ows_QELsubType"));
    r->rows->push_back(std::move(row));
    return 0;
}

// GetListItems, page after page. whereFileRef: a FileRef to match (server path), or empty.
StatusCode queryRows(SiteItemContext& ctx, std::string_view folderWebRelative, std::string_view whereFileRef,
                     bool withFields, std::vector<Row>* rows) {
    SiteInstance* si = ctx.instance;
    std::string next;
    do {
        SiteSoapRequest req(si, ctx.destination);
        if (StatusCode st = req.begin(kListsService, "GetListItems", 0xac000000u)) return st;
        XmlNode* m = req.method();
        req.add(m, "listName", ctx.list->title);
        if (!whereFileRef.empty()) {
            XmlNode* eq = req.add(req.add(req.add(req.add(m, "query"), "Query"), "Where"), "Eq");
            XmlNode* field = req.add(eq, "FieldRef");
            req.attribute(field, "Name", "FileRef");
            req.attribute(field, "Type", "Text");
            req.add(eq, "Value", "/" + std::string(whereFileRef));
        }
        if (withFields) {
            XmlNode* vf = req.add(req.add(m, "viewFields"), "ViewFields");
            req.attribute(req.add(vf, "FieldRef"), "Name", "QELposition");
            req.attribute(req.add(vf, "FieldRef"), "Name", "QELsubType");
        }
        XmlNode* qo = req.add(req.add(m, "queryOptions"), "QueryOptions");
        req.undeclareNamespace(qo);
        if (folderWebRelative.empty()) req.add(qo, "Folder");
        else req.add(qo, "Folder", folderWebRelative);
        if (!next.empty()) req.attribute(req.add(qo, "Paging"), "ListItemCollectionPositionNext", next);
        RowsReply reply;
        reply.rows = rows;
        reply.handlers.onStartElement = reinterpret_cast<void*>(&onListRow);
        StatusCode st = req.invoke(reply, 0xac000000u);
        if (st == VX_E_SOAP_FAULT) break;   // a refused query finds nothing
        if (st != 0) {
            pubJournalMessage(si->journal, 4, st);
            return siteputJournalStatus(si);
        }
        if (reply.next == next) break;   // a server that repeats itself ends the walk
        next = reply.next;
    } while (!next.empty());
    return 0;
}

std::string webRelative(const SiteItemContext& ctx, std::string_view listRelative) {
    return siteputJoin(ctx.list->webRelative, listRelative);
}
std::string parentOf(std::string_view listRelative) {
    auto slash = listRelative.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(listRelative.substr(0, slash));
}

void addExisting(SiteItemContext& ctx, const Row& row) {
    HostAllocator* a = ctx.instance->allocator;
    auto* e = static_cast<ExistingItem*>(pubAlloc(a, sizeof(ExistingItem), 0x2002));
    if (!e) return;
    std::memset(e, 0, sizeof *e);
    if (!row.fileRef.empty()) {
        e->fileRef = static_cast<char*>(pubAlloc(a, static_cast<int64_t>(row.fileRef.size()), 0x2000));
        if (e->fileRef) {
            std::memcpy(e->fileRef, row.fileRef.data(), row.fileRef.size());
            e->length = static_cast<int32_t>(row.fileRef.size());
        }
    }
    e->position = row.position;
    e->next = ctx.existing;
    ctx.existing = e;
}

}  // namespace

// The DATETIME rendering of a host date-time in 19 characters, without its first.
StatusCode siteputDateTimeText(HostSession* session, double value, std::string* text, std::string* digits) {
    int32_t id = 0;
    if (StatusCode st = vxFormatLookup(session, "DATETIME", 8, 'F', 0, &id)) return st;
    char buffer[32] = {};
    if (StatusCode st = vxFormatApply(id, &value, 8, buffer, 19)) return st;
    text->assign(buffer + 1, 18);
    char d[64];
    int32_t n = 0;
    if (StatusCode st = vxIntegerPartFormat(value, d, sizeof d, &n)) return st;
    digits->assign(value < 0 ? "-" : "");
    digits->append(d, static_cast<size_t>(n));
    return 0;
}

std::string siteputPublisherAlias(const SiteDestination* d) {
    char user[256];
    int32_t n = 0;
    std::string id = vxUserIdGet(user, sizeof user, &n) == 0 ? std::string(user, static_cast<size_t>(n)) : std::string();
    return "\"" + id + "\" \"" + std::string(d->userOption.view()) + "\"";
}

namespace {

StatusCode sendNewFolder(SiteItemContext& ctx, int32_t* position, SoapReplyState* out, StatusCode* invokeStatus) {
    SiteInstance* si = ctx.instance;
    PublishPackage* p = ctx.package;
    double now = 0;
    if (StatusCode st = vxDateTimeNow(&now)) return st;
    p->creation = now;
    std::string created, createdDigits, expires, expiresDigits;
    if (StatusCode st = siteputDateTimeText(ctx.session, now, &created, &createdDigits)) return st;
    if (p->expiration != 0)
        if (StatusCode st = siteputDateTimeText(ctx.session, p->expiration, &expires, &expiresDigits)) return st;
    SiteSoapRequest req(si, ctx.destination);
    if (StatusCode st = req.begin(kListsService, "UpdateListItems", 0xac000000u)) return st;
    XmlNode* method = siteBatchMethod(req, ctx.list->title, "New");
    auto field = [&](std::string_view name, std::string_view value) {
        req.attribute(req.add(method, "Field", value), "Name", name);
    };
    *position = siteputTakePosition(ctx, siteputServerPath(ctx, ctx.folderPath));
    field("ID", "New");
    field("FSObjType", "1");
    field("BaseName", ctx.folderPath);
    field("ContentType", "QEL Collection");
    if (p->abstract && p->abstractLength) field("QELabstract", std::string_view(p->abstract, p->abstractLength));
    field("QELcreationDatetime", created);
    field("QELcreationDatetimeNumeric", createdDigits);
    if (p->description && p->descriptionLength)
        field("QELdescription", std::string_view(p->description, p->descriptionLength));
    if (p->expiration != 0) {
        field("QELexpirationDatetime", expires);
        field("QELexpirationDatetimeNumeric", expiresDigits);
    }
    if (p->nameValue && p->nameValueLength) field("QELnameValuePairs", std::string_view(p->nameValue, p->nameValueLength));
    field("QELposition", std::to_string(*position));
    field("QELpublisherAlias", siteputPublisherAlias(ctx.destination));
    field("QELtype", "package");
    field("QELversion", "10");
    SoapReply reply;
    siteputKeepErrors(reply);
    *invokeStatus = req.invoke(reply);
    *out = reply.reply;
    return 0;
}

}  // namespace

StatusCode siteputReadFolderItems(SiteItemContext& ctx, bool folderRowOnly) {
    std::vector<Row> rows;
    StatusCode st = folderRowOnly
                        ? queryRows(ctx, webRelative(ctx, parentOf(ctx.folderPath)),
                                    siteputServerPath(ctx, ctx.folderPath), true, &rows)
                        : queryRows(ctx, webRelative(ctx, ctx.folderPath), {}, true, &rows);
    if (st) return st;
    if (!folderRowOnly) siteputFreeExisting(ctx);
    int32_t largest = -1, largestSet = 0;
    for (const Row& r : rows) {
        addExisting(ctx, r);
        largest = std::max(largest, r.position);
        largestSet = std::max(largestSet, r.htmlSetId);
    }
    ctx.existingRead = true;
    if (folderRowOnly || !rows.empty()) {
        ctx.counter->count = std::max(ctx.counter->count, std::max(largest, 0));
        ctx.counter->advance = 1;
    }
    if (!folderRowOnly) ctx.destination->looseHtmlSetCount = largestSet;
    return 0;
}

void siteputFreeExisting(SiteItemContext& ctx) {
    HostAllocator* a = ctx.instance->allocator;
    for (ExistingItem* e = ctx.existing; e;) {
        ExistingItem* next = e->next;
        if (e->fileRef) pubFree(a, e->fileRef, e->length, 0);
        pubFree(a, e, sizeof(ExistingItem), 0);
        e = next;
    }
    ctx.existing = nullptr;
}

// Existence of a folder or document: asked of its parent folder, so deeper items are found.
StatusCode siteputItemExists(SiteItemContext& ctx, std::string_view listRelative, bool* exists) {
    std::vector<Row> rows;
    *exists = false;
    if (StatusCode st = queryRows(ctx, webRelative(ctx, parentOf(listRelative)), siteputServerPath(ctx, listRelative),
                                  false, &rows))
        return st;
    *exists = !rows.empty();
    return 0;
}

// Deletes the item at a server path; the ID sent is the item's own.
StatusCode siteputDeleteItem(SiteItemContext& ctx, std::string_view serverPath) {
    SiteInstance* si = ctx.instance;
    std::vector<Row> rows;
    std::string key = siteputKey(serverPath);
    std::string listRelative = key.size() > ctx.list->root.size() ? key.substr(ctx.list->root.size() + 1) : std::string();
    if (StatusCode st = queryRows(ctx, webRelative(ctx, parentOf(listRelative)), key, false, &rows)) return st;
    std::string id = rows.empty() ? std::string() : rows.front().id;
    SiteSoapRequest req(si, ctx.destination);
    if (StatusCode st = req.begin(kListsService, "UpdateListItems", 0xac000000u)) return st;
    XmlNode* method = siteBatchMethod(req, ctx.list->title, "Delete");
    req.attribute(req.add(method, "Field", id), "Name", "ID");
    req.attribute(req.add(method, "Field", "/" + key), "Name", "FileRef");
    SoapReply reply;
    siteputKeepErrors(reply);
    StatusCode st = req.invoke(reply);
    return siteputRequestOutcome(si, st, reply.reply, PUB_E_SITE_DELETE,
                                 {insText(key.data(), static_cast<int64_t>(key.size()))});
}

StatusCode siteputCreateCollectionFolder(SiteItemContext& ctx, bool replace) {
    SiteInstance* si = ctx.instance;
    SiteDestination* d = ctx.destination;
    if (StatusCode st = siteputCheckNameValues(ctx.package->nameValue, ctx.package->nameValueLength)) return st;
    for (;;) {
        int32_t position = 0;
        SoapReplyState reply;
        StatusCode invokeStatus = 0;
        if (StatusCode st = sendNewFolder(ctx, &position, &reply, &invokeStatus)) return st;
        if (!reply.hasCode && invokeStatus == 0) {
            siteputPositionUsed(ctx, position);
            return 0;
        }
        if (!reply.hasCode) return siteputRequestOutcome(si, invokeStatus, reply, PUB_E_SITE_FOLDER);
        if (reply.errorValue != kFolderExistsCode) {
            // Every refusal names the folder and what the server said.
            std::string url = siteputItemUrl(ctx, ctx.folderPath);
            StatusCode status = reply.errorValue == kCode9A9   ? PUB_E_SITE_9A9
                                : reply.errorValue == kCode9B3 ? PUB_E_SITE_9B3
                                                               : PUB_E_SITE_FOLDER;
            return siteputRequestOutcome(si, invokeStatus, reply, status,
                                         {insInt(static_cast<int64_t>(url.size())),
                                          insText(url.data(), static_cast<int64_t>(url.size()))});
        }
        if (replace) {
            if (StatusCode st = siteputDeleteItem(ctx, siteputServerPath(ctx, ctx.folderPath))) return st;
            replace = false;
            continue;
        }
        if (!d->ifExistsUpdate) return PUB_E_EXISTS_NOREPLACE;
        if (!ctx.existingRead) {
            if (StatusCode st = siteputReadFolderItems(ctx, true)) return st;
            bool usable = !ctx.existing || ctx.existing->position != -2 || d->ifExistsAny;
            if (!usable) {
                // The URL's length, then the URL, as the WebDAV transports give them.
                std::string url = siteputItemUrl(ctx, ctx.folderPath);
                auto len = static_cast<int64_t>(url.size());
                Insertion ins[2] = {insInt(len), insText(url.data(), len)};
                if (StatusCode st = vxMsgArgsSet(ins, 2)) return st;
                return PUB_E_NO_PROPERTIES;
            }
            if (StatusCode st = siteputReadFolderItems(ctx, false)) return st;
        }
        return 0;
    }
}
