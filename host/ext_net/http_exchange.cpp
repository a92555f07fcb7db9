// One request run to its outcome: the handle set for it, its attempts (a connection the server
// closed, a refused expectation, an ended login), and what its answer proves or why it failed.
#include "host/ext_net/http_request.h"

namespace qelnet::http {

const char* standardReason(int32_t code) {
    switch (code) {
        case 200: return "OK"; case 201: return "Created"; case 204: return "No Content";
        case 207: return "Multi-Status"; case 301: return "Moved Permanently"; case 302: return "Found";
        case 304: return "Not Modified"; case 400: return "Bad Request"; case 401: return "Unauthorized";
        case 403: return "Forbidden"; case 404: return "Not Found"; case 405: return "Method Not Allowed";
        case 407: return "Proxy Authentication Required"; case 409: return "Conflict";
        case 412: return "Precondition Failed"; case 415: return "Unsupported Media Type";
        case 423: return "Locked"; case 500: return "Internal Server Error"; case 501: return "Not Implemented";
        case 502: return "Bad Gateway"; case 503: return "Service Unavailable"; case 507: return "Insufficient Storage";
        default: return "";
    }
}

const char* methodName(const RequestImpl* r, Method m) {
    switch (m) {
        case Method::get: return "GET"; case Method::head: return "HEAD"; case Method::put: return "PUT";
        case Method::del: return "DELETE"; case Method::mkcol: return "MKCOL"; case Method::propfind: return "PROPFIND";
        case Method::proppatch: return "PROPPATCH";
        case Method::other: return r->otherMethod.c_str();
    }
    return "GET";
}

void setCommon(RequestImpl* r, Method m) {
    // No curl_easy_reset: it would forget the Digest state learnt by an earlier exchange.
    CURL* c = r->curl;
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_URL, r->url.c_str());
    applyTransportPolicy(c, r->proxy, r->caFile);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, r->errorBuffer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &headerCallback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, r);
    if (hasLogin(r)) {
        curl_easy_setopt(c, CURLOPT_USERNAME, r->user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, r->password.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, serverSchemes(r));
    }
    if (hasProxyLogin(r)) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, r->proxyUser.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, r->proxyPassword.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, allowedSchemes(r->proxyAuthPicked));
    }
    if (r->debug && r->trace) {
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &debugCallback);
        curl_easy_setopt(c, CURLOPT_DEBUGDATA, r);
    } else {
        curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);   // a taken-over handle may have traced
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, nullptr);
    }
    switch (m) {
        case Method::get: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
        case Method::head: curl_easy_setopt(c, CURLOPT_NOBODY, 1L); break;
        case Method::put: curl_easy_setopt(c, CURLOPT_UPLOAD, 1L); break;
        case Method::del: case Method::mkcol:
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodName(r, m));
            break;
        case Method::propfind: case Method::proppatch:
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodName(r, m));
            break;
        case Method::other:
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r->otherMethod.c_str());
            break;
    }
}

curl_slist* withCallerHeaders(RequestImpl* r, curl_slist* headers) {
    for (const std::string& h : r->headers) headers = curl_slist_append(headers, h.c_str());
    return headers;
}

// "207 Multi-Status" as the server gave it, for what a failure names.
std::string answerText(RequestImpl* r, long code) {
    auto it = r->reasons.find(static_cast<int32_t>(code));
    std::string reason = it != r->reasons.end() ? it->second : standardReason(static_cast<int32_t>(code));
    return std::to_string(code) + (reason.empty() ? "" : " " + reason);
}

// A failure's cause, for the message that reports it, and its journal line. A request made
// without a journal is its caller's to report (a clean-up's, a fetch asked again): it leaves the
// cause of the failure being reported as it was.
StatusCode said(RequestImpl* r, StatusCode st, const std::string& detail, const std::string& journalText) {
    if (!r->journal) return st;
    qelhost::failureDetail(st, detail);
    journalFailure(r->journal, st, journalText);
    return st;
}

