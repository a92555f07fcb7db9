// The package property set on the wire: PROPPATCH bodies, the read-back check and the positions
// PROPFIND of the update modes.
#include "davput/dav_properties.h"
#include <algorithm>
#include <cstring>
#include <map>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/module_globals.h"
#include "common/name_value.h"
#include "webio/dav_property_set.h"

namespace {

// Replies are matched against these namespace URIs and not against prefixes, because a server may
// answer with prefixes of its own choosing. In the bodies built here, newDocument binds the prefix
// "dav" to kDav and davprop::kPrefix to kQel.
constexpr std::string_view kDav = davprop::kDavNamespace;
constexpr std::string_view kQel = davprop::kNamespace;

// The prefix resolves because newDocument declares it on the root of each document it builds,
// whether or not a property set is passed.
std::string qelName(std::string_view local) {
    std::string q(davprop::kPrefix);
    q.push_back(':');
    q.append(local);
    return q;
}

// --- walking replies ---

bool isElement(XmlNode* n) { return n && n->kind(n) == kXmlElementNode; }

// The pointers and lengths start out null and zero, so an element without a namespace compares as
// having an empty one and cannot match kDav or kQel.
bool named(XmlNode* n, std::string_view ns, std::string_view local) {
    const char *l = nullptr, *u = nullptr;
    int64_t ll = 0, ul = 0;
    n->name(n, &l, &ll, &u, &ul);
    return std::string_view(l ? l : "", static_cast<size_t>(ll)) == local &&
           std::string_view(u ? u : "", static_cast<size_t>(ul)) == ns;
}

// Visits direct children only. A null parent is an empty walk, so callers can pass an optional
// document element unchecked. The next sibling is read after f returns, so f must not detach or
// release its node. A return inside f skips one child but does not stop the walk.
template <class F>
void eachChild(XmlNode* parent, std::string_view ns, std::string_view local, F&& f) {
    if (!parent) return;
    for (XmlNode* c = parent->firstChild(parent); c; c = c->nextSibling(c))
        if (isElement(c) && named(c, ns, local)) f(c);
}

// A failed read and an element without text both give an empty string, so a caller cannot tell
// them apart.
std::string textOf(XmlNode* n) {
    const char* t = nullptr;
    int64_t len = 0;
    if (n->text(n, &t, &len) != 0 || !t) return {};
    return std::string(t, static_cast<size_t>(len));
}

// Looks for the code as a separate word: "HTTP/1.1 200 OK" matches by " 200 ", and "HTTP/1.1 200"
// without a reason phrase matches by its ending. Other success codes such as 204 do not count, and
// neither does an empty status.
bool statusOk(const std::string& status) { return status.find(" 200 ") != std::string::npos || status.ends_with(" 200"); }

// --- names ---

bool nameByte(unsigned char c, bool first) {
    // Bytes from 0x80 up are taken without decoding, so letters in a multibyte encoding pass. A
    // colon is refused in any position, which validNcName relies on.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80) return true;
    return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
}

// An empty part fails here, so usableName refuses "a:" and ":b". It also refuses "a:b:c": the cut
// leaves "b:c" as local name, and the second colon is no name byte.
bool validNcName(std::string_view n) {
    if (n.empty() || !nameByte(static_cast<unsigned char>(n[0]), true)) return false;
    return std::all_of(n.begin() + 1, n.end(), [](char c) { return nameByte(static_cast<unsigned char>(c), false); });
}

// A qualified name cut at its first ':' into prefix and local name; no prefix without one.
struct QualifiedName {
    // Both views point into the string that was cut, so that string must outlive this record. The
    // flag is needed because "x" and ":x" both have an empty prefix, yet only the first is a plain
    // name.
    std::string_view prefix;
    std::string_view local;
    bool prefixed = false;
};

// "p:size" gives prefix "p" and local name "size"; "size" alone gives an empty prefix, the whole
// text as local name, and prefixed false.
QualifiedName cutName(std::string_view qname) {
    size_t colon = qname.find(':');
    if (colon == std::string_view::npos) return {{}, qname, false};
    return {qname.substr(0, colon), qname.substr(colon + 1), true};
}

// A property name the document can carry: an XML name whose prefix, when it has one, is bound.
bool usableName(std::string_view qname, const DavPropertySet& set) {
    auto [prefix, local, prefixed] = cutName(qname);
    if (!prefixed) return validNcName(local);
    if (!validNcName(prefix) || !validNcName(local)) return false;
    // Our own prefix needs no entry in set.namespaces, since newDocument declares it itself. Other
    // prefixes must be listed there, or the element would be written with an unbound prefix.
    if (prefix == davprop::kPrefix) return true;
    return std::any_of(set.namespaces.begin(), set.namespaces.end(),
                       [p = prefix](const auto& d) { return d.first == p; });
}

// Puts a parsed value back into text with its grouping and quoting. Group character '(' with the
// items a and b, the second quoted with ', gives (a,'b'). A count of zero returns before the group
// character is written, so the property gets an empty value.
std::string nameValueText(const NameValuePair* p) {
    std::string v;
    if (p->valueCount <= 0) return v;
    if (p->groupChar) v.push_back(static_cast<char>(p->groupChar));
    for (int32_t i = 0; i < p->valueCount; ++i) {
        if (i) v.push_back(',');
        const NameValueItem& item = p->values[i];
        if (item.quoteChar) v.push_back(static_cast<char>(item.quoteChar));
        v.append(item.text ? item.text : "", static_cast<size_t>(item.length));
        if (item.quoteChar) v.push_back(static_cast<char>(item.quoteChar));
    }
    // The parser hands over only the opening character, so the closing one is derived from it;
    // anything other than '(' or '{' is closed with ']'.
    if (p->groupChar) v.push_back(p->groupChar == '(' ? ')' : p->groupChar == '{' ? '}' : ']');
    return v;
}

// --- building ---

XmlNode* appendElement(XmlDocument* doc, XmlNode* parent, std::string_view qname, Journal* journal) {
    // Null stands for a failed creation as well as a failed append, so callers check one result.
    // They can then chain calls, each new parent being the node the previous call returned.
    XmlNode* e = doc->createElement(doc, qname.data(), static_cast<int64_t>(qname.size()), nullptr, journal);
    return e ? parent->appendChild(parent, e, 0, 1, journal) : nullptr;
}

// Builds a document with a root in the DAV namespace and the prefixes its children will use. The
// caller owns the result and must release it. A null set is enough when the names to be added use
// only "dav" and our own prefix.
XmlDocument* newDocument(WebDavSession* s, std::string_view root, uint32_t flags, const DavPropertySet* set,
                         Journal* journal) {
    XmlDocumentDesc desc{};
    desc.encoding = qelSessionEncoding();
    desc.one = 1;
    desc.rootPrefix = "dav";
    desc.rootPrefixLength = 3;
    desc.rootNamespace = kDav.data();
    desc.rootNamespaceLength = static_cast<int64_t>(kDav.size());
    desc.rootName = root.data();
    desc.rootNameLength = static_cast<int64_t>(root.size());
    desc.flags = flags;
    XmlDocument* doc = s->xml->createDocument(s->xml, &desc, journal, 0);
    if (!doc) return nullptr;
    XmlNode* r = doc->documentElement(doc);
    // Only a return of exactly 1 counts as declared. The lengths 3 and 35 are written out and not
    // taken from the constants, so changing either string means changing its number here.
    bool ok = r && r->declareNamespace(r, davprop::kPrefix.data(), 3, kQel.data(), 35, journal) == 1;
    // The set's prefixes go on the root so that property elements appended further down can use
    // them. After the first failure the && skips the remaining declarations.
    if (ok && set)
        for (const auto& [prefix, uri] : set->namespaces)
            ok = ok && r->declareNamespace(r, prefix.data(), static_cast<int64_t>(prefix.size()), uri.data(),
                                           static_cast<int64_t>(uri.size()), journal) == 1;
    if (!ok) {
        doc->release(doc);
        return nullptr;
    }
    return doc;
}

}  // namespace

