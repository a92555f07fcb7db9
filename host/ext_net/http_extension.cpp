// vxhttp on libcurl. One easy handle per request object, so the Digest state learnt by one
// exchange serves the next; uploads whose producer cannot rewind learn the server's scheme
// first with a HEAD, then send the body once with credentials already in place. Requests made
// for an HttpClient share its connections, DNS and TLS sessions (a curl share handle), take
// over the easy handle (with its Digest state) of a released request for the same server and
// credentials, and know the scheme the server asked for before: no HEAD once it is known.
// The scheme is only ever the one a server's (or proxy's) own challenge named: credentials go
// to a server that asked for them, never up front to one that did not.
// Redirects are never followed, the proxy is always set explicitly, TLS peers are always
// verified, and traces never show credentials. Replies are bounded: a non-2xx body is read up
// to a few KiB, a PROPFIND or PROPPATCH reply kept whole up to QEL_DAV_REPLY_LIMIT bytes, and a
// reply given to handlers is parsed as it arrives. A GET body reaches its sink's final call only
// when its length is proved. A server that asked for Digest is never answered with Basic later
// in the run, a login whose nonce ended is given again, and a server that ends every fresh nonce
// at once is given up at its second stale answer to a request. A server that did not answer
// 100 Continue, or refused the expectation with 417 (the request then goes again without it),
// is not waited for again in the run.
// Servers close kept connections without a word: a request that meets a closed one before any
// answer is sent again on a fresh connection (a few times at most) when it cannot have been
// carried out: a read, or a change whose body had not gone whole. A change's body therefore
// waits for 100 Continue (the dead connection shows before it goes), and a change that cannot
// wait goes on a connection of its own; a kept connection older than the server's last close
// is not reused.
#include "host/ext_net/http_request.h"

