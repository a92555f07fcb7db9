// SOAP requests of the retrieval transport: the envelope on the host's SOAP call, the reply
// handlers (list rows, paging, error elements, the Stream of GetItem decoded as it comes),
// and how a reply becomes a status.
#include "siteget/site_requests.h"
#include <cstring>
#include <new>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/name_rules.h"
#include "common/percent_decode.h"
#include "webio/site_soap.h"
#include "common/text_helpers.h"
#include "common/url.h"
#include "common/web_url.h"
#include "webio/dav_hrefs.h"
#include "webio/multistatus.h"
#include "webio/site_columns.h"
#include "common/status.h"

namespace {


using C = SiteColumn;
// Columns asked for when looking up the package's own item. The last two are plain list columns;
// readRow finds them again as ows_owshiddenversion and ows_File_x0020_Size and makes the row's
// version and size of them, which sitegetKeepStamp can later store.
constexpr std::string_view kQueryColumns[] = {
    siteColumn(C::abstract),         siteColumn(C::creation),       siteColumn(C::creationNumeric),
    siteColumn(C::description),      siteColumn(C::expiration),     siteColumn(C::expirationNumeric),
    siteColumn(C::nameValuePairs),   siteColumn(C::position),       siteColumn(C::publisherAlias),
    siteColumn(C::subType),          siteColumn(C::type),           siteColumn(C::version),
    "owshiddenversion",              "File_x0020_Size"};
// Columns for the rows of a folder. Unlike the package query it asks for encoding, encoding
// offset, maximum length and MIME type, and leaves out the abstract, dates and publisher alias.
constexpr std::string_view kListingColumns[] = {
    siteColumn(C::description),    siteColumn(C::encoding), siteColumn(C::encodingOffset), siteColumn(C::maximumLength),
    siteColumn(C::mimeType),       siteColumn(C::nameValuePairs), siteColumn(C::position), siteColumn(C::subType),
    siteColumn(C::type),           siteColumn(C::version),  "owshiddenversion",           "File_x0020_Size"};

constexpr int32_t kFileNotFound = static_cast<int32_t>(0x80070002u);   // the server's: no such file

// Gives paths one form for comparing and joining: "/sites/a/" becomes "sites/a", and a string of
// slashes becomes empty.
std::string trimSlashes(std::string s) {
    while (!s.empty() && s.front() == '/') s.erase(0, 1);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// A request of a package: its site and login; the instance's wait holder.
class SiteRequest : public SiteSoapCall {
public:
    // The base call takes the instance's XML and journal services, while site and login come from
    // the package. The package pointer is borrowed, so it must outlive the request.
    explicit SiteRequest(SitePackage* p) : SiteSoapCall(p->instance->xml, p->instance->journal), pkg_(p) {}

    StatusCode begin(std::string_view service, std::string_view method) {
        const SiteGetOptions* o = pkg_->options;
        return SiteSoapCall::begin(pkg_->siteUrl.view(), service, method, {o->domain, o->user, o->password, nullptr},
                                   soapflag::kCallOwnClient, pkg_->instance->waitHolder, soapflag::kDocument);
    }
    StatusCode invoke(SiteReply& reply, uint32_t sendFlags) {
        return SiteSoapCall::invoke(reply.handlers, pkg_->instance, sendFlags);
    }
    // st is written to the journal and not returned; the status the caller gets is the one the
    // base class makes of the failed call.
    StatusCode failure(StatusCode st) {
        pubJournalMessage(pkg_->instance->journal, 4, st);
        return SiteSoapCall::failure();
    }

private:
    SitePackage* pkg_;
};

template <size_t N>
void addColumns(SiteRequest& req, XmlNode* m, const std::string_view (&columns)[N]) {
    // The two levels differ in case alone: viewFields is the parameter of the SOAP method,
    // ViewFields the element inside it that holds the field references. The query and queryOptions
    // parameters are built the same way.
    XmlNode* vf = req.add(req.add(m, "viewFields"), "ViewFields");
    for (std::string_view c : columns) req.attribute(req.add(vf, "FieldRef"), "Name", c);
}

// A lookup value ("12;#300") or a plain number; -1 when it is neither.
int64_t sizeOf(std::string_view value) {
    // Cuts the lookup prefix first and the fraction second: "12;#300" gives 300 and "300.00" gives
    // 300. Text that is not a number, or a negative one, gives -1, which torn takes as size
    // unknown and does not compare.
    if (size_t hash = value.find(";#"); hash != std::string_view::npos) value = value.substr(hash + 2);
    if (size_t dot = value.find('.'); dot != std::string_view::npos) value = value.substr(0, dot);
    int64_t n = 0;
    return webReadInteger(value, &n) && n >= 0 ? n : -1;
}

// Turns the attributes of one row element into a SiteListRow. Missing names or values are read as
// empty text. Attributes that match none of the cases are dropped, so a column must be both
// requested and handled here to reach the caller.
void readRow(SiteReply& r, int32_t count, const XmlAttributeRecord* a) {
    SiteListRow row;
    for (int32_t i = 0; i < count; ++i) {
        std::string_view name(a[i].name ? a[i].name : "", a[i].name ? static_cast<size_t>(a[i].nameLength) : 0);
        std::string_view value(a[i].value ? a[i].value : "", a[i].value ? static_cast<size_t>(a[i].valueLength) : 0);
        if (siteNameIs(name.data(), static_cast<int64_t>(name.size()), "ows_FileRef")) {
            // The path comes as a lookup value: "12;#sites/a/Docs/pkg" gives "sites/a/Docs/pkg".
            // Without a '#', or with nothing after it, hasPath stays false, and both the package
            // query and sitegetKeepStamp depend on that flag.
            size_t hash = value.find('#');
            if (hash != std::string_view::npos && hash + 1 < value.size()) {
                row.path.assign(value.substr(hash + 1));
                row.hasPath = true;
            }
        } else if (siteNameIs(name.data(), static_cast<int64_t>(name.size()), "ows_ID")) {
            row.id.assign(value);
        } else if (siteNameIs(name.data(), static_cast<int64_t>(name.size()), "ows_owshiddenversion")) {
            row.version.assign(value);
        } else if (siteNameIs(name.data(), static_cast<int64_t>(name.size()), "ows_File_x0020_Size")) {
            row.size = sizeOf(value);
        } else if (name.size() > 7 && pubEqualNoCase(name.data(), 7, "ows_QEL", 7)) {
            row.fields.emplace_back(std::string(name.substr(7)), std::string(value));
        }
    }
    r.rows->push_back(std::move(row));
}

// Lines stored with CR LF end at the LF alone; a CR at the end of a piece waits for the next.
void dropCrBeforeLf(SiteReply& r, bool final) {
    std::string out;
    out.reserve(r.decoded.size() + 1);
    for (char c : r.decoded) {
        // A held CR is written once the next character proves not to be LF. "a\r\n" gives "a\n",
        // and "\r\r\n" gives "\r\n", as just the CR right before the LF is dropped. heldCr lives
        // in the reply, so this also works when CR and LF arrive in different pieces.
        if (r.heldCr && c != '\n') out += '\r';
        r.heldCr = c == '\r';
        if (!r.heldCr) out += c;
    }
    // With no more text to come, a CR still held belongs to the content and is written out.
    if (final && r.heldCr) {
        out += '\r';
        r.heldCr = false;
    }
    r.decoded.swap(out);
}

// A download that is not the item its listing saw: more or fewer bytes, another item or
// version. Checked before the sink sees the end, so nothing is kept as if whole.
StatusCode torn(SiteReply& r, bool final) {
    // An item without a stamp has nothing to be compared with and passes.
    const SiteStamp* e = r.expected;
    if (!e) return 0;
    std::string why;
    // Too many bytes are noticed at once, too few at the end alone. With a listed size of 100, a
    // piece that brings the count to 101 stops the transfer before the sink gets that piece, while
    // 60 is an error just when final is set. The item and version tests need a value on both
    // sides; an empty one skips the test.
    if (e->size >= 0 && (r.received > e->size || (final && r.received != e->size)))
        why = "it holds " + std::string(final ? "" : "more than ") + std::to_string(r.received) +
              " bytes where the package's listing says " + std::to_string(e->size);
    else if (final && !e->id.empty() && !r.gotId.empty() && r.gotId != e->id)
        why = "it is another item than the package's listing saw";
    else if (final && !e->version.empty() && !r.gotVersion.empty() && r.gotVersion != e->version)
        why = "it is version " + r.gotVersion + " where the package's listing saw version " + e->version;
    if (why.empty()) return 0;
    std::string url = pubUrlWithoutUserInfo(r.itemUrl);
    vxMsgArgsSet({insText(url.data(), static_cast<int64_t>(url.size())), insText(why.data(), static_cast<int64_t>(why.size()))});
    // The XML reader is told to abort, and the real reason waits in kept, where sitegetGetItem
    // picks it up. The message insertions are set here because the url and the reason are known
    // here.
    r.kept = PUB_E_SITE_TORN;
    return PUB_CB_ABORT;
}

// The Stream's text decoded and handed to the sink; the sink's failure kept.
StatusCode streamText(SiteReply& r, std::string_view text, bool final) {
    // Takes a piece of any length, since the decoder carries its state from one call to the next.
    // At the end of the Stream it is called with empty text and final set; the decoder must then
    // be complete, or the content counts as bad data. Without a sink the text is passed over.
    if (!r.sink) return 0;
    r.decoded.clear();
    if (!r.decoder.feed(text, r.decoded) || (final && !r.decoder.complete())) {
        r.kept = r.badData;
        return PUB_CB_ABORT;
    }
    // Counted before any CR is dropped, because the listing gives the size of the stored item.
    // Counting afterwards would make text with CR LF lines look too short.
    r.received += static_cast<int64_t>(r.decoded.size());
    if (StatusCode st = torn(r, final)) return st;
    if (r.dropCr) dropCrBeforeLf(r, final);
    // The final call is made even when no bytes are left, so that the sink learns of the end. An
    // empty item reaches it as one call of length 0.
    StatusCode st = r.sink->consume(r.sink, r.decoded.data(), static_cast<int64_t>(r.decoded.size()), final ? 1 : 0);
    if (st) {
        // The sink's own stored status is preferred to the return value of consume, which is the
        // fallback when nothing was stored.
        r.kept = r.sinkKept && *r.sinkKept ? *r.sinkKept : st;
        return PUB_CB_ABORT;
    }
    return 0;
}

// Sets the message insertions: the leading ones, then the server's error code and its text. The
// array has four places, so a caller may pass at most two leading insertions. If setting them
// fails, that failure is returned in place of status.
StatusCode errorOutcome(const SiteReply& r, StatusCode status, std::initializer_list<Insertion> leading) {
    Insertion ins[4];
    int32_t n = 0;
    for (const Insertion& i : leading) ins[n++] = i;
    ins[n++] = insText(r.errorCode.data(), static_cast<int64_t>(r.errorCode.size()));
    ins[n++] = insText(r.errorText.data(), static_cast<int64_t>(r.errorText.size()));
    if (StatusCode st = vxMsgArgsSet(ins, n)) return st;
    return status;
}

// The folder text of a listing: the package's path below the site (web-relative).
std::string folderText(SitePackage* pkg, std::string_view subfolder) {
    // Cuts the site's path off the package's: "sites/a/Docs/pkg" below site "sites/a" gives
    // "Docs/pkg". The '/' test keeps site "sites/a" from matching "sites/ab/pkg". When the site
    // has no path or does not match, the full path stays.
    std::string folder = sitegetUrlPath(pkg->url.view());
    std::string site = sitegetUrlPath(pkg->siteUrl.view());
    if (!site.empty() && folder.size() > site.size() && folder.compare(0, site.size(), site) == 0 &&
        folder[site.size()] == '/')
        folder.erase(0, site.size() + 1);
    if (!subfolder.empty()) folder += "/" + std::string(subfolder);
    return folder;
}

// reply must stay the first member: onListElement receives the XmlHandlers pointer and casts it
// back to the whole ListReply.
struct ListReply {
    SiteReply reply;
    std::string rootFolder;
};

StatusCode onListElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local, int64_t n,
                         const char*, int64_t, int32_t count, int32_t, const XmlAttributeRecord* a) {
    auto& r = *reinterpret_cast<ListReply*>(h);
    if (siteNameIs(local, n, "List"))
        for (int32_t i = 0; i < count; ++i)
            if (siteNameIs(a[i].name, a[i].nameLength, "RootFolder") && a[i].value)
                r.rootFolder.assign(a[i].value, static_cast<size_t>(a[i].valueLength));
    return 0;
}

}  // namespace

