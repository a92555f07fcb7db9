// Site set-up: the site columns and content types published items carry, created on the site
// and applied to the destination's list when missing; and finding the list itself.
#include <array>
#include "webio/site_columns.h"
#include "common/host_services.h"
#include "common/url.h"
#include "siteput/site_soap_request.h"
#include "siteput/site_replies.h"

namespace {

struct Column {
    std::string_view name;
    const char* display;
    const char* type;
    const char* maxLength;   // null: none
    const char* description;
    const char* required;
    // Bits of the content types that carry the column: 1 for collection and archive, 2 for
    // document, 4 for HTML set. createType takes a column when this mask and the type's share a
    // bit, so 7 puts it in every type.
    int mask;
};

// A column's place in this table is also its index in SetupIds::columnIds and columnTypes and the
// argument of siteputColumnName and siteputColumnType. A new column also needs a new
// kSiteColumnCount and a new array size in anyMissing.
constexpr std::array<Column, 16> kColumns{{
    {siteColumn(SiteColumn::abstract), "Abstract", "Text", "2000", "Abstract.", "FALSE", 1},
    {siteColumn(SiteColumn::creation), "Creation Datetime (GMT)", "Text", "19", "Creation datetime (GMT).", "TRUE", 1},
    {siteColumn(SiteColumn::creationNumeric), "Numeric Creation DateTime", "Number", nullptr, "Numeric creation datetime.", "TRUE", 1},
    {siteColumn(SiteColumn::description), "Description", "Text", "1000", "Description.", "FALSE", 7},
    {siteColumn(SiteColumn::encoding), "Encoding", "Text", "200", "Character encoding of HTML document.", "FALSE", 2},
    {siteColumn(SiteColumn::encodingOffset), "Encoding Offset", "Number", nullptr, "Byte offset to charset definition in HTML document.",
     "FALSE", 2},
    {siteColumn(SiteColumn::expiration), "Expiration Datetime (GMT)", "Text", "19", "Expiration datetime (GMT).", "FALSE", 1},
    {siteColumn(SiteColumn::expirationNumeric), "Numeric Expiration Datetime", "Number", nullptr, "Numeric expiration datetime.",
     "FALSE", 1},
    {siteColumn(SiteColumn::maximumLength), "Maximum Record Length", "Number", nullptr, "Maximum record length.", "FALSE", 2},
    {siteColumn(SiteColumn::mimeType), "Mime Type", "Text", "200", "MIME type.", "FALSE", 2},
    {siteColumn(SiteColumn::nameValuePairs), "Name/Value Pairs", "Text", "2000", "User defined name/value pairs for filtering and searching.",
     "FALSE", 7},
    {siteColumn(SiteColumn::position), "Position", "Number", nullptr, "Position within the QEL collection.", "TRUE", 7},
    {siteColumn(SiteColumn::publisherAlias), "Publisher", "Text", "500", "Publisher and alias username.", "TRUE", 1},
    {siteColumn(SiteColumn::subType), "File Subtype", "Text", "200", "Subtype of file.", "FALSE", 2},
    {siteColumn(SiteColumn::type), "File Type", "Text", "7", "Type of file.", "TRUE", 7},
    {siteColumn(SiteColumn::version), "File Format Version", "Number", nullptr, "File storage format version.", "TRUE", 7},
}};
constexpr const char* kSourceId = "http://www.qel-publishing.example/columns";

// The parent is the content type id that the type is created from, and checkTypes demands it as
// the beginning of the id of a type already on the site.
struct ContentType {
    std::string_view name;
    const char* group;
    const char* description;
    const char* parent;
    int mask;
};
// The place in this table is the index into typeIds and typeFound. The fixed apply order in
// siteputSetUpSite and the checks of entries 0 to 3 rely on it, so entries cannot be moved or
// added here alone.
constexpr std::array<ContentType, 4> kTypes{{
    {"QEL Collection", "Folder Content Types", "Published collection of QEL content.", "0x0120", 1},
    {"QEL HTML Set", "Folder Content Types", "HTML document set.", "0x0120", 4},
    {"QEL Document", "Document Content Types", "Document for QEL file types.", "0x0101", 2},
    {"QEL Archive", "Document Content Types", "Document for QEL archive.", "0x0101", 1},
}};

// The reply handlers and the set-up loops index the SetupIds arrays with positions from these
// tables, so a difference in size would leave entries unused or run past the end.
static_assert(kColumns.size() == kSiteColumnCount && kTypes.size() == kSiteTypeCount);

// Valid just for handlers installed on a SetupReply whose ids pointer was set before the request
// is invoked.
SetupIds& idsOf(XmlHandlers* h) { return *static_cast<SetupReply*>(soapReplyOf(h))->ids; }

// Serves both the site's and the list's reply; which SetupIds it fills depends on the reply's ids
// pointer. Types are matched by exact name, and those that are not ours are passed over.
StatusCode onContentTypeElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local, int64_t ll,
                                const char*, int64_t, int32_t count, int32_t, const XmlAttributeRecord* a) {
    if (siteNameIs(local, ll, "ContentType")) {
        std::string_view name = siteAttribute(count, a, "Name");
        for (size_t t = 0; t < kTypes.size(); ++t) {
            if (name != kTypes[t].name) continue;
            std::string_view id = siteAttribute(count, a, "ID");
            idsOf(h).typeIds[t].assign(id);
            // A type listed without an ID counts as missing, since there would be no id to apply
            // to the list.
            idsOf(h).typeFound[t] = !id.empty();
        }
        return 0;
    }
    soapReplyOf(h)->reply.state = siteErrorElement(local, ll);
    return 0;
}

