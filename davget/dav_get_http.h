// One package's way to the server: the wait object, requests carrying the package's proxy,
// credentials and trace flag over the session's HTTP client, and the one failure report that
// every operation of the retrieval transport shares.
#pragma once
#include <optional>
#include <string_view>
#include "common/services/shared_types.h"
#include "common/url.h"
#include "webio/dav_records.h"

inline constexpr char16_t kLabelPropfind[] = u"PROP FIND";
inline constexpr char16_t kLabelGet[] = u"HTTP GET";
inline constexpr char16_t kLabelDelete[] = u"httpInstDelete()";

// A request released when it goes.
struct DavGetRequest {
    HttpRequest* r = nullptr;
    DavGetRequest() = default;
    DavGetRequest(const DavGetRequest&) = delete;
    DavGetRequest& operator=(const DavGetRequest&) = delete;
    ~DavGetRequest() { reset(); }
    void reset(HttpRequest* next = nullptr);
    HttpRequest* operator->() const { return r; }
    explicit operator bool() const { return r != nullptr; }
};

class DavGetHttp {
public:
    DavGetHttp(DavgetInstance* instance, const DavOptions* options) : instance_(instance), options_(options) {}
    // For the resources of a package: its options, and GETs checked against what its listing said.
    DavGetHttp(DavgetInstance* instance, const DavPackage* package)
        : instance_(instance), options_(package->options), package_(package) {}
    ~DavGetHttp();
    DavGetHttp(const DavGetHttp&) = delete;
    DavGetHttp& operator=(const DavGetHttp&) = delete;

    StatusCode init();
    // A request on the URL (a GET of the package's resource expects the length listed); on
    // failure the journal's status.
    StatusCode request(std::string_view url, DavGetRequest& out);
    // The status of a failure the journal recorded.
    StatusCode failure() const;
    // A send that failed, or completed with an HTTP status the operation refuses.
    StatusCode report(HttpRequest* r, StatusCode sendStatus, std::u16string_view label, int32_t httpStatus);
    // A GET's outcome: 0 for a 2xx, the sink's kept status for a sink's stop, else the report.
    StatusCode getOutcome(HttpRequest* r, StatusCode sendStatus, int32_t httpStatus, StatusCode kept);
    // GET of the URL into the sink: request, send and outcome in one; for a package's resource,
    // also the check that the body came from the package opened.
    StatusCode get(std::string_view url, BodySink* sink, const StatusCode* kept);
    // That check on its own.
    StatusCode checkPackage(std::string_view url, HttpRequest* r);
    // The same for a body whose answer carried `etag` (none: nullopt).
    StatusCode checkTagged(std::string_view url, std::optional<std::string_view> etag);
    // The outcome of a GET of a resource sent elsewhere (a streamed body), with the check.
    StatusCode fetchOutcome(std::string_view url, HttpRequest* r, StatusCode sendStatus, int32_t httpStatus,
                            StatusCode kept);

    DavgetInstance* instance() const { return instance_; }

private:
    DavgetInstance* instance_;
    const DavOptions* options_;
    const DavPackage* package_ = nullptr;
    NVXHttpWaitCB* wait_ = nullptr;
};

// Says that a reply named a resource outside the collection, which is left out.
void davgetForeignHref(std::string_view href);
// Sets the insertions of PUB_E_DAV_NOT_PACKAGE and returns it.
StatusCode davgetNotPackage(std::string_view url);
