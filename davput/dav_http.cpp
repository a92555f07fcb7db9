// Requests, the wait object and the failure report of the WebDAV publishing transport.
#include "davput/dav_http.h"
#include <cstring>
#include "common/host_services.h"
#include "common/http_wait.h"
#include "common/journal_message.h"
#include "common/module_globals.h"
#include "common/web_url.h"

DavHttp::DavHttp(DavPutInstance* instance, const DavDestination* destination)
    : instance_(instance), destination_(destination) {}

DavHttp::~DavHttp() {
    if (!wait_) return;
    DavHold hold;
    pubHttpWaitDestroy(wait_);
    MemPool* pool = instance_->session->pool;
    pool->free(pool, wait_);
}

StatusCode DavHttp::init() {
    MemPool* pool = instance_->session->pool;
    wait_ = static_cast<NVXHttpWaitCB*>(pool->alloc(pool, sizeof(NVXHttpWaitCB), 0x80000000u | kAllocZero));
    if (!wait_) return VX_E_NOMEM;
    std::memset(wait_, 0, sizeof *wait_);
    return pubHttpWaitCreate(wait_);
}

HttpRequest* DavHttp::request(std::string_view url) {
    WebDavSession* s = instance_->session;
    HttpRequestDesc d{};
    d.url = url.data();
    d.urlLength = static_cast<int64_t>(url.size());
    const DavDestination* dest = destination_;
    if (!dest->proxyUrl.empty()) {
        d.proxyUrl = dest->proxyUrl.data();
        d.proxyUrlLength = static_cast<int64_t>(dest->proxyUrl.size());
    }
    if (!dest->user.empty()) {
        d.user = dest->user.data();
        d.userLength = static_cast<int64_t>(dest->user.size());
    }
    if (!dest->password.empty()) {
        d.password = dest->password.data();
        d.passwordLength = static_cast<int64_t>(dest->password.size());
    }
    d.debug = dest->debug ? 1 : 0;
    d.traceTarget = dest->debug ? qelKernel()->journalParent : nullptr;
    d.wait = wait_;
    d.sessionEncoding = davputSessionEncoding();
    d.flags = 0xa4000000u;
    d.client = s->client;
    return s->http->createRequest(s->http, &d, instance_->journal, 0);
}

StatusCode DavHttp::failure() const { return pubJournalFailureStatus(instance_->journal); }

StatusCode DavHttp::report(HttpRequest* r, StatusCode sendStatus, std::string_view label, int32_t httpStatus,
                           int32_t severity) {
    Journal* journal = instance_->journal;
    if (sendStatus != 0 && !statusIs(sendStatus, PUB_E_HTTP_LEVEL)) {
        pubJournalMessage(journal, 4, sendStatus, {insText(label.data(), static_cast<int64_t>(label.size()))});
        return sendStatus;
    }
    instance_->lastHttpStatus = httpStatus;
    char* text = r ? r->statusText(r, instance_->allocator, httpStatus) : nullptr;
    std::u16string wide(label.begin(), label.end());
    pubJournalMessage(journal, severity, PUB_E_HTTP_REQUEST,
                      {insWide(wide.data(), static_cast<int64_t>(wide.size())), insInt(httpStatus),
                       insText(text ? text : "", text ? static_cast<int64_t>(std::strlen(text)) : 0)});
    if (text) instance_->allocator->free(instance_->allocator, text, static_cast<int64_t>(std::strlen(text)) + 1, 0);
    StatusCode st = failure();
    if (statusIs(st, VX_E_NOMEM) || statusIs(st, VX_E_BAD_OBJECT)) st = PUB_E_HTTP_REQUEST;
    return st;
}

std::string davStripUserInfo(std::string_view url) { return pubUrlWithoutUserInfo(url); }

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string davPercentDecoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string davDecodedPath(std::string_view href) {
    size_t scheme = href.find("://");
    if (scheme != std::string_view::npos) {
        size_t slash = href.find('/', scheme + 3);
        href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
    }
    size_t cut = href.find_first_of("?#");
    if (cut != std::string_view::npos) href = href.substr(0, cut);
    std::string out = davPercentDecoded(href);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string davEscapeSegment(std::string_view name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}