// A transfer that broke off: its status, with the cause recorded for the message that names it.
StatusCode brokeOff(RequestImpl* r, Method m, const Exchange& ex, CURLcode rc, long code) {
    StatusCode st = curlStatus(rc);
    std::string why = r->errorBuffer;
    if (why.empty()) why = curl_easy_strerror(rc);
    std::string detail;
    if (code > 0 && st == VX_E_HTTP_TRANSFER) {
        // The server answered and then the exchange broke: the reply was cut short.
        st = VX_E_HTTP_CUT_SHORT;
        detail = std::string(methodName(r, m)) + " answered " + answerText(r, code) + ", then the reply ended after " +
                 std::to_string(ex.received) + " bytes of its body: " + why;
    } else {
        detail = std::string(methodName(r, m)) + " " + r->url + ": " + why;
    }
    return said(r, st, detail, st == VX_E_HTTP_CUT_SHORT ? std::string(methodName(r, m)) : detail);
}

// A failure of the exchange with its cause, for the journal and the message that reports it.
StatusCode refused(RequestImpl* r, Method m, StatusCode st, const std::string& why) {
    return said(r, st, std::string(methodName(r, m)) + " " + r->url + ": " + why, methodName(r, m));
}

bool framed(RequestImpl* r) {
    long version = 0;
    curl_easy_getinfo(r->curl, CURLINFO_HTTP_VERSION, &version);
    return r->chunked || (r->contentLength >= 0 && !r->contentLengthBad) || version >= CURL_HTTP_VERSION_2_0;
}

// A GET body reaches its sink's final call only when its length is proved: the length the
// caller expects, else a framing that marks its end (a close-delimited body may be cut anywhere).
// At the listed length a body is the stored file whatever Content-Encoding labels it (Apache
// labels a stored .gz so); a server that codes on the fly cannot meet that length.
StatusCode bodyProof(RequestImpl* r, Method m, const Exchange& ex) {
    std::string got = std::to_string(ex.received) + " bytes";
    if (r->expectedBody >= 0) {
        if (!ex.overLength && ex.received == r->expectedBody) return 0;
        std::string said = ex.overLength && r->contentLength >= 0 && r->contentLength != r->expectedBody
                               ? "the server announced " + std::to_string(r->contentLength) + " bytes"
                               : (ex.overLength ? "more than " : "") + got + " came";
        said += " where the listing gave " + std::to_string(r->expectedBody);
        // Labelled and announced (or framed) at another length: a body coded on the way, not the file.
        if (!r->contentEncoding.empty() && r->contentLength != r->expectedBody)
            return refused(r, m, VX_E_HTTP_ENCODING,
                           "Content-Encoding: " + r->contentEncoding + ", which was not asked for, and " + said);
        return refused(r, m, VX_E_HTTP_BODY_LENGTH, said);
    }
    if (framed(r)) return 0;
    return refused(r, m, VX_E_HTTP_BODY_LENGTH,
                   got + " came, ended by the connection's close: neither a Content-Length nor chunks prove the "
                         "body whole" + std::string(r->contentLengthBad ? " (its Content-Length cannot be read)" : ""));
}

// Of an XML reply the parse refused, the cause the exchange shows: a coding nobody asked for,
// or a reply ended by the connection's close (no length framing) after its last whole response.
StatusCode replyRefused(RequestImpl* r, Method m, const Exchange& ex, StatusCode st, bool ended) {
    if (!statusIs(st, VX_E_XML_PARSE)) return st;
    if (!r->contentEncoding.empty())
        return refused(r, m, VX_E_HTTP_ENCODING, "the reply came with Content-Encoding: " + r->contentEncoding +
                                                     ", which was not asked for, and is no XML document as it came");
    if (ended && !framed(r))
        return refused(r, m, VX_E_HTTP_CUT_SHORT,
                       "the reply ended early, after " + std::to_string(ex.responsesEnded) + " whole response" +
                           (ex.responsesEnded == 1 ? "" : "s") + " and " + std::to_string(ex.received) +
                           " bytes, closed by the connection with neither a Content-Length nor chunks to mark its end");
    return st;
}

