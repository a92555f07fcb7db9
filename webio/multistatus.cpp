// The multistatus walk, the property vocabulary and foreign properties as name/value text.
#include "webio/multistatus.h"
#include <algorithm>
#include <array>
#include <cstring>
#include "common/host_services.h"
#include "webio/dav_url.h"
#include "common/contract/davput_status.h"

namespace {

constexpr std::string_view kDav = "DAV:";

struct WordId {
    std::string_view word;
    DavWord id;
};

// Sorted by byte order for the binary search.
constexpr std::array<WordId, 38> kWords = [] {
    std::array<WordId, 38> w{{
        {"abstract", kWordAbstract}, {"binfile", kWordBinfile}, {"body", kWordBody}, {"catalog", kWordCatalog},
        {"contents", kWordContents}, {"creationDatetime", kWordCreation},
        {"creationDatetimeNumeric", kWordCreationNumeric}, {"csvNoLabels", kWordCsvNoLabels},
        {"csvNoVariableNames", kWordCsvNoVariableNames}, {"csvSeparator", kWordCsvSeparator},
        {"csvUTF8", kWordCsvUtf8}, {"dataset", kWordDataset}, {"description", kWordDescription},
        {"dmdb", kWordDmdb}, {"encoding", kWordEncoding}, {"encodingOffset", kWordEncodingOffset},
        {"expirationDatetime", kWordExpiration}, {"expirationDatetimeNumeric", kWordExpirationNumeric},
        {"fdb", kWordFdb}, {"frame", kWordFrame}, {"frameset", kWordFrameset}, {"html", kWordHtml},
        {"htmllooseset", kWordHtmlLooseSet}, {"htmlset", kWordHtmlSet}, {"maximumLength", kWordMaximumLength},
        {"mddb", kWordMddb}, {"mimeType", kWordMimeType}, {"observations", kWordObservations},
        {"package", kWordPackage}, {"pages", kWordPages}, {"position", kWordPosition}, {"referen", kWordReferen},
        {"referenceType", kWordReferenceType}, {"txtfile", kWordTxtfile}, {"type", kWordType},
        {"version", kWordVersion}, {"view", kWordView}, {"viewer", kWordViewer}}};
    std::sort(w.begin(), w.end(), [](const WordId& a, const WordId& b) { return a.word < b.word; });
    return w;
}();

std::string_view textOf(const char* p, int64_t n) {
    return p && n > 0 ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

struct Name {
    std::string_view local, ns;
};

Name nameOf(XmlNode* n) {
    const char* local = nullptr;
    const char* ns = nullptr;
    int64_t localLength = 0, nsLength = 0;
    n->name(n, &local, &localLength, &ns, &nsLength);
    return {textOf(local, localLength), textOf(ns, nsLength)};
}

bool isElement(XmlNode* n) { return n->kind(n) == kXmlElementNode; }

XmlNode* firstElement(XmlNode* n) {
    for (XmlNode* c = n ? n->firstChild(n) : nullptr; c; c = c->nextSibling(c))
        if (isElement(c)) return c;
    return nullptr;
}

XmlNode* nextElement(XmlNode* n) {
    for (XmlNode* c = n->nextSibling(n); c; c = c->nextSibling(c))
        if (isElement(c)) return c;
    return nullptr;
}

std::string_view contentOf(XmlNode* n) {
    const char* t = nullptr;
    int64_t len = 0;
    if (n->text(n, &t, &len) != 0) return {};
    return textOf(t, len);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

class Walk {
public:
    Walk(std::string_view packageNs, const NameValuePair* chain) : packageNs_(packageNs), chain_(chain) {}
    bool found = false;

    void note(XmlNode* n, std::string_view elementNs) {
        if (found) return;
        if (elementNs == packageNs_) {
            found = true;
            return;
        }
        for (const XmlNamespaceDecl* d = n->namespaceDecls(n); d; d = d->next)
            if (textOf(d->uri, d->uriLength) == packageNs_) {
                found = true;
                return;
            }
    }

    bool wanted(std::string_view ns) const {
        if (ns.empty() || ns == packageNs_) return true;
        for (const NameValuePair* r = chain_; r; r = r->next)
            if (r->valueCount > 0 && textOf(r->values[0].text, r->values[0].length) == ns) return true;
        return false;
    }

    void property(XmlNode* p, DavReplyResponse& response) {
        Name n = nameOf(p);
        note(p, n.ns);
        if (n.ns == kDav) {
            if (n.local == "resourcetype")
                for (XmlNode* c = firstElement(p); c; c = nextElement(c)) {
                    Name cn = nameOf(c);
                    if (cn.local == "collection" && cn.ns == kDav) response.collection = true;
                }
            if (n.local == "getetag") response.etag = trim(contentOf(p));
            return;
        }
        if (!wanted(n.ns)) return;
        DavReplyProperty prop{n.local, n.ns, {}};
        for (XmlNode* c = p->firstChild(p); c; c = c->nextSibling(c)) {
            int32_t kind = c->kind(c);
            if (kind != kXmlTextNode && kind != kXmlCdataNode) continue;
            std::string_view v = contentOf(c);
            if (v.empty()) continue;
            DavReplyValue value{v, 0};
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
                value.quote = v.front();
                value.text = v.substr(1, v.size() - 2);
            }
            prop.values.push_back(value);
        }
        response.properties.push_back(std::move(prop));
    }

    // A propstat whose status is not 2xx (a 404 for properties the server lacks) adds nothing.
    static bool propstatOk(XmlNode* propstat) {
        for (XmlNode* c = firstElement(propstat); c; c = nextElement(c)) {
            Name n = nameOf(c);
            if (n.local != "status" || n.ns != kDav) continue;
            std::string_view s = trim(contentOf(c));
            size_t sp = s.find(' ');
            if (sp == std::string_view::npos) return true;
            std::string_view code = s.substr(sp + 1, 3);
            return code.size() == 3 && code[0] == '2';
        }
        return true;
    }

    void response(XmlNode* r, std::vector<DavReplyResponse>& out) {
        DavReplyResponse response;
        for (XmlNode* c = firstElement(r); c; c = nextElement(c)) {
            Name n = nameOf(c);
            note(c, n.ns);
            if (n.local == "href") {
                response.href = trim(contentOf(c));
            } else if (n.local == "propstat") {
                if (!propstatOk(c)) continue;
                for (XmlNode* prop = firstElement(c); prop; prop = nextElement(prop)) {
                    Name pn = nameOf(prop);
                    note(prop, pn.ns);
                    if (pn.local != "prop") continue;
                    for (XmlNode* p = firstElement(prop); p; p = nextElement(p)) property(p, response);
                }
            }
        }
        out.push_back(std::move(response));
    }

private:
    std::string_view packageNs_;
    const NameValuePair* chain_;
};

}  // namespace

DavWord davgetLookupProperty(std::string_view word) {
    auto it = std::lower_bound(kWords.begin(), kWords.end(), word,
                               [](const WordId& a, std::string_view w) { return a.word < w; });
    return it != kWords.end() && it->word == word ? it->id : kWordNone;
}

StatusCode davgetParseMultistatus(std::string_view url, XmlDocument* reply, std::string_view packageNamespace,
                                  const NameValuePair* namespaces, std::vector<DavReplyResponse>& out) {
    Walk walk(packageNamespace, namespaces);
    XmlNode* root = reply ? reply->documentElement(reply) : nullptr;
    if (root) {
        walk.note(root, nameOf(root).ns);
        for (XmlNode* c = firstElement(root); c; c = nextElement(c)) {
            Name n = nameOf(c);
            walk.note(c, n.ns);
            if (n.local == "response") walk.response(c, out);
        }
    }
    if (walk.found) return 0;
    std::string shown = davStripUserInfo(url);
    auto len = static_cast<int64_t>(shown.size());
    if (StatusCode st = vxMsgArgsSet({insInt(len), insText(shown.data(), len)})) return st;
    return PUB_E_NO_PROPERTIES;
}

StatusCode davgetAppendNameValue(HostAllocator* allocator, const DavReplyProperty& p, char** text, int32_t* length) {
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
    if (newLength > 0x7fffffff) return VX_E_NOMEM;
    auto* grown = static_cast<char*>(*text ? vxPoolBlockResize(allocator, *text, *length, newLength, 0)
                                           : allocator->alloc(allocator, newLength, 0));
    if (!grown) return VX_E_NOMEM;
    std::memcpy(grown + *length, add.data(), add.size());
    *text = grown;
    *length = static_cast<int32_t>(newLength);
    return 0;
}

bool davgetReadInteger(std::string_view s, int64_t* out) {
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.size() > 18) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = negative ? -v : v;
    return true;
}