// Writes removals before sets. Servers carry out the instructions of a PROPPATCH in document
// order, so a name found in both lists ends up set. Names are not checked here: those from outside
// must have passed usableName, as DavPropertySet::common ensures. The caller releases the result;
// null means that building failed.
XmlDocument* davProppatchDocument(WebDavSession* s, const DavPropertySet& set, Journal* journal) {
    XmlDocument* doc = newDocument(s, "propertyupdate", davflag::kPropertyUpdate, &set, journal);
    if (!doc) return nullptr;
    XmlNode* root = doc->documentElement(doc);
    auto fail = [&]() -> XmlDocument* {
        doc->release(doc);
        return nullptr;
    };
    // One dav:remove per property, as for dav:set: some servers act on a prop's first child only.
    for (const std::string& name : set.removals) {
        XmlNode* remove = appendElement(doc, root, "dav:remove", journal);
        XmlNode* prop = remove ? appendElement(doc, remove, "dav:prop", journal) : nullptr;
        // A null from either step above carries through to this test, so one check covers the
        // remove, prop and property elements.
        if (!prop || !appendElement(doc, prop, name, journal)) return fail();
    }
    for (const DavProperty& p : set.properties()) {
        XmlNode* one = appendElement(doc, root, "dav:set", journal);
        XmlNode* prop = one ? appendElement(doc, one, "dav:prop", journal) : nullptr;
        XmlNode* e = prop ? appendElement(doc, prop, p.qname, journal) : nullptr;
        if (!e) return fail();
        // An empty value leaves the element without a text node. The read-back in
        // davSendProperties and DavPendingChecks::add both pass over such properties.
        if (!p.value.empty()) {
            XmlNode* t = doc->createText(doc, p.value.data(), static_cast<int64_t>(p.value.size()), 0, journal);
            if (!t || !e->appendChild(e, t, 0, 1, journal)) return fail();
        }
    }
    return doc;
}

