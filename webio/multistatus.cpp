// The multistatus walk, the property vocabulary and foreign properties as name/value text.
#include "webio/multistatus.h"
#include <algorithm>
#include <array>
#include <cstring>
#include "common/host_services.h"
#include "webio/dav_url.h"
#include "common/status.h"
#include "common/contract/kind_words.h"
#include "webio/dav_property_set.h"
#include "common/text_helpers.h"

namespace {

struct WordId {
    std::string_view word;
    DavWord id;
};

// The entry kinds' ids, in the order of their words (common/contract/kind_words.h).
constexpr DavWord kKindWordIds[] = {kWordPackage, kWordHtml, kWordDataset, kWordTxtfile, kWordBinfile, kWordMddb,
                                    kWordDmdb,    kWordFdb,  kWordView,    kWordReferen, kWordCatalog, kWordViewer};
// A new entry kind needs an id here, at the position of its word.
static_assert(std::size(kKindWordIds) == kEntryKindCount);

// The property words, by the property set's names ("viewer" is a kind's word as well).
constexpr WordId kPropertyWords[] = {
    {davprop::kAbstract, kWordAbstract}, {davprop::kBody, kWordBody}, {davprop::kContents, kWordContents},
    {davprop::kCreation, kWordCreation}, {davprop::kCreationNumeric, kWordCreationNumeric},
    {davprop::kCsvNoLabels, kWordCsvNoLabels}, {davprop::kCsvNoVariableNames, kWordCsvNoVariableNames},
    {davprop::kCsvSeparator, kWordCsvSeparator}, {davprop::kCsvUtf8, kWordCsvUtf8},
    {davprop::kDescription, kWordDescription}, {davprop::kEncoding, kWordEncoding},
    {davprop::kEncodingOffset, kWordEncodingOffset}, {davprop::kExpiration, kWordExpiration},
    {davprop::kExpirationNumeric, kWordExpirationNumeric}, {davprop::kFrame, kWordFrame},
    {davprop::kFrameset, kWordFrameset}, {davprop::kHtmlLooseSet, kWordHtmlLooseSet},
    {davprop::kHtmlSet, kWordHtmlSet}, {davprop::kMaximumLength, kWordMaximumLength},
    {davprop::kMimeType, kWordMimeType}, {davprop::kObservations, kWordObservations}, {davprop::kPages, kWordPages},
    {davprop::kPosition, kWordPosition}, {davprop::kReferenceType, kWordReferenceType}, {davprop::kType, kWordType},
    {davprop::kVersion, kWordVersion}};
// The property table leaves "viewer" out, since the kinds' words supply it. This check keeps the
// property's name equal to that word, so that one lookup serves both.
static_assert(davprop::kViewer == entryKindWord(ENTRY_VIEWER));

// The property words, then the kinds' words; sorted by byte order for the binary search.
constexpr std::array<WordId, std::size(kPropertyWords) + kEntryKindCount> kWords = [] {
    std::array<WordId, std::size(kPropertyWords) + kEntryKindCount> w{};
    size_t at = 0;
    for (const WordId& p : kPropertyWords) w[at++] = p;
    // Kinds count from 1 and the id array from 0, hence the `kind - 1`.
    for (int32_t kind = 1; kind <= kEntryKindCount; ++kind) w[at++] = {entryKindWord(kind), kKindWordIds[kind - 1]};
    // Sorted at compile time, so the tables above may be in any order, while webLookupProperty's
    // binary search depends on this one.
    std::sort(w.begin(), w.end(), [](const WordId& a, const WordId& b) { return a.word < b.word; });
    return w;
}();
// Together with the size check this proves a one-to-one match: there are as many words as ids, and
// each id from 1 to kWordViewer occurs once.
constexpr bool eachIdOnce() {
    for (int32_t id = 1; id <= kWordViewer; ++id)
        if (std::count_if(kWords.begin(), kWords.end(), [&](const WordId& w) { return w.id == id; }) != 1) return false;
    return true;
}
static_assert(kWords.size() == kWordViewer && eachIdOnce(), "a word of the vocabulary missing or given twice");

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// "HTTP/1.1 404 Not Found": a propstat whose status is not 2xx adds nothing.
bool statusOk(std::string_view s) {
    s = trim(s);
    size_t sp = s.find(' ');
    // A status without a space, an empty one included, counts as success.
    if (sp == std::string_view::npos) return true;
    std::string_view code = s.substr(sp + 1, 3);
    // "HTTP/1.1 207 Multi-Status" gives "207" and passes; a code cut short, such as "20", fails.
    return code.size() == 3 && code[0] == '2';
}

// ------------------------------------------------------------------ the tree, as events

struct Name {
    // Views into the node's own text; the walker copies what it has to keep.
    std::string_view local, ns;
};

Name nameOf(XmlNode* n) {
    const char* local = nullptr;
    const char* ns = nullptr;
    int64_t localLength = 0, nsLength = 0;
    n->name(n, &local, &localLength, &ns, &nsLength);
    return {pubTextView(local, localLength), pubTextView(ns, nsLength)};
}

std::string_view contentOf(XmlNode* n) {
    const char* t = nullptr;
    int64_t len = 0;
    // Text that cannot be read counts as empty and does not stop the walk.
    if (n->text(n, &t, &len) != 0) return {};
    return pubTextView(t, len);
}

// Walks a parsed tree depth first and reports it as the same start, text and end calls that the
// streaming handlers make, so one walker serves both. An error returns at once, without the end
// calls of the elements still open; the walker must not be fed further after that.
StatusCode feedTree(DavMultistatusWalker& w, XmlNode* n) {
    Name name = nameOf(n);
    for (const XmlNamespaceDecl* d = n->namespaceDecls(n); d; d = d->next) w.declared(pubTextView(d->uri, d->uriLength));
    if (StatusCode st = w.start(name.ns, name.local)) return st;
    for (XmlNode* c = n->firstChild(n); c; c = c->nextSibling(c)) {
        int32_t kind = c->kind(c);
        StatusCode st = 0;
        // Nodes other than elements, text and CDATA, such as comments, are passed over.
        if (kind == kXmlElementNode) st = feedTree(w, c);
        else if (kind == kXmlTextNode || kind == kXmlCdataNode) st = w.text(contentOf(c));
        if (st) return st;
    }
    return w.end();
}

// ------------------------------------------------------------------ the handlers of a parse

StatusCode onStart(XmlHandlers* h, const char* nsUri, int64_t nsUriLength, const char*, int64_t, const char* local,
                   int64_t localLength, const char*, int64_t, int32_t count, int32_t, const XmlAttributeRecord* a) {
    auto& w = static_cast<DavMultistatusStream*>(h)->walker;
    // A stream reports the namespaces of an element's attributes, where the tree walk reports its
    // namespace declarations.
    for (int32_t i = 0; i < count; ++i) w.declared(pubTextView(a[i].nsUri, a[i].nsUriLength));
    return w.start(pubTextView(nsUri, nsUriLength), pubTextView(local, localLength));
}
StatusCode onEnd(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char*, int64_t) {
    return static_cast<DavMultistatusStream*>(h)->walker.end();
}
StatusCode onText(XmlHandlers* h, const char* text, int64_t length) {
    return static_cast<DavMultistatusStream*>(h)->walker.text(pubTextView(text, length));
}

// Deep-copies a response into the list. The walker clears its text store right after this call, so
// each view has to be moved over to text the list itself owns.
StatusCode collect(void* context, const DavReplyResponse& r) {
    auto* list = static_cast<DavReplyList*>(context);
    DavReplyResponse copy;
    copy.href = list->keep(r.href);
    copy.collection = r.collection;
    copy.etag = list->keep(r.etag);
    copy.contentLength = r.contentLength;
    for (const DavReplyProperty& p : r.properties) {
        DavReplyProperty& q = copy.properties.emplace_back();
        q.name = list->keep(p.name);
        q.ns = list->keep(p.ns);
        for (const DavReplyValue& v : p.values) q.values.push_back({list->keep(v.text), v.quote});
    }
    list->push_back(std::move(copy));
    return 0;
}

}  // namespace

