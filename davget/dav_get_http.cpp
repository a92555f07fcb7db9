// Requests and failure reports of the WebDAV retrieval transport.
#include "davget/dav_get_http.h"
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "common/http_status_text.h"
#include "common/http_wait.h"
#include "common/journal_message.h"
#include "common/module_globals.h"
#include "webio/dav_url.h"
#include "common/status.h"
#include "common/services/http_flags.h"
#include "common/hold_guard.h"
#include "webio/dav_session.h"
#include "davget/package_snapshot.h"

// Every request of the transport is built, sent and judged here. get() calls request(), which sets
// up the shared wait block on first use, then sends the GET and passes the result to
// fetchOutcome(). That sorts success, a stop by the sink and a failed transfer through
// getOutcome() and report(), and for a package's resource also checks that the package is still
// the one opened. Failures meet in the instance's journal, from which failure() takes a status.
// DavGetRequest owns its request: reset() releases the one held before it stores the next.
void DavGetRequest::reset(HttpRequest* next) {
    if (r) {
        HoldGuard hold;
        r->release(r);
    }
    r = next;
}

DavGetHttp::~DavGetHttp() {
    // The wait block is made by the first request, so an object that never sent one has nothing to
    // give back.
    if (!wait_) return;
    HoldGuard hold;
    pubHttpWaitDestroy(wait_);
    MemPool* pool = instance_->session->pool;
    pool->free(pool, wait_);
}

StatusCode DavGetHttp::init() {
    MemPool* pool = instance_->session->pool;
    // The block comes from the session's pool and must go back to that same pool, here or in the
    // destructor.
    wait_ = static_cast<NVXHttpWaitCB*>(pool->alloc(pool, sizeof(NVXHttpWaitCB), 0x80000000u | kAllocZero));
    if (!wait_) return VX_E_NOMEM;
    std::memset(wait_, 0, sizeof *wait_);
    StatusCode st = pubHttpWaitCreate(wait_);
    if (st) {
        HoldGuard hold;
        pubHttpWaitDestroy(wait_);
        pool->free(pool, wait_);
        // Cleared so that the destructor does not destroy the block a second time and the next
        // request() tries init() again.
        wait_ = nullptr;
    }
    return st;
}

StatusCode DavGetHttp::request(std::string_view url, DavGetRequest& out) {
    if (!wait_)
        if (StatusCode st = init()) return st;
    WebDavSession* s = instance_->session;
    HttpRequestDesc d{};
    d.url = url.data();
    d.urlLength = static_cast<int64_t>(url.size());
    // Options may be null, as for a delete at a location without any; the request then carries no
    // proxy, login or trace target. Texts of length 0 are left out too.
    if (const DavOptions* o = options_) {
        if (o->proxyUrl && o->proxyUrlLength > 0) {
            d.proxyUrl = o->proxyUrl;
            d.proxyUrlLength = o->proxyUrlLength;
        }
        if (o->user && o->userLength > 0) {
            d.user = o->user;
            d.userLength = o->userLength;
        }
        if (o->password && o->passwordLength > 0) {
            d.password = o->password;
            d.passwordLength = o->passwordLength;
        }
        d.debug = o->debug ? 1 : 0;
        d.traceTarget = o->debug ? qelKernel()->journalParent : nullptr;
    }
    d.wait = wait_;
    d.sessionEncoding = qelSessionEncoding();
    d.flags = kHttpRequestFlags;
    d.client = s->client;
    HttpRequest* r = s->http->createRequest(s->http, &d, instance_->journal, 0);
    if (!r) return failure();
    // From here `out` owns the request and releases it on every path, including whatever request
    // it held before.
    out.reset(r);
    // A resource of the package is whole only at the length its listing gave.
    if (int64_t listed = davgetListedLength(package_, url); listed >= 0) r->expectBody(r, listed);
    return 0;
}

StatusCode DavGetHttp::failure() const { return pubJournalFailureStatus(instance_->journal); }