namespace {

// Asks for the named properties, each as an empty element under dav:prop. The names must not be
// empty, since the dav:prop element is tested only while names are being added. A set is needed
// when a name uses a prefix other than "dav" or our own.
XmlDocument* propfindDocument(WebDavSession* s, const std::vector<std::string>& names, const DavPropertySet* set,
                              Journal* journal) {
    XmlDocument* doc = newDocument(s, "propfind", davflag::kDocument, set, journal);
    if (!doc) return nullptr;
    XmlNode* root = doc->documentElement(doc);
    XmlNode* prop = appendElement(doc, root, "dav:prop", journal);
    for (const std::string& name : names)
        if (!prop || !appendElement(doc, prop, name, journal)) {
            doc->release(doc);
            return nullptr;
        }
    return doc;
}

XmlNode* appendText(XmlDocument* doc, XmlNode* parent, std::string_view text, Journal* journal) {
    XmlNode* t = doc->createText(doc, text.data(), static_cast<int64_t>(text.size()), 0, journal);
    return t ? parent->appendChild(parent, t, 0, 1, journal) : nullptr;
}

// Adds the (namespace, local name) pairs of one response that came back with a 200 propstat.
void addStoredNames(XmlNode* response, std::vector<std::pair<std::string, std::string>>& out) {
    // Each propstat is judged by its own status. A server answers a request for two properties,
    // one of them unknown, with a 200 group and a 404 group, and only the names in the first may
    // count as stored.
    eachChild(response, kDav, "propstat", [&](XmlNode* propstat) {
        std::string status;
        // The status is fetched in a walk of its own before the properties are looked at, because
        // it usually follows the prop element inside the propstat.
        eachChild(propstat, kDav, "status", [&](XmlNode* st) { status = textOf(st); });
        if (!statusOk(status)) return;
        eachChild(propstat, kDav, "prop", [&](XmlNode* prop) {
            // A plain loop, since eachChild looks for one known name and here each element under
            // prop is wanted, whatever it is called.
            for (XmlNode* c = prop->firstChild(prop); c; c = c->nextSibling(c)) {
                if (!isElement(c)) continue;
                const char *l = nullptr, *u = nullptr;
                int64_t ll = 0, ul = 0;
                c->name(c, &l, &ll, &u, &ul);
                out.emplace_back(std::string(u ? u : "", static_cast<size_t>(ul)),
                                 std::string(l ? l : "", static_cast<size_t>(ll)));
            }
        });
    });
}

// The (namespace, local name) pairs that came back with a 200 propstat.
std::vector<std::pair<std::string, std::string>> storedNames(XmlDocument* reply) {
    // Pairs from different responses are merged, which suits a depth 0 request about a single
    // resource. For depth 1, storedByResource keeps the resources apart.
    std::vector<std::pair<std::string, std::string>> out;
    XmlNode* root = reply->documentElement(reply);
    eachChild(root, kDav, "response", [&](XmlNode* response) { addStoredNames(response, out); });
    return out;
}

// Gives the URI under which a reply should carry this name. A name without a prefix and one with
// an unbound prefix both give an empty string.
std::string namespaceOf(std::string_view qname, const DavPropertySet& set) {
    auto [prefix, local, prefixed] = cutName(qname);
    if (!prefixed) return {};
    if (prefix == davprop::kPrefix) return std::string(kQel);
    for (const auto& [p, uri] : set.namespaces)
        if (p == prefix) return uri;
    return {};
}

std::string localOf(std::string_view qname) { return std::string(cutName(qname).local); }

}  // namespace

// Appends without looking for an earlier property of the same name, so adding a name twice writes
// two dav:set elements for it.
void DavPropertySet::add(std::string_view local, std::string_view value) {
    properties_.push_back({qelName(local), std::string(value)});
}

// Queues the removal of each known property that this set does not write, so values from an
// earlier publish do not linger. Call it after the properties are added, because it compares
// against the list as it stands at that moment.
void DavPropertySet::removeOthers() {
    for (std::string_view n : davprop::kAllNames) {
        std::string qname = qelName(n);
        bool written = std::any_of(properties_.begin(), properties_.end(),
                                   [&](const DavProperty& p) { return p.qname == qname; });
        // The second condition keeps a repeated call, or a removal queued by other means, from
        // listing the same name twice.
        if (!written && std::find(removals.begin(), removals.end(), qname) == removals.end()) removals.push_back(qname);
    }
}