StatusCode finish(RequestImpl* r, Method m, Exchange& ex, CURLcode rc, StatusCode waitStatus, int32_t* status) {
    long code = responseCode(r);
    if (status) *status = static_cast<int32_t>(code);
    if (ex.callbackStatus) return ex.callbackStatus;     // the producer's or sink's own status
    if (statusIs(waitStatus, VX_E_NET_STALLED)) {
        std::string detail = std::string(methodName(r, m)) + " " + r->url + ", " +
                             std::to_string(ex.received) + " bytes of the reply received";
        said(r, waitStatus, detail, detail);
    }
    if (waitStatus) return waitStatus;
    if (r->stale.looped()) {
        // The last answer refused the login: its status is the outcome (statusText names the loop).
        if (status) *status = r->answerCode;
        return 0;
    }
    if (std::string why = headerOverflow(rc, r->errorBuffer, code > 0 && ex.received == 0); !why.empty())
        return refused(r, m, VX_E_HTTP_HEADER_TOO_LARGE, why);
    if (ex.unaskedEncoding)
        return refused(r, m, VX_E_HTTP_ENCODING, "Content-Encoding: " + r->contentEncoding +
                                                     ", which was not asked for, and no listed length proves the body "
                                                     "the stored file");
    if (ex.overLength) return bodyProof(r, m, ex);
    // A refusal (a login asked for, a body too large) after the body went out: the server's answer is
    // the outcome.
    if (rc == CURLE_SEND_FAIL_REWIND && code >= 300) rc = CURLE_OK;
    // A failure page read as far as it is shown: the status is the outcome.
    if (ex.otherBodyCut && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;
    if (ex.tooLarge) {
        int64_t limit = ex.stream ? ex.streamLimit : static_cast<int64_t>(ex.collectLimit);
        std::string detail = std::string(methodName(r, m)) + " " + r->url + ": more than " + std::to_string(limit) + " bytes";
        return said(r, VX_E_DAV_REPLY_TOO_LARGE, detail, detail);
    }
    if (ex.stream && code == 207) {
        // A handler's answer, or a reply that is no well-formed document.
        StatusCode st = rc == CURLE_OK || rc == CURLE_WRITE_ERROR ? replyStreamFinish(ex.stream) : 0;
        if (st) return replyRefused(r, m, ex, st, rc == CURLE_OK);
        if (rc == CURLE_WRITE_ERROR) rc = CURLE_OK;   // stopped by the parse without a fault: cannot be
    }
    if (rc != CURLE_OK) return brokeOff(r, m, ex, rc, code);
    if (ex.change && ex.bodyLength != 0 && !ex.bodyWhole && code >= 200 && code <= 299)
        return refused(r, m, VX_E_HTTP_TRANSFER,
                       "the server answered " + answerText(r, code) + " before the request's body had gone (" +
                           std::to_string(ex.handed) + " bytes of it sent): the answer is not to the body");
    if (r->weakerRefused && code == 401) return refused(r, m, VX_E_HTTP_WEAKER_LOGIN, weakerLoginText(r->origin));
    if (ex.sink && m == Method::get && code >= 200 && code <= 299 && code != 204) return bodyProof(r, m, ex);
    return 0;
}

// A request that may change what the server holds: its answer lost, it may have been carried out.
bool changes(const RequestImpl* r, Method m) {
    if (m == Method::other) return r->otherMethod != "OPTIONS";
    return m != Method::get && m != Method::head && m != Method::propfind;
}

// The connection broke before the final answer's first byte: closed or reset by the server,
// as a server closing idle connections does (curl's own retries on reused ones used up).
bool connectionDied(const RequestImpl* r, const Exchange& ex, CURLcode rc) {
    bool dropped = rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
                   rc == CURLE_SEND_FAIL_REWIND;
    return dropped && r->answerCode < 200 && ex.received == 0 && ex.otherBody == 0 && !ex.callbackStatus;
}

// A server seen closing a connection in this run: when, for the connections older than that.
void noteClosed(RequestImpl* r) {
    if (!r->client) return;
    std::lock_guard lock(r->client->mutex);
    r->client->closedAt[continueKey(r)] = std::chrono::steady_clock::now();
}
std::optional<std::chrono::steady_clock::time_point> lastClosed(RequestImpl* r) {
    if (!r->client) return std::nullopt;
    std::lock_guard lock(r->client->mutex);
    auto it = r->client->closedAt.find(continueKey(r));
    if (it == r->client->closedAt.end()) return std::nullopt;
    return it->second;
}

// Which connection the exchange may use. Once the server closed one, a kept connection idle
// since before then may be as dead: it is dropped, not tried. `fresh`: a new connection (a
// request sent again after a dead one; a change that nothing would show meeting a dead one
// before it is whole).
void pickConnection(RequestImpl* r, bool fresh) {
    long maxAge = kDefaultConnectionAge;
    auto closed = lastClosed(r);
    if (closed) {
        auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *closed).count();
        maxAge = std::min<long>(maxAge, static_cast<long>(since));
    }
    curl_easy_setopt(r->curl, CURLOPT_MAXAGE_CONN, maxAge);
    curl_easy_setopt(r->curl, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
}

// The request's headers for one attempt: the caller's and the body's, and the expectation.
curl_slist* attemptHeaders(const curl_slist* base, bool hasBody, bool expectContinue) {
    curl_slist* out = nullptr;
    for (const curl_slist* h = base; h; h = h->next) out = curl_slist_append(out, h->data);
    if (hasBody) out = curl_slist_append(out, expectContinue ? "Expect: 100-continue" : "Expect:");
    return out;
}

// Whether a body waits for the server's word. A body sent once waits when a login may still be
// asked for, or when a Digest nonce may have ended: the challenge comes before the body, not in
// the middle of it. A change's body waits too, so that a connection the server closed shows
// before the body goes and the change is sent again knowing it was not carried out. Not from a
// server known to let the wait pass or to refuse the expectation. Nor a body held whole whose
// caller looks up a lost answer itself (kHttpResendable): it can go again from its start.
bool waitsForContinue(RequestImpl* r, const Exchange& ex, int64_t bodyLength) {
    if (answersNoContinue(continueKey(r))) return false;
    bool loginOpen = (hasLogin(r) && r->authPicked <= 0) || (hasProxyLogin(r) && r->proxyAuthPicked <= 0);
    if (ex.producer && (loginOpen || digestLogin(r))) return true;
    if (r->resendable && !ex.producer) return false;
    return ex.change && (ex.producer || bodyLength > 0);
}

// What a connection closed before any answer makes of the request: sent again on a fresh
// connection (a read; a body that had not gone whole), else a failure that says so.
StatusCode closedBeforeAnswer(RequestImpl* r, Method m, const Exchange& ex, CURLcode rc, int tries, bool* again) {
    *again = false;
    noteClosed(r);
    // A change is carried out only once its whole request came: with no body, at once.
    bool bodyless = ex.fixedBody.empty() && !ex.producer;
    bool mayHaveActed = ex.change && (bodyless || ex.bodyWhole);
    // A body that cannot be sent twice can when all of it that went is kept (no 100 Continue yet).
    bool canResend = ex.canReplay();
    std::string why = r->errorBuffer[0] ? r->errorBuffer : curl_easy_strerror(rc);
    if (!mayHaveActed && canResend && tries < kConnectionTries) {
        *again = true;
        return 0;
    }
    if (mayHaveActed)
        return refused(r, m, VX_E_HTTP_TRANSFER,
                       "the server closed the connection before answering, after the whole request had gone: "
                       "it may have been carried out (" + why + ")");
    if (!canResend)
        return refused(r, m, VX_E_HTTP_TRANSFER,
                       "the server closed the connection before answering, after part of a body that cannot be "
                       "sent twice had gone (" + why + ")");
    return refused(r, m, VX_E_HTTP_TRANSFER,
                   "the server closed the connection before answering, " + std::to_string(tries) +
                       " times (the later ones on fresh connections): " + why);
}

namespace {

// How the next attempt goes: waiting for the server's word on the body or not, on a fresh
// connection or not; and how many went before it.
struct Attempt {
    bool expectContinue = false;
    bool fresh = false;
    int tries = 0;
};

// A change without a body is carried out as soon as it arrives: its login is learnt first (a
// probe), so that it goes once, on a connection of its own, and not after a challenge on a
// connection curl would send it again on, unasked, were its answer lost. True when the probe
// ends the request: its failure in *st, or a login refused in a loop (its status the outcome).
bool loginLearntFirst(RequestImpl* r, int32_t* status, StatusCode* st) {
    *st = probeAuth(r);
    if (*st != 0) return true;
    if (!r->stale.looped()) return false;
    if (status) *status = r->answerCode;
    return true;
}

// The request once over the handle set for it: curl's code, the wait's status in *waitStatus.
CURLcode sendOnce(RequestImpl* r, Method m, Exchange& ex, const curl_slist* base, bool hasBody, int64_t bodyLength,
                  const Attempt& a, StatusCode* waitStatus) {
    clearAnswer(r);
    setCommon(r, m);
    CURL* c = r->curl;
    // A change whose body does not wait for the server's word (none, or a server that does not
    // give it) could meet a connection the server closed only once it is whole, when it may
    // have been carried out: it goes on a connection of its own, unless it is a body held whole
    // whose caller looks up a lost answer itself.
    const bool resent = r->resendable && hasBody && !ex.producer;
    pickConnection(r, a.fresh || (ex.change && !a.expectContinue && !resent));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &writeCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    if (hasBody) {
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &readCallback);
        curl_easy_setopt(c, CURLOPT_READDATA, &ex);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &seekCallback);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, &ex);
        // A producer's body of no given length goes chunked.
        curl_off_t size = bodyLength > 0 ? bodyLength : (ex.producer ? -1 : 0);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, size);
        curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
    }
    curl_slist* headers = attemptHeaders(base, hasBody, a.expectContinue);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    r->sending = hasBody ? &ex : nullptr;
    r->askedContinue = a.expectContinue;
    r->expectRefused = false;
    CURLcode rc = performWaiting(r, waitStatus);
    r->sending = nullptr;
    if (r->expectRefused && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;   // the 417 is the answer
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return rc;
}