// Takes the ids the site gave the new columns, which createType needs for its field references.
// Elements other than Field go through the usual error detection.
StatusCode onUpdateColumnsElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local,
                                  int64_t ll, const char*, int64_t, int32_t count, int32_t, const XmlAttributeRecord* a) {
    SoapReplyState& r = soapReplyOf(h)->reply;
    if (siteNameIs(local, ll, "Field")) {
        bool hasId = false, hasName = false;
        for (int32_t i = 0; i < count; ++i) {
            hasId = hasId || siteNameIs(a[i].name, a[i].nameLength, "ID");
            hasName = hasName || siteNameIs(a[i].name, a[i].nameLength, "Name");
        }
        // A Field without an ID or a Name cannot be tied to a column, so the handler answers with
        // an error instead of leaving an id blank unnoticed.
        if (!hasId || !hasName) return PUB_CB_BAD_DATA;
        std::string_view name = siteAttribute(count, a, "Name");
        for (size_t c = 0; c < kColumns.size(); ++c)
            if (name == kColumns[c].name) idsOf(h).columnIds[c].assign(siteAttribute(count, a, "ID"));
        r.state = kReplyNone;
        return 0;
    }
    r.state = siteErrorElement(local, ll);
    return 0;
}

// A site column of ours that the site lists: its id and type are kept.
StatusCode onColumnElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local, int64_t ll,
                           const char*, int64_t, int32_t count, int32_t, const XmlAttributeRecord* a) {
    SoapReplyState& r = soapReplyOf(h)->reply;
    if (siteNameIs(local, ll, "Field")) {
        std::string_view name = siteAttribute(count, a, "Name");
        for (size_t c = 0; c < kColumns.size(); ++c) {
            if (name != kColumns[c].name) continue;
            idsOf(h).columnIds[c].assign(siteAttribute(count, a, "ID"));
            // An entry that stays empty means the site lacks the column: checkColumns passes over
            // it, anyMissing reports it and updateColumns creates it.
            idsOf(h).columnTypes[c].assign(siteAttribute(count, a, "Type"));
        }
        r.state = kReplyNone;
        return 0;
    }
    r.state = siteErrorElement(local, ll);
    return 0;
}

// Here kReplyRequest marks the text of CreateContentTypeResult, which onSetupText stores as the
// new type's id.
StatusCode onCreateTypeElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local, int64_t ll,
                               const char*, int64_t, int32_t, int32_t, const XmlAttributeRecord*) {
    SoapReplyState& r = soapReplyOf(h)->reply;
    r.state = siteNameIs(local, ll, "CreateContentTypeResult") ? kReplyRequest : siteErrorElement(local, ll);
    return 0;
}

