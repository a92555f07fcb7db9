// SOAP 1.1 calls of vxexml: the document is POSTed as text/xml with its quoted SOAPAction on
// libcurl (TLS peers verified, no proxy from the environment, the caller's wait object used
// while idle), and the reply is parsed by libxml2's SAX parser straight into the caller's
// handlers: no network access, no DTD, no entity expansion. One easy handle per thread keeps
// the connection to the server between calls.
#include <curl/curl.h>
#include "host/net_shared/curl_transfer.h"
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include "common/services/shared_types.h"
#include "common/plain_text.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/ext_xml/login_memory.h"
#include "host/ext_xml/soap_call.h"
#include "host/ext_xml/xml_bounds.h"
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

bool isUtf8(int32_t encoding) { return encoding == 0 || encoding == kEncodingUtf8; }

std::string toUtf8(int32_t encoding, const char* text, int64_t length) {
    if (!text || length <= 0) return {};
    std::string_view in(text, static_cast<size_t>(length));
    std::string out;
    if (isUtf8(encoding) || qelhost::transcode(encoding, kEncodingUtf8, in, out)) out.assign(in);
    return out;
}

// ------------------------------------------------------------------ reply parsing

struct SaxState {
    XmlHandlers* handlers = nullptr;
    Journal* journal = nullptr;
    int32_t encoding = kEncodingUtf8;
    xmlParserCtxtPtr ctxt = nullptr;
    std::string text;                   // characters of the current element so far
    StatusCode result = 0;              // a handler's answer
    bool refused = false;               // DTD or entity declaration met
    std::deque<std::string> held;       // converted texts of the current call
};

const char* out(SaxState* s, const xmlChar* utf8, int64_t* length) {
    if (!utf8) {
        *length = 0;
        return nullptr;
    }
    std::string_view in(reinterpret_cast<const char*>(utf8));
    if (isUtf8(s->encoding)) {
        *length = static_cast<int64_t>(in.size());
        return in.data();
    }
    std::string conv;
    if (qelhost::transcode(kEncodingUtf8, s->encoding, in, conv)) conv.assign(in);
    s->held.push_back(std::move(conv));
    *length = static_cast<int64_t>(s->held.back().size());
    return s->held.back().c_str();
}

void stop(SaxState* s, StatusCode st) {
    if (s->result == 0) s->result = st;
    xmlStopParser(s->ctxt);
}

// Hands the text gathered since the last tag over in one call.
void flushText(SaxState* s) {
    if (s->text.empty() || s->result) return;
    auto fn = reinterpret_cast<XmlCharactersFn>(s->handlers->onCharacters);
    std::string text;
    text.swap(s->text);
    if (!fn) return;
    if (!isUtf8(s->encoding)) {
        std::string conv;
        if (qelhost::transcode(kEncodingUtf8, s->encoding, text, conv) == 0) text.swap(conv);
    }
    if (StatusCode st = fn(s->handlers, text.data(), static_cast<int64_t>(text.size()))) stop(s, st);
}

// Without entity replacement the parser hands an attribute's '&' (from "&amp;" or "&#38;") on
// as "&#38;"; everything else arrives decoded.
std::string attributeValue(std::string_view raw) {
    std::string v;
    v.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        if (raw.compare(i, 5, "&#38;") == 0) {
            v += '&';
            i += 5;
        } else {
            v += raw[i++];
        }
    }
    return v;
}