// Needed for each new or reset SiteReply before it is sent, since the handlers are part of the
// reply. The casts in the handlers below rely on handlers lying at the start of SiteReply.
void sitegetInitReply(SiteReply& r) {
    r.handlers.onCharacters = reinterpret_cast<void*>(&sitegetOnText);
    r.handlers.onEndElement = reinterpret_cast<void*>(&sitegetOnEndElement);
    r.handlers.onStartElement = reinterpret_cast<void*>(&sitegetOnStartElement);
}

StatusCode sitegetOnStartElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local,
                                 int64_t n, const char*, int64_t, int32_t count, int32_t, const XmlAttributeRecord* a) {
    auto& r = *reinterpret_cast<SiteReply*>(h);
    // A new element ends the text of the one before it, so text is credited to an element only
    // until a child or its end tag comes.
    r.state = kReplyNone;
    if (siteNameIs(local, n, "row")) {
        if (r.rows) readRow(r, count, a);
    } else if (siteNameIs(local, n, "data")) {
        for (int32_t i = 0; i < count; ++i)
            if (siteNameIs(a[i].name, a[i].nameLength, "ListItemCollectionPositionNext") && a[i].value)
                r.nextPage.assign(a[i].value, static_cast<size_t>(a[i].valueLength));
    } else if (siteNameIs(local, n, "FieldInformation")) {
        // Name and value are collected first and used after the loop, because the attributes may
        // come in either order.
        std::string_view name, value;
        for (int32_t i = 0; i < count; ++i) {
            std::string_view v(a[i].value ? a[i].value : "", a[i].value ? static_cast<size_t>(a[i].valueLength) : 0);
            if (siteNameIs(a[i].name, a[i].nameLength, "InternalName")) name = v;
            else if (siteNameIs(a[i].name, a[i].nameLength, "Value")) value = v;
        }
        if (name == "ID") r.gotId.assign(value);
        else if (name == "owshiddenversion") r.gotVersion.assign(value);
    } else if (siteNameIs(local, n, "Stream")) {
        // From here sitegetOnText sends text to the decoder, and the end tag finishes the stream.
        // The decoder is reset so that nothing of an earlier Stream mixes in, and sawStream tells
        // an empty item from a reply without content.
        r.state = kReplyRequest;
        r.sawStream = true;
        r.decoder.reset();
    } else {
        r.state = siteErrorElement(local, n);
    }
    return 0;
}

