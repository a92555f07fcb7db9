// Looking up a change inside this publish's own staging whose answer was lost: nobody else
// writes there, so what the server holds is what this publish did.
#pragma once
#include <cstdint>
#include <string>
#include "davput/dav_http.h"

// A body producer that passes another's blocks on and keeps a digest of every byte it handed
// out, to tell the resource stored from it by a read-back.
struct DavDigestProducer {
    BodyProducer base;
    BodyProducer* inner = nullptr;
    uint64_t digest = 0;
    int64_t bytes = 0;
    explicit DavDigestProducer(BodyProducer* source);
};

// Whether the URL holds exactly the bytes the producer handed out (a GET, asked again after a
// short pause while it does not, as a server may still be finishing the PUT).
bool davStoredAsSent(DavHttp& http, const std::string& url, const DavDigestProducer& sent);

// MKCOL of the URL. In this publish's own staging one whose answer did not come (none, or a
// 5xx) is answered by what the URL holds: 201 for a bare collection (the one it made), 405 for
// anything else there; when nothing is there it was not made, and is sent again.
StatusCode davSendMkcol(DavHttp& http, HttpRequest* r, const std::string& url, int32_t* status);