void onStart(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int, const xmlChar**,
             int nbAttributes, int, const xmlChar** attributes) {
    auto* s = static_cast<SaxState*>(ctx);
    if (s->result) return;
    // A prefix no declaration binds reaches us without a namespace: names are matched by
    // namespace, so such a reply cannot be read.
    bool unbound = prefix && !uri;
    for (int i = 0; i < nbAttributes && !unbound; ++i) unbound = attributes[5 * i + 1] && !attributes[5 * i + 2];
    if (unbound) {
        journalFailure(s->journal, VX_E_XML_PREFIX, reinterpret_cast<const char*>(localname));
        stop(s, VX_E_XML_PREFIX);
        return;
    }
    flushText(s);
    auto fn = reinterpret_cast<XmlStartElementFn>(s->handlers->onStartElement);
    if (!fn || s->result) return;
    s->held.clear();
    std::vector<std::string> values(static_cast<size_t>(nbAttributes));
    std::vector<XmlAttributeRecord> records(static_cast<size_t>(nbAttributes));
    for (int i = 0; i < nbAttributes; ++i) {
        const xmlChar** a = attributes + 5 * i;   // local name, prefix, URI, value start, value end
        XmlAttributeRecord& r = records[static_cast<size_t>(i)];
        r = {};
        int64_t n = 0;
        r.name = out(s, a[0], &n);
        r.nameLength = static_cast<int32_t>(n);
        r.prefix = out(s, a[1], &r.prefixLength);
        r.nsUri = out(s, a[2], &r.nsUriLength);
        std::string& v = values[static_cast<size_t>(i)];
        v = attributeValue(std::string_view(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3])));
        if (!isUtf8(s->encoding)) {
            std::string conv;
            if (qelhost::transcode(kEncodingUtf8, s->encoding, v, conv) == 0) v.swap(conv);
        }
        r.value = v.c_str();
        r.valueLength = static_cast<int32_t>(v.size());
    }
    int64_t ul = 0, pl = 0, ll = 0;
    const char* u = out(s, uri, &ul);
    const char* p = out(s, prefix, &pl);
    const char* l = out(s, localname, &ll);
    std::string qname = prefix ? std::string(p, static_cast<size_t>(pl)) + ":" + std::string(l, static_cast<size_t>(ll))
                               : std::string(l, static_cast<size_t>(ll));
    if (StatusCode st = fn(s->handlers, u, ul, p, pl, l, ll, qname.c_str(), static_cast<int64_t>(qname.size()),
                           nbAttributes, 0, records.data()))
        stop(s, st);
}

void onEnd(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    auto* s = static_cast<SaxState*>(ctx);
    if (s->result) return;
    flushText(s);
    auto fn = reinterpret_cast<XmlEndElementFn>(s->handlers->onEndElement);
    if (!fn || s->result) return;
    s->held.clear();
    int64_t ul = 0, pl = 0, ll = 0;
    const char* u = out(s, uri, &ul);
    const char* p = out(s, prefix, &pl);
    const char* l = out(s, localname, &ll);
    if (StatusCode st = fn(s->handlers, u, ul, p, pl, l, ll)) stop(s, st);
}

// A text comes in one call up to this size; a longer one (a document's Stream) in pieces of
// about it, so it is never held whole.
constexpr size_t kTextPiece = 1 << 20;

void onCharacters(void* ctx, const xmlChar* ch, int len) {
    auto* s = static_cast<SaxState*>(ctx);
    if (s->result || len <= 0) return;
    s->text.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
    if (s->text.size() >= kTextPiece) flushText(s);
}

void onSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* s = static_cast<SaxState*>(ctx);
    s->refused = true;
    xmlStopParser(s->ctxt);
}
void onEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    onSubset(ctx, nullptr, nullptr, nullptr);
}
xmlEntityPtr onGetEntity(void*, const xmlChar* name) { return xmlGetPredefinedEntity(name); }
void silent(void*, xmlErrorPtr) {}

constexpr size_t kChunk = 1 << 20;   // fed to the parser at a time


