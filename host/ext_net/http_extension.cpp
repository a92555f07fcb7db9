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
#include <curl/curl.h>
#include "host/net_shared/curl_policy.h"
#include "host/net_shared/curl_transfer.h"
#include "host/net_shared/stale_nonce.h"
#include "host/ext_net/continue_memory.h"
#include "host/ext_xml/login_memory.h"
#include "host/ext_xml/reply_parser.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "common/services/shared_types.h"
#include "common/plain_text.h"
#include "common/shown_text.h"
#include "common/url.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/net_shared/xml_document.h"

namespace qelnet {
namespace {


// Of a body that is not the answer (a 4xx or 5xx page), what is read before the exchange ends:
// enough for a connection to be kept after a short page, never an endless one.
constexpr size_t kErrorBodyLimit = 16 << 10;
// A PROPFIND or PROPPATCH reply kept whole to be parsed as a tree: QEL_DAV_REPLY_LIMIT bytes,
// 64 MiB unless set. A reply read through handlers holds nothing but is bounded in time: it
// may be kListingFactor times that.
constexpr char kDavReplyLimitConfig[] = "QEL_DAV_REPLY_LIMIT";
constexpr int64_t kDefaultDavReplyLimit = int64_t{64} << 20;
constexpr int64_t kListingFactor = 16;
// How long a body that cannot be sent twice waits for the server's 100 Continue while a login
// may be asked for: an ended nonce or a challenge is answered within a round trip, before the
// body goes. A server that lets the wait pass is remembered and not waited for again.
constexpr long kExpectContinueMs = 1000;
// A request whose connection the server closed before answering is sent this many times at
// most, the later ones on fresh connections.
constexpr int kConnectionTries = 3;
// Seconds a kept connection may idle before it is not reused (curl's own default).
constexpr long kDefaultConnectionAge = 118;

// A scheme learnt for no login: the server answered without a challenge.
constexpr long kNoLogin = -1;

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

bool ciStartsWith(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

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

struct RequestImpl;
struct ClientImpl;
void clientRelease(ClientImpl* c);
StatusCode takeUserInfo(std::string& url, std::string& user, std::string& password);

struct Exchange {
    RequestImpl* req = nullptr;
    BodySink* sink = nullptr;
    BodyProducer* producer = nullptr;
    StatusCode callbackStatus = 0;        // producer's or sink's own status
    const char* block = nullptr;          // producer's current block
    int64_t blockLeft = 0;
    bool producerDone = false;
    std::string fixedBody;                // body of PROPFIND / PROPPATCH
    size_t fixedOffset = 0;
    std::string collected;                // reply of PROPFIND / PROPPATCH
    bool collect = false;
    size_t collectLimit = 0;
    bool tooLarge = false;                // the collected reply passed its limit
    ReplyStream* stream = nullptr;        // a 207 reply parsed as it arrives
    int64_t otherBody = 0;                // bytes of a non-2xx body seen
    bool otherBodyCut = false;            // ... and the exchange ended after kErrorBodyLimit
    int64_t received = 0;                 // bytes of the final answer's body
    int64_t streamLimit = 0;              // bytes a reply parsed as it arrives may have
    bool producerStarted = false;         // the producer handed out a block: the body cannot go again
    bool bodyStarted = false;             // some of the body was handed to curl
    bool bodyWhole = false;               // ... and all of it: a change may have been carried out
    int64_t linesAtWhole = 0;             // status lines seen when it went whole
    int64_t bodyLength = 0;               // bytes the body has; -1: a producer's, of no given length
    int64_t handed = 0;                   // bytes of it handed to curl
    int64_t responsesEnded = 0;           // end tags of multistatus responses in a 207 reply
    std::string tail;                     // the reply's last bytes, for an end tag cut between two
    bool change = false;                  // the request changes what the server holds
    bool unaskedEncoding = false;         // a GET body of no listed length came with a Content-Encoding
    bool overLength = false;              // a GET body passed the length it must have
    void resend() {                       // the same request once more, from its start
        callbackStatus = 0;
        fixedOffset = 0;
        bodyStarted = bodyWhole = false;
        handed = 0;
        collected.clear();
        tooLarge = otherBodyCut = false;
        responsesEnded = 0;
        tail.clear();
        otherBody = received = 0;
    }
};

struct RequestImpl : HttpRequest {
    CURL* curl = nullptr;
    std::string url, proxy, user, password, proxyUser, proxyPassword, caFile;
    bool debug = false;
    Journal* trace = nullptr;
    Journal* journal = nullptr;
    NVXHttpWaitCB* wait = nullptr;
    int32_t encoding = kEncodingUtf8;
    std::vector<std::string> headers;             // added by the caller
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    std::map<int32_t, std::string> reasons;       // reason phrase per status seen
    long authPicked = 0;                          // scheme the server's challenge named; kNoLogin
    long proxyAuthPicked = 0;                     // scheme the proxy's challenge named; kNoLogin
    long challenged = 0, proxyChallenged = 0;     // schemes offered by 401 / 407 answers of this exchange
    int32_t answerCode = 0;                       // status line of the answer being read
    bool primed = false;                          // the handle has logged in (holds a Digest nonce)
    int64_t statusLines = 0;                      // status lines seen by this request, interim ones too
    char errorBuffer[CURL_ERROR_SIZE] = {};
    ClientImpl* client = nullptr;
    std::string clientKey;                        // server and credentials, for the client's caches
    std::string otherMethod;                      // the method of sendMethod
    std::string origin;                           // "http://host:port" of the URL
    int64_t expectedBody = -1;                    // length a GET body must have; -1: none known
    // Of the answer being read: its body's framing and coding, and what its challenges offered.
    int64_t contentLength = -1;                   // a readable Content-Length; -1: none
    bool contentLengthBad = false;                // one that cannot be read, or two that differ
    bool chunked = false;
    std::string contentEncoding;
    bool digestUsable = false;                    // a Digest challenge of an algorithm curl speaks
    std::string digestAlgorithm;                  // ... else the algorithm asked for
    bool weakerRefused = false;                   // a Basic-only challenge after Digest, not answered
    bool sawContinue = false;                     // a 100 Continue came in this exchange
    StaleNonceWatch stale;                        // stale answers to the caller's request
};

// What a client keeps between requests: the shared connection cache, idle easy handles by
// server and credentials, and the authentication schemes servers asked for.
struct ClientImpl : HttpClient {
    struct Idle {
        std::string key;
        CURL* curl;
        bool primed;
    };
    std::mutex mutex;
    CURLSH* share = nullptr;
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];
    std::vector<Idle> idle;
    std::vector<CURLM*> idleMultis;                          // multi handles between transfers
    std::map<std::string, std::pair<long, long>> schemes;   // key -> server, proxy scheme
    std::map<std::string, std::chrono::steady_clock::time_point> closedAt;   // server -> it last closed one
    int refs = 1;                                            // the client and its live requests
};
constexpr size_t kIdleHandles = 8;

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ClientImpl*>(user)->shareLocks[data].lock();
}
void shareUnlock(CURL*, curl_lock_data data, void* user) { static_cast<ClientImpl*>(user)->shareLocks[data].unlock(); }

// Origin and credentials (passwords only as a hash): requests with the same key may take over
// each other's handle and scheme.
std::string clientKey(const std::string& url, const std::string& user, const std::string& password,
                      const std::string& proxy, const std::string& proxyUser, const std::string& proxyPassword) {
    std::string origin(PubUrl::parse(url).originOrText());
    size_t h = std::hash<std::string>{}(password) ^ (std::hash<std::string>{}(proxyPassword) << 1);
    return origin + '\n' + user + '\n' + proxy + '\n' + proxyUser + '\n' + std::to_string(h);
}

void rememberSchemes(RequestImpl* r) {
    if (!r->client) return;
    std::lock_guard lock(r->client->mutex);
    auto& known = r->client->schemes[r->clientKey];
    if (r->authPicked) known.first = r->authPicked;
    if (r->proxyAuthPicked) known.second = r->proxyAuthPicked;
}

// A handle of a released request for the same key, with the schemes known for it; else a new
// handle on the client's share.
CURL* takeHandle(RequestImpl* r) {
    ClientImpl* c = r->client;
    std::lock_guard lock(c->mutex);
    c->refs++;
    if (auto it = c->schemes.find(r->clientKey); it != c->schemes.end()) {
        r->authPicked = it->second.first;
        r->proxyAuthPicked = it->second.second;
    }
    for (size_t i = c->idle.size(); i-- > 0;)
        if (c->idle[i].key == r->clientKey) {
            CURL* curl = c->idle[i].curl;
            r->primed = c->idle[i].primed;
            c->idle.erase(c->idle.begin() + static_cast<std::ptrdiff_t>(i));
            return curl;
        }
    CURL* curl = curl_easy_init();
    if (curl && c->share) curl_easy_setopt(curl, CURLOPT_SHARE, c->share);
    return curl;
}

void giveBackHandle(RequestImpl* r) {
    ClientImpl* c = r->client;
    // The request's buffers and callbacks go with it: an idle handle points at none of them.
    CURL* h = r->curl;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    CURL* drop = nullptr;
    {
        std::lock_guard lock(c->mutex);
        c->idle.push_back({r->clientKey, r->curl, r->primed});
        if (c->idle.size() > kIdleHandles) {
            drop = c->idle.front().curl;
            c->idle.erase(c->idle.begin());
        }
    }
    if (drop) curl_easy_cleanup(drop);
    r->curl = nullptr;
    clientRelease(c);
}

void clientRelease(ClientImpl* c) {
    {
        std::lock_guard lock(c->mutex);
        if (--c->refs > 0) return;
    }
    for (auto& i : c->idle) curl_easy_cleanup(i.curl);
    for (CURLM* m : c->idleMultis) curl_multi_cleanup(m);
    if (c->share) curl_share_cleanup(c->share);
    delete c;
}

// Runs the request's transfer on a multi handle the client keeps (one per transfer running at
// once), so that a session's requests do not each make and drop one.
CURLcode performWaiting(RequestImpl* r, StatusCode* waitStatus) {
    ClientImpl* c = r->client;
    CURLM* multi = nullptr;
    if (c && r->wait && r->wait->sleep) {
        {
            std::lock_guard lock(c->mutex);
            if (!c->idleMultis.empty()) {
                multi = c->idleMultis.back();
                c->idleMultis.pop_back();
            }
        }
        if (!multi) multi = curl_multi_init();
    }
    CURLcode rc = curlPerformWaiting(r->curl, r->wait, waitStatus, multi);
    if (multi) {
        std::lock_guard lock(c->mutex);
        c->idleMultis.push_back(multi);
    }
    return rc;
}

void traceLine(RequestImpl* r, std::string_view prefix, std::string_view text) {
    if (!r->trace || r->trace->stamp != kJournalStamp || !r->trace->log) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string line(prefix);
    if (ciStartsWith(text, "authorization:")) line += "Authorization: [redacted]";
    else if (ciStartsWith(text, "proxy-authorization:")) line += "Proxy-Authorization: [redacted]";
    else line += text;
    // Keep a password out of a line even where it was never meant to appear.
    for (const std::string* secret : {&r->password, &r->proxyPassword}) {
        if (secret->size() < 2) continue;
        for (size_t at; (at = line.find(*secret)) != std::string::npos;) line.replace(at, secret->size(), "[redacted]");
    }
    Insertion ins = insText(line.data(), static_cast<int64_t>(line.size()));
    r->trace->log(r->trace, 1, VX_N_HTTP_TRACE, &ins, 1);
}

int debugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* r = static_cast<RequestImpl*>(user);
    std::string_view text(data, size);
    switch (type) {
        case CURLINFO_TEXT: traceLine(r, "* ", text); break;
        case CURLINFO_HEADER_OUT: {
            // One call carries the whole header block.
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string_view::npos) end = text.size();
                std::string_view line = text.substr(start, end - start);
                if (!line.empty() && line != "\r") traceLine(r, "> ", line);
                start = end + 1;
            }
            break;
        }
        case CURLINFO_HEADER_IN: traceLine(r, "< ", text); break;
        default: break;   // bodies are not traced
    }
    return 0;
}

