// Requests, the wait object and the failure report of the WebDAV publishing transport.
#include "davput/dav_http.h"
#include "common/services/http_flags.h"
#include <cstring>
#include "common/host_services.h"
#include "common/http_status_text.h"
#include "common/http_wait.h"
#include "common/journal_message.h"
#include "common/module_globals.h"

// Builds HTTP requests for one destination and turns failed exchanges into journal messages and a
// status to return. Each request starts from describe; request and silentRequest then pass through
// make, which adds the trace settings and the shared wait object, while quietRequest goes out
// without them. The wait object is null until init has run, so init comes before the requests that
// should carry it. After a send, davAskAgain decides on another try and report records the final
// failure.
DavHttp::DavHttp(DavPutInstance* instance, const DavDestination* destination)
    : instance_(instance), destination_(destination) {}

DavHttp::~DavHttp() {
    // Null when init never ran or its allocation failed. Otherwise the object is torn down before
    // its memory goes back to the session's pool, so the instance and session must outlive this
    // object.
    if (!wait_) return;
    HoldGuard hold;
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

// The descriptor only points into the caller's URL and the destination's strings, each with its
// length, so both must stay alive while it is used.
HttpRequestDesc DavHttp::describe(std::string_view url, bool fresh) const {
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
    d.sessionEncoding = qelSessionEncoding();
    d.flags = kHttpRequestFlags;
    // In this publish's own staging a PROPPATCH whose answer was lost is sent again: it need
    // not wait for 100 Continue, nor go on a connection of its own.
    if (!fresh && inOwnArea(url)) d.flags |= kHttpResendable;
    d.client = fresh ? nullptr : instance_->session->client;
    return d;
}

HttpRequest* DavHttp::request(std::string_view url, bool fresh) { return make(url, fresh, instance_->journal); }

HttpRequest* DavHttp::silentRequest(std::string_view url) { return make(url, false, nullptr); }

HttpRequest* DavHttp::make(std::string_view url, bool fresh, Journal* journal) {
    HttpRequestDesc d = describe(url, fresh);
    d.debug = destination_->debug ? 1 : 0;
    d.traceTarget = destination_->debug ? qelKernel()->journalParent : nullptr;
    d.wait = wait_;
    WebDavSession* s = instance_->session;
    return s->http->createRequest(s->http, &d, journal, 0);
}

HttpRequest* DavHttp::quietRequest(std::string_view url) {
    HttpRequestDesc d = describe(url, false);
    WebDavSession* s = instance_->session;
    return s->http->createRequest(s->http, &d, nullptr, 0);
}

bool davAskAgain(int attempt, StatusCode sendStatus, int32_t httpStatus) {
    constexpr int kTries = 3;
    // httpStatus counts only when the send itself succeeded: 0 with 503 is asked again, but
    // PUB_E_HTTP_LEVEL with 503 is not.
    const bool unanswered = sendStatus != 0 ? statusIs(sendStatus, VX_E_HTTP_TRANSFER) || statusIs(sendStatus, VX_E_HTTP_CUT_SHORT) ||
                                                  statusIs(sendStatus, VX_E_HTTP_CONNECT)
                                            : httpStatus >= 500;
    if (!unanswered || attempt + 1 >= kTries) return false;
    // Attempt 0 pauses for 50 and attempt 1 for 100; attempt 2 has already returned false above,
    // without a pause.
    vxSleep(50 << attempt, 0, 0);
    return true;
}

StatusCode DavHttp::failure() const { return pubJournalFailureStatus(instance_->journal); }

StatusCode DavHttp::report(HttpRequest* r, StatusCode sendStatus, std::string_view label, int32_t httpStatus,
                           int32_t severity) {
    Journal* journal = instance_->journal;
    // A failure below HTTP has no server status to show, so lastHttpStatus keeps its earlier value
    // and the severity is fixed at 4.
    if (sendStatus != 0 && !statusIs(sendStatus, PUB_E_HTTP_LEVEL)) {
        pubJournalMessage(journal, 4, sendStatus, {insText(label.data(), static_cast<int64_t>(label.size()))});
        return sendStatus;
    }
    instance_->lastHttpStatus = httpStatus;
    std::u16string wide(label.begin(), label.end());
    std::string shown = pubHttpStatusShown(r, instance_->allocator, httpStatus);
    pubJournalMessage(journal, severity, PUB_E_HTTP_REQUEST,
                      {insWide(wide.data(), static_cast<int64_t>(wide.size())), insInt(httpStatus),
                       insText(shown.data(), static_cast<int64_t>(shown.size()))});
    StatusCode st = failure();
    // A refusal by the server must not reach the caller as a memory or object failure, so these
    // two become the general request error.
    if (statusIs(st, VX_E_NOMEM) || statusIs(st, VX_E_BAD_OBJECT)) st = PUB_E_HTTP_REQUEST;
    return st;
}