void DavPropertySet::addInt(std::string_view local, int64_t value) { add(local, std::to_string(value)); }

// Adds the properties shared by different kinds of resource, then the user's name/value pairs.
// Prefixes used in those pairs must already be in namespaces. On failure the properties added so
// far stay in the set, so the caller should not send it.
StatusCode DavPropertySet::common(int32_t version, int32_t position, std::string_view type, const char* description,
                                  int32_t descriptionLength, const char* nameValue, int32_t nameValueLength,
                                  Journal* journal) {
    addInt(davprop::kVersion, version);
    // A position of -1 means the resource has none, so no property is written; 0 is written like
    // other numbers.
    if (position != -1) addInt(davprop::kPosition, position);
    if (!type.empty()) add(davprop::kType, type);
    if (description && descriptionLength > 0)
        add(davprop::kDescription, davprop::quoted({description, static_cast<size_t>(descriptionLength)}));
    if (!nameValue || nameValueLength <= 0) return 0;
    NameValuePair* chain = nullptr;
    HostAllocator* a = qelControl()->requestAllocator;
    // The parser takes the length by pointer, so it gets a copy.
    int32_t length = nameValueLength;
    StatusCode st = pubParseNameValueList(&chain, qelSessionEncoding(), nameValue, &length, kNvCaseKept, a);
    if (st != 0) return st;
    std::string order;
    for (const NameValuePair* p = chain; p && st == 0; p = p->next) {
        std::string_view name(p->name, static_cast<size_t>(p->nameLength));
        if (!usableName(name, *this)) {
            pubJournalMessage(journal, 4, PUB_E_DAV_PROPERTY,
                              {insInt(p->nameLength), insText(p->name, p->nameLength)});
            // Leaves the loop instead of returning, so that the chain is still freed below.
            st = PUB_E_DAV_PROPERTY;
            break;
        }
        properties_.push_back({std::string(name), nameValueText(p)});
        // Collects the local names in the order given, separated by blanks: the pairs p:x and y
        // give "x y".
        order += (order.empty() ? "" : " ") + localOf(name);
    }
    pubFreeNameValueList(chain, a);
    // usableName lets no blank through, so a blank here proves at least two names. With a single
    // pair there is no order to record and the property is left out.
    if (st == 0 && order.find(' ') != std::string::npos) add(davprop::kNameValueOrder, order);
    return st;
}

// Reports the first property status that is not 200 and returns the matching error. eachChild
// cannot be stopped early, so once result is set the remaining statuses are passed over and only
// one message is journaled. A reply without such statuses gives 0.
StatusCode davCheckMultistatus(XmlDocument* reply, Journal* journal) {
    StatusCode result = 0;
    XmlNode* root = reply->documentElement(reply);
    eachChild(root, kDav, "response", [&](XmlNode* response) {
        eachChild(response, kDav, "propstat", [&](XmlNode* propstat) {
            eachChild(propstat, kDav, "status", [&](XmlNode* st) {
                if (result) return;
                std::string text = textOf(st);
                if (statusOk(text)) return;
                pubJournalMessage(journal, 4, PUB_E_DAV_PROPPATCH,
                                  {insInt(static_cast<int64_t>(text.size())), insText(text.data(), static_cast<int64_t>(text.size()))});
                result = PUB_E_DAV_PROPPATCH;
            });
        });
    });
    return result;
}

// Asks for an exclusive write lock. The owner text carries the token, so a lock that
// davDiscoverLocks lists later can be traced to the publish that took it.
XmlDocument* davLockInfoDocument(WebDavSession* s, std::string_view token, Journal* journal) {
    XmlDocument* doc = newDocument(s, "lockinfo", davflag::kDocument, nullptr, journal);
    if (!doc) return nullptr;
    XmlNode* root = doc->documentElement(doc);
    XmlNode* scope = appendElement(doc, root, "dav:lockscope", journal);
    // Each conditional goes on only if the element before it was made, so a failure at any step
    // leaves owner null and is handled once below.
    XmlNode* type = scope && appendElement(doc, scope, "dav:exclusive", journal)
                        ? appendElement(doc, root, "dav:locktype", journal) : nullptr;
    XmlNode* owner = type && appendElement(doc, type, "dav:write", journal)
                         ? appendElement(doc, root, "dav:owner", journal) : nullptr;
    if (!owner || !appendText(doc, owner, "qel publish " + std::string(token), journal)) {
        doc->release(doc);
        return nullptr;
    }
    return doc;
}