StatusCode sitegetOnEndElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char*, int64_t) {
    auto& r = *reinterpret_cast<SiteReply*>(h);
    // The state is taken and cleared before the stream is finished, so text after the end tag no
    // longer counts as content.
    SiteReplyPart state = r.state;
    r.state = kReplyNone;
    return state == kReplyRequest ? streamText(r, {}, true) : 0;
}

StatusCode sitegetOnText(XmlHandlers* h, const char* text, int64_t length) {
    auto& r = *reinterpret_cast<SiteReply*>(h);
    // The XML reader may deliver the text of one element in several calls, so each is passed on as
    // a piece and not as the whole value. Null text or a length of 0 or less becomes an empty
    // piece.
    std::string_view t(text ? text : "", text && length > 0 ? static_cast<size_t>(length) : 0);
    if (r.state == kReplyRequest) return streamText(r, t, false);
    siteKeepErrorText(r, r.state, t);
    return 0;
}

std::string sitegetUrlPath(std::string_view url) { return trimSlashes(pubPercentDecoded(PubUrl::parse(url).path)); }

std::string sitegetItemUrl(std::string_view url) {
    PubUrl u = PubUrl::parse(url);
    // A url of scheme and host alone is kept as it is; rebuilding it would add a '/'. Otherwise
    // the path is decoded, stripped of outer slashes and put back by webHrefUrl.
    if (u.hasScheme && u.path.empty()) return std::string(url);
    return webHrefUrl(url, "/" + sitegetUrlPath(url));
}

