// Collection folders and list queries: the folder item with the package's columns, the
// IF_EXISTS rules, deleting by ID and FileRef, and GetListItems paged to the end.
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>
#include "webio/site_columns.h"
#include "common/name_rules.h"
#include "common/url.h"
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/name_value.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"
#include "siteput/site_soap_request.h"
#include "siteput/site_replies.h"
#include "siteput/site_reply_status.h"
#include "webio/held_journal.h"
#include "webio/site_mark.h"
#include "siteput/site_swap.h"
#include "pkgio/entry_versions.h"

namespace {

using Row = SiteListRow;
using RowsReply = ListRowsReply;

// Reads a whole number and reports through ok whether the text was one. "12.000" and "12." give
// 12, while "12.5", ".0" and "12a" fail. A failure returns 0 as well, so callers must test ok
// before they use the value.
int32_t readInteger(std::string_view text, bool* ok) {
    // Numbers come back as "12.0000000000000": the integer part counts when the rest is zeros.
    auto dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    if (dot != std::string_view::npos && text.substr(dot + 1).find_first_not_of('0') != std::string_view::npos) {
        *ok = false;
        return 0;
    }
    // Comparing the characters used with the length rejects text that merely begins with a number.
    int32_t used = 0, v = 0;
    *ok = !whole.empty() && vxIntegerRead(whole.data(), static_cast<int32_t>(whole.size()), 0, &used, &v) == 0 &&
          used == static_cast<int32_t>(whole.size());
    return *ok ? v : 0;
}

// Finds the set number in a subtype such as "htmlType=body(3)": the prefix takes 9 characters, the
// bracket opens at index 13, and the text between the brackets gives 3. A missing prefix, an empty
// word before the bracket, empty brackets or a value that is not a number gives -1.
int32_t htmlSetIdOf(std::string_view subtype) {
    if (subtype.size() <= 9 || !siteNameIs(subtype.data(), 9, "htmlType=")) return -1;
    auto open = subtype.find('(', 9);
    auto close = open == std::string_view::npos ? open : subtype.find(')', open);
    if (open == std::string_view::npos || open == 9 || close == std::string_view::npos || close == open + 1) return -1;
    bool ok = false;
    int32_t v = readInteger(subtype.substr(open + 1, close - open - 1), &ok);
    return ok ? v : -1;
}

// A number as the service answers it ("12.0000000000000") keeps its integer text.
std::string storedValue(std::string_view type, std::string_view text) {
    // Only Number columns are rewritten, and only when the text has a decimal point with nothing
    // but zeros after it: "12.000" becomes "12", while "12.5" and "12" stay as they came.
    if (type != "Number") return std::string(text);
    bool ok = false;
    int32_t v = readInteger(text, &ok);
    return ok && text.find('.') != std::string_view::npos ? std::to_string(v) : std::string(text);
}

// Keeps the attributes that belong to the package's columns, with the "ows_" prefix removed, plus
// ContentType. Other attributes of the row are dropped. ContentType has no column type here, so
// its text is kept as received.
void keepFields(int32_t count, const XmlAttributeRecord* a, SiteFieldList* out) {
    for (int32_t i = 0; i < count; ++i) {
        std::string_view name(a[i].name ? a[i].name : "", static_cast<size_t>(a[i].nameLength));
        if (name.size() <= 4 || !siteNameIs(name.data(), 4, "ows_")) continue;
        name.remove_prefix(4);
        size_t c = 0;
        while (c < kSiteColumnCount && name != siteputColumnName(c)) ++c;
        if (c == kSiteColumnCount && name != "ContentType") continue;
        std::string_view value(a[i].value ? a[i].value : "", static_cast<size_t>(a[i].valueLength));
        out->emplace_back(std::string(name), storedValue(c < kSiteColumnCount ? siteputColumnType(c) : "", value));
    }
}

// Called by the XML parser at each start element. It fills the reply in two ways: the "data"
// element gives the position of the next page, and each "row" element adds one Row straight to the
// caller's vector.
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
    // The service answers FileRef as an ID and a path, in the form "7;#folder/file". Only the part
    // after the hash is kept, and a value without one leaves fileRef empty.
    auto hash = ref.find('#');
    row.fileRef = hash == std::string_view::npos ? std::string() : siteputKey(ref.substr(hash + 1));
    row.id.assign(siteAttribute(count, a, "ows_ID"));
    row.version.assign(siteAttribute(count, a, "ows_owshiddenversion"));
    // The presence of the type attribute is recorded apart from its text, so that a row with an
    // empty type can be told from a row with none.
    for (int32_t i = 0; i < count; ++i)
        if (siteNameIs(a[i].name, a[i].nameLength, "ows_QELtype")) row.hasType = true;
    row.type.assign(siteAttribute(count, a, "ows_QELtype"));
    row.qelVersion.assign(siteAttribute(count, a, "ows_QELversion"));
    row.subType.assign(siteAttribute(count, a, "ows_QELsubType"));
    std::string_view pos = siteAttribute(count, a, "ows_QELposition");
    bool ok = false;
    // ok stays false for an empty position as well as an unreadable one, so both end up as -2.
    // That lies below the -1 at which siteputReadFolderItems starts its search for the largest.
    int32_t v = pos.empty() ? 0 : readInteger(pos, &ok);
    row.position = ok ? v : -2;
    row.htmlSetId = htmlSetIdOf(siteAttribute(count, a, "ows_QELsubType"));
    // This value can also carry an ID in front, as in "7;#1", so its last character decides: 1
    // marks a folder.
    std::string_view kind = siteAttribute(count, a, "ows_FSObjType");
    row.folder = !kind.empty() && kind.back() == '1';
    keepFields(count, a, &row.fields);
    r->rows->push_back(std::move(row));
    return 0;
}