// Whether an attempt's end sends the request again (a refused expectation, a connection closed
// before any answer, an ended login), with `a` set for that; else *st is the outcome.
bool sendsAgain(RequestImpl* r, Method m, Exchange& ex, CURLcode rc, StatusCode waitStatus, bool hadLogin, Attempt& a,
                int32_t* status, StatusCode* st) {
    const long code = responseCode(r);
    // The body went without the server's word, or the server refused the expectation (also
    // once part of the body went): it is not asked to expect again in the run.
    if (a.expectContinue && (code == 417 || (ex.bodyStarted && !r->sawContinue))) rememberNoContinue(continueKey(r));
    if (waitStatus == 0 && a.expectContinue && code == 417 && ex.canReplay()) {
        // The request stored nothing: it goes again from its start, without the expectation, on
        // a connection of its own (the refused one may still wait for the body).
        a.expectContinue = false;
        a.fresh = true;
        ex.resend();
        return true;
    }
    if (waitStatus == 0 && connectionDied(r, ex, rc)) {
        bool again = false;
        *st = closedBeforeAnswer(r, m, ex, rc, a.tries, &again);
        if (!again) return false;
        a.fresh = true;
        // A server that let the wait pass is not waited for again (nor refuses again).
        if (ex.bodyStarted && !r->sawContinue) a.expectContinue = false;
        ex.resend();
        return true;
    }
    if (waitStatus == 0 && !r->stale.looped() && loginEnded(r, hadLogin)) {
        // Sent again from its start with a fresh login, once, unless some of the body has gone
        // (after a fresh login the handle holds none that had worked: no third try).
        if (!ex.producerStarted) {
            forgetLogin(r);
            ex.resend();
            return true;
        }
        if (status) *status = 401;
        *st = refused(r, m, VX_E_HTTP_LOGIN_ENDED,
                      "the server answered 401 to a login that had worked, after part of the body had gone");
        return false;
    }
    *st = finish(r, m, ex, rc, waitStatus, status);
    return false;
}

}  // namespace