DavWord webLookupProperty(std::string_view word) {
    // Finds the first word not below the one sought, which then has to match exactly, case
    // included; an unknown word gives kWordNone.
    auto it = std::lower_bound(kWords.begin(), kWords.end(), word,
                               [](const WordId& a, std::string_view w) { return a.word < w; });
    return it != kWords.end() && it->word == word ? it->id : kWordNone;
}

// ------------------------------------------------------------------ the walker

DavMultistatusWalker::DavMultistatusWalker(std::string_view packageNs, const NameValuePair* chain, DavResponseFn fn,
                                           void* context)
    : packageNs_(packageNs), chain_(chain), fn_(fn), context_(context) {}

// A property counts when it has no namespace, the package's own, or one named by the first value
// of a chain entry. Entries without values are skipped.
bool DavMultistatusWalker::wanted(std::string_view ns) const {
    if (ns.empty() || ns == packageNs_) return true;
    for (const NameValuePair* r = chain_; r; r = r->next)
        if (r->valueCount > 0 && pubTextView(r->values[0].text, r->values[0].length) == ns) return true;
    return false;
}

std::string_view DavMultistatusWalker::keep(std::string_view text) {
    // `held_` adds up the text of the current response for the size limit. The views handed out
    // point into `store_`, so its strings must not move as it grows.
    held_ += text.size();
    return store_.emplace_back(text);
}