// One page of GetListItems: the invoke's status, the rows added and the next page's position.
StatusCode queryPage(SiteItemContext& ctx, std::string_view folderWebRelative, std::string_view whereFileRef,
                     bool withFields, const std::string& page, std::vector<Row>* rows, std::string* next,
                     Journal* journal = nullptr) {
    SiteSoapRequest req(ctx.instance, ctx.destination, journal);
    if (StatusCode st = req.begin(kListsService, "GetListItems", soapflag::kDocument)) return st;
    XmlNode* m = req.method();
    req.add(m, "listName", ctx.list->title);
    // The filter is optional. With it the request asks for rows whose FileRef equals one path;
    // without it the folder's rows all qualify.
    if (!whereFileRef.empty()) {
        XmlNode* eq = req.add(req.add(req.add(req.add(m, "query"), "Query"), "Where"), "Eq");
        XmlNode* field = req.add(eq, "FieldRef");
        req.attribute(field, "Name", "FileRef");
        req.attribute(field, "Type", "Text");
        // The leading slash is added here, so whereFileRef must be given without one.
        req.add(eq, "Value", "/" + std::string(whereFileRef));
    }
    if (withFields) {
        // Three fields are asked for by name beside the package's columns because onListRow reads
        // them too: the version, the folder flag and the content type.
        XmlNode* vf = req.add(req.add(m, "viewFields"), "ViewFields");
        for (const char* name : {"owshiddenversion", "FSObjType", "ContentType"})
            req.attribute(req.add(vf, "FieldRef"), "Name", name);
        for (size_t c = 0; c < kSiteColumnCount; ++c) req.attribute(req.add(vf, "FieldRef"), "Name", siteputColumnName(c));
    }
    XmlNode* qo = req.add(req.add(m, "queryOptions"), "QueryOptions");
    req.undeclareNamespace(qo);
    // For the list's root the Folder element is still sent, but empty.
    if (folderWebRelative.empty()) req.add(qo, "Folder");
    else req.add(qo, "Folder", folderWebRelative);
    if (!page.empty()) req.attribute(req.add(qo, "Paging"), "ListItemCollectionPositionNext", page);
    // The vector may already hold earlier pages, and the parser appends to it while the reply is
    // read. With 100 rows before and 37 received when the call fails, it is cut back to 100, so
    // the retry does not enter those 37 twice.
    const size_t before = rows->size();
    RowsReply reply;
    reply.rows = rows;
    // The row handler must be installed before the invoke, as that is when the reply is parsed.
    siteputListRowsReply(reply);
    StatusCode st = req.invoke(reply, soapflag::kSendListing);
    if (st != 0) rows->resize(before);   // a page cut short is not kept
    *next = reply.next;
    return st;
}