// The scheme a challenge names (its first word); schemes we do not speak count as none.
long schemeOf(std::string_view challenge) {
    if (ciStartsWith(challenge, "digest") && (challenge.size() == 6 || challenge[6] == ' ')) return CURLAUTH_DIGEST;
    if (ciStartsWith(challenge, "basic") && (challenge.size() == 5 || challenge[5] == ' ')) return CURLAUTH_BASIC;
    return 0;
}

// The algorithm a Digest challenge names ("MD5" when it names none).
std::string digestAlgorithm(std::string_view challenge) {
    std::string lowerCase(challenge);
    std::transform(lowerCase.begin(), lowerCase.end(), lowerCase.begin(), ::tolower);
    for (size_t at = lowerCase.find("algorithm"); at != std::string::npos; at = lowerCase.find("algorithm", at + 1)) {
        if (at > 0 && lowerCase[at - 1] != ' ' && lowerCase[at - 1] != ',') continue;
        size_t eq = lowerCase.find_first_not_of(" ", at + 9);
        if (eq == std::string::npos || lowerCase[eq] != '=') continue;
        size_t start = lowerCase.find_first_not_of(" \"", eq + 1);
        if (start == std::string::npos) break;
        size_t end = lowerCase.find_first_of(" \",", start);
        return std::string(challenge.substr(start, std::min<size_t>(end == std::string::npos ? challenge.size() : end, start + 40) - start));
    }
    return "MD5";
}