StatusCode onSetupText(XmlHandlers* h, const char* text, int64_t length) {
    SoapReplyState& r = soapReplyOf(h)->reply;
    std::string_view t = siteErrorPiece(text, length);
    if (r.state == kReplyRequest) {
        idsOf(h).newId.assign(t);
        idsOf(h).hasNewId = true;
    } else if (r.state == kReplyErrorCode) {
        // The code "0x00000000" reports success and is not kept; keeping it would make
        // siteputRequestOutcome report a refusal.
        if (!r.hasCode && !siteNameIs(t.data(), static_cast<int64_t>(t.size()), "0x00000000")) siteputKeepErrorCode(r, t);
    } else if (r.state == kReplyErrorText && !r.hasText) {
        r.errorText.assign(t);
        r.hasText = true;
    }
    return 0;
}

// The end handler is the same for every set-up request, so the state a start handler sets lasts no
// further than the next end tag.
void setHandlers(SoapReply& r, void* start, void* characters) {
    r.handlers.onStartElement = start;
    r.handlers.onEndElement = reinterpret_cast<void*>(&siteputOnEndElement);
    r.handlers.onCharacters = characters;
}

// Asks the list or the site itself for its content types, and fills ids through
// onContentTypeElement. A refusal gets a different status for each, so the message tells which
// query failed.
StatusCode queryTypes(SiteInstance* si, SiteDestination* d, bool list, SetupIds& ids) {
    SiteSoapRequest req(si, d);
    StatusCode st = list ? req.begin(kListsService, "GetListContentTypes", soapflag::kDocumentListTypes)
                         : req.begin(kWebsService, "GetContentTypes", soapflag::kDocument);
    if (st) return st;
    if (list) req.add(req.method(), "listName", d->listName.view());
    req.add(req.method(), "contentTypeId", "0x0101");
    SetupReply reply;
    reply.ids = &ids;
    setHandlers(reply, reinterpret_cast<void*>(&onContentTypeElement), reinterpret_cast<void*>(&siteputOnErrorText));
    st = req.invoke(reply);
    return siteputRequestOutcome(si, st, reply.reply, list ? PUB_E_SITE_LIST_TYPES : PUB_E_SITE_CONTENT_TYPES);
}

// Fills columnIds and columnTypes for those of our columns that the site has; the entries of the
// others stay empty.
StatusCode queryColumns(SiteInstance* si, SiteDestination* d, SetupIds& ids) {
    SiteSoapRequest req(si, d);
    if (StatusCode st = req.begin(kWebsService, "GetColumns", soapflag::kDocument)) return st;
    SetupReply reply;
    reply.ids = &ids;
    siteputColumnsReply(reply);
    StatusCode st = req.invoke(reply);
    return siteputRequestOutcome(si, st, reply.reply, PUB_E_SITE_COLUMNS);
}

// A column of ours that the site has with another type cannot serve: said, and nothing made.
StatusCode checkColumns(const SetupIds& ids) {
    for (size_t c = 0; c < kColumns.size(); ++c) {
        const std::string& type = ids.columnTypes[c];
        // Compared as exact text: a position column found as "Text" where the table says "Number"
        // ends the set-up with a message naming the column and both types.
        if (type.empty() || type == kColumns[c].type) continue;
        std::string why = "exists on the site with the type " + type + "; published items need the type " +
                          kColumns[c].type + ".";
        std::string_view name(kColumns[c].name);
        if (StatusCode st = vxMsgArgsSet({insText(name.data(), static_cast<int64_t>(name.size())),
                                          insText(why.data(), static_cast<int64_t>(why.size()))}))
            return st;
        return PUB_E_SITE_COLUMNS;
    }
    return 0;
}

// A type of ours whose id does not derive from its parent (a folder type where a document type
// belongs, or the other way round) cannot serve.
StatusCode checkTypes(const SetupIds& ids) {
    for (size_t t = 0; t < kTypes.size(); ++t) {
        const std::string& id = ids.typeIds[t];
        std::string_view parent(kTypes[t].parent);
        // The id must be longer than the parent's and begin with it. For the parent "0x0101",
        // "0x010100AB" passes, while "0x0120AB" and the bare "0x0101" do not. A type that was not
        // found is passed over, because it will be created.
        if (!ids.typeFound[t] || (id.size() > parent.size() && siteNameIs(id.data(), static_cast<int64_t>(parent.size()), parent)))
            continue;
        std::string why = "exists on the site but does not derive from " + std::string(parent) + ".";
        std::string_view name(kTypes[t].name);
        if (StatusCode st = vxMsgArgsSet({insText(name.data(), static_cast<int64_t>(name.size())),
                                          insText(id.data(), static_cast<int64_t>(id.size())),
                                          insText(why.data(), static_cast<int64_t>(why.size()))}))
            return st;
        return PUB_E_SITE_CREATE_TYPE;
    }
    return 0;
}