// Elements by depth: 1 the multistatus, 2 a response, 3 its href or a propstat, 4 a propstat's
// prop or status, 5 a property, 6 what a property holds (a resourcetype's collection).
StatusCode DavMultistatusWalker::start(std::string_view ns, std::string_view local) {
    // Every element counts, ignored ones too, so each start needs its matching end or the depth
    // tests go wrong.
    ++depth_;
    declared(ns);
    if (depth_ == 2) {
        in_ = local == "response" ? kResponse : kNone;
    } else if (depth_ == 3 && in_ >= kResponse) {
        // The states have to be numbered from the outside in: a test such as `in_ >= kPropstat`
        // means a propstat or something within it, so kHref must come below kPropstat.
        in_ = local == "href" ? kHref : local == "propstat" ? kPropstat : kResponse;
        if (in_ == kPropstat) {
            // A propstat's findings wait in these fields because its status may follow its
            // properties; end moves them to the response once the status is known.
            pending_.clear();
            pendingCollection_ = false;
            etagText_.clear();
            lengthText_.clear();
            statusSeen_ = false;
            // A propstat that gives no status is taken as successful.
            propstatOk_ = true;
        }
    } else if (depth_ == 4 && in_ >= kPropstat) {
        // The first DAV status decides; a later one in the same propstat is treated like an
        // unknown element.
        in_ = local == "prop" ? kProp : (local == "status" && ns == kDavNs && !statusSeen_) ? kStatus : kPropstat;
        statusText_.clear();
    } else if (depth_ == 5 && in_ >= kProp) {
        // Set first, so that the text of an unwanted property is dropped instead of going to the
        // property before it.
        in_ = kPropIgnored;
        // DAV's own properties are settled here and do not reach wanted, even if the chain names
        // that namespace.
        if (ns == kDavNs) {
            if (local == "resourcetype") in_ = kResourceType;
            else if (local == "getetag") in_ = kEtag;
            else if (local == "getcontentlength") in_ = kLength;
        } else if (wanted(ns)) {
            // Added without values; text appends them as they come, so an empty element leaves a
            // property with a name only.
            pending_.push_back({keep(local), keep(ns), {}});
            in_ = kProperty;
        }
    } else if (depth_ == 6 && in_ == kResourceType && local == "collection" && ns == kDavNs) {
        // Only pending: it counts for the response if the propstat turns out successful.
        pendingCollection_ = true;
    }
    // end resets `held_` after each response, so the limit applies to one response, not to the
    // whole reply.
    return held_ > kDavResponseLimit ? VX_E_DAV_REPLY_TOO_LARGE : 0;
}

StatusCode DavMultistatusWalker::text(std::string_view t) {
    if (depth_ >= 3 && in_ == kHref) {
        // Text may come in several pieces, so it is gathered and trimmed only when the element
        // ends.
        hrefText_.append(t);
        held_ += t.size();
    } else if (depth_ == 4 && in_ == kStatus) {
        // Keeps at most 200 characters: with 190 held, a piece of 30 adds 10, and once full it
        // adds nothing. The etag and length below are capped in the same way, at 400 and 40.
        statusText_.append(t.substr(0, 200 - std::min<size_t>(200, statusText_.size())));
    } else if (depth_ == 5 && in_ == kEtag) {
        etagText_.append(t.substr(0, 400 - std::min<size_t>(400, etagText_.size())));
    } else if (depth_ == 5 && in_ == kLength) {
        lengthText_.append(t.substr(0, 40 - std::min<size_t>(40, lengthText_.size())));
    } else if (depth_ == 5 && in_ == kProperty && !t.empty()) {
        // Each non-empty piece of text directly inside the property becomes a value of its own.
        DavReplyValue value{keep(t), 0};
        std::string_view v = value.text;
        // A matching pair of quotes is taken off and remembered: 'abc' becomes abc with the quote
        // noted, which webAppendNameValue puts back. A lone quote character stays as text.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            value.quote = v.front();
            value.text = v.substr(1, v.size() - 2);
        }
        pending_.back().values.push_back(value);
    }
    return held_ > kDavResponseLimit ? VX_E_DAV_REPLY_TOO_LARGE : 0;
}