// GetListItems, page after page. whereFileRef: a FileRef to match (server path), or empty. A
// page refused or not answered is asked once more (a server's ordinary life); a query the
// server still refuses finds nothing, unless `mustAnswer` (a copy that relies on every row).
StatusCode queryRows(SiteItemContext& ctx, std::string_view folderWebRelative, std::string_view whereFileRef,
                     bool withFields, std::vector<Row>* rows, bool mustAnswer = false) {
    SiteInstance* si = ctx.instance;
    std::string page, next;
    do {
        // The first try says nothing of a failure: only the second one's stands.
        HeldJournal first;
        // Both tries ask for the same page position and write to the same vector. This works
        // because queryPage removes what a failed try added.
        StatusCode st = queryPage(ctx, folderWebRelative, whereFileRef, withFields, page, rows, &next, &first);
        if (st != 0) st = queryPage(ctx, folderWebRelative, whereFileRef, withFields, page, rows, &next);
        // Leaving the loop here gives status 0, and rows from pages already answered stay in the
        // vector. Callers that accept this cannot tell a refusal from an empty folder.
        if (st == VX_E_SOAP_FAULT && !mustAnswer) break;   // a refused query finds nothing
        if (st != 0) {
            pubJournalMessage(si->journal, 4, st);
            return siteputJournalStatus(si);
        }
        // This also ends the usual single-page query: page starts out empty and next comes back
        // empty. Without the test, a server returning the same position again would keep the loop
        // going forever.
        if (next == page) break;   // a server that repeats itself ends the walk
        page = next;
    } while (!page.empty());
    return 0;
}

// Folder queries take a path that includes the list's own, while the rest of this code passes
// paths relative to the list.
std::string webRelative(const SiteItemContext& ctx, std::string_view listRelative) {
    return siteputJoin(ctx.list->webRelative, listRelative);
}

