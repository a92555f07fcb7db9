// SOAP 1.1 calls of vxexml: the document is POSTed as text/xml with its quoted SOAPAction on
// libcurl (TLS peers verified, no proxy from the environment, the caller's wait object used
// while idle), and the reply is parsed as it arrives straight into the caller's handlers
// (reply_parser.h). One easy handle per thread keeps the connection to the server between calls.
#include <curl/curl.h>
#include "host/net_shared/curl_policy.h"
#include "host/net_shared/curl_transfer.h"
#include "host/net_shared/stale_nonce.h"
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include "common/services/shared_types.h"
#include "common/plain_text.h"
#include "common/url.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/ext_xml/login_memory.h"
#include "host/ext_xml/reply_parser.h"
#include "host/ext_xml/soap_call.h"
#include "host/net_shared/xml_document.h"

namespace qelnet {
namespace {

const qelhost::MessageText kTexts[] = {
    {VX_E_SOAP_FAULT, "The SOAP call answered with a fault: %1"},
    {VX_E_SOAP_HTTP, "The SOAP call failed: %1"},
    {VX_E_SOAP_TOO_LARGE, "The server refused the SOAP request as over its maximum request length: %1"},
    {VX_E_SOAP_REPLY_TOO_LARGE, "The SOAP reply is larger than any reply of the service can be: %1"},
};
qelhost::MessageRegistrar g_messages(kTexts);

std::string toUtf8(int32_t encoding, const char* text, int64_t length) {
    if (!text || length <= 0) return {};
    std::string_view in(text, static_cast<size_t>(length));
    std::string out;
    if (isUtf8Encoding(encoding) || qelhost::transcode(encoding, kEncodingUtf8, in, out)) out.assign(in);
    return out;
}

struct CurlOnce {
    CurlOnce() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The calling thread's connection to its SOAP servers, and the login schemes they asked for.
struct ThreadConnection {
    CURL* curl = nullptr;
    std::map<std::string, long> schemes;   // "host user" -> scheme sent up front
    ~ThreadConnection() {
        if (curl) curl_easy_cleanup(curl);
    }
};
thread_local ThreadConnection t_connection;

// The method a SOAPAction names: what follows its last '/'.
std::string methodOf(const std::string& action) { return action.substr(action.find_last_of('/') + 1); }

// No SharePoint reply is larger: a 2 GB document as base64 with its envelope. The
// configuration value QEL_SOAP_REPLY_LIMIT (bytes) lowers it, so the refusal can be tested.
constexpr int64_t kMaxReply = int64_t{3} << 30;
constexpr char kReplyLimitConfig[] = "QEL_SOAP_REPLY_LIMIT";

int64_t replyLimit() { return std::min(positiveConfigNumber(kReplyLimitConfig, kMaxReply), kMaxReply); }
// Of a reply, what messages and traces show.
constexpr size_t kKeptReply = 64 << 10;
// A failure page is read up to this, a fault (500) up to kFaultBodyLimit: neither is a document.
constexpr int64_t kErrorBodyLimit = 16 << 10;
constexpr int64_t kFaultBodyLimit = 1 << 20;

struct Exchange {
    std::string url, action, user, password, trace;
    SoapRequestBody body;
    std::string reply;                  // the reply's first kKeptReply bytes
    long httpStatus = 0;
    CURL* curl = nullptr;
    ReplyParser* parser = nullptr;      // fed as the reply arrives, when its status is 2xx or 500
    bool decided = false, parsing = false, tooLarge = false, cutFault = false;
    long decidedCode = 0;
    int64_t received = 0, sent = 0, maxReply = kMaxReply;
    int64_t failureBody = 0;            // bytes of a reply of status 300 or more
    bool failureBodyCut = false;        // ... read no further
    StaleNonceWatch stale;              // the login's stale answers
    int64_t size() const { return static_cast<int64_t>(body.head.size() + body.tail.size()) + body.spoolLength; }
};

size_t receive(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t n = size * count;
    x->received += static_cast<int64_t>(n);
    if (x->received > x->maxReply) {
        x->tooLarge = true;
        return 0;
    }
    if (x->reply.size() < kKeptReply) x->reply.append(data, std::min(n, kKeptReply - x->reply.size()));
    // Decided per response: a login asked for (401) comes before the answer on one transfer.
    long code = 0;
    curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &code);
    if (!x->decided || code != x->decidedCode) {
        x->parsing = x->parser && ((code >= 200 && code < 300) || code == 500);
        x->decided = true;
        x->decidedCode = code;
    }
    // What is not the answer is read only so far: a page of a few KiB, a fault of 1 MiB.
    if (code >= 300) {
        x->failureBody += static_cast<int64_t>(n);
        if (x->failureBody > (code == 500 ? kFaultBodyLimit : kErrorBodyLimit)) {
            x->failureBodyCut = true;
            return 0;
        }
    }
    // A handler that has its answer, or a reply past a bound or not well-formed, ends the transfer:
    // nothing more of it is read.
    if (x->parsing && !x->parser->feed(data, n, false)) return 0;
    return n;
}

// Header lines only watch the login: nothing else of them is kept.
size_t receiveHeader(char* data, size_t size, size_t count, void* user) {
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return static_cast<Exchange*>(user)->stale.see(line) ? size * count : 0;
}

// The request body: head, the spooled text, tail.
size_t sendBody(char* buffer, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t room = size * count, out = 0;
    const SoapRequestBody& b = x->body;
    auto from = [&](std::string_view part, int64_t start) {
        if (x->sent < start || x->sent >= start + static_cast<int64_t>(part.size()) || out == room) return;
        size_t at = static_cast<size_t>(x->sent - start), n = std::min(room - out, part.size() - at);
        std::memcpy(buffer + out, part.data() + at, n);
        out += n;
        x->sent += static_cast<int64_t>(n);
    };
    from(b.head, 0);
    int64_t spoolStart = static_cast<int64_t>(b.head.size());
    if (out < room && x->sent >= spoolStart && x->sent < spoolStart + b.spoolLength) {
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room - out), spoolStart + b.spoolLength - x->sent));
        size_t got = std::fread(buffer + out, 1, want, b.spool);
        if (got == 0) return CURL_READFUNC_ABORT;
        out += got;
        x->sent += static_cast<int64_t>(got);
    }
    from(b.tail, spoolStart + b.spoolLength);
    return out;
}