// A reply parsed as its bytes arrive, behind the bounds guard: libxml2 sees only whole markup.
class ReplyParser {
public:
    ReplyParser(int32_t encoding, XmlHandlers* handlers, Journal* journal, std::string_view what)
        : what_(what) {
        std::memset(&sax_, 0, sizeof sax_);
        sax_.initialized = XML_SAX2_MAGIC;
        sax_.startElementNs = &onStart;
        sax_.endElementNs = &onEnd;
        sax_.characters = &onCharacters;
        sax_.cdataBlock = &onCharacters;
        sax_.internalSubset = &onSubset;
        sax_.externalSubset = &onSubset;
        sax_.entityDecl = &onEntityDecl;
        sax_.getEntity = &onGetEntity;
        sax_.serror = &silent;
        state_.handlers = handlers;
        state_.journal = journal;
        state_.encoding = encoding ? encoding : kEncodingUtf8;
        ctxt_ = xmlCreatePushParserCtxt(&sax_, &state_, nullptr, 0, nullptr);
        state_.ctxt = ctxt_;
        // The Stream of a document is one text node of 4/3 its size: without XML_PARSE_HUGE the
        // parser refuses one over 10 MB. Entities stay unexpanded and a DOCTYPE is refused, so
        // the lifted limits open no expansion; depth, names and attributes are bounded by the
        // guard instead.
        if (ctxt_)
            xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
    }
    ~ReplyParser() {
        if (ctxt_) xmlFreeParserCtxt(ctxt_);
    }
    ReplyParser(const ReplyParser&) = delete;
    ReplyParser& operator=(const ReplyParser&) = delete;
    // False once the parse has stopped (a handler's answer, a DTD, a bound, a fault in the text).
    bool feed(const char* data, size_t n, bool last) {
        if (!ctxt_ || stopped()) return false;
        auto parse = [this](std::string_view piece) {
            xmlParseChunk(ctxt_, piece.data(), static_cast<int>(piece.size()), 0);
            return !stopped();
        };
        for (size_t at = 0; at < n;) {
            size_t piece = std::min(kChunk, n - at);
            if (!guard_.feed(std::string_view(data + at, piece), parse)) return false;
            at += piece;
        }
        if (last && guard_.finish(parse) && !stopped()) xmlParseChunk(ctxt_, nullptr, 0, 1);
        return !stopped();
    }
    StatusCode finish() {
        if (!ctxt_) return VX_E_NOMEM;
        if (!stopped()) feed(nullptr, 0, true);
        if (state_.result) return state_.result;
        if (!guard_.why().empty()) {
            StatusCode st = guard_.declaration() ? VX_E_XML_PARSE : VX_E_XML_LIMIT;
            return xmlRefused(state_.journal, st, what_, guard_.why());
        }
        bool wellFormed = ctxt_->wellFormed && ctxt_->disableSAX == 0;
        if (state_.refused) return xmlRefused(state_.journal, VX_E_XML_PARSE, what_, "a document type declaration");
        if (!wellFormed) return xmlRefused(state_.journal, VX_E_XML_PARSE, what_, {});
        return 0;
    }
    // The parse ended before the reply did (a handler's answer, a bound, a fault in the text).
    bool stopped() const { return state_.result || state_.refused || !ctxt_->wellFormed || !guard_.why().empty(); }

private:
    std::string what_;
    XmlBoundsGuard guard_;
    xmlSAXHandler sax_;
    SaxState state_;
    xmlParserCtxtPtr ctxt_ = nullptr;
};

}  // namespace

StatusCode soapParseReply(std::string_view body, int32_t encoding, XmlHandlers* handlers, Journal* journal) {
    if (!handlers) return VX_E_BAD_ARGUMENT;
    ReplyParser parser(encoding, handlers, journal, "SOAP reply");
    parser.feed(body.data(), body.size(), true);
    return parser.finish();
}

StatusCode soapParseReplyPieces(const std::vector<std::string_view>& pieces, int32_t encoding, XmlHandlers* handlers,
                                Journal* journal) {
    if (!handlers) return VX_E_BAD_ARGUMENT;
    ReplyParser parser(encoding, handlers, journal, "SOAP reply");
    for (std::string_view piece : pieces)
        if (!parser.feed(piece.data(), piece.size(), false)) break;
    return parser.finish();
}