// Sends a PROPFIND and repeats it for as long as davAskAgain says so. The request changes nothing
// on the server, so repeating it is harmless. The caller passes a reply pointer set to null and
// owns whatever document it holds on return.
StatusCode davReadProperties(HttpRequest* request, int32_t depth, XmlDocument* body, int32_t* status, XmlDocument** reply) {
    StatusCode st = request->sendPropfind(request, depth, body, status, reply);
    for (int attempt = 0; davAskAgain(attempt, st, *status); ++attempt) {
        // The document of the failed attempt is released first, because the next send writes its
        // own pointer over it.
        if (*reply) (*reply)->release(*reply);
        *reply = nullptr;
        st = request->sendPropfind(request, depth, body, status, reply);
    }
    return st;
}

// Sends the set with PROPPATCH and makes sure it was kept. A 207 with a body is judged by its
// property statuses. Any other 2xx, or a 207 without a body, is followed by a read-back, either
// now or, when pending takes the set, later in davCheckPending.
StatusCode davSendProperties(DavHttp& http, HttpRequest* request, std::string_view url, const DavPropertySet& set,
                             DavPendingChecks* pending) {
    WebDavSession* s = http.session();
    Journal* journal = http.instance()->journal;
    DavDocument body, reply;
    body.reset(davProppatchDocument(s, set, journal));
    if (!body.d) return http.failure();
    int32_t status = 0;
    StatusCode st = request->sendProppatch(request, 0, body.d, 0, 0, &status, &reply.d);
    // In this publish's own staging nobody else sets properties: one whose answer was lost is
    // set again, to the same values.
    for (int attempt = 0; http.inOwnArea(url) && davAskAgain(attempt, st, status); ++attempt) {
        // Drops the earlier answer before its pointer is handed out again for the next one.
        reply.reset();
        st = request->sendProppatch(request, 0, body.d, 0, 0, &status, &reply.d);
    }
    // A transport error is reported before the status is looked at, since the status need not come
    // from a complete answer.
    if (st != 0) return http.report(request, st, "HTTP PROPPATCH", status);
    if (status > 299 || status < 200) return http.refused(request, "HTTP PROPPATCH", status);
    if (status == 207 && reply.d) return davCheckMultistatus(reply.d, journal);

    // Another 2xx says nothing of what was kept: read the valued properties back.
    if (pending && pending->add(url, set)) return 0;
    // Reached when there is no pending list or when its name table is full, so this set is checked
    // with a request of its own.
    std::vector<std::string> names;
    for (const DavProperty& p : set.properties())
        if (!p.value.empty()) names.push_back(p.qname);
    // A set made up of removals and empty values leaves nothing to look for.
    if (names.empty()) return 0;
    body.reset(propfindDocument(s, names, &set, journal));
    if (!body.d) return http.failure();
    reply.reset();
    if ((st = davReadProperties(request, 0, body.d, &status, &reply.d)) != 0)
        return http.report(request, st, "HTTP PROPFIND", status);
    if (status != 207 || !reply.d) return http.refused(request, "HTTP PROPFIND", status);
    auto stored = storedNames(reply.d);
    for (const DavProperty& p : set.properties()) {
        if (p.value.empty()) continue;
        // Compared by namespace and local name, because the server may return the property under
        // another prefix. Only its presence is checked, not its value.
        std::pair<std::string, std::string> key{namespaceOf(p.qname, set), localOf(p.qname)};
        if (std::find(stored.begin(), stored.end(), key) != stored.end()) continue;
        std::string text = "missing " + p.qname + " on " + pubUrlWithoutUserInfo(url);
        pubJournalMessage(journal, 4, PUB_E_DAV_PROPPATCH,
                          {insInt(static_cast<int64_t>(text.size())), insText(text.data(), static_cast<int64_t>(text.size()))});
        return PUB_E_DAV_PROPPATCH;
    }
    return 0;
}

// Records which valued properties a resource must have. Names are kept once in a shared table and
// members refer to them by index, so entries of names must not be moved or erased while members
// exist. False means that the table is full and the caller must check this set itself.
bool DavPendingChecks::add(std::string_view url, const DavPropertySet& set) {
    Member m{std::string(url), {}};
    for (const DavProperty& p : set.properties()) {
        if (p.value.empty()) continue;
        std::string ns = namespaceOf(p.qname, set), local = localOf(p.qname);
        auto known = std::find_if(names.begin(), names.end(), [&](const Name& n) { return n.ns == ns && n.local == local; });
        if (known == names.end()) {
            // The limit applies to new names only; a set using names already in the table is still
            // accepted when it is full. On this return the member is not recorded, though names it
            // added earlier stay in the table and are merely asked for as well.
            if (names.size() >= 256) return false;
            names.push_back({std::move(ns), std::move(local), p.qname});
            // push_back may move the vector's storage, so the iterator is taken afresh before the
            // index is computed from it.
            known = names.end() - 1;
        }
        m.names.push_back(static_cast<uint16_t>(known - names.begin()));
    }
    // A set with no valued properties needs no check, so it adds no member yet still returns true.
    if (!m.names.empty()) members.push_back(std::move(m));
    return true;
}