// Only a rewind to the start is asked for (a login that makes the request go again).
int rewindBody(void* user, curl_off_t offset, int origin) {
    auto* x = static_cast<Exchange*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    x->sent = 0;
    if (x->body.spool && std::fseek(x->body.spool, 0, SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
    return CURL_SEEKFUNC_OK;
}

void writeTrace(const Exchange& x, CURLcode rc) {
    if (x.trace.empty()) return;
    std::ofstream f(x.trace, std::ios::app | std::ios::binary);
    if (!f) return;
    f << "> POST " << pubUrlWithoutUserInfo(x.url) << "\n> Content-Type: text/xml; charset=utf-8\n> SOAPAction: \"" << x.action
      << "\"\n";
    if (!x.user.empty()) f << "> Authorization: [redacted]\n";
    f << "\n" << x.body.head;
    if (x.body.spool) f << "[" << x.body.spoolLength << " bytes of text]" << x.body.tail;
    f << "\n";
    if (rc != CURLE_OK) f << "< " << curl_easy_strerror(rc) << "\n\n";
    else f << "< HTTP " << x.httpStatus << "\n\n" << x.reply << "\n\n";
}

void setOptions(CURL* c, Exchange& x, curl_slist* headers, long scheme, const std::string& caFile) {
    curl_easy_setopt(c, CURLOPT_URL, x.url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (x.body.spool) {
        std::fseek(x.body.spool, 0, SEEK_SET);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &sendBody);
        curl_easy_setopt(c, CURLOPT_READDATA, &x);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &rewindBody);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, &x);
    } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, x.body.head.data());
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &receiveHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(x.maxReply));
    applyTransportPolicy(c, std::string(), caFile);
    if (!x.user.empty() || !x.password.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, x.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, x.password.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, scheme ? scheme : (CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
}

// POSTs the request; the reply body and HTTP status land in x.
StatusCode post(Exchange& x, NVXHttpWaitCB* wait, Journal* journal) {
    static CurlOnce once;
    ThreadConnection& conn = t_connection;
    if (!conn.curl) conn.curl = curl_easy_init();
    if (!conn.curl) return VX_E_NOMEM;
    CURL* c = conn.curl;
    x.curl = c;
    curl_easy_reset(c);   // keeps the connection cache
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    std::string schemeKey = loginKey(x.url, x.user);
    long scheme = conn.schemes.count(schemeKey) ? conn.schemes[schemeKey] : 0;
    // A server that asked for Digest in this run is answered with Digest only.
    const std::string origin = urlOrigin(x.url);
    if (digestAskedBefore(origin)) scheme = CURLAUTH_DIGEST;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    headers = curl_slist_append(headers, ("SOAPAction: \"" + x.action + "\"").c_str());
    headers = curl_slist_append(headers, "Expect:");
    x.maxReply = replyLimit();
    std::string caFile = caFileSetting();
    if (std::string problem = caFileProblem(caFile); !problem.empty()) {
        curl_slist_free_all(headers);
        qelhost::failureDetail(VX_E_HTTP_TLS, problem);
        journalFailure(journal, VX_E_HTTP_TLS, problem);
        return VX_E_HTTP_TLS;
    }
    setOptions(c, x, headers, scheme, caFile);
    StatusCode waitStatus = 0;
    CURLcode rc = curlPerformWaiting(c, wait, &waitStatus);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.httpStatus);
    long avail = 0;
    curl_easy_getinfo(c, CURLINFO_HTTPAUTH_AVAIL, &avail);
    if (avail & CURLAUTH_DIGEST) rememberDigestAsked(origin);
    if (rc == CURLE_OK && !scheme && !x.user.empty() && x.httpStatus != 401 && avail && !(avail & CURLAUTH_DIGEST))
        conn.schemes[schemeKey] = CURLAUTH_BASIC;
    bool login = !x.user.empty() || !x.password.empty();
    bool weaker = login && scheme == CURLAUTH_DIGEST && x.httpStatus == 401 && (avail & CURLAUTH_BASIC) &&
                  !(avail & CURLAUTH_DIGEST);
    if (login && !weaker && (scheme == CURLAUTH_BASIC || (!scheme && (avail & CURLAUTH_BASIC) && !(avail & CURLAUTH_DIGEST))))
        noteBasicLogin(x.url);
    curlDropRequestState(c);
    curl_easy_setopt(c, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
    curl_slist_free_all(headers);
    writeTrace(x, rc);
    if (statusIs(waitStatus, VX_E_NET_STALLED)) journalFailure(journal, waitStatus, pubUrlWithoutUserInfo(x.url));
    if (waitStatus) return waitStatus;
    const std::string method = methodOf(x.action);
    if (std::string why = headerOverflow(rc, errorBuffer, x.httpStatus > 0 && x.received == 0); !why.empty()) {
        qelhost::failureDetail(VX_E_HTTP_HEADER_TOO_LARGE, "SOAP " + method + " " + pubUrlWithoutUserInfo(x.url) + ": " + why);
        journalFailure(journal, VX_E_HTTP_HEADER_TOO_LARGE, "SOAP " + method);
        return VX_E_HTTP_HEADER_TOO_LARGE;
    }
    if (weaker) {
        qelhost::failureDetail(VX_E_HTTP_WEAKER_LOGIN, "SOAP " + method + " " + pubUrlWithoutUserInfo(x.url) + ": " + weakerLoginText(origin));
        journalFailure(journal, VX_E_HTTP_WEAKER_LOGIN, "SOAP " + method);
        return VX_E_HTTP_WEAKER_LOGIN;
    }
    if (x.stale.looped()) return 0;   // the login refused: its status is the outcome
    if (x.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        journalFailure(journal, VX_E_SOAP_REPLY_TOO_LARGE, pubUrlWithoutUserInfo(x.url));
        return VX_E_SOAP_REPLY_TOO_LARGE;
    }
    if (rc == CURLE_WRITE_ERROR && x.parser && x.parser->stopped()) return 0;
    if (rc == CURLE_WRITE_ERROR && x.failureBodyCut) {
        x.parser = nullptr;   // a fault cut short is no document: its status is the outcome
        x.cutFault = true;
        return 0;
    }
    if (rc != CURLE_OK) {
        StatusCode st = curlStatus(rc);
        std::string why = pubUrlWithoutUserInfo(x.url) + ": " + (errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc));
        journalFailure(journal, st, why);
        return st;
    }
    return 0;
}

