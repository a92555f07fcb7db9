// One destination's way to the server: requests carrying its proxy and credentials over the
// session's HTTP client, the wait object they share, and the failure report of every operation.
#pragma once
#include <string>
#include <string_view>
#include "common/services/shared_types.h"
#include "davput/davput_internal.h"
#include "webio/dav_url.h"

// Only these statuses mean a PUT, MKCOL or DELETE stored what was asked: a 207 carries failures
// of its own (a locked collection) and stores nothing.
constexpr bool davStored(int32_t httpStatus) { return httpStatus == 200 || httpStatus == 201 || httpStatus == 204; }

// A request released when it goes.
struct DavRequest {
    HttpRequest* r = nullptr;
    DavRequest() = default;
    explicit DavRequest(HttpRequest* request) : r(request) {}
    DavRequest(const DavRequest&) = delete;
    DavRequest& operator=(const DavRequest&) = delete;
    ~DavRequest() { reset(); }
    void reset(HttpRequest* next = nullptr) {
        if (r) r->release(r);
        r = next;
    }
    HttpRequest* operator->() const { return r; }
    explicit operator bool() const { return r != nullptr; }
};

// An XML document released when it goes.
struct DavDocument {
    XmlDocument* d = nullptr;
    DavDocument() = default;
    DavDocument(const DavDocument&) = delete;
    DavDocument& operator=(const DavDocument&) = delete;
    ~DavDocument() { reset(); }
    void reset(XmlDocument* next = nullptr) {
        if (d) d->release(d);
        d = next;
    }
};

// Whether a read (or a change whose answer is looked up) whose answer did not come (no answer, a
// 5xx) is asked again: true, after a pause, while tries are left (attempt from 0).
bool davAskAgain(int attempt, StatusCode sendStatus, int32_t httpStatus);

class DavHttp {
public:
    DavHttp(DavPutInstance* instance, const DavDestination* destination);
    ~DavHttp();
    DavHttp(const DavHttp&) = delete;
    DavHttp& operator=(const DavHttp&) = delete;

    StatusCode init();
    // A request for the URL; null when it could not be made (the journal says why). fresh: on
    // a connection of its own, never one kept from an earlier request: a kept connection that
    // breaks gets the request sent again without a word, and a LOCK sent twice meets itself.
    HttpRequest* request(std::string_view url, bool fresh = false);
    // A request to be sent from another thread: without the caller's wait object, journal or
    // trace (a failure says nothing: the caller sends again and reports). Null when it could
    // not be made.
    HttpRequest* quietRequest(std::string_view url);
    // A request of the caller's thread whose failure the exchange does not journal: a clean-up's,
    // which must not take the place of the failure that led to it (the caller says what stays).
    HttpRequest* silentRequest(std::string_view url);
    // The destination's exchanges are traced: they go one at a time, in order.
    bool traced() const { return destination_->debug; }
    // The status of a failure without one of its own (the journal's).
    StatusCode failure() const;
    // A send that did not complete, or completed with a status the caller refuses: the HTTP
    // status goes to the instance and the journal gets the operation, status and its text.
    StatusCode report(HttpRequest* r, StatusCode sendStatus, std::string_view label, int32_t httpStatus,
                      int32_t severity = 4);
    // The same report for a status the server answered.
    StatusCode refused(HttpRequest* r, std::string_view label, int32_t httpStatus, int32_t severity = 4) {
        return report(r, 0, label, httpStatus, severity);
    }

    // The staging this publish writes, which nobody else writes to (its name carries this
    // publish's token): a change to it or inside it whose answer was lost is looked up, or made
    // again, and the publish goes on. Empty: none.
    void setOwnArea(std::string url) {
        while (!url.empty() && url.back() == '/') url.pop_back();
        ownArea_ = std::move(url);
    }
    bool inOwnArea(std::string_view url) const {
        if (ownArea_.empty() || url.substr(0, ownArea_.size()) != ownArea_) return false;
        return url.size() == ownArea_.size() || url[ownArea_.size()] == '/';
    }

    DavPutInstance* instance() const { return instance_; }
    const DavDestination* destination() const { return destination_; }
    WebDavSession* session() const { return instance_->session; }

private:
    HttpRequestDesc describe(std::string_view url, bool fresh) const;
    HttpRequest* make(std::string_view url, bool fresh, Journal* journal);

    DavPutInstance* instance_;
    const DavDestination* destination_;
    NVXHttpWaitCB* wait_ = nullptr;
    std::string ownArea_;   // without a final '/'
};

// The publish's staging as its own area while this is in scope (DavHttp::setOwnArea).
struct DavOwnArea {
    DavHttp& http;
    DavOwnArea(DavHttp& h, std::string staging) : http(h) { http.setOwnArea(std::move(staging)); }
    ~DavOwnArea() { http.setOwnArea({}); }
    DavOwnArea(const DavOwnArea&) = delete;
    DavOwnArea& operator=(const DavOwnArea&) = delete;
};