std::string sitegetJoinUrl(std::string_view url, std::string_view decodedTail) {
    std::string tail;
    // The tail is already decoded, so a '%' in it is a plain character and must be escaped to
    // survive: "50%.txt" becomes "50%25.txt".
    for (char c : decodedTail) tail += c == '%' ? std::string("%25") : std::string(1, c);
    std::string path = sitegetUrlPath(url);
    return webHrefUrl(url, "/" + path + (path.empty() ? "" : "/") + tail);
}

bool sitegetSamePath(std::string_view a, std::string_view b) {
    // Percent escapes, outer slashes and case make no difference: "/Docs/My%20Pkg/" equals
    // "docs/my pkg".
    std::string x = trimSlashes(pubPercentDecoded(a)), y = trimSlashes(pubPercentDecoded(b));
    return x.size() == y.size() &&
           pubEqualNoCase(x.data(), static_cast<int32_t>(x.size()), y.data(), static_cast<int32_t>(y.size()));
}

StatusCode sitegetQueryPackageItem(SitePackage* pkg, SiteListRow& out) {
    std::string path = sitegetUrlPath(pkg->url.view());
    if (path.empty()) return VX_E_NOMEM;
    // The folder that holds the package (web-relative): the web's root for a path without '/'.
    std::string folder(pubParentFolder(folderText(pkg, {})));
    std::vector<SiteListRow> rows;
    std::string next;
    SiteReply reply;
    do {
        // Each page starts with an empty reply, or the paging mark and error texts of the last one
        // would carry over. The reset also clears the handlers, so sitegetInitReply and rows must
        // follow it. The rows vector lies outside and gathers all pages.
        reply = SiteReply{};
        sitegetInitReply(reply);
        reply.rows = &rows;
        SiteRequest req(pkg);
        if (StatusCode st = req.begin(kListsService, "GetListItems")) return st;
        XmlNode* m = req.method();
        req.add(m, "listName", pkg->options->listName.view());
        XmlNode* eq = req.add(req.add(req.add(req.add(m, "query"), "Query"), "Where"), "Eq");
        XmlNode* field = req.add(eq, "FieldRef");
        req.attribute(field, "Name", "FileRef");
        req.attribute(field, "Type", "Text");
        req.add(eq, "Value", "/" + path);
        XmlNode* qo = req.add(req.add(m, "queryOptions"), "QueryOptions");
        req.undeclareNamespace(qo);
        req.add(qo, "Folder", folder);
        if (!next.empty()) req.attribute(req.add(qo, "Paging"), "ListItemCollectionPositionNext", next);
        addColumns(req, m, kQueryColumns);
        StatusCode st = req.invoke(reply, soapflag::kSendListing);
        // Looked at before st, so an error code sent by the server is reported with its text and
        // not as a general call failure.
        if (reply.hasCode) return errorOutcome(reply, PUB_E_SITE_SOAP_ERROR, {});
        if (st) return req.failure(st);
        // Ends the loop when the server repeats the mark just sent, which would otherwise fetch
        // the same page forever. On the first page it also catches a reply without a mark, as both
        // are empty.
        if (reply.nextPage == next) break;
        next = reply.nextPage;
    } while (!next.empty());
    if (rows.empty()) {
        std::string shown = pubUrlWithoutUserInfo(pkg->url.view());
        auto n = static_cast<int64_t>(shown.size());
        if (StatusCode st = vxMsgArgsSet({insInt(n), insText(shown.data(), n)})) return st;
        return PUB_E_SITE_NO_ROW;
    }
    // The query asks for one exact path, so the answer must be a single row with that path; the
    // server's own match is not relied on.
    if (rows.size() != 1 || !rows[0].hasPath || !sitegetSamePath(rows[0].path, path)) return PUB_E_NO_PACKAGE;
    // Fields holds the columns with the ows_QEL prefix. An item with none of them exists but
    // carries no package properties, hence a status of its own.
    if (rows[0].fields.empty()) {
        if (StatusCode st = vxMsgArgsSet({insText(path.data(), static_cast<int64_t>(path.size()))})) return st;
        return PUB_E_NO_PROPERTIES;
    }
    out = std::move(rows[0]);
    return 0;
}