namespace {

// The body asking for every pending name: each namespace under a prefix of its own.
XmlDocument* pendingPropfind(WebDavSession* s, const DavPendingChecks& pending, Journal* journal) {
    // Serves only to carry prefix bindings to newDocument. The sets behind the pending names may
    // have bound the same prefix to different URIs, so their own prefixes cannot be reused in one
    // body.
    DavPropertySet prefixes;
    std::vector<std::string> qnames;
    for (const DavPendingChecks::Name& n : pending.names) {
        if (n.ns.empty()) {
            qnames.push_back(n.local);
            continue;
        }
        std::string prefix = n.ns == kQel ? std::string(davprop::kPrefix) : std::string();
        // Looks for a prefix already given to this namespace; the loop ends as soon as one is
        // found, or at once for our own namespace.
        for (size_t i = 0; prefix.empty() && i < prefixes.namespaces.size(); ++i)
            if (prefixes.namespaces[i].second == n.ns) prefix = prefixes.namespaces[i].first;
        if (prefix.empty()) {
            // Numbered by the count so far: the first foreign namespace becomes n0, the next n1.
            // Entries are never removed, so no number repeats.
            prefix = "n" + std::to_string(prefixes.namespaces.size());
            prefixes.namespaces.emplace_back(prefix, n.ns);
        }
        qnames.push_back(prefix + ":" + n.local);
    }
    return propfindDocument(s, qnames, &prefixes, journal);
}

// The names with a 200 propstat, by the decoded path of each response.
std::map<std::string, std::vector<std::pair<std::string, std::string>>> storedByResource(XmlDocument* reply) {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> out;
    XmlNode* root = reply->documentElement(reply);
    eachChild(root, kDav, "response", [&](XmlNode* response) {
        std::string path;
        eachChild(response, kDav, "href", [&](XmlNode* href) { path = webDecodedPath(textOf(href)); });
        // The path is read first because it is the key. A response without stored names still gets
        // an entry, and several responses for one path add to the same list.
        addStoredNames(response, out[path]);
    });
    return out;
}

}  // namespace

// Checks the recorded members with one depth 1 PROPFIND on the collection instead of one request
// each. Depth 1 covers the collection and its direct children, so members must be among those.
StatusCode davCheckPending(DavHttp& http, std::string_view collectionUrl, DavPendingChecks& pending) {
    if (pending.members.empty()) return 0;
    Journal* journal = http.instance()->journal;
    DavDocument body, reply;
    body.reset(pendingPropfind(http.session(), pending, journal));
    if (!body.d) return http.failure();
    DavRequest r(http.request(collectionUrl));
    if (!r) return http.failure();
    int32_t status = 0;
    StatusCode st = davReadProperties(r.r, 1, body.d, &status, &reply.d);
    if (st != 0) return http.report(r.r, st, "HTTP PROPFIND", status);
    if (status != 207 || !reply.d) return http.refused(r.r, "HTTP PROPFIND", status);
    auto stored = storedByResource(reply.d);
    for (const DavPendingChecks::Member& m : pending.members) {
        // The member's URL goes through the same decoding as the hrefs in storedByResource, so the
        // two compare equal despite differences in escaping. A member without a response counts as
        // missing its first name.
        auto found = stored.find(webDecodedPath(m.url));
        for (uint16_t i : m.names) {
            const DavPendingChecks::Name& n = pending.names[i];
            if (found != stored.end() &&
                std::find(found->second.begin(), found->second.end(), std::pair{n.ns, n.local}) != found->second.end())
                continue;
            std::string text = "missing " + n.qname + " on " + pubUrlWithoutUserInfo(m.url);
            pubJournalMessage(journal, 4, PUB_E_DAV_PROPPATCH,
                              {insInt(static_cast<int64_t>(text.size())), insText(text.data(), static_cast<int64_t>(text.size()))});
            return PUB_E_DAV_PROPPATCH;
        }
    }
    // Cleared only after a full success, ready for the next batch; the error returns above leave
    // the list as it was.
    pending = {};
    return 0;
}

// Finds out what stands at the request's URL. A 404 is a normal answer: the call returns 0 with
// exists left false. Callers that pass refused must set it to 0 beforehand, since it is written
// only when a 4xx is met.
StatusCode davProbe(DavHttp& http, HttpRequest* request, DavExisting* out, int32_t* refused) {
    *out = {};
    Journal* journal = http.instance()->journal;
    DavDocument body, reply;
    body.reset(propfindDocument(http.session(),
                                {"dav:resourcetype", qelName(davprop::kType), qelName(davprop::kHtmlSet),
                                 qelName(davprop::kComplete), qelName(davprop::kIncomplete),
                                 qelName(davprop::kLease)},
                                nullptr, journal));
    if (!body.d) return http.failure();
    int32_t status = 0;
    StatusCode st = davReadProperties(request, 0, body.d, &status, &reply.d);
    if (st != 0) return http.report(request, st, "HTTP PROPFIND", status);
    if (status == 404) return 0;
    // Tested after 404, so "not there" is never taken for a refusal. Without the refused pointer
    // the same 4xx is reported as an error further down.
    if (refused && status >= 400 && status < 500) {
        *refused = status;
        return 0;
    }
    if (status != 207 || !reply.d) return http.refused(request, "HTTP PROPFIND", status);
    davExistingOfReply(reply.d, out);
    return 0;
}