// UpdateColumns with the columns the site lacks.
StatusCode updateColumns(SiteInstance* si, SiteDestination* d, SetupIds& ids) {
    SiteSoapRequest req(si, d);
    if (StatusCode st = req.begin(kWebsService, "UpdateColumns", soapflag::kDocument)) return st;
    XmlNode* fields = req.add(req.add(req.method(), "newFields"), "Fields");
    for (size_t i = 0; i < kColumns.size(); ++i) {
        const Column& c = kColumns[i];
        // Columns the site already has are left out of the request; checkColumns has found their
        // types right by then.
        if (!ids.columnTypes[i].empty()) continue;
        XmlNode* m = req.add(fields, "Method");
        req.attribute(m, "ID", "1");
        XmlNode* f = req.add(m, "Field");
        req.attribute(f, "Type", c.type);
        if (c.maxLength) req.attribute(f, "MaxLength", c.maxLength);
        req.attribute(f, "Name", c.name);
        req.attribute(f, "StaticName", c.name);
        req.attribute(f, "DisplayName", c.display);
        req.attribute(f, "Title", c.name);
        req.attribute(f, "Description", c.description);
        req.attribute(f, "Required", c.required);
        req.attribute(f, "Group", "QEL Publishing Columns");
        req.attribute(f, "Hidden", "FALSE");
        req.attribute(f, "ReadOnly", "FALSE");
        req.attribute(f, "Sealed", "FALSE");
        req.attribute(f, "SourceId", kSourceId);
    }
    // The same SetupIds that queryColumns filled is passed on, so the ids of new columns join
    // those of the existing ones and createType finds both in one array.
    SetupReply reply;
    reply.ids = &ids;
    setHandlers(reply, reinterpret_cast<void*>(&onUpdateColumnsElement), reinterpret_cast<void*>(&siteputOnErrorText));
    StatusCode st = req.invoke(reply);
    if (st != 0) {   // a failed send is the journal's, whatever the reply held
        // An empty state makes siteputRequestOutcome take its journal branch, which a kept error
        // code would otherwise bypass.
        SoapReplyState none;
        return siteputRequestOutcome(si, st, none, PUB_E_SITE_COLUMNS);
    }
    return siteputRequestOutcome(si, st, reply.reply, PUB_E_SITE_COLUMNS);
}

// Leaves the new type's id in ids.newId, from where siteputSetUpSite passes it to applyType. The
// type is made on the site but not yet offered by the list.
StatusCode createType(SiteInstance* si, SiteDestination* d, const ContentType& type, SetupIds& ids) {
    SiteSoapRequest req(si, d);
    if (StatusCode st = req.begin(kWebsService, "CreateContentType", soapflag::kDocument)) return st;
    XmlNode* m = req.method();
    req.add(m, "listName", d->listName.view());
    req.add(m, "displayName", type.name);
    req.add(m, "parentType", type.parent);
    XmlNode* ref = req.add(req.add(req.add(m, "newFields"), "FieldRefs"), "FieldRef");
    for (size_t c = 0; c < kColumns.size(); ++c) {
        // For the document type, mask 2, Description (7) and Encoding (2) are taken and Abstract
        // (1) is not. The tables thus give the collection and the archive 11 columns, the document
        // 10 and the HTML set 5.
        if (!(kColumns[c].mask & type.mask)) continue;
        XmlNode* method = req.add(ref, "Method");
        req.attribute(method, "ID", "1");
        // The reference is by id, not by name, so setUpColumns has to run before any type is
        // created.
        req.attribute(req.add(method, "Field"), "ID", ids.columnIds[c]);
    }
    XmlNode* ct = req.add(req.add(m, "contentTypeProperties"), "ContentType");
    req.attribute(ct, "Name", type.name);
    req.attribute(ct, "Group", type.group);
    req.attribute(ct, "Description", type.description);
    req.attribute(ct, "ReadOnly", "FALSE");
    req.attribute(ct, "Hidden", "FALSE");
    SetupReply reply;
    reply.ids = &ids;
    // One SetupIds serves all the types of a set-up. Without this reset, the id of the type
    // created before could be taken for this one's.
    ids.newId.clear();
    ids.hasNewId = false;
    setHandlers(reply, reinterpret_cast<void*>(&onCreateTypeElement), reinterpret_cast<void*>(&onSetupText));
    StatusCode st = req.invoke(reply);
    std::string_view n(type.name);
    return siteputRequestOutcome(si, st, reply.reply, PUB_E_SITE_CREATE_TYPE,
                                 {insText(n.data(), static_cast<int64_t>(n.size()))});
}

