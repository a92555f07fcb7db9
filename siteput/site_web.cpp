// The web a COLLECTION_URL or PARENT_URL lies in, as the server names it: sites nest at any
// path, so the URL's shape cannot tell where the site ends and the list begins.
#include <algorithm>
#include <string>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/url.h"
#include "siteput/site_soap_request.h"
#include "siteput/site_replies.h"
#include "webio/held_journal.h"

namespace {

StatusCode onWebElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local, int64_t ll,
                        const char*, int64_t, int32_t, int32_t, const XmlAttributeRecord*) {
    auto* r = static_cast<WebReply*>(soapReplyOf(h));
    r->inResult = siteNameIs(local, ll, "WebUrlFromPageUrlResult");
    return siteputOnErrorElement(h, nullptr, 0, nullptr, 0, local, ll, nullptr, 0, 0, 0, nullptr);
}

StatusCode onWebText(XmlHandlers* h, const char* text, int64_t length) {
    auto* r = static_cast<WebReply*>(soapReplyOf(h));
    // A URL, not a document: a server's text beyond 64 KiB is not kept.
    if (r->inResult && r->webUrl.size() < (64 << 10))
        r->webUrl.append(text ? text : "", std::min(static_cast<size_t>(length), (64u << 10) - r->webUrl.size()));
    return siteputOnErrorText(h, text, length);
}

StatusCode onWebEnd(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char*, int64_t) {
    static_cast<WebReply*>(soapReplyOf(h))->inResult = false;
    soapReplyOf(h)->reply.state = kReplyNone;
    return 0;
}

// Webs WebUrlFromPageUrl, asked of the server's root web: every web answers it.
StatusCode askWebUrl(SiteInstance* si, SiteDestination* d, std::string_view origin, std::string* webUrl) {
    SiteDestination probe = *d;   // the same login, the request sent to the origin
    probe.siteUrl = SiteText{const_cast<char*>(origin.data()), static_cast<int32_t>(origin.size()), 0};
    // The root web's failure to answer is no failure of the publish, which then goes on with
    // the URL's parts as written and says so in a note.
    HeldJournal quiet;
    SiteSoapRequest req(si, &probe, &quiet);
    if (StatusCode st = req.begin(kWebsService, "WebUrlFromPageUrl", soapflag::kDocument)) return st;
    req.add(req.method(), "pageUrl", d->pageUrl.view());
    WebReply reply;
    siteputWebUrlReply(reply);
    StatusCode st = req.invoke(reply);
    if (st != 0 || reply.reply.hasCode) return st ? st : PUB_E_NO_SITE_URL;
    *webUrl = reply.webUrl;
    while (!webUrl->empty() && webUrl->back() == '/') webUrl->pop_back();
    return 0;
}

// The URL's path after the web's, compared decoded and ignoring case (the server may escape
// and case the web's URL its own way).
bool afterWeb(std::string_view page, std::string_view web, std::string* rest) {
    auto pathOf = [](std::string_view url) {
        PubUrl u = PubUrl::parse(url);
        return u.hasScheme && !u.path.empty() ? siteputDecode(u.fromPath()) : std::string();
    };
    std::string p = pathOf(page), w = pathOf(web);
    if (p.size() <= w.size() || p[w.size()] != '/') return false;
    if (!w.empty() && !siteNameIs(p.data(), static_cast<int64_t>(w.size()), w)) return false;
    *rest = p.substr(w.size() + 1);
    return true;
}

StatusCode onListElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local, int64_t ll,
                         const char*, int64_t, int32_t count, int32_t, const XmlAttributeRecord* a) {
    auto* r = static_cast<ListsReply*>(soapReplyOf(h));
    if (!siteNameIs(local, ll, "List") || !r->title.empty()) return 0;
    std::string view = siteputDecode(siteAttribute(count, a, "DefaultViewUrl"));
    if (view.size() > r->wanted.size() &&
        siteNameIs(view.data(), static_cast<int64_t>(r->wanted.size()), r->wanted))
        r->title.assign(siteAttribute(count, a, "Title"));
    return 0;
}

// A list named by its URL segment is asked for by its title: Lists GetListCollection, the
// list whose default view lies in that folder.
void listTitle(SiteInstance* si, SiteDestination* d, std::string* list) {
    PubUrl site = PubUrl::parse(d->siteUrl.view());
    SiteSoapRequest req(si, d);
    if (req.begin(kListsService, "GetListCollection", soapflag::kDocument)) return;
    ListsReply reply;
    std::string sitePath = site.hasScheme && !site.path.empty() ? siteputDecode(site.fromPath()) : std::string();
    reply.wanted = sitePath + "/" + *list + "/";
    siteputListsReply(reply);
    if (req.invoke(reply) == 0 && !reply.title.empty()) *list = reply.title;
}

}  // namespace

void siteputWebUrlReply(WebReply& reply) {
    reply.handlers.onStartElement = reinterpret_cast<void*>(&onWebElement);
    reply.handlers.onEndElement = reinterpret_cast<void*>(&onWebEnd);
    reply.handlers.onCharacters = reinterpret_cast<void*>(&onWebText);
}

void siteputListsReply(ListsReply& reply) { reply.handlers.onStartElement = reinterpret_cast<void*>(&onListElement); }

StatusCode siteputResolveWeb(SiteInstance* si, SiteDestination* d) {
    if (!d->pageUrl.given()) return 0;
    std::string_view page = d->pageUrl.view();
    PubUrl pageUrl = PubUrl::parse(page);
    std::string webUrl, rest, list, folder;
    if (!pageUrl.hasScheme || pageUrl.path.empty()) return 0;
    StatusCode st = askWebUrl(si, d, pageUrl.origin(), &webUrl);
    if (st != 0 || !afterWeb(page, webUrl, &rest)) {
        // The split made when the option was set stands; a note says so.
        std::string shown = pubUrlWithoutUserInfo(page);
        Insertion ins = insText(shown.data(), static_cast<int64_t>(shown.size()));
        vxMessageIssue(PUB_N_WEB_NOT_TOLD, &ins, 1);
        // The list, named there by its URL segment, is still asked for by its title.
        list.assign(d->listName.view());
        listTitle(si, d, &list);
        if (StatusCode s = siteCopyText(d->allocator, d->listName, list)) return s;
        siteFreeText(d->allocator, d->pageUrl);
        return 0;
    }
    bool collection = d->collectionUrlGiven;
    if (StatusCode bad = siteputSplitAfterSite(rest, collection, &list, &folder)) return bad;
    // The origin as the option gave it (the server may name itself otherwise), the web's path.
    PubUrl web = PubUrl::parse(webUrl);
    std::string site(pageUrl.origin());
    if (web.hasScheme && !web.path.empty()) site += web.fromPath();
    if (StatusCode s = siteputStoreUrlParts(d, site, list, folder, collection)) return s;
    listTitle(si, d, &list);
    if (StatusCode s = siteCopyText(d->allocator, d->listName, list)) return s;
    siteFreeText(d->allocator, d->pageUrl);
    return 0;
}