namespace qelnet {
namespace {

using namespace http;

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
CurlGlobal& curlGlobal() {
    static CurlGlobal g;
    return g;
}

std::string inUtf8(int32_t encoding, const char* text, int64_t length) {
    if (!text || length <= 0) return {};
    std::string_view in(text, static_cast<size_t>(length));
    std::string out;
    if (encoding == 0 || encoding == kEncodingUtf8 || qelhost::transcode(encoding, kEncodingUtf8, in, out))
        out.assign(in);
    return out;
}

StatusCode takeUserInfo(std::string& url, std::string& user, std::string& password, std::string* origin = nullptr);

StatusCode reqSendGet(HttpRequest* self, int64_t, int64_t, int64_t, int32_t* status, BodySink* sink) {
    auto* r = static_cast<RequestImpl*>(self);
    Exchange ex;
    ex.sink = sink;
    return run(r, Method::get, ex, status, nullptr, 0, false);
}
StatusCode reqSendPut(HttpRequest* self, const char16_t* contentType, int64_t contentTypeUnits, int32_t,
                      int64_t bodyLength, int64_t, int64_t, int32_t* status, BodyProducer* producer) {
    auto* r = static_cast<RequestImpl*>(self);
    if (StatusCode st = probeAuth(r)) return st;
    if (r->stale.looped()) {   // the probe met the loop: no body goes
        if (status) *status = r->answerCode;
        return 0;
    }
    curl_slist* headers = nullptr;
    if (contentType && contentTypeUnits > 0) {
        std::string ct;
        std::string_view raw(reinterpret_cast<const char*>(contentType), static_cast<size_t>(contentTypeUnits) * 2);
        if (qelhost::transcode(kEncodingUtf16, kEncodingUtf8, raw, ct) == 0 &&
            ct.find_first_of("\r\n") == std::string::npos)
            headers = curl_slist_append(headers, ("Content-Type: " + ct).c_str());
    }
    Exchange ex;
    ex.producer = producer;
    if (!producer) ex.producerDone = true;
    return run(r, Method::put, ex, status, headers, bodyLength, true);
}
void reqRelease(HttpRequest* self) {
    auto* r = static_cast<RequestImpl*>(self);
    if (r->curl && r->client) giveBackHandle(r);
    else if (r->client) clientRelease(r->client);
    if (r->curl) curl_easy_cleanup(r->curl);
    pubWipe(r->password);
    pubWipe(r->proxyPassword);
    delete r;
}
StatusCode reqSendHead(HttpRequest* self, int32_t* status) {
    auto* r = static_cast<RequestImpl*>(self);
    Exchange ex;
    return run(r, Method::head, ex, status, nullptr, 0, false);
}
StatusCode reqSendDelete(HttpRequest* self, int64_t, int64_t, int32_t* status) {
    Exchange ex;
    return run(static_cast<RequestImpl*>(self), Method::del, ex, status, nullptr, 0, false);
}
StatusCode reqSendMkcol(HttpRequest* self, int64_t, int64_t, int32_t* status) {
    Exchange ex;
    return run(static_cast<RequestImpl*>(self), Method::mkcol, ex, status, nullptr, 0, false);
}

int64_t davReplyLimit() { return positiveConfigNumber(kDavReplyLimitConfig, kDefaultDavReplyLimit); }

// A PROPFIND or PROPPATCH; its 207 reply either kept whole (up to the limit) and parsed into
// *reply, or, with handlers, parsed through them as it arrives.
StatusCode sendXml(RequestImpl* r, Method m, int32_t depth, XmlDocument* body, int32_t* status, XmlDocument** reply,
                   XmlHandlers* handlers = nullptr) {
    if (reply) *reply = nullptr;
    Exchange ex;
    ex.collect = handlers == nullptr;
    ex.collectLimit = static_cast<size_t>(davReplyLimit());
    // What a refused reply is called in messages: a LOCK answers a property, not a multistatus.
    const std::string what = m == Method::other ? "WebDAV reply to " + r->otherMethod + " " + r->url
                                                : "WebDAV multistatus reply to " + std::string(methodName(r, m)) + " " + r->url;
    struct StreamRelease {
        ReplyStream* s;
        ~StreamRelease() {
            if (s) replyStreamRelease(s);
        }
    } stream{handlers ? replyStreamCreate(r->encoding, handlers, r->journal, what) : nullptr};
    if (handlers && !stream.s) return VX_E_NOMEM;
    ex.stream = stream.s;
    if (ex.stream) ex.streamLimit = davReplyLimit() * kListingFactor;
    curl_slist* headers = nullptr;
    if (body) {
        if (StatusCode st = serializeXml(body, ex.fixedBody)) {
            journalFailure(r->journal, st, methodName(r, m));
            return st;
        }
        headers = curl_slist_append(headers, ("Content-Type: text/xml; charset=\"" + xmlOutputCharset(body) + "\"").c_str());
    }
    if (m == Method::propfind) headers = curl_slist_append(headers, depth == 0 ? "Depth: 0" : depth == 1 ? "Depth: 1" : "Depth: infinity");
    StatusCode st = run(r, m, ex, status, headers, static_cast<int64_t>(ex.fixedBody.size()), true);
    if (st) return st;
    if (status && *status == 207 && reply) {
        st = parseXml(ex.collected, r->encoding, 0, r->journal, reply, what);
        if (st) return replyRefused(r, m, ex, st, true);
    }
    return 0;
}
StatusCode reqSendPropfind(HttpRequest* self, int32_t depth, XmlDocument* body, int32_t* status, XmlDocument** reply) {
    return sendXml(static_cast<RequestImpl*>(self), Method::propfind, depth, body, status, reply);
}
StatusCode reqSendPropfindTo(HttpRequest* self, int32_t depth, XmlDocument* body, int32_t* status,
                             XmlHandlers* handlers) {
    if (!handlers) return VX_E_BAD_ARGUMENT;
    return sendXml(static_cast<RequestImpl*>(self), Method::propfind, depth, body, status, nullptr, handlers);
}
StatusCode reqSendProppatch(HttpRequest* self, int64_t, XmlDocument* body, int64_t, int64_t, int32_t* status,
                            XmlDocument** reply) {
    return sendXml(static_cast<RequestImpl*>(self), Method::proppatch, 0, body, status, reply);
}
StatusCode reqSendMethod(HttpRequest* self, const char* method, int64_t methodLength, XmlDocument* body,
                         int32_t* status, XmlDocument** reply) {
    auto* r = static_cast<RequestImpl*>(self);
    std::string name(method ? method : "", static_cast<size_t>(method && methodLength > 0 ? methodLength : 0));
    if (name.empty() || name.size() > 32 || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
        return VX_E_BAD_ARGUMENT;
    r->otherMethod = name;
    return sendXml(r, Method::other, 0, body, status, reply);
}
// A header of the last answer, or empty.
std::string lastHeader(RequestImpl* r, std::string_view name) {
    for (const auto& [hn, hv] : r->responseHeaders)
        if (hn.size() == name.size() && ciStartsWith(hn, name)) return hv;
    return {};
}

// What a status of the last answer means beyond its reason phrase: where a redirect points,
// a login that cannot be given.
std::string statusCause(RequestImpl* r, int32_t httpStatus) {
    if (httpStatus != r->answerCode) return {};
    if (httpStatus >= 300 && httpStatus <= 399) {
        std::string to = lastHeader(r, "location").substr(0, 500);
        std::string user, password;
        if (!to.empty()) takeUserInfo(to, user, password);
        pubWipe(password);
        return "; redirects are not followed: give the final URL" + (to.empty() ? std::string() : " (the server points to " + to + ")");
    }
    if ((httpStatus == 401 || httpStatus == 407) && r->stale.looped()) return std::string("; ") + StaleNonceWatch::kCause;
    if (httpStatus == 401 && !r->digestUsable && !r->digestAlgorithm.empty() && !(r->challenged & CURLAUTH_BASIC))
        return "; the server asks for Digest with algorithm " + r->digestAlgorithm + ", which is not supported";
    return {};
}

char* reqStatusText(HttpRequest* self, HostAllocator* pool, int32_t httpStatus) {
    auto* r = static_cast<RequestImpl*>(self);
    std::string text = std::to_string(httpStatus);
    auto it = r->reasons.find(httpStatus);
    std::string reason = it != r->reasons.end() ? it->second : standardReason(httpStatus);
    reason += statusCause(r, httpStatus);
    std::string conv;
    if (!reason.empty()) {
        if (r->encoding != kEncodingUtf8 && qelhost::transcode(kEncodingUtf8, r->encoding, reason, conv) == 0) reason = conv;
        text += " " + reason;
    }
    if (!pool) return nullptr;
    auto* out = static_cast<char*>(pool->alloc(pool, static_cast<int64_t>(text.size()) + 1, 0));
    if (!out) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}
StatusCode reqAddHeader(HttpRequest* self, const char* name, int64_t nameLength, const char* value, int64_t valueLength) {
    auto* r = static_cast<RequestImpl*>(self);
    if (!name || nameLength <= 0 || valueLength < 0) return VX_E_BAD_ARGUMENT;
    std::string n(name, static_cast<size_t>(nameLength));
    std::string v = value ? std::string(value, static_cast<size_t>(valueLength)) : std::string();
    if (n.find_first_of(":\r\n ") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) return VX_E_BAD_ARGUMENT;
    if (ciStartsWith(n, "authorization") || ciStartsWith(n, "proxy-authorization")) return VX_E_NOT_SUPPORTED;
    r->headers.push_back(n + ": " + v);
    return 0;
}
StatusCode reqResponseHeader(HttpRequest* self, const char* name, int64_t nameLength, const char** value,
                             int64_t* valueLength) {
    auto* r = static_cast<RequestImpl*>(self);
    if (!name || nameLength <= 0) return VX_E_BAD_ARGUMENT;
    std::string_view n(name, static_cast<size_t>(nameLength));
    for (const auto& [hn, hv] : r->responseHeaders) {
        if (hn.size() == n.size() && ciStartsWith(hn, n)) {
            if (value) *value = hv.c_str();
            if (valueLength) *valueLength = static_cast<int64_t>(hv.size());
            return 0;
        }
    }
    return VX_E_NOT_FOUND;
}

StatusCode reqExpectBody(HttpRequest* self, int64_t length) {
    static_cast<RequestImpl*>(self)->expectedBody = length >= 0 ? length : -1;
    return 0;
}

// Splits "user:password@" off a URL so it never travels inside a URL text; *origin, when asked,
// is the URL's origin, from the same parse.
StatusCode takeUserInfo(std::string& url, std::string& user, std::string& password, std::string* origin) {
    CURLU* u = curl_url();
    if (!u) return VX_E_NOMEM;
    StatusCode st = 0;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        st = VX_E_HTTP_BAD_URL;
    } else {
        char* part = nullptr;
        // curl refuses to decode an escape of a control character: such a login is refused.
        CURLUcode userRc = curl_url_get(u, CURLUPART_USER, &part, CURLU_URLDECODE);
        if (userRc == CURLUE_OK && part) {
            if (user.empty()) user = part;
            curl_free(part);
            part = nullptr;
        }
        if (userRc == CURLUE_URLDECODE) user.assign(1, '\n');
        CURLUcode passwordRc = curl_url_get(u, CURLUPART_PASSWORD, &part, CURLU_URLDECODE);
        if (passwordRc == CURLUE_URLDECODE) password.assign(1, '\n');
        if (passwordRc == CURLUE_OK && part) {
            if (password.empty()) password = part;
            pubWipe(part, std::strlen(part));
            curl_free(part);
            part = nullptr;
        }
        curl_url_set(u, CURLUPART_USER, nullptr, 0);
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
        if (origin) *origin = urlOrigin(u);
        if (curl_url_get(u, CURLUPART_URL, &part, 0) == CURLUE_OK && part) {
            pubWipe(url);
            url = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(u);
    return st;
}

// The name of the first value that holds a control character, else null.
const char* controlled(std::initializer_list<std::pair<const std::string&, const char*>> values) {
    for (const auto& [value, name] : values)
        if (pubHasControl(value)) return name;
    return nullptr;
}

HttpClient* extCreateClient(HttpExtension*, Journal*, int64_t) {
    curlGlobal();
    auto* c = new ClientImpl();
    c->reserved0 = nullptr;
    c->reserved1 = nullptr;
    c->release = [](HttpClient* self) { clientRelease(static_cast<ClientImpl*>(self)); };
    c->share = curl_share_init();
    if (c->share) {
        curl_share_setopt(c->share, CURLSHOPT_LOCKFUNC, &shareLock);
        curl_share_setopt(c->share, CURLSHOPT_UNLOCKFUNC, &shareUnlock);
        curl_share_setopt(c->share, CURLSHOPT_USERDATA, c);
        for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
            curl_share_setopt(c->share, CURLSHOPT_SHARE, d);
    }
    return c;
}

HttpRequest* extCreateRequest(HttpExtension*, const HttpRequestDesc* desc, Journal* journal, int64_t) {
    curlGlobal();
    if (!desc || !desc->url || desc->urlLength <= 0) {
        journalFailure(journal, VX_E_HTTP_BAD_URL, "no URL");
        return nullptr;
    }
    auto* r = new RequestImpl();
    r->sendGet = &reqSendGet;
    r->sendPut = &reqSendPut;
    r->release = &reqRelease;
    r->sendHead = &reqSendHead;
    r->sendDelete = &reqSendDelete;
    r->sendMkcol = &reqSendMkcol;
    r->sendPropfind = &reqSendPropfind;
    r->sendProppatch = &reqSendProppatch;
    r->statusText = &reqStatusText;
    r->addHeader = &reqAddHeader;
    r->responseHeader = &reqResponseHeader;
    r->sendPropfindTo = &reqSendPropfindTo;
    r->sendMethod = &reqSendMethod;
    r->expectBody = &reqExpectBody;
    r->journal = journal;
    r->encoding = desc->sessionEncoding ? desc->sessionEncoding : kEncodingUtf8;
    r->debug = desc->debug != 0;
    r->resendable = (desc->flags & kHttpResendable) != 0;
    r->trace = desc->debug ? desc->traceTarget : nullptr;
    r->wait = static_cast<NVXHttpWaitCB*>(desc->wait);
    r->url = inUtf8(r->encoding, desc->url, desc->urlLength);
    r->proxy = inUtf8(r->encoding, desc->proxyUrl, desc->proxyUrlLength);
    r->user = inUtf8(r->encoding, desc->user, desc->userLength);
    r->password = inUtf8(r->encoding, desc->password, desc->passwordLength);
    // Nothing with a control character goes into a request line or header (a CR LF in a user
    // name would add a header of its own); user information in a URL counts decoded.
    const char* refused = controlled({{r->url, "the URL (COLLECTION_URL, PARENT_URL or the location)"},
                                      {r->proxy, "HTTP_PROXY_URL"},
                                      {r->user, "the login user (HTTP_USER, the URL's user or the token's)"},
                                      {r->password, "the password (HTTP_PASSWORD, the URL's or the token)"}});
    StatusCode st = 0;
    std::string origin;
    if (!refused) st = takeUserInfo(r->url, r->user, r->password, &origin);
    if (st == 0 && !refused && !r->proxy.empty()) st = takeUserInfo(r->proxy, r->proxyUser, r->proxyPassword);
    if (st == 0 && !refused)
        refused = controlled({{r->user, "the user in the URL (its %XX escapes decoded)"},
                              {r->password, "the password in the URL (its %XX escapes decoded)"},
                              {r->proxyUser, "the user in HTTP_PROXY_URL (its %XX escapes decoded)"},
                              {r->proxyPassword, "the password in HTTP_PROXY_URL (its %XX escapes decoded)"}});
    if (refused) {
        qelhost::failureDetail(VX_E_HTTP_CONTROL_CHAR, refused);
        journalFailure(journal, VX_E_HTTP_CONTROL_CHAR, refused);
        reqRelease(r);
        return nullptr;
    }
    if (st == 0) r->origin = std::move(origin);
    if (st == 0) {
        std::string scheme = r->url.substr(0, r->url.find(':'));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
        if (scheme != "http" && scheme != "https") st = VX_E_HTTP_BAD_URL;
    }
    if (st == 0) {
        r->caFile = caFileSetting();
        if (std::string problem = caFileProblem(r->caFile); !problem.empty()) {
            qelhost::failureDetail(VX_E_HTTP_TLS, problem);
            journalFailure(journal, VX_E_HTTP_TLS, problem);
            reqRelease(r);
            return nullptr;
        }
        if (desc->client) {
            r->client = static_cast<ClientImpl*>(desc->client);
            r->clientKey = clientKey(r->url, r->user, r->password, r->proxy, r->proxyUser, r->proxyPassword);
            r->curl = takeHandle(r);
        } else {
            r->curl = curl_easy_init();
        }
        if (!r->curl) st = VX_E_NOMEM;
    }
    if (st) {
        // The URL may hold credentials: name only the failure.
        journalFailure(journal, st, "request URL");
        reqRelease(r);
        return nullptr;
    }
    return r;
}
void extRelease(HttpExtension* self) { delete self; }

StatusCode createHttpExtension(Journal*, HostExtension** out) {
    curlGlobal();
    auto* x = new HttpExtension{&extCreateClient, &extCreateRequest, &extRelease};
    *out = reinterpret_cast<HostExtension*>(x);
    return 0;
}
qelhost::ExtensionRegistrar g_httpExtension(u"vxhttp", &createHttpExtension);

}  // namespace
}  // namespace qelnet
