// The reply parser of vxexml (see reply_parser.h): libxml2's SAX parser behind the bounds guard,
// handing texts to the caller's handlers in the session encoding.
#include "host/ext_xml/reply_parser.h"
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include "common/services/shared_types.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/ext_xml/parser_faults.h"
#include "host/ext_xml/xml_bounds.h"
#include "host/net_shared/xml_document.h"

namespace qelnet {
namespace {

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
    if (isUtf8Encoding(s->encoding)) {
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
    if (!isUtf8Encoding(s->encoding)) {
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
        if (!isUtf8Encoding(s->encoding)) {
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


}  // namespace

// A reply parsed as its bytes arrive, behind the bounds guard: libxml2 sees only whole markup.
class ReplyParser::Impl {
public:
    Impl(int32_t encoding, XmlHandlers* handlers, Journal* journal, std::string_view what)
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
    ~Impl() {
        if (ctxt_) xmlFreeParserCtxt(ctxt_);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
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
            StatusCode st = guard_.formRefused() ? VX_E_XML_PARSE : VX_E_XML_LIMIT;
            return xmlRefused(state_.journal, st, what_, guard_.why());
        }
        bool wellFormed = ctxt_->wellFormed && ctxt_->disableSAX == 0;
        if (state_.refused) return xmlRefused(state_.journal, VX_E_XML_PARSE, what_, "a document type declaration");
        if (!wellFormed) return xmlRefused(state_.journal, VX_E_XML_PARSE, what_, xmlParserFault(&ctxt_->lastError));
        return 0;
    }
    // The parse ended before the reply did (a handler's answer, a bound, a fault in the text).
    bool stopped() const { return !ctxt_ || state_.result || state_.refused || !ctxt_->wellFormed || !guard_.why().empty(); }

private:
    std::string what_;
    XmlBoundsGuard guard_;
    xmlSAXHandler sax_;
    SaxState state_;
    xmlParserCtxtPtr ctxt_ = nullptr;
};


ReplyParser::ReplyParser(int32_t encoding, XmlHandlers* handlers, Journal* journal, std::string_view what)
    : impl_(std::make_unique<Impl>(encoding, handlers, journal, what)) {}
ReplyParser::~ReplyParser() = default;
bool ReplyParser::feed(const char* data, size_t length, bool last) { return impl_->feed(data, length, last); }
StatusCode ReplyParser::finish() { return impl_->finish(); }
bool ReplyParser::stopped() const { return impl_->stopped(); }


StatusCode soapParseReply(std::string_view body, int32_t encoding, XmlHandlers* handlers, Journal* journal) {
    return soapParseReplyPieces({body}, encoding, handlers, journal);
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
}  // namespace qelnet