namespace {

// The text of an element and everything inside it.
std::string deepText(XmlNode* n) {
    // Joins the pieces in document order: an owner holding an element with "a" followed by the
    // text "b" gives "ab".
    std::string text;
    for (XmlNode* c = n->firstChild(n); c; c = c->nextSibling(c)) {
        if (isElement(c)) text += deepText(c);
        else text += textOf(c);
    }
    return text;
}

// Text of nothing but white space gives an empty string. For two blanks, "ab" and a newline, start
// is 2 and end is 3, so two characters are kept.
std::string trimmed(std::string text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    return start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
}

}  // namespace

// Lists the active locks on the resource. An empty list with 0 means either that nothing is locked
// or that the resource does not exist.
StatusCode davDiscoverLocks(DavHttp& http, HttpRequest* request, std::vector<DavActiveLock>* out) {
    out->clear();
    Journal* journal = http.instance()->journal;
    DavDocument body, reply;
    body.reset(propfindDocument(http.session(), {"dav:lockdiscovery"}, nullptr, journal));
    if (!body.d) return http.failure();
    int32_t status = 0;
    // Asked only to say more of a refusal, or to check a clean-up: a failure says nothing itself.
    StatusCode st = davReadProperties(request, 0, body.d, &status, &reply.d);
    if (st != 0) return st;
    if (status == 404) return 0;
    if (status != 207 || !reply.d) return PUB_E_HTTP_REQUEST;
    XmlNode* root = reply.d->documentElement(reply.d);
    eachChild(root, kDav, "response", [&](XmlNode* response) {
        eachChild(response, kDav, "propstat", [&](XmlNode* propstat) {
            eachChild(propstat, kDav, "prop", [&](XmlNode* prop) {
                eachChild(prop, kDav, "lockdiscovery", [&](XmlNode* discovery) {
                    eachChild(discovery, kDav, "activelock", [&](XmlNode* active) {
                        DavActiveLock lock;
                        eachChild(active, kDav, "locktoken", [&](XmlNode* t) {
                            // Stored in angle brackets, the form in which HTTP lock headers carry
                            // a token.
                            eachChild(t, kDav, "href", [&](XmlNode* h) { lock.token = "<" + trimmed(textOf(h)) + ">"; });
                        });
                        // An owner may hold elements such as an href as well as plain text, so the
                        // text is gathered from the whole subtree.
                        eachChild(active, kDav, "owner", [&](XmlNode* o) { lock.owner = trimmed(deepText(o)); });
                        eachChild(active, kDav, "timeout", [&](XmlNode* t) { lock.timeout = trimmed(textOf(t)); });
                        // An empty href yields "<>", two characters long, and a missing one yields
                        // nothing; a lock without a usable token is left out either way.
                        if (lock.token.size() > 2) out->push_back(std::move(lock));
                    });
                });
            });
        });
    });
    return 0;
}

// Takes the existence of the resource as given, so it is meant for a reply that came with a 207.
// Responses are merged into one result, which fits a depth 0 request.
void davExistingOfReply(XmlDocument* reply, DavExisting* out) {
    *out = {};
    out->exists = true;
    XmlNode* root = reply->documentElement(reply);
    eachChild(root, kDav, "response", [&](XmlNode* response) {
        eachChild(response, kDav, "propstat", [&](XmlNode* propstat) {
            std::string statusText;
            eachChild(propstat, kDav, "status", [&](XmlNode* n) { statusText = textOf(n); });
            if (!statusOk(statusText)) return;
            eachChild(propstat, kDav, "prop", [&](XmlNode* prop) {
                eachChild(prop, kDav, "resourcetype", [&](XmlNode* type) {
                    eachChild(type, kDav, "collection", [&](XmlNode*) { out->collection = true; });
                });
                eachChild(prop, kQel, davprop::kType, [&](XmlNode* n) { out->type = textOf(n); });
                eachChild(prop, kQel, davprop::kHtmlSet, [&](XmlNode*) { out->htmlSet = true; });
                eachChild(prop, kQel, davprop::kComplete, [&](XmlNode* n) { out->complete = textOf(n); });
                eachChild(prop, kQel, davprop::kIncomplete, [&](XmlNode* n) {
                    // The flag is kept apart from the token because the element marks the resource
                    // as incomplete even when it has no text.
                    out->incomplete = true;
                    out->incompleteToken = textOf(n);
                });
                eachChild(prop, kQel, davprop::kLease, [&](XmlNode* n) { out->lease = textOf(n); });
            });
        });
    });
}