struct ReplyStream {
    ReplyStream(int32_t encoding, XmlHandlers* handlers, Journal* journal, std::string_view what)
        : parser(encoding, handlers, journal, what) {}
    ReplyParser parser;
};
ReplyStream* replyStreamCreate(int32_t encoding, XmlHandlers* handlers, Journal* journal, std::string_view what) {
    return handlers ? new ReplyStream(encoding, handlers, journal, what) : nullptr;
}
bool replyStreamFeed(ReplyStream* s, const char* data, size_t length) { return s->parser.feed(data, length, false); }
StatusCode replyStreamFinish(ReplyStream* s) { return s->parser.finish(); }
void replyStreamRelease(ReplyStream* s) { delete s; }

namespace {

// ------------------------------------------------------------------ the HTTP exchange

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


// A URL for messages and traces: whatever stands between "//" and '@' is left out.
std::string shownUrl(const std::string& url) {
    auto start = url.find("//");
    if (start == std::string::npos) return url;
    auto end = url.find_first_of("/?#", start + 2);
    auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start + 2) + url.substr(at + 1);
}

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
    f << "> POST " << shownUrl(x.url) << "\n> Content-Type: text/xml; charset=utf-8\n> SOAPAction: \"" << x.action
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
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(x.maxReply));
    curl_easy_setopt(c, CURLOPT_PROXY, "");              // never a proxy from the environment
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    if (!x.user.empty() || !x.password.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, x.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, x.password.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, scheme ? scheme : (CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
}

std::string caFileSetting() {
    char ca[4096];
    int64_t n = 0;
    if (hostsvc::vxConfigValueGet(kHttpCaFileConfig, static_cast<int32_t>(std::strlen(kHttpCaFileConfig)), ca,
                                  sizeof ca, &n) == 0 && n > 0 && n <= static_cast<int64_t>(sizeof ca))
        return std::string(ca, static_cast<size_t>(n));
    return {};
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
    std::string schemeKey = shownUrl(x.url).substr(0, x.url.find('/', x.url.find("//") + 2)) + " " + x.user;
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
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    writeTrace(x, rc);
    if (statusIs(waitStatus, VX_E_NET_STALLED)) journalFailure(journal, waitStatus, shownUrl(x.url));
    if (waitStatus) return waitStatus;
    const std::string method = methodOf(x.action);
    if (std::string why = headerOverflow(rc, errorBuffer, x.httpStatus > 0 && x.received == 0); !why.empty()) {
        qelhost::failureDetail(VX_E_HTTP_HEADER_TOO_LARGE, "SOAP " + method + " " + shownUrl(x.url) + ": " + why);
        journalFailure(journal, VX_E_HTTP_HEADER_TOO_LARGE, "SOAP " + method);
        return VX_E_HTTP_HEADER_TOO_LARGE;
    }
    if (weaker) {
        qelhost::failureDetail(VX_E_HTTP_WEAKER_LOGIN, "SOAP " + method + " " + shownUrl(x.url) + ": " + weakerLoginText(origin));
        journalFailure(journal, VX_E_HTTP_WEAKER_LOGIN, "SOAP " + method);
        return VX_E_HTTP_WEAKER_LOGIN;
    }
    if (x.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        journalFailure(journal, VX_E_SOAP_REPLY_TOO_LARGE, shownUrl(x.url));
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
        std::string why = shownUrl(x.url) + ": " + (errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc));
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
    ReplyParser parser(encoding ? encoding : enc, handlers, journal, "SOAP reply to " + methodOf(x.action) + " at " + shownUrl(x.url));
    x.parser = &parser;
    StatusCode st = post(x, wait, journal);
    pubWipe(x.password);
    if (st) return st;
    std::string where = std::to_string(x.httpStatus) + " " + x.action + " " + shownUrl(x.url);
    bool ok = x.httpStatus >= 200 && x.httpStatus < 300;
    if (!ok) {
        std::string said = serverText(x.reply);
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
