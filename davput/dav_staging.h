// Requests beside the URL a publish writes: MOVE and COPY, what a URL holds, removing what a
// publish made, and the marker of a package still being written. The staged swap itself is in
// dav_replace.h.
#pragma once
#include <string>
#include <string_view>
#include "davput/dav_http.h"
#include "davput/dav_properties.h"

// MOVE or COPY (depth infinity) of `from` to `to`, sent and answered, nothing reported: the
// request's own failure, else 0 with *httpStatus (a 207 counts as 409: it did not do what was
// asked).
StatusCode davSendTransfer(DavHttp& http, std::string_view method, const std::string& from, const std::string& to,
                           bool overwrite, const std::string& ifHeader, int32_t* httpStatus);

// Removes what this publish made (tried again after pauses); when the server keeps it, says
// which URL is left (PUB_W_DAV_DELETE_RETRY) and answers false.
bool davRemoveOwn(DavHttp& http, const std::string& url);
// DELETE, tried up to four times over about a second: true when the server removed it, or
// answered 404 and a PROPFIND shows nothing there; else the last try's HTTP status and send
// status.
bool davDeleteUntilGone(DavHttp& http, const std::string& url, int32_t* httpStatus, StatusCode* sendStatus);

// What the URL holds now (PROPFIND depth 0), for the checks before a package is moved.
StatusCode davProbeUrl(DavHttp& http, const std::string& url, DavExisting* out);
// The same for the URL a publish is to write, when it decides whether that holds one of our
// packages (a collection or an archive resource): what is not is looked at twice, a moment
// apart, since a package being moved away can show for an instant without its properties.
StatusCode davProbeTarget(DavHttp& http, const std::string& url, bool collection, DavExisting* out);
// Journals `status` with the URL (user information removed) as its one insertion.
StatusCode davSayUrl(DavHttp& http, StatusCode status, const std::string& url, int32_t severity = 4);

struct DavPublishContext;

// One of our packages: a collection of type "package", or an archive resource.
bool davOurPackage(const DavExisting& e, bool collection);
// One of our packages still being written, or left so by a publish that stopped: a collection
// that carries qel:incomplete.
bool davOurIncomplete(const DavExisting& e, bool collection);
// Marks what this publish writes as not whole (qel:incomplete = the token) and gives it the
// writer's lease when one is given; a copy of a package also loses the type and mark it had.
StatusCode davMarkIncomplete(DavPublishContext& ctx, const std::string& url, bool dropOldMark,
                             const std::string& lease = {});
