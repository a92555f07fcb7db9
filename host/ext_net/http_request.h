// What the files of the host's vxhttp extension share: a request's state (RequestImpl), one
// exchange of it (Exchange), what a client keeps between requests (ClientImpl), and the steps
// each file gives the others. http_client.cpp keeps connections and handles, http_callbacks.cpp
// is what curl calls during a transfer, http_login.cpp learns and gives logins,
// http_exchange.cpp runs one request to its outcome, http_extension.cpp is the extension's
// entry points.
#pragma once
#include <curl/curl.h>
#include "host/net_shared/curl_policy.h"
#include "host/net_shared/curl_transfer.h"
#include "host/net_shared/stale_nonce.h"
#include "host/ext_net/continue_memory.h"
#include "common/services/http_flags.h"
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

namespace qelnet::http {

// Of a body that is not the answer (a 4xx or 5xx page), what is read before the exchange ends:
// enough for a connection to be kept after a short page, never an endless one.
inline constexpr size_t kErrorBodyLimit = 16 << 10;
// A PROPFIND or PROPPATCH reply kept whole to be parsed as a tree: QEL_DAV_REPLY_LIMIT bytes,
// 64 MiB unless set. A reply read through handlers holds nothing but is bounded in time: it
// may be kListingFactor times that.
inline constexpr char kDavReplyLimitConfig[] = "QEL_DAV_REPLY_LIMIT";
inline constexpr int64_t kDefaultDavReplyLimit = int64_t{64} << 20;
inline constexpr int64_t kListingFactor = 16;
// How long a body that cannot be sent twice waits for the server's 100 Continue while a login
// may be asked for: an ended nonce or a challenge is answered within a round trip, before the
// body goes. A server that lets the wait pass is remembered and not waited for again.
inline constexpr long kExpectContinueMs = 1000;
// Of a producer's body that went after that wait without the server's word, the bytes kept to
// send it once more should the server then refuse the expectation (417): it stored nothing.
// A server that waits for more than this before refusing fails the request with its 417.
inline constexpr size_t kReplayLimit = size_t{8} << 20;
// A request whose connection the server closed before answering is sent this many times at
// most, the later ones on fresh connections.
inline constexpr int kConnectionTries = 3;
// Seconds a kept connection may idle before it is not reused (curl's own default).
inline constexpr long kDefaultConnectionAge = 118;

// A scheme learnt for no login: the server answered without a challenge.
inline constexpr long kNoLogin = -1;

struct RequestImpl;
struct ClientImpl;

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
    bool keepReplay = false;              // keep what the producer hands out (no 100 Continue yet)
    bool replayLost = false;              // ... more than kReplayLimit went: it cannot be replayed
    bool replaying = false;               // the body comes again from `replay`, then the producer
    std::string replay;                   // the producer's bytes handed out so far
    size_t replayOffset = 0;
    // Whether the body can go again from its start: nothing of the producer's handed out, or
    // everything it handed out kept.
    bool canReplay() const { return !producerStarted || (!replayLost && (keepReplay || replaying)); }
    void resend() {                       // the same request once more, from its start
        callbackStatus = 0;
        replaying = !replay.empty();
        replayOffset = 0;
        keepReplay = false;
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
    const Exchange* sending = nullptr;            // the exchange whose body is going, while it runs
    bool askedContinue = false;                   // ... and it asked for 100 Continue
    bool expectRefused = false;                   // ... and was ended at the 417 that refused it
    bool resendable = false;                      // the caller looks up a lost answer (kHttpResendable)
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

enum class Method { get, head, put, del, mkcol, propfind, proppatch, other };

// http_callbacks.cpp
bool ciStartsWith(std::string_view line, std::string_view prefix);
int debugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user);
size_t headerCallback(char* data, size_t size, size_t count, void* user);
long responseCode(RequestImpl* r);
void countResponsesEnded(Exchange& ex, std::string_view data);
size_t writeCallback(char* data, size_t size, size_t count, void* user);
size_t readCallback(char* buffer, size_t size, size_t count, void* user);
int seekCallback(void* user, curl_off_t offset, int origin);

// http_client.cpp
void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* user);
void shareUnlock(CURL*, curl_lock_data data, void* user);
std::string clientKey(const std::string& url, const std::string& user, const std::string& password,
                      const std::string& proxy, const std::string& proxyUser, const std::string& proxyPassword);
void rememberSchemes(RequestImpl* r);
CURL* takeHandle(RequestImpl* r);
void giveBackHandle(RequestImpl* r);
void clientRelease(ClientImpl* c);
CURLcode performWaiting(RequestImpl* r, StatusCode* waitStatus);

// http_login.cpp
bool hasLogin(const RequestImpl* r);
bool hasProxyLogin(const RequestImpl* r);
long allowedSchemes(long picked);
long serverSchemes(RequestImpl* r);
bool digestLogin(const RequestImpl* r);
std::string continueKey(const RequestImpl* r);
void learnAuth(RequestImpl* r, bool probe);
void clearAnswer(RequestImpl* r);
StatusCode probeAuth(RequestImpl* r);
void forgetLogin(RequestImpl* r);
bool loginEnded(RequestImpl* r, bool hadLogin);

// http_exchange.cpp
const char* standardReason(int32_t code);
// The request's method as sent (sendMethod's own, LOCK or UNLOCK, for Method::other).
const char* methodName(const RequestImpl* r, Method m);
void setCommon(RequestImpl* r, Method m);
curl_slist* withCallerHeaders(RequestImpl* r, curl_slist* headers);
StatusCode refused(RequestImpl* r, Method m, StatusCode st, const std::string& why);
StatusCode replyRefused(RequestImpl* r, Method m, const Exchange& ex, StatusCode st, bool ended);
StatusCode run(RequestImpl* r, Method m, Exchange& ex, int32_t* status, curl_slist* extra, int64_t bodyLength,
               bool hasBody);

}  // namespace qelnet::http