// Reads the collection and its direct children with one depth 1 request. Entries are appended to
// items without clearing it. found turns true once a position or loose-set property is seen on any
// of them.
StatusCode davReadPositions(DavHttp& http, HttpRequest* request, std::vector<DavPositionItem>* items, bool* found) {
    *found = false;
    Journal* journal = http.instance()->journal;
    DavDocument body, reply;
    body.reset(propfindDocument(http.session(),
                                {qelName(davprop::kPosition), qelName(davprop::kHtmlLooseSet), qelName(davprop::kType),
                                 qelName(davprop::kViewer), qelName(davprop::kHtmlSet), "dav:resourcetype"},
                                nullptr, journal));
    if (!body.d) return http.failure();
    int32_t status = 0;
    StatusCode st = davReadProperties(request, 1, body.d, &status, &reply.d);
    if (st != 0) return http.report(request, st, "HTTP PROPFIND", status);
    if (status != 207 || !reply.d) return http.refused(request, "HTTP PROPFIND", status);
    davPositionsOfReply(reply.d, items, found);
    return 0;
}

// Does not reset found, so a caller that skips davReadPositions must set it to false first. Each
// response adds an item, even one without any of our properties, so davFindItem can still find its
// path.
void davPositionsOfReply(XmlDocument* reply, std::vector<DavPositionItem>* items, bool* found) {
    XmlNode* root = reply->documentElement(reply);
    eachChild(root, kDav, "response", [&](XmlNode* response) {
        DavPositionItem item;
        // Kept outside the propstat walk because the two facts may arrive in either order or in
        // different propstats; they are combined once the response has been read.
        bool collection = false, htmlSet = false;
        eachChild(response, kDav, "href", [&](XmlNode* href) { item.path = webDecodedPath(textOf(href)); });
        eachChild(response, kDav, "propstat", [&](XmlNode* propstat) {
            std::string status;
            eachChild(propstat, kDav, "status", [&](XmlNode* s) { status = textOf(s); });
            if (!statusOk(status)) return;
            eachChild(propstat, kDav, "prop", [&](XmlNode* prop) {
                eachChild(prop, kQel, davprop::kPosition, [&](XmlNode* p) {
                    item.position = textOf(p);
                    *found = true;
                });
                eachChild(prop, kQel, davprop::kHtmlLooseSet, [&](XmlNode* p) {
                    item.looseSet = textOf(p);
                    *found = true;
                });
                eachChild(prop, kQel, davprop::kType, [&](XmlNode*) { item.typed = true; });
                eachChild(prop, kQel, davprop::kViewer, [&](XmlNode*) { item.typed = true; });
                eachChild(prop, kQel, davprop::kHtmlSet, [&](XmlNode*) { htmlSet = true; });
                eachChild(prop, kDav, "resourcetype", [&](XmlNode* type) {
                    eachChild(type, kDav, "collection", [&](XmlNode*) { collection = true; });
                });
            });
        });
        // What a reader counts as an entry: a type or viewer, a loose-set number, a set's folder.
        int32_t looseSet = 0;
        // A loose set of "3" makes the item an entry, while "0", an empty text or a malformed
        // number does not. The set marker counts only together with a collection.
        if ((davParseNumber(item.looseSet, &looseSet) && looseSet != 0) || (htmlSet && collection)) item.typed = true;
        items->push_back(std::move(item));
    });
}

// The pointer refers into items and is valid only until that vector changes. The URL is decoded as
// the item paths were, so a full URL can be passed.
const DavPositionItem* davFindItem(const std::vector<DavPositionItem>& items, std::string_view url) {
    std::string path = webDecodedPath(url);
    for (const DavPositionItem& item : items)
        if (item.path == path) return &item;
    return nullptr;
}

// Accepts plain decimal digits up to 1000000000; signs, blanks and empty text are refused. Leading
// zeros are allowed, so "007" gives 7. On failure the value is left untouched.
bool davParseNumber(const std::string& text, int32_t* value) {
    constexpr int64_t kBound = 1000000000;
    // Ten digits are at most 9999999999, which cannot overflow the 64-bit sum; the bound below
    // then makes the result fit 32 bits.
    if (text.empty() || text.size() > 10) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > kBound) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

// The fallback covers an unlisted URL, a missing position and one that is not a valid number. A
// stored "0" is a real position and is returned as 0.
int32_t davLookupPosition(const std::vector<DavPositionItem>& items, std::string_view url, int32_t fallback) {
    const DavPositionItem* item = davFindItem(items, url);
    int32_t value = 0;
    return item && davParseNumber(item->position, &value) ? value : fallback;
}