// Puts one row at the head of the context's list, so the list runs in reverse row order. If the
// item cannot be allocated, the row is left out without an error.
void addExisting(SiteItemContext& ctx, const Row& row) {
    HostAllocator* a = ctx.instance->allocator;
    auto* e = static_cast<ExistingItem*>(pubAlloc(a, sizeof(ExistingItem), 0x2002));
    if (!e) return;
    // Zeroing leaves a null fileRef and length 0, which is also the state kept when the path is
    // empty or its copy cannot be allocated. The item is linked all the same, because its position
    // still matters.
    std::memset(e, 0, sizeof *e);
    if (!row.fileRef.empty()) {
        // The copy has no terminator, so readers must use length. siteputFreeExisting also hands
        // that length back when it frees the text.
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

// The handler is stored as an untyped pointer, so the compiler cannot check it. The parameters of
// onListRow must match exactly what the parser passes.
void siteputListRowsReply(ListRowsReply& reply) { reply.handlers.onStartElement = reinterpret_cast<void*>(&onListRow); }

// The DATETIME rendering of a host date-time in 19 characters, without its first.
StatusCode siteputDateTimeText(HostSession* session, double value, std::string* text, std::string* digits) {
    // Produces two forms of one moment: readable text, and the integer part of the value as
    // digits. Both outputs are complete only when the status is 0, since text is set before the
    // digits are formatted.
    int32_t id = 0;
    if (StatusCode st = vxFormatLookup(session, "DATETIME", 8, 'F', 0, &id)) return st;
    char buffer[32] = {};
    const StatusCode applied = vxFormatApply(id, &value, 8, buffer, 19);
    // The host keeps a format looked up until it is released: one a publish, for good, otherwise.
    vxFormatRelease(id);
    if (applied) return applied;
    // Nine characters of date, a colon and eight of time fill 18 of the 19 columns. The rendering
    // is right-aligned, so the skipped first character is a blank.
    text->assign(buffer + 1, 18);
    char d[64];
    int32_t n = 0;
    if (StatusCode st = vxIntegerPartFormat(value, d, sizeof d, &n)) return st;
    digits->assign(value < 0 ? "-" : "");
    digits->append(d, static_cast<size_t>(n));
    return 0;
}

// Builds two quoted words, the user ID and the destination's user option, as in "user1" "team".
// When the ID cannot be read, its quotes stay and are empty, so the option is still the second
// word.
std::string siteputPublisherAlias(const SiteDestination* d) {
    char user[256];
    int32_t n = 0;
    std::string id = vxUserIdGet(user, sizeof user, &n) == 0 ? std::string(user, static_cast<size_t>(n)) : std::string();
    return "\"" + id + "\" \"" + std::string(d->userOption.view()) + "\"";
}

namespace {

// The package folder's columns for UpdateListItems New. Its completion mark says "writing"
// until every item is stored; a staged folder gets its type with its final name.
StatusCode packageFolderFields(SiteItemContext& ctx, bool typed, const std::string& mark, int32_t* position,
                               SiteFieldList* fields) {
    PublishPackage* p = ctx.package;
    double now = 0;
    if (StatusCode st = vxDateTimeNow(&now)) return st;
    // The creation time is also written into the package, where it remains after this call, so
    // that it agrees with the columns sent.
    p->creation = now;
    std::string created, createdDigits, expires, expiresDigits;
    // Both dates are rendered before a position is taken, so a failed rendering does not use one
    // up.
    if (StatusCode st = siteputDateTimeText(ctx.session, now, &created, &createdDigits)) return st;
    if (p->expiration != 0)
        if (StatusCode st = siteputDateTimeText(ctx.session, p->expiration, &expires, &expiresDigits)) return st;
    auto field = [&](std::string_view name, std::string_view value) { fields->emplace_back(name, value); };
    *position = siteputTakePosition(ctx, siteputServerPath(ctx, ctx.folderPath));
    field("ContentType", "QEL Collection");
    // Optional columns are left out when they have no content, rather than sent empty.
    if (p->abstract && p->abstractLength) field(siteColumn(SiteColumn::abstract), std::string_view(p->abstract, p->abstractLength));
    field(siteColumn(SiteColumn::creation), created);
    field(siteColumn(SiteColumn::creationNumeric), createdDigits);
    if (p->description && p->descriptionLength)
        field(siteColumn(SiteColumn::description), std::string_view(p->description, p->descriptionLength));
    if (p->expiration != 0) {
        field(siteColumn(SiteColumn::expiration), expires);
        field(siteColumn(SiteColumn::expirationNumeric), expiresDigits);
    }
    if (p->nameValue && p->nameValueLength) field(siteColumn(SiteColumn::nameValuePairs), std::string_view(p->nameValue, p->nameValueLength));
    // The same number goes back to the caller, which reports it as used once the folder has been
    // stored.
    field(siteColumn(SiteColumn::position), std::to_string(*position));
    field(siteColumn(SiteColumn::publisherAlias), siteputPublisherAlias(ctx.destination));
    field(siteColumn(SiteColumn::subType), mark.empty() ? std::string(kSiteMarkWriting) : mark);
    if (typed) field(siteColumn(SiteColumn::type), entryKindWord(ENTRY_PACKAGE));
    field(siteColumn(SiteColumn::version), std::to_string(kPackageFolderVersion));
    return 0;
}

// One UpdateListItems New of the folder `path`: the invoke's status and the reply.
StatusCode sendFolderNew(SiteItemContext& ctx, const std::string& path, const SiteFieldList& fields, ItemReply* reply,
                         Journal* journal) {
    // Sends the request once and does not judge the answer. siteputNewFolder decides whether a
    // failure stands or a second try is made.
    SiteSoapRequest req(ctx.instance, ctx.destination, journal);
    if (StatusCode st = req.begin(kListsService, "UpdateListItems", soapflag::kDocument)) return st;
    XmlNode* method = siteBatchMethod(req, ctx.list->title, "New");
    siteBatchField(req, method, "ID", "New");
    // The value 1 makes the new item a folder, the same mark onListRow looks for when it reads
    // rows back.
    siteBatchField(req, method, "FSObjType", "1");
    siteBatchField(req, method, "BaseName", path);
    for (const auto& [name, value] : fields) siteBatchField(req, method, name, value);
    // This must come before the invoke: it prepares the reply to keep the new item's ID and
    // version, which siteputNewFolder copies afterwards.
    siteputKeepItem(*reply);
    return req.invoke(*reply);
}

// A refusal of a folder New as the request's status: a name taken is a folder there already;
// a package folder tells the list's two set-up refusals apart. Every one names the folder.
StatusCode folderRefused(SiteItemContext& ctx, const std::string& path, const SoapReplyState& r, StatusCode refused) {
    // The finer codes apply only when the caller asked for the package folder's refusal. For other
    // folders the caller's own code is kept as it is.
    if (refused == PUB_E_SITE_FOLDER) {
        // A taken name returns at once, before the URL is built and without going through
        // siteputRequestOutcome.
        if (r.errorValue == sitecode::kNameTaken) return PUB_E_EXISTS_NOREPLACE;
        if (r.errorValue == sitecode::kFolder9A9) refused = PUB_E_SITE_9A9;
        else if (r.errorValue == sitecode::kFolder9B3) refused = PUB_E_SITE_9B3;
    }
    std::string url = siteputShownUrl(ctx, path);
    return siteputRequestOutcome(ctx.instance, 0, r, refused,
                                 {insInt(static_cast<int64_t>(url.size())),
                                  insText(url.data(), static_cast<int64_t>(url.size()))});
}

}  // namespace

// Tells whether a path is the staging folder or lies inside it. With no staging root set, the
// answer is false for each path, which also turns off the recovery in siteputNewFolder.
bool siteputInOwnStaging(const SiteItemContext& ctx, std::string_view path) {
    const std::string& staged = ctx.stagedRoot;
    // The character after the root must be a slash or the end. With root "a/tmp1", the paths
    // "a/tmp1" and "a/tmp1/x" match, but "a/tmp10" does not.
    return !staged.empty() && path.substr(0, staged.size()) == staged &&
           (path.size() == staged.size() || path[staged.size()] == '/');
}

StatusCode siteputNewFolder(SiteItemContext& ctx, const std::string& path, const SiteFieldList& fields,
                            StatusCode refused, SiteItemState* made) {
    *made = SiteItemState{};
    ItemReply reply;
    HeldJournal held;   // a failure that is looked up says nothing unless it stands
    // Three outcomes are kept apart below: a reply with a code, which is a refusal; a SOAP fault,
    // which is also an answer; and a failure with neither, where the folder may or may not have
    // been made.
    StatusCode invokeStatus = sendFolderNew(ctx, path, fields, &reply, &held);
    // An answer lost in our own staging is looked up: the folder read back, or made again.
    if (invokeStatus != 0 && !reply.reply.hasCode && invokeStatus != VX_E_SOAP_FAULT && siteputInOwnStaging(ctx, path)) {
        // Only in staging may a folder that is found count as the one just requested. Elsewhere it
        // could belong to somebody else, and accepting it would take it over. If the lookup itself
        // fails, the first failure stands.
        SiteItemState there;
        if (siteputReadItem(ctx, path, &there) == 0) {
            if (there.exists) {
                *made = there;
                return 0;
            }
            // The messages and reply of the first try are dropped together, so that no code or ID
            // from it is mixed with the answer to the second.
            held.forget();
            reply = ItemReply{};
            invokeStatus = sendFolderNew(ctx, path, fields, &reply, &held);
        }
    }
    // Messages still held at this point belong to the result that stands, so they go to the real
    // journal before the status is worked out. The return after a successful lookup skips this,
    // and the lost answer leaves no message.
    held.pass(ctx.instance->journal);
    const SoapReplyState& r = reply.reply;
    // The code in the reply is tested first because it says why the service refused, which the
    // invoke status alone does not.
    if (r.hasCode) return folderRefused(ctx, path, r, refused);
    if (invokeStatus != 0) return siteputRequestOutcome(ctx.instance, invokeStatus, r, refused);
    // Only the ID and version come from the server. The mark, type and fields are copied from what
    // was sent, which saves a read. The position is not filled in, so a caller that needs it sets
    // it, as siteputCreateCollectionFolder does.
    made->exists = true;
    made->id = reply.id;
    made->version = reply.version;
    for (const auto& [name, value] : fields) {
        if (name == siteColumn(SiteColumn::subType)) made->mark = value;
        if (name == siteColumn(SiteColumn::type)) {
            made->typed = true;
            made->type = value;
        }
    }
    made->fields = fields;
    return 0;
}

namespace {

bool sameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() && siteNameIs(a.data(), static_cast<int64_t>(a.size()), b);
}

}  // namespace

StatusCode siteputReadFolderItems(SiteItemContext& ctx) {
    std::vector<Row> rows;
    // The query runs before the old list is freed, so a failure leaves the context's earlier list
    // and counters as they were.
    if (StatusCode st = queryRows(ctx, webRelative(ctx, ctx.folderPath), {}, true, &rows)) return st;
    siteputFreeExisting(ctx);
    // The starting values absorb rows without a number: a position of -2 cannot lower -1, and a
    // set number of -1 cannot lower 0.
    int32_t largest = -1, largestSet = 0;
    for (const Row& r : rows) {
        addExisting(ctx, r);
        largest = std::max(largest, r.position);
        largestSet = std::max(largestSet, r.htmlSetId);
    }
    // Set for an empty result too, and a query the server refused arrives here as one. The flag
    // therefore means the read was done, not that items exist.
    ctx.existingRead = true;
    if (!rows.empty()) {
        // The counter can only rise. With a count of 3 and positions 5 and -2 it becomes 5; if no
        // row has a position, the inner maximum is 0 and the count stays 3.
        ctx.counter->count = std::max(ctx.counter->count, std::max(largest, 0));
        ctx.counter->advance = 1;
    }
    ctx.destination->looseHtmlSetCount = largestSet;
    return 0;
}

// Frees the list and leaves it empty, so a repeated call finds nothing to do.
void siteputFreeExisting(SiteItemContext& ctx) {
    HostAllocator* a = ctx.instance->allocator;
    for (ExistingItem* e = ctx.existing; e;) {
        // The link is saved first because the item that holds it is freed before the loop moves
        // on.
        ExistingItem* next = e->next;
        if (e->fileRef) pubFree(a, e->fileRef, e->length, 0);
        pubFree(a, e, sizeof(ExistingItem), 0);
        e = next;
    }
    ctx.existing = nullptr;
}

// Existence of a folder or document: asked of its parent folder, so deeper items are found.
StatusCode siteputItemExists(SiteItemContext& ctx, std::string_view listRelative, bool* exists) {
    // A failed read also leaves exists false, so callers must look at the status before taking
    // false to mean that the item is absent.
    SiteItemState item;
    StatusCode st = siteputReadItem(ctx, listRelative, &item);
    *exists = item.exists;
    return st;
}

// Not finding the item is a success: the status is 0 and exists stays false. The output is reset
// first, so nothing from an earlier call remains in it.
StatusCode siteputReadItem(SiteItemContext& ctx, std::string_view listRelative, SiteItemState* out) {
    *out = SiteItemState{};
    std::vector<Row> rows;
    // One key serves twice, as the filter sent to the server and as the value the answered rows
    // are compared with.
    std::string key = siteputServerPath(ctx, listRelative);
    if (StatusCode st = queryRows(ctx, webRelative(ctx, pubParentFolder(listRelative)), key, true, &rows)) return st;
    for (const Row& r : rows) {
        // Rows are checked again on this side, so a row the server returns beyond the filter is
        // not mistaken for the item.
        if (!sameKey(r.fileRef, key)) continue;
        out->exists = true;
        out->id = r.id;
        out->version = r.version;
        out->position = r.position;
        out->type = r.hasType ? r.type : std::string();
        out->typed = r.hasType;
        out->mark = r.subType;
        out->fields = r.fields;
        return 0;
    }
    return 0;
}

StatusCode siteputReadRows(SiteItemContext& ctx, std::string_view folder, std::vector<SiteRow>* out) {
    std::vector<Row> rows;
    out->clear();
    // The last argument turns a refused query into an error. Without it a refusal would look like
    // an empty folder, and a copy built on it would miss rows.
    if (StatusCode st = queryRows(ctx, webRelative(ctx, folder), {}, true, &rows, true)) return st;
    for (Row& r : rows) {
        SiteRow row;
        // Only the last part of the path is kept, so callers must combine it with the folder they
        // asked for. A row that came without a usable FileRef gives an empty leaf.
        row.leaf = std::string(pubLastSegment(r.fileRef));
        row.folder = r.folder;
        // The fields are moved out, which is why the loop takes its rows by non-const reference;
        // the row must not be used for them afterwards.
        row.fields = std::move(r.fields);
        out->push_back(std::move(row));
    }
    return 0;
}

// Counts the rows in the package folder that siteMarkCounts accepts from their type and version.
// The count is 0 when the query fails and also when the server refuses it.
StatusCode siteputCountEntries(SiteItemContext& ctx, int64_t* entries) {
    std::vector<Row> rows;
    *entries = 0;
    if (StatusCode st = queryRows(ctx, webRelative(ctx, ctx.folderPath), {}, true, &rows)) return st;
    for (const Row& r : rows)
        if (siteMarkCounts(r.hasType, r.type, r.qelVersion)) ++*entries;
    return 0;
}

StatusCode siteputCreateCollectionFolder(SiteItemContext& ctx, bool typed, SiteItemState* folder,
                                         const std::string& mark) {
    // The package's name/value text is checked before anything is sent, so bad input leaves no
    // folder behind.
    if (StatusCode st = siteputCheckNameValues(ctx.package->nameValue, ctx.package->nameValueLength)) return st;
    int32_t position = 0;
    SiteFieldList fields;
    if (StatusCode st = packageFolderFields(ctx, typed, mark, &position, &fields)) return st;
    if (StatusCode st = siteputNewFolder(ctx, ctx.folderPath, fields, PUB_E_SITE_FOLDER, folder)) return st;
    // The position is confirmed only after the folder exists. Each earlier failure returns before
    // this line.
    siteputPositionUsed(ctx, position);
    folder->position = position;
    return 0;
}

// Finds the entries under parent whose names readOwnName recognises in relation to targetLeaf, and
// returns them as records with their role and token. A parent query the server refuses gives an
// empty list and status 0.
StatusCode siteputListRecords(SiteItemContext& ctx, std::string_view parent, std::string_view targetLeaf,
                              std::vector<swapio::Record>* out) {
    out->clear();
    std::vector<Row> rows;
    if (StatusCode st = queryRows(ctx, webRelative(ctx, parent), {}, true, &rows)) return st;
    for (const Row& r : rows) {
        std::string leaf(pubLastSegment(r.fileRef));
        std::string token;
        swaprec::Role role = swaprec::readOwnName(swaprec::kSiteWords, leaf, targetLeaf, &token);
        // Ordinary items share the folder with these entries. Their role is none, and they must
        // not reach the caller as records.
        if (role == swaprec::Role::none) continue;
        // The row is rebuilt as an item state because siteputSeen works from that type, the same
        // one siteputReadItem fills.
        SiteItemState item;
        item.exists = true;
        item.id = r.id;
        item.version = r.version;
        item.position = r.position;
        item.typed = r.hasType;
        item.type = r.type;
        item.mark = r.subType;
        item.fields = r.fields;
        swapio::Record record;
        record.role = role;
        record.token = token;
        // The place is relative to the list, as parent is, so it can be passed to the other
        // functions here that take such paths.
        record.place = siteputJoin(parent, leaf);
        record.seen = siteputSeen(item);
        out->push_back(std::move(record));
    }
    return 0;
}