StatusCode DavGetHttp::report(HttpRequest* r, StatusCode sendStatus, std::u16string_view label, int32_t httpStatus) {
    Journal* journal = instance_->journal;
    // Failures other than PUB_E_HTTP_LEVEL never came to an HTTP status worth showing, so their
    // own status is logged and returned. A completed send with status 403, say, passes this test
    // and is reported by its number below.
    if (sendStatus != 0 && !statusIs(sendStatus, PUB_E_HTTP_LEVEL)) {
        pubJournalMessage(journal, 4, sendStatus, {insWide(label.data(), static_cast<int64_t>(label.size()))});
        return sendStatus;
    }
    instance_->lastHttpStatus = httpStatus;
    std::string shown = pubHttpStatusShown(r, instance_->allocator, httpStatus);
    pubJournalMessage(journal, 4, PUB_E_HTTP_REQUEST,
                      {insWide(label.data(), static_cast<int64_t>(label.size())), insInt(httpStatus),
                       insText(shown.data(), static_cast<int64_t>(shown.size()))});
    StatusCode st = failure();
    // These two statuses would describe the journal's state rather than the refused request, so
    // the caller gets the general request failure instead.
    if (statusIs(st, VX_E_NOMEM) || statusIs(st, VX_E_BAD_OBJECT)) st = PUB_E_HTTP_REQUEST;
    return st;
}

StatusCode DavGetHttp::getOutcome(HttpRequest* r, StatusCode sendStatus, int32_t httpStatus, StatusCode kept) {
    // Both parts must hold: a 204 passes, a 302 does not, and a 200 whose transfer failed is still
    // a failure.
    if (sendStatus == 0 && httpStatus >= 200 && httpStatus <= 299) return 0;
    if (statusIs(sendStatus, PUB_E_HTTP_BODY)) {
        // The sink stopped the transfer itself, so its own reason counts: a spool file that could
        // not be written gives VX_E_IO here, not PUB_E_HTTP_BODY.
        if (kept) return kept;
        pubJournalMessage(instance_->journal, 4, PUB_E_HTTP_BODY, {});
        return PUB_E_HTTP_BODY;
    }
    // A member of a package with a completion mark gone since its listing: another publish put
    // its package in this one's place.
    if (sendStatus == 0 && httpStatus == 404 && package_ && package_->snapshot && !package_->snapshot->mark.empty())
        return davgetIncomplete(std::string_view(package_->url, static_cast<size_t>(package_->urlLength)),
                                "another publish replaced it while it was read; read it again");
    return report(r, sendStatus, kLabelGet, httpStatus);
}

StatusCode DavGetHttp::get(std::string_view url, BodySink* sink, const StatusCode* kept) {
    DavGetRequest r;
    if (StatusCode st = request(url, r)) return st;
    int32_t httpStatus = 0;
    StatusCode st = r->sendGet(r.r, 0, 0, 0, &httpStatus, sink);
    // `kept` is read only now because the sink sets it during the send; its value before that says
    // nothing.
    return fetchOutcome(url, r.r, st, httpStatus, kept ? *kept : 0);
}

StatusCode DavGetHttp::fetchOutcome(std::string_view url, HttpRequest* r, StatusCode sendStatus, int32_t httpStatus,
                                    StatusCode kept) {
    // A body of another length than listed: a package replaced meanwhile says so first.
    if (statusIs(sendStatus, VX_E_HTTP_BODY_LENGTH))
        if (StatusCode changed = checkPackage(url, r)) return changed;
    // A wrong body length also ends here when checkPackage() found no change, and is then reported
    // as a failed send. Only a good GET goes on to the check below.
    if (StatusCode st = getOutcome(r, sendStatus, httpStatus, kept)) return st;
    return checkPackage(url, r);
}

StatusCode DavGetHttp::checkPackage(std::string_view url, HttpRequest* r) {
    const char* value = nullptr;
    int64_t length = 0;
    std::optional<std::string_view> etag;
    // A missing request or ETag header is no error: the check then runs with nullopt.
    if (r && r->responseHeader(r, "ETag", 4, &value, &length) == 0 && value)
        etag = std::string_view(value, static_cast<size_t>(length));
    return checkTagged(url, etag);
}

StatusCode DavGetHttp::checkTagged(std::string_view url, std::optional<std::string_view> etag) {
    // An object built from options alone has no package to compare with, so its requests pass.
    return package_ ? davgetCheckStillThere(*this, package_, url, etag) : 0;
}

StatusCode davgetNotPackage(std::string_view url) {
    std::string shown = pubUrlWithoutUserInfo(url);
    auto n = static_cast<int64_t>(shown.size());
    // If the insertions cannot be set, that failure is returned in place of PUB_E_DAV_NOT_PACKAGE.
    if (StatusCode st = vxMsgArgsSet({insInt(n), insInt(n), insText(shown.data(), n)})) return st;
    return PUB_E_DAV_NOT_PACKAGE;
}

void davgetForeignHref(std::string_view href) {
    std::string shown = pubUrlWithoutUserInfo(href);
    vxMessageIssue(PUB_W_FOREIGN_HREF, {insText(shown.data(), static_cast<int64_t>(shown.size()))});
}