// The algorithms curl's Digest answers.
bool digestSpoken(std::string algorithm) {
    std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(), ::toupper);
    for (const char* known : {"MD5", "MD5-SESS", "SHA-256", "SHA-256-SESS", "SHA-512-256", "SHA-512-256-SESS"})
        if (algorithm == known) return true;
    return false;
}

// A Content-Length value as a number; false when it is none (not digits, or past 63 bits).
bool readLength(std::string_view v, int64_t* out) {
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
    *out = std::stoll(std::string(v));
    return true;
}

// What the header of the answer says of its body's framing and coding.
void noteBodyHeader(RequestImpl* r, const std::string& name, const std::string& value) {
    if (ciStartsWith(name, "content-length") && name.size() == 14) {
        int64_t n = 0;
        if (!readLength(value, &n) || (r->contentLength >= 0 && r->contentLength != n)) r->contentLengthBad = true;
        else r->contentLength = n;
    } else if (ciStartsWith(name, "transfer-encoding") && name.size() == 17) {
        std::string v = value;
        std::transform(v.begin(), v.end(), v.begin(), ::tolower);
        r->chunked = v.find("chunked") != std::string::npos;
    } else if (ciStartsWith(name, "content-encoding") && name.size() == 16) {
        std::string v = value;
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
        if (!ciStartsWith(v, "identity") || v.size() != 8) r->contentEncoding = v.substr(0, 100);
    }
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<RequestImpl*>(user);
    size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!r->stale.see(line)) return 0;   // a stale-nonce loop: the transfer ends here
    if (line.rfind("HTTP/", 0) == 0) {
        r->statusLines++;
        r->responseHeaders.clear();
        r->answerCode = 0;
        r->contentLength = -1;
        r->contentLengthBad = r->chunked = false;
        r->contentEncoding.clear();
        // "HTTP/1.1 404 Not Found"
        size_t sp1 = line.find(' ');
        if (sp1 != std::string::npos) {
            int32_t code = std::atoi(line.c_str() + sp1 + 1);
            r->answerCode = code;
            if (code == 100) r->sawContinue = true;
            size_t sp2 = line.find(' ', sp1 + 1);
            // The phrase is the server's text: bounded here, escaped where it is shown.
            if (code > 0 && sp2 != std::string::npos) r->reasons[code] = line.substr(sp2 + 1, 200);
        }
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        std::string name = line.substr(0, colon);
        if (r->answerCode == 401 && ciStartsWith(name, "www-authenticate") && name.size() == 16) {
            long scheme = schemeOf(value);
            r->challenged |= scheme;
            if (scheme == CURLAUTH_DIGEST) {
                std::string algorithm = digestAlgorithm(value);
                if (digestSpoken(algorithm)) r->digestUsable = true;
                else r->digestAlgorithm = algorithm;
            }
        }
        if (r->answerCode == 407 && ciStartsWith(name, "proxy-authenticate") && name.size() == 18)
            r->proxyChallenged |= schemeOf(value);
        noteBodyHeader(r, name, value);
        if (r->responseHeaders.size() < 100) r->responseHeaders.emplace_back(std::move(name), value);
    }
    return n;
}