namespace {

// Rows are appended to out, which is not cleared first; after a failure it may hold the rows of
// the pages already read.
StatusCode listFolderText(SitePackage* pkg, const std::string& folder, std::vector<SiteListRow>& out) {
    std::string next;
    do {
        SiteReply reply;
        sitegetInitReply(reply);
        // Rows and the paging mark arrive as attributes of start elements, so the text and end
        // handlers are not needed for a listing.
        reply.handlers.onCharacters = nullptr;
        reply.handlers.onEndElement = nullptr;
        reply.rows = &out;
        SiteRequest req(pkg);
        if (StatusCode st = req.begin(kListsService, "GetListItems")) return st;
        XmlNode* m = req.method();
        req.add(m, "listName", pkg->options->listName.view());
        XmlNode* qo = req.add(req.add(m, "queryOptions"), "QueryOptions");
        req.undeclareNamespace(qo);
        req.add(qo, "Folder", folder);
        if (!next.empty()) req.attribute(req.add(qo, "Paging"), "ListItemCollectionPositionNext", next);
        addColumns(req, m, kListingColumns);
        if (StatusCode st = req.invoke(reply, soapflag::kSendListing)) return req.failure(st);
        if (reply.nextPage == next) break;   // a server that repeats itself ends the walk
        next = reply.nextPage;
    } while (!next.empty());
    return 0;
}

}  // namespace