StatusCode run(RequestImpl* r, Method m, Exchange& ex, int32_t* status, curl_slist* extra, int64_t bodyLength,
               bool hasBody) {
    if (status) *status = 0;
    ex.req = r;
    ex.change = changes(r, m);
    StatusCode st = 0;
    if (ex.change && !hasBody && loginLearntFirst(r, status, &st)) return st;
    ex.bodyLength = !hasBody ? 0 : bodyLength > 0 ? bodyLength : ex.producer ? -1 : 0;
    r->stale.reset();
    curl_slist* base = withCallerHeaders(r, extra);
    if (hasBody && bodyLength <= 0 && ex.producer) base = curl_slist_append(base, "Transfer-Encoding: chunked");
    Attempt a;
    a.expectContinue = hasBody && waitsForContinue(r, ex, bodyLength);
    // Until the server's word, a refusal of the expectation may come after part of the body.
    ex.keepReplay = a.expectContinue && ex.producer;
    for (bool again = true; again;) {
        ++a.tries;
        const bool hadLogin = r->primed;
        StatusCode waitStatus = 0;
        const CURLcode rc = sendOnce(r, m, ex, base, hasBody, bodyLength, a, &waitStatus);
        learnAuth(r, false);
        again = sendsAgain(r, m, ex, rc, waitStatus, hadLogin, a, status, &st);
    }
    curl_easy_setopt(r->curl, CURLOPT_FRESH_CONNECT, 0L);
    curl_slist_free_all(base);
    if (st == 0 && ex.sink) st = ex.sink->consume(ex.sink, nullptr, 0, 1);   // the one final call
    return st;
}

}  // namespace qelnet::http