// Mirrors start: it acts on the depth of the element being closed, returns to the state of its
// parent, and only then lowers the depth.
StatusCode DavMultistatusWalker::end() {
    StatusCode st = 0;
    if (depth_ == 5 && in_ >= kProp) {
        in_ = kProp;
    } else if (depth_ == 4 && in_ >= kPropstat) {
        if (in_ == kStatus) {
            statusSeen_ = true;
            propstatOk_ = statusOk(statusText_);
        }
        in_ = kPropstat;
    } else if (depth_ == 3 && in_ >= kResponse) {
        // The first non-empty href stands; later ones in the same response are ignored.
        if (in_ == kHref && response_.href.empty()) response_.href = keep(trim(hrefText_));
        hrefText_.clear();
        // A propstat that failed is dropped whole: its properties, collection mark, etag and
        // length.
        if (in_ == kPropstat && propstatOk_) {
            for (DavReplyProperty& p : pending_) response_.properties.push_back(std::move(p));
            // Once one propstat has marked the response as a collection, a later one cannot undo
            // it.
            response_.collection = response_.collection || pendingCollection_;
            if (!etagText_.empty()) response_.etag = keep(trim(etagText_));
            int64_t length = -1;
            // Text that is not a number, or is negative, leaves the content length as it was.
            if (!lengthText_.empty() && webReadInteger(lengthText_, &length) && length >= 0)
                response_.contentLength = length;
        }
        pending_.clear();
        in_ = kResponse;
    } else if (depth_ == 2 && in_ == kResponse) {
        // The response's views point into `store_`, which is cleared below, so the callback must
        // copy what it wants to keep. Its status goes back to the parser only after the state has
        // been reset.
        st = fn_(context_, response_);
        ++responses_;
        response_ = {};
        store_.clear();
        held_ = 0;
        in_ = kNone;
    }
    --depth_;
    return st;
}

StatusCode DavMultistatusWalker::finish(std::string_view url) const {
    // A reply in which nothing matched is an error, even when its XML was well formed.
    if (found_) return 0;
    // The URL goes into the message without its user name and password part.
    std::string shown = pubUrlWithoutUserInfo(url);
    auto len = static_cast<int64_t>(shown.size());
    if (StatusCode st = vxMsgArgsSet({insInt(len), insText(shown.data(), len)})) return st;
    return PUB_E_NO_PROPERTIES;
}

DavMultistatusStream::DavMultistatusStream(std::string_view packageNs, const NameValuePair* chain, DavResponseFn fn,
                                           void* context)
    : XmlHandlers{}, walker(packageNs, chain, fn, context) {
    // The base was zeroed in the initializer list, so the events not set here have no handler.
    onStartElement = reinterpret_cast<void*>(&onStart);
    onEndElement = reinterpret_cast<void*>(&onEnd);
    onCharacters = reinterpret_cast<void*>(&onText);
}

std::string_view DavReplyList::keep(std::string_view text) { return store.emplace_back(text); }

StatusCode webParseMultistatus(std::string_view url, XmlDocument* reply, std::string_view packageNamespace,
                                  const NameValuePair* namespaces, DavReplyList& out) {
    DavMultistatusWalker walker(packageNamespace, namespaces, &collect, &out);
    XmlNode* root = reply ? reply->documentElement(reply) : nullptr;
    // Without a reply or a root element nothing is walked, and finish alone decides the result.
    if (root)
        if (StatusCode st = feedTree(walker, root)) return st;
    return walker.finish(url);
}

// Appends one property to a growing text. With "a=1" there, namespace urn:x, name b and the values
// 1 (double-quoted) and 2 give a=1 urn:x:b="1",2 and a length of 17. The text is not
// null-terminated; `length` is its exact size.
StatusCode webAppendNameValue(HostAllocator* allocator, const DavReplyProperty& p, char** text, int32_t* length) {
    std::string add;
    if (*length > 0) add.push_back(' ');
    if (!p.ns.empty()) {
        add.append(p.ns);
        add.push_back(':');
    }
    add.append(p.name);
    for (size_t i = 0; i < p.values.size(); ++i) {
        add.push_back(i == 0 ? '=' : ',');
        const DavReplyValue& v = p.values[i];
        if (v.quote) add.push_back(v.quote);
        add.append(v.text);
        if (v.quote) add.push_back(v.quote);
    }
    int64_t newLength = int64_t{*length} + static_cast<int64_t>(add.size());
    // The length is kept in 32 bits, so a text that would outgrow them is refused before anything
    // is allocated.
    if (newLength > 0x7fffffff) return VX_E_NOMEM;
    auto* grown = static_cast<char*>(*text ? vxPoolBlockResize(allocator, *text, *length, newLength, 0)
                                           : allocator->alloc(allocator, newLength, 0));
    // `text` and `length` are still unchanged here, so on failure they do not claim the new
    // property.
    if (!grown) return VX_E_NOMEM;
    std::memcpy(grown + *length, add.data(), add.size());
    *text = grown;
    *length = static_cast<int32_t>(newLength);
    return 0;
}

bool webReadInteger(std::string_view s, int64_t* out) {
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // 18 digits always fit in 64 bits, so the loop needs no overflow test. The sign is already off
    // and does not count; a sign alone leaves nothing and fails.
    if (s.empty() || s.size() > 18) return false;
    int64_t v = 0;
    for (char c : s) {
        // `out` is not written on failure, so the caller's default survives.
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = negative ? -v : v;
    return true;
}