long responseCode(RequestImpl* r) {
    long code = 0;
    curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// Counts "</response>" (with any prefix) in the reply as it comes, for a message about where a
// cut reply ended.
void countResponsesEnded(Exchange& ex, std::string_view data) {
    constexpr size_t kKeep = 64;
    std::string text = ex.tail;
    text.append(data);
    const size_t fresh = ex.tail.size();
    for (size_t at = text.find("response>"); at != std::string::npos; at = text.find("response>", at + 1)) {
        if (at + 9 <= fresh) continue;   // counted with the bytes before
        size_t open = text.rfind("</", at);
        if (open == std::string::npos || at - open > 40) continue;
        std::string_view prefix(text.data() + open + 2, at - open - 2);
        if (prefix.empty() || (prefix.back() == ':' && prefix.find_first_of(" <>/\"") == std::string_view::npos))
            ex.responsesEnded++;
    }
    ex.tail = text.size() > kKeep ? text.substr(text.size() - kKeep) : text;
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    long code = responseCode(ex->req);
    if (code < 200 || code > 299) {
        // Only 2xx bodies reach the caller; of any other, a few KiB are read and no more.
        ex->otherBody += static_cast<int64_t>(n);
        if (ex->otherBody <= static_cast<int64_t>(kErrorBodyLimit)) return n;
        ex->otherBodyCut = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // We never ask for a coding. A body we do not keep, or an XML reply (a coded one is no
    // document), is read whatever its label; a GET body is the stored file only at its listed
    // length (proved at its end), and without one a labelled body is not known to be the file.
    if (!ex->req->contentEncoding.empty() && ex->sink && ex->req->expectedBody < 0) {
        ex->unaskedEncoding = true;
        return CURL_WRITEFUNC_ERROR;
    }
    ex->received += static_cast<int64_t>(n);
    if (ex->sink && ex->req->expectedBody >= 0 &&
        (ex->received > ex->req->expectedBody ||
         (ex->req->contentLength >= 0 && ex->req->contentLength != ex->req->expectedBody))) {
        ex->overLength = true;   // more than the listing gave: not read on
        return CURL_WRITEFUNC_ERROR;
    }
    if (ex->streamLimit > 0 && ex->received > ex->streamLimit) {
        ex->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (ex->stream && code != 207) {
        ex->otherBody += static_cast<int64_t>(n);   // no multistatus: not read beyond a few KiB
        if (ex->otherBody <= static_cast<int64_t>(kErrorBodyLimit)) return n;
        ex->otherBodyCut = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (code == 207) countResponsesEnded(*ex, std::string_view(data, n));
    if (ex->stream) return replyStreamFeed(ex->stream, data, n) ? n : CURL_WRITEFUNC_ERROR;
    if (ex->collect) {
        if (ex->collected.size() + n > ex->collectLimit) {
            ex->tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        ex->collected.append(data, n);
        return n;
    }
    if (!ex->sink || n == 0) return n;
    StatusCode st = ex->sink->consume(ex->sink, data, static_cast<int64_t>(n), 0);
    if (st) {
        ex->callbackStatus = st;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

void noteHanded(Exchange* ex, size_t n) {
    ex->handed += static_cast<int64_t>(n);
    bool whole = ex->bodyLength >= 0 ? ex->handed >= ex->bodyLength : ex->producerDone && ex->blockLeft == 0;
    if (whole && !ex->bodyWhole) ex->linesAtWhole = ex->req->statusLines;
    ex->bodyWhole = whole;
}

size_t readCallback(char* buffer, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t room = size * count;
    ex->bodyStarted = true;
    if (!ex->producer) {
        size_t n = std::min(room, ex->fixedBody.size() - ex->fixedOffset);
        std::memcpy(buffer, ex->fixedBody.data() + ex->fixedOffset, n);
        ex->fixedOffset += n;
        noteHanded(ex, n);
        return n;
    }
    while (ex->blockLeft == 0 && !ex->producerDone) {
        const void* data = nullptr;
        int64_t length = 0;
        ex->producerStarted = true;
        StatusCode st = ex->producer->produce(ex->producer, &data, &length);
        if (st == PUB_CB_END_OF_DATA) {
            ex->producerDone = true;
        } else if (st) {
            ex->callbackStatus = st;
            return CURL_READFUNC_ABORT;
        } else {
            ex->block = static_cast<const char*>(data);
            ex->blockLeft = (data && length > 0) ? length : 0;
        }
    }
    size_t n = std::min(room, static_cast<size_t>(ex->blockLeft));
    if (n) std::memcpy(buffer, ex->block, n);
    ex->block += n;
    ex->blockLeft -= static_cast<int64_t>(n);
    noteHanded(ex, n);
    return n;
}

int seekCallback(void* user, curl_off_t offset, int origin) {
    auto* ex = static_cast<Exchange*>(user);
    // curl sends a request again by itself when a reused connection gave back nothing; a change
    // whose body went whole may have been carried out, and is not sent again blindly.
    // A body asked for again by an answer (a login's challenge) goes again.
    if (ex->change && ex->bodyWhole && ex->req->statusLines == ex->linesAtWhole) return CURL_SEEKFUNC_CANTSEEK;
    if (!ex->producer && origin == SEEK_SET && offset >= 0 && static_cast<size_t>(offset) <= ex->fixedBody.size()) {
        ex->fixedOffset = static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
    return CURL_SEEKFUNC_CANTSEEK;
}

enum class Method { get, head, put, del, mkcol, propfind, proppatch, other };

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

const char* methodName(Method m) {
    switch (m) {
        case Method::get: return "GET"; case Method::head: return "HEAD"; case Method::put: return "PUT";
        case Method::del: return "DELETE"; case Method::mkcol: return "MKCOL"; case Method::propfind: return "PROPFIND";
        case Method::proppatch: return "PROPPATCH";
        case Method::other: return "";
    }
    return "GET";
}

void setCommon(RequestImpl* r, Method m) {
    // No curl_easy_reset: it would forget the Digest state learnt by an earlier exchange.
    CURL* c = r->curl;
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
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
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodName(m));
            break;
        case Method::propfind: case Method::proppatch:
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodName(m));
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

// A transfer that broke off: its status, with the cause recorded for the message that names it.
StatusCode brokeOff(RequestImpl* r, Method m, const Exchange& ex, CURLcode rc, long code) {
    StatusCode st = curlStatus(rc);
    std::string why = r->errorBuffer;
    if (why.empty()) why = curl_easy_strerror(rc);
    std::string detail;
    if (code > 0 && st == VX_E_HTTP_TRANSFER) {
        // The server answered and then the exchange broke: the reply was cut short.
        st = VX_E_HTTP_CUT_SHORT;
        detail = std::string(methodName(m)) + " answered " + answerText(r, code) + ", then the reply ended after " +
                 std::to_string(ex.received) + " bytes of its body: " + why;
    } else {
        detail = std::string(methodName(m)) + " " + r->url + ": " + why;
    }
    qelhost::failureDetail(st, detail);
    journalFailure(r->journal, st, st == VX_E_HTTP_CUT_SHORT ? std::string(methodName(m)) : detail);
    return st;
}

// A failure of the exchange with its cause, for the journal and the message that reports it.
StatusCode refused(RequestImpl* r, Method m, StatusCode st, const std::string& why) {
    std::string detail = std::string(methodName(m)) + " " + r->url + ": " + why;
    qelhost::failureDetail(st, detail);
    journalFailure(r->journal, st, methodName(m));
    return st;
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
        std::string detail = std::string(methodName(m)) + " " + r->url + ", " +
                             std::to_string(ex.received) + " bytes of the reply received";
        qelhost::failureDetail(waitStatus, detail);
        journalFailure(r->journal, waitStatus, detail);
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
        std::string detail = std::string(methodName(m)) + " " + r->url + ": more than " + std::to_string(limit) + " bytes";
        qelhost::failureDetail(VX_E_DAV_REPLY_TOO_LARGE, detail);
        journalFailure(r->journal, VX_E_DAV_REPLY_TOO_LARGE, detail);
        return VX_E_DAV_REPLY_TOO_LARGE;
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
// server known to let the wait pass or to refuse the expectation.
bool waitsForContinue(RequestImpl* r, const Exchange& ex, int64_t bodyLength) {
    if (answersNoContinue(continueKey(r))) return false;
    bool loginOpen = (hasLogin(r) && r->authPicked <= 0) || (hasProxyLogin(r) && r->proxyAuthPicked <= 0);
    if (ex.producer && (loginOpen || digestLogin(r))) return true;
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
    bool canResend = !(ex.producer && ex.producerStarted);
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

StatusCode run(RequestImpl* r, Method m, Exchange& ex, int32_t* status, curl_slist* extra, int64_t bodyLength,
               bool hasBody) {
    if (status) *status = 0;
    ex.req = r;
    ex.change = changes(r, m);
    ex.bodyLength = !hasBody ? 0 : bodyLength > 0 ? bodyLength : ex.producer ? -1 : 0;
    r->stale.reset();
    curl_slist* base = withCallerHeaders(r, extra);
    if (hasBody && bodyLength <= 0 && ex.producer) base = curl_slist_append(base, "Transfer-Encoding: chunked");
    bool expectContinue = hasBody && waitsForContinue(r, ex, bodyLength);
    StatusCode st = 0;
    int tries = 0;
    bool fresh = false;
    for (;;) {
        ++tries;
        bool hadLogin = r->primed;
        clearAnswer(r);
        setCommon(r, m);
        CURL* c = r->curl;
        // A change whose body does not wait for the server's word (none, or a server that
        // does not give it) could meet a connection the server closed only once it is whole,
        // when it may have been carried out: it goes on a connection of its own.
        pickConnection(r, fresh || (ex.change && !expectContinue));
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
        curl_slist* headers = attemptHeaders(base, hasBody, expectContinue);
        if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        StatusCode waitStatus = 0;
        CURLcode rc = performWaiting(r, &waitStatus);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        learnAuth(r, false);
        long code = responseCode(r);
        // The body went without the server's word: it lets the wait pass, and is not waited for again.
        if (expectContinue && ex.bodyStarted && !r->sawContinue && code != 417) rememberNoContinue(continueKey(r));
        if (waitStatus == 0 && expectContinue && code == 417 && !ex.producerStarted) {
            // The server refuses the expectation: the request goes again without it, and the
            // server is not asked to expect again in the run.
            rememberNoContinue(continueKey(r));
            expectContinue = false;
            ex.resend();
            continue;
        }
        if (waitStatus == 0 && connectionDied(r, ex, rc)) {
            bool again = false;
            st = closedBeforeAnswer(r, m, ex, rc, tries, &again);
            if (again) {
                fresh = true;
                ex.resend();
                continue;
            }
            break;
        }
        if (waitStatus == 0 && !r->stale.looped() && loginEnded(r, hadLogin)) {
            // Sent again from its start with a fresh login, once, unless some of the body has gone
            // (after a fresh login the handle holds none that had worked: no third try).
            if (!ex.producerStarted) {
                forgetLogin(r);
                ex.resend();
                continue;
            }
            if (status) *status = 401;
            st = refused(r, m, VX_E_HTTP_LOGIN_ENDED,
                         "the server answered 401 to a login that had worked, after part of the body had gone");
            break;
        }
        st = finish(r, m, ex, rc, waitStatus, status);
        break;
    }
    curl_easy_setopt(r->curl, CURLOPT_FRESH_CONNECT, 0L);
    curl_slist_free_all(base);
    if (st == 0 && ex.sink) {
        st = ex.sink->consume(ex.sink, nullptr, 0, 1);    // the one final call
    }
    return st;
}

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
                                                : "WebDAV multistatus reply to " + std::string(methodName(m)) + " " + r->url;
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
            journalFailure(r->journal, st, m == Method::other ? r->otherMethod.c_str() : methodName(m));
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

// Splits "user:password@" off a URL so it never travels inside a URL text.
StatusCode takeUserInfo(std::string& url, std::string& user, std::string& password) {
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
    if (!refused) st = takeUserInfo(r->url, r->user, r->password);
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
    if (st == 0) r->origin = urlOrigin(r->url);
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
qelhost::ExtensionRegistrar g_register(u"vxhttp", &createHttpExtension);

}  // namespace
}  // namespace qelnet