StatusCode sitegetListFolder(SitePackage* pkg, std::string_view subfolder, std::vector<SiteListRow>& out) {
    return listFolderText(pkg, folderText(pkg, subfolder), out);
}

// Lists the folder that holds the package, so the package's own item can be among the rows.
StatusCode sitegetListBeside(SitePackage* pkg, std::vector<SiteListRow>& out) {
    return listFolderText(pkg, std::string(pubParentFolder(folderText(pkg, {}))), out);
}

StatusCode sitegetGetItem(SitePackage* pkg, std::string_view itemUrl, BodySink* sink, const StatusCode* sinkKept,
                          bool text) {
    SiteReply reply;
    sitegetInitReply(reply);
    reply.dropCr = text;
    reply.sink = sink;
    reply.sinkKept = sinkKept;
    // The stamp is looked up when the request is built; null means that no listing recorded this
    // item, and the torn checks are then skipped.
    reply.expected = sitegetStampOf(pkg, itemUrl);
    reply.itemUrl.assign(itemUrl);
    SiteRequest req(pkg);
    if (StatusCode st = req.begin(kCopyService, "GetItem")) return st;
    req.add(req.method(), "Url", sitegetItemUrl(itemUrl));
    StatusCode st = req.invoke(reply, soapflag::kSendItem);
    // An abort comes from this side's own handlers. The status they kept says why, be it bad data,
    // a torn item or a failing sink, and must win over the bare abort.
    if (st == PUB_CB_ABORT && reply.kept) return reply.kept;
    // An item the package's listing saw that the server no longer has: a publish replaced the
    // package while it was read.
    if (st && reply.expected && reply.errorValue == kFileNotFound) {
        const std::string url = pubUrlWithoutUserInfo(itemUrl);
        const std::string why = "it is gone since the package's listing saw it";
        if (StatusCode s = vxMsgArgsSet({insText(url.data(), static_cast<int64_t>(url.size())),
                                         insText(why.data(), static_cast<int64_t>(why.size()))}))
            return s;
        return PUB_E_SITE_TORN;
    }
    if (st) return req.failure(st);
    // A reply without content: the item is gone.
    if (!reply.sawStream) return VX_E_NOT_FOUND;
    return 0;
}