// What a reply that is no SOAP envelope says: an HTML page's title, else its first line.
std::string serverText(const std::string& reply) {
    std::string text;
    auto open = reply.find("<title>");
    if (open == std::string::npos) open = reply.find("<TITLE>");
    if (open != std::string::npos) {
        auto close = reply.find('<', open + 7);
        text = reply.substr(open + 7, close == std::string::npos ? std::string::npos : close - open - 7);
    } else if (reply.find("Envelope") == std::string::npos) {
        text = reply.substr(0, reply.find_first_of("\r\n"));
    }
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.size() > 200) text.resize(200);
    return text;
}

// HTTP 413, or the page ASP.NET answers a request over its maxRequestLength with.
bool overRequestLimit(long status, const std::string& text) {
    return status == 413 || (status >= 400 && text.find("Maximum request length exceeded") != std::string::npos);
}

}  // namespace

StatusCode soapInvoke(std::string_view document, const SoapCallDesc* call, int32_t encoding, XmlHandlers* handlers,
                      Journal* journal) {
    SoapRequestBody body;
    body.head = document;
    return soapInvokeBody(body, call, encoding, handlers, journal);
}

StatusCode soapInvokeBody(const SoapRequestBody& body, const SoapCallDesc* call, int32_t encoding,
                          XmlHandlers* handlers, Journal* journal) {
    if (!call || !call->url || call->urlLength <= 0 || !handlers) {
        journalFailure(journal, VX_E_BAD_ARGUMENT, "SOAP call description");
        return VX_E_BAD_ARGUMENT;
    }
    int32_t enc = call->encoding ? call->encoding : (encoding ? encoding : kEncodingUtf8);
    Exchange x;
    x.url = toUtf8(enc, call->url, call->urlLength);
    x.action = toUtf8(enc, call->soapAction, call->soapActionLength);
    std::string domain = toUtf8(enc, call->domain, call->domainLength);
    x.user = toUtf8(enc, call->user, call->userLength);
    if (!domain.empty()) x.user = domain + "\\" + x.user;
    x.password = toUtf8(enc, call->password, call->passwordLength);
    x.trace = toUtf8(enc, call->debugFile, call->debugFileLength);
    x.body = body;
    if (x.url.find_first_of("\r\n") != std::string::npos || x.action.find_first_of("\r\n\"") != std::string::npos) {
        pubWipe(x.password);
        journalFailure(journal, VX_E_HTTP_BAD_URL, "SOAP request URL or action");
        return VX_E_HTTP_BAD_URL;
    }
    NVXHttpWaitCB* wait = call->waitHolder ? static_cast<NVXHttpWaitCB*>(call->waitHolder->wait) : nullptr;
    ReplyParser parser(encoding ? encoding : enc, handlers, journal, "SOAP reply to " + methodOf(x.action) + " at " + pubUrlWithoutUserInfo(x.url));
    x.parser = &parser;
    StatusCode st = post(x, wait, journal);
    pubWipe(x.password);
    if (st) return st;
    std::string where = std::to_string(x.httpStatus) + " " + x.action + " " + pubUrlWithoutUserInfo(x.url);
    bool ok = x.httpStatus >= 200 && x.httpStatus < 300;
    if (!ok) {
        std::string said = x.stale.looped() ? StaleNonceWatch::kCause : serverText(x.reply);
        if (!said.empty()) where += ": " + said;
        if (overRequestLimit(x.httpStatus, said)) {
            journalFailure(journal, VX_E_SOAP_TOO_LARGE, where + " (request of " + std::to_string(x.size()) + " bytes)");
            return VX_E_SOAP_TOO_LARGE;
        }
    }
    if (!ok && x.httpStatus != 500) {
        journalFailure(journal, VX_E_SOAP_HTTP, where);
        return VX_E_SOAP_HTTP;
    }
    st = x.cutFault ? VX_E_XML_PARSE : parser.finish();
    if (st == VX_E_XML_PARSE && !ok) {
        journalFailure(journal, VX_E_SOAP_HTTP, where);
        return VX_E_SOAP_HTTP;
    }
    if (st) return st;
    if (!ok) {
        journalFailure(journal, VX_E_SOAP_FAULT, where);
        return VX_E_SOAP_FAULT;
    }
    return 0;
}

}  // namespace qelnet
