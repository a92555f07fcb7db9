// One member's PROPPATCH in flight on a thread of its own while the caller goes on.
#include "davput/dav_property_pipe.h"

namespace {

// The set sent in the caller's thread, on a request of its own, reported as it fails.
StatusCode sendHere(DavHttp& http, const std::string& url, const DavPropertySet& set, DavPendingChecks* pending) {
    DavRequest r(http.request(url));
    return r ? davSendProperties(http, r.r, url, set, pending) : http.failure();
}

}  // namespace

DavPropertyPipe::~DavPropertyPipe() {
    settle();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    handed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DavPropertyPipe::settle() {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [this] { return !flight_.busy || flight_.done; });
    flight_.busy = flight_.done = false;
    lock.unlock();
    flight_.request.reset();
    flight_.body.reset();
    flight_.reply.reset();
}

bool DavPropertyPipe::start() {
    if (thread_.joinable()) return true;
    if (failedToStart_) return false;
    try {
        thread_ = std::thread([this] { work(); });
    } catch (...) {   // no thread: the caller sends each set itself
        failedToStart_ = true;
        return false;
    }
    return true;
}

void DavPropertyPipe::work() {
    for (;;) {
        std::unique_lock lock(mutex_);
        handed_.wait(lock, [this] { return stopping_ || (flight_.busy && !flight_.done); });
        if (stopping_) return;
        lock.unlock();
        Flight& f = flight_;   // the caller leaves it alone until `done`
        f.sendStatus = f.request->sendProppatch(f.request.r, 0, f.body.d, 0, 0, &f.httpStatus, &f.reply.d);
        lock.lock();
        f.done = true;
        lock.unlock();
        answered_.notify_all();
    }
}

StatusCode DavPropertyPipe::judge() {
    Flight& f = flight_;
    f.busy = f.done = false;
    DavHttp& http = *f.http;
    StatusCode st = 0;
    if (f.sendStatus == 0 && (f.httpStatus < 200 || f.httpStatus > 299)) {
        st = http.refused(f.request.r, "HTTP PROPPATCH", f.httpStatus);
    } else if (f.sendStatus == 0 && f.httpStatus == 207 && f.reply.d) {
        st = davCheckMultistatus(f.reply.d, http.instance()->journal);
    } else if (f.sendStatus != 0 || !f.pending || !f.pending->add(f.url, f.set)) {
        // No answer, or a bare 2xx whose properties cannot wait for the collection's listing:
        // sent again here, where a failure is reported and a 2xx read back.
        st = sendHere(http, f.url, f.set, f.pending);
    }
    f.request.reset();
    f.body.reset();
    f.reply.reset();
    return st;
}

StatusCode DavPropertyPipe::drain() {
    std::unique_lock lock(mutex_);
    if (!flight_.busy) return 0;
    answered_.wait(lock, [this] { return flight_.done; });
    lock.unlock();
    return judge();
}

StatusCode DavPropertyPipe::send(DavHttp& http, const std::string& url, DavPropertySet set,
                                 DavPendingChecks* pending) {
    if (http.traced() || !http.inOwnArea(url) || !start()) return sendHere(http, url, set, pending);
    if (StatusCode st = drain()) return st;
    Flight& f = flight_;
    f.http = &http;
    f.url = url;
    f.set = std::move(set);
    f.pending = pending;
    f.sendStatus = 0;
    f.httpStatus = 0;
    f.body.reset(davProppatchDocument(http.session(), f.set, http.instance()->journal));
    if (!f.body.d) return http.failure();
    f.request.reset(http.quietRequest(url));
    if (!f.request) {   // said nowhere: the caller's own request says what fails
        f.body.reset();
        return sendHere(http, url, f.set, pending);
    }
    {
        std::lock_guard lock(mutex_);
        f.busy = true;
    }
    handed_.notify_all();
    return 0;
}