StatusCode sitegetDeleteItem(SitePackage* pkg, std::string_view id) {
    SiteReply reply;
    sitegetInitReply(reply);
    SiteRequest req(pkg);
    if (StatusCode st = req.begin(kListsService, "UpdateListItems")) return st;
    XmlNode* method = siteBatchMethod(req, pkg->options->listName.view(), "Delete");
    req.attribute(req.add(method, "Field", id), "Name", "ID");
    // The item is named by its ID and also by its path with a leading '/', the same form the
    // package query uses for FileRef.
    req.attribute(req.add(method, "Field", "/" + sitegetUrlPath(pkg->url.view())), "Name", "FileRef");
    StatusCode st = req.invoke(reply, soapflag::kSend);
    if (st) return req.failure(st);
    // The call can succeed while the reply still carries an error code for the deletion, so a zero
    // st alone does not mean the item is gone.
    if (reply.hasCode)
        return errorOutcome(reply, PUB_E_SITE_DELETE,
                            {insText(pkg->url.text, static_cast<int64_t>(pkg->url.length))});
    return 0;
}

StatusCode sitegetListRoot(SitePackage* pkg, std::string& out) {
    ListReply list;
    // Just the start handler is set, because the root folder is an attribute of the List element.
    // The result is decoded and has no outer slashes; an empty one gives VX_E_NOT_FOUND.
    list.reply.handlers.onStartElement = reinterpret_cast<void*>(&onListElement);
    SiteRequest req(pkg);
    if (StatusCode st = req.begin(kListsService, "GetList")) return st;
    req.add(req.method(), "listName", pkg->options->listName.view());
    if (StatusCode st = req.invoke(list.reply, soapflag::kSendListing)) return st;
    out = trimSlashes(pubPercentDecoded(list.rootFolder));
    return out.empty() ? VX_E_NOT_FOUND : 0;
}

std::string sitegetStampKey(std::string_view urlOrPath) {
    std::string key = PubUrl::parse(urlOrPath).hasScheme ? sitegetUrlPath(urlOrPath) : trimSlashes(std::string(urlOrPath));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// The pointer goes into the package's own map and must not be used after that entry or the stamps
// are gone. No package, no stamps and no match all give null.
const SiteStamp* sitegetStampOf(SitePackage* pkg, std::string_view url) {
    if (!pkg || !pkg->stamps) return nullptr;
    auto it = pkg->stamps->byPath.find(sitegetStampKey(url));
    return it == pkg->stamps->byPath.end() ? nullptr : &it->second;
}

// The stamps are created with the first row that has a path; a row without one is passed over as
// success. Storing the same path again replaces the older stamp, so downloads are checked against
// the latest listing kept.
StatusCode sitegetKeepStamp(SitePackage* pkg, const SiteListRow& row) {
    if (!row.hasPath) return 0;
    if (!pkg->stamps) pkg->stamps = new (std::nothrow) SiteStamps;
    if (!pkg->stamps) return VX_E_NOMEM;
    pkg->stamps->byPath[sitegetStampKey(row.path)] = SiteStamp{row.id, row.version, row.size};
    return 0;
}
