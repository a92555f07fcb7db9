// Logins: which scheme a server (or proxy) asked for, learnt from its challenges and remembered
// for the client, the probe before a body that cannot be sent twice, and a Digest nonce that ended.
#include "host/ext_net/http_request.h"

namespace qelnet::http {

bool hasLogin(const RequestImpl* r) { return !r->user.empty() || !r->password.empty(); }
bool hasProxyLogin(const RequestImpl* r) {
    return !r->proxy.empty() && (!r->proxyUser.empty() || !r->proxyPassword.empty());
}
// What curl may answer a challenge with: the scheme learnt, else either of ours. With two
// schemes curl sends nothing until a challenge names one.
long allowedSchemes(long picked) { return picked > 0 ? picked : (CURLAUTH_BASIC | CURLAUTH_DIGEST); }
// A server that asked for Digest in this run is answered with Digest only.
long serverSchemes(RequestImpl* r) {
    return digestAskedBefore(r->origin) ? CURLAUTH_DIGEST : allowedSchemes(r->authPicked);
}

// A Digest login is given to the server or the proxy: its nonce may end between two requests.
bool digestLogin(const RequestImpl* r) {
    return (hasLogin(r) && r->authPicked == CURLAUTH_DIGEST) ||
           (hasProxyLogin(r) && r->proxyAuthPicked == CURLAUTH_DIGEST);
}

// The server and the proxy between, as the memory of 100 Continue knows them.
std::string continueKey(const RequestImpl* r) { return r->origin + "\n" + r->proxy; }

// Learns which scheme the server (and proxy) want before a body that cannot be sent twice: a
// scheme not known yet, or Digest on a handle that has no nonce yet (it would be challenged in
// the middle of the body). A server that does not answer 100 Continue gets the body without a
// wait: under Digest each such body follows a probe, which renews a nonce that ended.
bool needsProbe(RequestImpl* r) {
    bool server = hasLogin(r) && (r->authPicked == 0 || (r->authPicked == CURLAUTH_DIGEST && !r->primed));
    bool proxy = hasProxyLogin(r) &&
                 (r->proxyAuthPicked == 0 || (r->proxyAuthPicked == CURLAUTH_DIGEST && !r->primed));
    return server || proxy || (digestLogin(r) && answersNoContinue(continueKey(r)));
}

// After an exchange: the schemes the challenges named (Digest before Basic), and whether the
// handle now holds a login. Without a challenge nothing is learnt, unless this was the probe:
// then the server asked for nothing, and none is sent up front. A server that asked for Digest
// in this run is never answered with Basic: such an offer is refused, not learnt.
void learnAuth(RequestImpl* r, bool probe) {
    auto pick = [](long offered) { return (offered & CURLAUTH_DIGEST) ? CURLAUTH_DIGEST : offered & CURLAUTH_BASIC; };
    if (r->challenged & CURLAUTH_DIGEST) rememberDigestAsked(r->origin);
    if (hasLogin(r)) {
        long p = pick(r->challenged);
        if (p == CURLAUTH_BASIC && (r->authPicked == CURLAUTH_DIGEST || digestAskedBefore(r->origin)))
            r->weakerRefused = true;
        else if (p)
            r->authPicked = p;
        else if (probe && r->authPicked == 0)
            r->authPicked = kNoLogin;
        if (r->authPicked == CURLAUTH_BASIC && !r->weakerRefused) noteBasicLogin(r->url);
    }
    if (hasProxyLogin(r)) {
        if (long p = pick(r->proxyChallenged)) r->proxyAuthPicked = p;
        else if (probe && r->proxyAuthPicked == 0) r->proxyAuthPicked = kNoLogin;
    }
    long code = responseCode(r);
    if (code != 0 && code != 401 && code != 407 && (r->challenged || r->proxyChallenged)) r->primed = true;
    rememberSchemes(r);
}

// Before an exchange: what the last one's answer said is forgotten.
void clearAnswer(RequestImpl* r) {
    r->responseHeaders.clear();
    r->errorBuffer[0] = 0;
    r->challenged = r->proxyChallenged = 0;
    r->answerCode = 0;
    r->weakerRefused = r->digestUsable = r->sawContinue = false;
    r->digestAlgorithm.clear();
}

StatusCode probeAuth(RequestImpl* r) {
    if (!needsProbe(r)) return 0;
    r->stale.reset();
    setCommon(r, Method::head);
    curl_slist* headers = withCallerHeaders(r, nullptr);
    if (headers) curl_easy_setopt(r->curl, CURLOPT_HTTPHEADER, headers);
    clearAnswer(r);
    StatusCode waitStatus = 0;
    CURLcode rc = performWaiting(r, &waitStatus);
    curl_slist_free_all(headers);
    if (waitStatus) return waitStatus;
    if (rc != CURLE_OK) return 0;   // the real request will report it
    learnAuth(r, true);
    return 0;
}

// The handle forgets the login it held (a nonce the server no longer takes), keeping its
// connections: the next exchange is challenged anew.
void forgetLogin(RequestImpl* r) {
    curl_easy_reset(r->curl);
    if (r->client && r->client->share) curl_easy_setopt(r->curl, CURLOPT_SHARE, r->client->share);
    r->primed = false;
}

// A login that had worked was answered 401 while the server still asks for Digest: its nonce
// ended (Apache says stale=true; curl answers that itself when it can send the body again).
bool loginEnded(RequestImpl* r, bool hadLogin) {
    return hadLogin && responseCode(r) == 401 && (r->challenged & CURLAUTH_DIGEST) && !r->weakerRefused;
}

}  // namespace qelnet::http