// Makes a content type of the site available in the destination's list. The id is either the one
// the site listed or the one createType just received.
StatusCode applyType(SiteInstance* si, SiteDestination* d, const ContentType& type, std::string_view id) {
    SiteSoapRequest req(si, d);
    if (StatusCode st = req.begin(kListsService, "ApplyContentTypeToList", soapflag::kDocument)) return st;
    req.add(req.method(), "webUrl", d->siteUrl.view());
    req.add(req.method(), "contentTypeId", id);
    req.add(req.method(), "listName", d->listName.view());
    // A plain SoapReply is enough because no ids are read back; handlers that call idsOf must not
    // be installed on it.
    SoapReply reply;
    setHandlers(reply, reinterpret_cast<void*>(&siteputOnErrorElement), reinterpret_cast<void*>(&siteputOnErrorText));
    StatusCode st = req.invoke(reply);
    std::string_view n(type.name);
    return siteputRequestOutcome(si, st, reply.reply, PUB_E_SITE_APPLY_TYPE,
                                 {insText(n.data(), static_cast<int64_t>(n.size()))});
}

bool all(const std::array<bool, 4>& found) { return found[0] && found[1] && found[2] && found[3]; }

// An empty type is the sign of a missing column, as onColumnElement leaves it.
bool anyMissing(const std::array<std::string, 16>& types) {
    for (const std::string& t : types)
        if (t.empty()) return true;
    return false;
}

// Makes the site columns the types reference: what the site has and is right is kept, what it
// lacks is made; one it has with another type ends the set-up.
StatusCode setUpColumns(SiteInstance* si, SiteDestination* d, SetupIds& site) {
    if (StatusCode st = queryColumns(si, d, site)) return st;
    if (StatusCode st = checkColumns(site)) return st;
    // With all columns present no UpdateColumns request is sent, and the ids createType needs are
    // already known from the query.
    if (!anyMissing(site.columnTypes)) return 0;
    return updateColumns(si, d, site);
}

}  // namespace

void siteputColumnsReply(SetupReply& reply) {
    setHandlers(reply, reinterpret_cast<void*>(&onColumnElement), reinterpret_cast<void*>(&siteputOnErrorText));
}

// Creates only what is missing, so a set-up that stopped half-way is finished by the next
// one: columns, then each type the site lacks (created and applied), then each type the site
// has but the list lacks (applied). What exists but cannot serve is named and left alone.
StatusCode siteputSetUpSite(SiteInstance* si, SiteDestination* d) {
    // Two records are kept apart: site says which types exist and with what ids, list says which
    // of them the list already offers. Ids to apply come from the site's record.
    SetupIds site;
    if (StatusCode st = queryTypes(si, d, false, site)) return st;
    // Checked before any request that changes the site, so a type of ours with the wrong parent
    // stops the set-up with nothing made.
    if (StatusCode st = checkTypes(site)) return st;
    bool anyFound = site.typeFound[0] || site.typeFound[1] || site.typeFound[2] || site.typeFound[3];
    SetupIds list;
    // If the site has none of the types the list is not asked; its typeFound entries stay false,
    // and each type is created and then applied.
    if (anyFound)
        if (StatusCode st = queryTypes(si, d, true, list)) return st;
    // With all four types on the site the columns are neither queried nor made; what remains is to
    // apply the types the list lacks.
    if (all(site.typeFound)) {
        if (all(list.typeFound)) return vxMessageIssue(PUB_N_SITE_READY, nullptr, 0), 0;
        // Positions in kTypes: document, HTML set, collection, archive.
        for (size_t t : {2, 1, 0, 3}) {
            if (list.typeFound[t]) continue;
            if (StatusCode st = applyType(si, d, kTypes[t], site.typeIds[t])) return st;
        }
        vxMessageIssue(PUB_N_SITE_APPLIED, nullptr, 0);
        return 0;
    }
    if (StatusCode st = setUpColumns(si, d, site)) return st;
    // If the site has types 0 and 1 and the list has just 0, then 0 is passed over, 1 is applied
    // with its known id, and 2 and 3 are created and applied.
    for (size_t t = 0; t < kTypes.size(); ++t) {
        std::string id = site.typeIds[t];
        if (!site.typeFound[t]) {
            if (StatusCode st = createType(si, d, kTypes[t], site)) return st;
            // The new id is in newId, not in typeIds, which holds what the query found.
            id = site.newId;
        } else if (list.typeFound[t]) {
            continue;
        }
        // Each type is applied before the next is created. A failure returns at once and leaves
        // the earlier types in place, for the next set-up to find.
        if (StatusCode st = applyType(si, d, kTypes[t], id)) return st;
    }
    vxMessageIssue(PUB_N_SITE_CREATED, nullptr, 0);
    return 0;
}

namespace {
struct ListReply : SoapReply {
    SiteList* list = nullptr;
};
// Keeps no error elements. A refusal shows itself to siteputResolveList as a root that stayed
// empty.
StatusCode onListElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local, int64_t ll,
                         const char*, int64_t, int32_t count, int32_t, const XmlAttributeRecord* a) {
    auto* r = static_cast<ListReply*>(soapReplyOf(h));
    if (siteNameIs(local, ll, "List")) {
        r->list->title.assign(siteAttribute(count, a, "Title"));
        r->list->root = siteputKey(siteAttribute(count, a, "RootFolder"));
    }
    return 0;
}
}  // namespace

// The list's title and root folder from the Lists service; a site that does not answer is
// taken to name the list by its URL.
StatusCode siteputResolveList(SiteInstance* si, SiteDestination* d, SiteList* list) {
    PubUrl site = PubUrl::parse(d->siteUrl.view());
    list->origin.assign(site.originOrText());
    // The site's path as a key, to compare with the list's root. It stays empty when the URL has
    // no scheme or no path.
    std::string sitePath = site.hasScheme && !site.path.empty() ? siteputKey(site.fromPath()) : std::string();
    SiteSoapRequest req(si, d);
    StatusCode st = req.begin(kListsService, "GetList", soapflag::kDocument);
    if (st) return st;
    req.add(req.method(), "listName", d->listName.view());
    ListReply reply;
    reply.list = list;
    reply.handlers.onStartElement = reinterpret_cast<void*>(&onListElement);
    st = req.invoke(reply);
    // A failed request or a reply without a root folder is not reported. Both title and root are
    // then replaced by values built from the configured list name, so a half-filled reply is not
    // mixed with them.
    if (st != 0 || list->root.empty()) {
        list->title.assign(d->listName.view());
        list->root = siteputJoin(sitePath, d->listName.view());
    }
    // Covers a reply that gave a root folder but no title; UpdateListItems requests are addressed
    // by this title.
    if (list->title.empty()) list->title.assign(d->listName.view());
    list->webRelative = list->root;
    // The slash is part of the comparison: with the site path "sites/team", the root
    // "sites/team/Docs" becomes "Docs", but "sites/teamwork/Docs" stays whole. With an empty site
    // path webRelative equals the root.
    if (!sitePath.empty() && list->root.compare(0, sitePath.size() + 1, sitePath + "/") == 0)
        list->webRelative = list->root.substr(sitePath.size() + 1);
    return 0;
}

// Uses the index of SetupIds::columnIds; an index past the table gives an empty name instead of
// reading beyond it.
std::string_view siteputColumnName(size_t i) { return i < kColumns.size() ? kColumns[i].name : ""; }
std::string_view siteputColumnType(size_t i) { return i < kColumns.size() ? kColumns[i].type : ""; }
