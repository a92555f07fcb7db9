// vxexml on libxml2: documents built and walked through node tables. Names are matched by
// namespace URI, never by prefix; parsing never touches the network, loads no DTD and expands
// no entity.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>
#include "host/core/host.h"
#include "host/ext_xml/soap_call.h"
#include "host/ext_xml/parser_faults.h"
#include "host/ext_xml/xml_bounds.h"
#include "host/net_shared/xml_document.h"

namespace qelnet {
namespace {

// Builds, parses, walks and serializes XML trees on libxml2 and offers them to callers as tables
// of function pointers. A DocImpl owns the libxml2 tree, the wrappers that wrap() makes for its
// nodes and the strings handed out, and docRelease() ends them together. The tree holds UTF-8:
// toUtf8() converts what comes in, handOut() what goes out. A name whose prefix is not yet
// declared waits until an append or a declaration binds it, and serializing refuses one still
// unbound. A streamed text lies in a temporary file, with a mark in the tree where docInvoke()
// splices it in.
struct DocImpl;
// The wrapper of one libxml2 node. wrap() fills the function pointers, and each of those functions
// casts its XmlNode back to this type, so they may only be given nodes that wrap() made.
// DocImpl::nodes owns it.
struct NodeImpl : XmlNode {
    DocImpl* doc = nullptr;
    xmlNodePtr node = nullptr;
    std::string pendingPrefix;            // prefix of a qualified name not yet bound
    std::string pendingUri;               // namespace object given at create
    // True from creation until bindPending() settles the element's namespace. Meanwhile the
    // libxml2 node carries the local name alone and the prefix is kept above. Attributes have no
    // such flag: one that waits keeps its whole "prefix:local" as its name.
    bool pending = false;
    // Head of the list nodeNamespaceDecls() built, whose entries live in DocImpl::decls. Null is a
    // valid result for an element without declarations, so declsMade tells whether the list was
    // built.
    const XmlNamespaceDecl* decls = nullptr;
    bool declsMade = false;
};

struct DocImpl : XmlDocument {
    xmlDocPtr doc = nullptr;
    int32_t encoding = kEncodingUtf8;      // texts in and out
    int32_t outEncoding = kEncodingUtf8;   // serialized form
    std::unordered_map<xmlNodePtr, std::unique_ptr<NodeImpl>> nodes;
    // A deque, because adding at its end leaves the strings already there in place: handOut()
    // gives out their c_str(), which a growing vector could move away. Nothing is taken out before
    // the document is released, so each text read adds a copy.
    std::deque<std::string> texts;
    std::deque<XmlNamespaceDecl> decls;
    std::vector<xmlNodePtr> refused;          // subtrees taken back out by a refused append
    const SoapCallDesc* soapCall = nullptr;   // the caller's, alive until invoke returns
    MemPool* pool = nullptr;                  // owner of the blocks that text mode 2 takes over
    std::FILE* spool = nullptr;               // the text of mode 3, escaped, sent from here
    int64_t spoolLength = 0;
    xmlNodePtr spoolNode = nullptr;           // stands where that text goes
};

// What the spooled text's node holds until the document is sent.
// The last occurrence counts: the streamed text is the document's last content.
constexpr std::string_view kSpoolMark = "qel-spooled-text-7b3e91d4c05a";

// Text handed in (document encoding) to UTF-8.
bool toUtf8(DocImpl* d, const char* text, int64_t length, std::string& out) {
    // Null or an empty length is a success with an empty result. Callers for whom an empty name is
    // an error test for that themselves.
    if (!text || length <= 0) { out.clear(); return true; }
    std::string_view in(text, static_cast<size_t>(length));
    if (isUtf8Encoding(d->encoding)) { out.assign(in); return true; }
    return qelhost::transcode(d->encoding, kEncodingUtf8, in, out) == 0;
}
// UTF-8 to a text kept by the document in its encoding.
void handOut(DocImpl* d, const xmlChar* text, const char** out, int64_t* length) {
    // A null text gives a null pointer, while "" gives a valid pointer with length 0. Callers that
    // must tell "empty" from "absent" therefore pass "" when libxml2 answers null.
    if (!text) { *out = nullptr; *length = 0; return; }
    std::string_view in(reinterpret_cast<const char*>(text));
    if (isUtf8Encoding(d->encoding)) {
        d->texts.emplace_back(in);
    } else {
        std::string conv;
        // A non-zero answer is a failed conversion. The text then goes out as the UTF-8 it was, so
        // reading a node does not fail over a character the document's encoding cannot hold.
        if (qelhost::transcode(kEncodingUtf8, d->encoding, in, conv)) conv.assign(in);
        d->texts.push_back(std::move(conv));
    }
    *out = d->texts.back().c_str();
    *length = static_cast<int64_t>(d->texts.back().size());
}

// Declared ahead since the two need each other: the walking functions below wrap the nodes they
// reach, and wrap() takes the addresses of those functions.
NodeImpl* wrap(DocImpl* d, xmlNodePtr n);

int32_t nodeKind(XmlNode* self) {
    auto* n = static_cast<NodeImpl*>(self);
    switch (n->node->type) {
        case XML_ELEMENT_NODE: return kXmlElementNode;
        case XML_ATTRIBUTE_NODE: return kXmlAttributeNode;
        case XML_TEXT_NODE: return kXmlTextNode;
        case XML_CDATA_SECTION_NODE: return kXmlCdataNode;
        // Other kinds, such as comments and processing instructions, go out under libxml2's own
        // type number.
        default: return static_cast<int32_t>(n->node->type);
    }
}
// The first child of whatever kind. parseXml() keeps blank text, so in an indented document the
// first child of an element is often the line break before its first child element; callers
// looking for elements check kind().
XmlNode* nodeFirstChild(XmlNode* self) {
    auto* n = static_cast<NodeImpl*>(self);
    return n->node->children ? wrap(n->doc, n->node->children) : nullptr;
}
// Nothing to free: the wrapper belongs to the document and stays in its map until docRelease().
void nodeRelease(XmlNode*) {}
XmlNode* nodeNextSibling(XmlNode* self) {
    auto* n = static_cast<NodeImpl*>(self);
    return n->node->next ? wrap(n->doc, n->node->next) : nullptr;
}
XmlNode* nodeParent(XmlNode* self) {
    auto* n = static_cast<NodeImpl*>(self);
    xmlNodePtr p = n->node->parent;
    // The parent of the root element is libxml2's document node, which is not shown to callers:
    // the root answers null.
    return (p && p->type == XML_ELEMENT_NODE) ? wrap(n->doc, p) : nullptr;
}
void nodeName(XmlNode* self, const char** local, int64_t* localLength, const char** nsUri, int64_t* nsUriLength) {
    auto* n = static_cast<NodeImpl*>(self);
    // Gathered in locals first, so that a caller may pass null for the parts it does not want. A
    // node that is neither element nor attribute has null names of length 0.
    const char* l = nullptr; int64_t ll = 0; const char* u = nullptr; int64_t ul = 0;
    if (n->node->type == XML_ELEMENT_NODE || n->node->type == XML_ATTRIBUTE_NODE) {
        handOut(n->doc, n->node->name, &l, &ll);
        if (n->node->ns && n->node->ns->href) handOut(n->doc, n->node->ns->href, &u, &ul);
    }
    if (local) *local = l;
    if (localLength) *localLength = ll;
    if (nsUri) *nsUri = u;
    if (nsUriLength) *nsUriLength = ul;
}
StatusCode nodeText(XmlNode* self, const char** text, int64_t* length) {
    auto* n = static_cast<NodeImpl*>(self);
    // The content is the text of the whole subtree joined together: for <a>x<b>y</b></a> it is
    // "xy". libxml2 allocates it, so it is freed once handOut() has copied it.
    xmlChar* c = xmlNodeGetContent(n->node);
    handOut(n->doc, c ? c : reinterpret_cast<const xmlChar*>(""), text, length);
    if (c) xmlFree(c);
    return 0;
}
bool matchNs(xmlNsPtr ns, const std::string& uri, bool wantNs) {
    // Without a wanted namespace only an attribute that has none matches: a request for "id" does
    // not find "p:id".
    if (!wantNs) return ns == nullptr;
    return ns && ns->href && uri == reinterpret_cast<const char*>(ns->href);
}
StatusCode nodeAttribute(XmlNode* self, const char* nsUri, int64_t nsUriLength, const char* name, int64_t nameLength,
                         const char** value, int64_t* valueLength) {
    auto* n = static_cast<NodeImpl*>(self);
    std::string uri, local;
    if (!toUtf8(n->doc, nsUri, nsUriLength, uri) || !toUtf8(n->doc, name, nameLength, local)) return VX_E_BAD_CHAR;
    bool wantNs = nsUri && nsUriLength > 0;
    if (n->node->type != XML_ELEMENT_NODE) return VX_E_NOT_FOUND;
    // Namespace declarations are not met here: libxml2 keeps them apart in nsDef, and
    // nodeNamespaceDecls() lists them.
    for (xmlAttrPtr a = n->node->properties; a; a = a->next) {
        if (local != reinterpret_cast<const char*>(a->name) || !matchNs(a->ns, uri, wantNs)) continue;
        xmlChar* v = xmlNodeListGetString(n->node->doc, a->children, 1);
        handOut(n->doc, v ? v : reinterpret_cast<const xmlChar*>(""), value, valueLength);
        if (v) xmlFree(v);
        return 0;
    }
    return VX_E_NOT_FOUND;
}
int32_t nodeAttributeCount(XmlNode* self) {
    auto* n = static_cast<NodeImpl*>(self);
    int32_t count = 0;
    if (n->node->type == XML_ELEMENT_NODE)
        for (xmlAttrPtr a = n->node->properties; a; a = a->next) ++count;
    return count;
}
StatusCode nodeAttributeAt(XmlNode* self, int32_t index, XmlAttribute* out) {
    auto* n = static_cast<NodeImpl*>(self);
    // A negative index or a node that is not an element is a bad argument, while an index past the
    // last attribute is VX_E_NOT_FOUND. In both cases *out is left as it was.
    if (!out || index < 0 || n->node->type != XML_ELEMENT_NODE) return VX_E_BAD_ARGUMENT;
    xmlAttrPtr a = n->node->properties;
    // Each call walks the list from its start, so reading all attributes by index takes time that
    // grows with the square of their count.
    for (int32_t i = 0; a && i < index; ++i) a = a->next;
    if (!a) return VX_E_NOT_FOUND;
    *out = {};
    handOut(n->doc, a->name, &out->name, &out->nameLength);
    if (a->ns && a->ns->href) handOut(n->doc, a->ns->href, &out->nsUri, &out->nsUriLength);
    xmlChar* v = xmlNodeListGetString(n->node->doc, a->children, 1);
    handOut(n->doc, v ? v : reinterpret_cast<const xmlChar*>(""), &out->value, &out->valueLength);
    if (v) xmlFree(v);
    return 0;
}

// A name is a qualified XML name: an optional prefix and a local part, both NCNames. Names in
// the reserved "xmlns" prefix are declarations, never element names.
bool splitName(const std::string& qn, std::string& prefix, std::string& local) {
    // "p:item" splits into "p" and "item", and "item" into an empty prefix and "item". "a:b:c"
    // leaves the local part "b:c", refused because an NCName holds no colon.
    auto colon = qn.find(':');
    prefix = colon == std::string::npos ? std::string() : qn.substr(0, colon);
    local = colon == std::string::npos ? qn : qn.substr(colon + 1);
    // The test is for the colon, not for a non-empty prefix: ":item" has an empty prefix that must
    // be refused, where "item" has none to check.
    if (colon != std::string::npos && xmlValidateNCName(BAD_CAST prefix.c_str(), 0) != 0) return false;
    return xmlValidateNCName(BAD_CAST local.c_str(), 0) == 0;
}
bool isDeclaration(const std::string& qn) { return qn == "xmlns" || qn.rfind("xmlns:", 0) == 0; }

// Moves attributes set with a prefix not yet in scope into their namespace.
bool bindAttributes(DocImpl* d, xmlNodePtr node) {
    bool ok = true;
    for (xmlAttrPtr a = node->properties; a;) {
        // Taken before the attribute is handled, since xmlRemoveProp() below frees it.
        xmlAttrPtr next = a->next;
        const char* name = reinterpret_cast<const char*>(a->name);
        // A colon in the name of an attribute without a namespace marks one still waiting. One
        // already bound has its namespace set and a local name, so a repeated pass leaves it
        // alone.
        const char* colon = a->ns ? nullptr : std::strchr(name, ':');
        if (colon) {
            // Both parts are copied because `name` points into the attribute that is removed
            // further down. The bound attribute is added as a new one at the end of the list; if
            // the walk reaches it, its namespace makes the loop pass over it.
            std::string prefix(name, static_cast<size_t>(colon - name)), local(colon + 1);
            if (xmlNsPtr ns = xmlSearchNs(d->doc, node, BAD_CAST prefix.c_str())) {
                xmlChar* v = xmlNodeListGetString(d->doc, a->children, 1);
                xmlSetNsProp(node, ns, BAD_CAST local.c_str(), v ? v : BAD_CAST "");
                if (v) xmlFree(v);
                xmlRemoveProp(a);
            } else {
                ok = false;
            }
        }
        a = next;
    }
    return ok;
}

// The first element or attribute name of a subtree whose prefix nothing binds: a built name still
// pending, or a parsed one that the parser left as "prefix:local" without a namespace.
bool unboundName(DocImpl* d, xmlNodePtr node, std::string& name) {
    if (node->type != XML_ELEMENT_NODE) return false;
    // Looked up with find(), as the [] operator would leave an empty entry in the map for each
    // node that no caller has asked for.
    auto it = d->nodes.find(node);
    if (it != d->nodes.end() && it->second->pending && !it->second->pendingPrefix.empty()) {
        name = it->second->pendingPrefix + ":" + reinterpret_cast<const char*>(node->name);
        return true;
    }
    if (!node->ns && std::strchr(reinterpret_cast<const char*>(node->name), ':')) {
        name = reinterpret_cast<const char*>(node->name);
        return true;
    }
    for (xmlAttrPtr a = node->properties; a; a = a->next) {
        if (!a->ns && std::strchr(reinterpret_cast<const char*>(a->name), ':')) {
            name = reinterpret_cast<const char*>(a->name);
            return true;
        }
    }
    for (xmlNodePtr c = node->children; c; c = c->next)
        if (unboundName(d, c, name)) return true;
    return false;
}

// Climbs the parents, because the node's own doc pointer is set from creation and says nothing
// about whether it has been appended. A detached subtree ends at its own top and answers false.
bool inDocument(DocImpl* d, xmlNodePtr node) {
    xmlNodePtr root = xmlDocGetRootElement(d->doc);
    for (xmlNodePtr p = node; p; p = p->parent)
        if (p == root) return true;
    return false;
}

// Binds the pending names of a subtree once it hangs where its prefixes are declared.
bool bindPending(DocImpl* d, xmlNodePtr node) {
    // Works from the top down: an element is settled before its children, so a declaration made on
    // it is found when they are looked up.
    bool ok = bindAttributes(d, node);
    auto it = d->nodes.find(node);
    if (it != d->nodes.end() && it->second->pending) {
        NodeImpl* n = it->second.get();
        xmlNsPtr ns = nullptr;
        const xmlChar* prefix = n->pendingPrefix.empty() ? nullptr : BAD_CAST n->pendingPrefix.c_str();
        if (!n->pendingUri.empty()) {
            // Any declaration of the same URI in scope serves, whatever its prefix, so the element
            // may be written with another prefix than the one asked for. Names are compared by
            // URI, so its identity is the same. Without one in scope, the declaration is made on
            // this element.
            ns = xmlSearchNsByHref(d->doc, node, BAD_CAST n->pendingUri.c_str());
            if (!ns) ns = xmlNewNs(node, BAD_CAST n->pendingUri.c_str(), prefix);
        } else if (prefix) {
            // With a prefix alone there is no URI to declare, so it can only be looked up from
            // here through the ancestors.
            ns = xmlSearchNs(d->doc, node, prefix);
        }
        if (ns) {
            xmlSetNs(node, ns);
            n->pending = false;
        } else if (prefix) {
            ok = false;   // still unbound; a later append may bind it
        } else {
            n->pending = false;
        }
    }
    // A child that stays unbound does not end the loop: its siblings may still be bound, and the
    // result only records that something waits.
    for (xmlNodePtr c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && !bindPending(d, c)) ok = false;
    return ok;
}

XmlNode* nodeAppendChild(XmlNode* self, XmlNode* child, int32_t, int32_t, Journal* journal) {
    auto* n = static_cast<NodeImpl*>(self);
    auto* c = static_cast<NodeImpl*>(child);
    // Wrappers, kept texts and release belong to one document, so a node may not move to another.
    if (!c || c->doc != n->doc) {
        journalFailure(journal, VX_E_XML_BUILD, "append of a node of another document");
        return nullptr;
    }
    if (!xmlAddChild(n->node, c->node)) {
        journalFailure(journal, VX_E_XML_BUILD, "append");
        return nullptr;
    }
    // Once in the document a name must be bound: later declarations are not waited for.
    std::string unbound;
    // The order of these tests matters: bindPending() does the binding itself, and its false is an
    // error only when the subtree now hangs under the root. A subtree being built apart may still
    // meet its prefix later. unboundName() then finds the name to report.
    if (c->node->type == XML_ELEMENT_NODE && !bindPending(n->doc, c->node) && inDocument(n->doc, c->node) &&
        unboundName(n->doc, c->node, unbound)) {
        xmlUnlinkNode(c->node);
        auto& refused = n->doc->refused;
        // Unlinked, the subtree is out of reach of xmlFreeDoc(), so it is noted for docRelease().
        // It may be appended and refused again, and a second entry would free it twice.
        if (std::find(refused.begin(), refused.end(), c->node) == refused.end()) refused.push_back(c->node);
        journalFailure(journal, VX_E_XML_PREFIX, unbound);
        return nullptr;
    }
    return child;
}
XmlNode* nodeAppendText(XmlNode* self, const char* text, int64_t length, Journal* journal) {
    auto* n = static_cast<NodeImpl*>(self);
    std::string t;
    if (!toUtf8(n->doc, text, length, t)) {
        journalFailure(journal, VX_E_BAD_CHAR, "text");
        return nullptr;
    }
    if (n->node->type == XML_TEXT_NODE) {
        xmlNodeAddContentLen(n->node, BAD_CAST t.data(), static_cast<int>(t.size()));
        return self;
    }
    // Text that follows text extends the same node: appending "ab" and then "cd" leaves one node
    // "abcd", and both calls return its wrapper.
    xmlNodePtr last = n->node->last;
    if (last && last->type == XML_TEXT_NODE) {
        xmlNodeAddContentLen(last, BAD_CAST t.data(), static_cast<int>(t.size()));
        return wrap(n->doc, last);
    }
    xmlNodePtr tn = xmlNewDocTextLen(n->doc->doc, BAD_CAST t.data(), static_cast<int>(t.size()));
    if (!tn || !xmlAddChild(n->node, tn)) {
        journalFailure(journal, VX_E_NOMEM, "text");
        return nullptr;
    }
    return wrap(n->doc, tn);
}
int32_t nodeDeclareNamespace(XmlNode* self, const char* prefix, int64_t prefixLength, const char* uri,
                             int64_t uriLength, Journal* journal);
// Answers 1 when set and 0 on failure, unlike the functions that return a StatusCode; the reason
// goes to the journal.
int32_t nodeSetAttribute(XmlNode* self, const char* name, int64_t nameLength, const char* value, int64_t valueLength,
                         Journal* journal) {
    auto* n = static_cast<NodeImpl*>(self);
    std::string qn, v;
    if (!toUtf8(n->doc, name, nameLength, qn) || !toUtf8(n->doc, value, valueLength, v) || qn.empty()) {
        journalFailure(journal, VX_E_BAD_CHAR, "attribute");
        return 0;
    }
    if (n->node->type != XML_ELEMENT_NODE) {
        journalFailure(journal, VX_E_XML_BUILD, qn);
        return 0;
    }
    std::string prefix, local;
    // From "xmlns:p" the part after the sixth character is "p". "xmlns" alone leaves an empty
    // prefix, which declares the default namespace.
    if (isDeclaration(qn)) {
        // An xmlns attribute is a declaration, so the names it binds are matched by its URI.
        prefix = qn.size() > 6 ? qn.substr(6) : std::string();
        return nodeDeclareNamespace(self, prefix.data(), static_cast<int64_t>(prefix.size()), value, valueLength,
                                    journal);
    }
    if (!splitName(qn, prefix, local)) {
        journalFailure(journal, VX_E_XML_NAME, qn);
        return 0;
    }
    xmlAttrPtr a = nullptr;
    if (!prefix.empty()) {
        xmlNsPtr ns = xmlSearchNs(n->doc->doc, n->node, BAD_CAST prefix.c_str());
        // Under the root a prefix must already be declared, so an unknown one is refused here,
        // before the tree changes.
        if (!ns && inDocument(n->doc, n->node)) {
            journalFailure(journal, VX_E_XML_PREFIX, qn);
            return 0;
        }
        // Not yet in the document: bound when it is appended where the prefix is declared.
        a = ns ? xmlSetNsProp(n->node, ns, BAD_CAST local.c_str(), BAD_CAST v.c_str())
               : xmlSetProp(n->node, BAD_CAST qn.c_str(), BAD_CAST v.c_str());
    } else {
        // An attribute without a prefix is in no namespace, even where a default one is declared,
        // so nothing is looked up. Setting the same name again replaces its value.
        a = xmlSetProp(n->node, BAD_CAST qn.c_str(), BAD_CAST v.c_str());
    }
    if (!a) journalFailure(journal, VX_E_XML_BUILD, qn);
    return a ? 1 : 0;
}
int32_t nodeDeclareNamespace(XmlNode* self, const char* prefix, int64_t prefixLength, const char* uri,
                             int64_t uriLength, Journal* journal) {
    auto* n = static_cast<NodeImpl*>(self);
    std::string p, u;
    if (!toUtf8(n->doc, prefix, prefixLength, p) || !toUtf8(n->doc, uri, uriLength, u)) {
        journalFailure(journal, VX_E_BAD_CHAR, "namespace");
        return 0;
    }
    // libxml2 answers null when this element already declares the prefix, so a second declaration
    // of it fails and the first one stands.
    xmlNsPtr ns = xmlNewNs(n->node, BAD_CAST u.c_str(), p.empty() ? nullptr : BAD_CAST p.c_str());
    if (!ns) {
        journalFailure(journal, VX_E_XML_BUILD, p);
        return 0;
    }
    // The list built earlier lacks the new declaration and is made again on the next request. Its
    // old entries stay in the document's deque, so a caller still holding them can read on.
    n->declsMade = false;
    // The new prefix may be what names in this subtree waited for. The result is not needed:
    // whatever is still unbound goes on waiting.
    bindPending(n->doc, n->node);
    return 1;
}
const XmlNamespaceDecl* nodeNamespaceDecls(XmlNode* self) {
    auto* n = static_cast<NodeImpl*>(self);
    if (n->declsMade) return n->decls;
    XmlNamespaceDecl* head = nullptr;
    XmlNamespaceDecl** tail = &head;
    if (n->node->type == XML_ELEMENT_NODE) {
        for (xmlNsPtr ns = n->node->nsDef; ns; ns = ns->next) {
            // The entries are linked by address, which holds because a deque does not move its
            // elements when it grows at the end. `tail` points at the link to fill next, so the
            // list keeps the order of the declarations.
            XmlNamespaceDecl& d = n->doc->decls.emplace_back();
            d = {};
            // A declaration of the default namespace has no prefix, and its prefix stays null in
            // the entry.
            if (ns->prefix) handOut(n->doc, ns->prefix, &d.prefix, &d.prefixLength);
            handOut(n->doc, ns->href, &d.uri, &d.uriLength);
            *tail = &d;
            tail = &d.next;
        }
    }
    n->decls = head;
    n->declsMade = true;
    return head;
}

NodeImpl* wrap(DocImpl* d, xmlNodePtr x) {
    // One wrapper per libxml2 node: a node reached twice gives the same pointer, and with it the
    // pending name and the cached declarations kept there.
    auto& slot = d->nodes[x];
    if (!slot) {
        slot = std::make_unique<NodeImpl>();
        NodeImpl* n = slot.get();
        n->kind = &nodeKind;
        n->firstChild = &nodeFirstChild;
        n->release = &nodeRelease;
        n->nextSibling = &nodeNextSibling;
        n->parent = &nodeParent;
        n->name = &nodeName;
        n->text = &nodeText;
        n->attribute = &nodeAttribute;
        n->attributeCount = &nodeAttributeCount;
        n->attributeAt = &nodeAttributeAt;
        n->appendChild = &nodeAppendChild;
        n->appendText = &nodeAppendText;
        n->setAttribute = &nodeSetAttribute;
        n->declareNamespace = &nodeDeclareNamespace;
        n->namespaceDecls = &nodeNamespaceDecls;
        n->doc = d;
        n->node = x;
    }
    return slot.get();
}

XmlNode* docElement(XmlDocument* self) {
    auto* d = static_cast<DocImpl*>(self);
    xmlNodePtr root = xmlDocGetRootElement(d->doc);
    return root ? wrap(d, root) : nullptr;
}
XmlNode* docCreateElement(XmlDocument* self, const char* qname, int64_t length, const XmlNamespaceDecl* ns,
                          Journal* journal) {
    auto* d = static_cast<DocImpl*>(self);
    std::string qn;
    if (!toUtf8(d, qname, length, qn) || qn.empty()) {
        journalFailure(journal, VX_E_XML_BUILD, "element name");
        return nullptr;
    }
    std::string prefix, local;
    if (!splitName(qn, prefix, local) || prefix == "xmlns") {
        journalFailure(journal, VX_E_XML_NAME, qn);
        return nullptr;
    }
    // The element gets its local name alone and hangs nowhere yet. Its prefix and URI wait in the
    // wrapper until bindPending() turns them into a libxml2 namespace.
    xmlNodePtr x = xmlNewDocNode(d->doc, nullptr, BAD_CAST local.c_str(), nullptr);
    if (!x) {
        journalFailure(journal, VX_E_NOMEM, qn);
        return nullptr;
    }
    NodeImpl* n = wrap(d, x);
    if (ns && ns->uri && ns->uriLength > 0) {
        toUtf8(d, ns->uri, ns->uriLength, n->pendingUri);
        // The prefix in the qualified name goes before that of the namespace object: "a:item" with
        // an object of prefix "b" keeps "a".
        if (prefix.empty() && ns->prefix) toUtf8(d, ns->prefix, ns->prefixLength, prefix);
        n->pending = true;
    } else if (!prefix.empty()) {
        n->pending = true;
    }
    n->pendingPrefix = prefix;
    if (n->pending && !n->pendingUri.empty()) {
        // A namespace object binds at once; the declaration moves up when an ancestor has it.
        bindPending(d, x);
    }
    return n;
}
void docRelease(XmlDocument* self) {
    auto* d = static_cast<DocImpl*>(self);
    // These go before xmlFreeDoc(): xmlFreeNode() reads the node's document to see which strings
    // belong to its dictionary. A subtree that has a parent again is freed along with that parent.
    for (xmlNodePtr x : d->refused)
        if (!x->parent) xmlFreeNode(x);   // not appended again since
    if (d->doc) xmlFreeDoc(d->doc);
    if (d->spool) std::fclose(d->spool);
    delete d;
}
// Drains a producer into the document's file, escaped as element text.
bool spoolText(DocImpl* d, XmlTextProducer* producer, Journal* journal) {
    // A document holds one streamed text at most, as a single file and a single mark stand for it.
    if (d->spool || !producer || !producer->next) {
        journalFailure(journal, VX_E_XML_BUILD, "a second streamed text");
        return false;
    }
    d->spool = std::tmpfile();
    if (!d->spool) {
        journalFailure(journal, VX_E_IO, "temporary file of a streamed text");
        return false;
    }
    for (;;) {
        const char* data = nullptr;
        int64_t length = 0;
        // Each piece is written out before the next is asked for, so memory use follows the size
        // of a piece and not of the text. The bytes are not converted: they must already be UTF-8,
        // in which docInvoke() writes the rest of the request.
        StatusCode st = producer->next(producer, &data, &length);
        if (st == PUB_CB_END_OF_DATA) break;
        if (st) {
            journalFailure(journal, st, "streamed text");
            return false;
        }
        std::string_view piece(data ? data : "", static_cast<size_t>(std::max<int64_t>(length, 0)));
        std::string escaped;
        // A piece without these characters is written as it came. "a<b" and a carriage return, 4
        // bytes, become "a&lt;b&#13;", 11 bytes. The carriage return is escaped because an XML
        // parser turns a bare one into a line feed. All four are ASCII, so a piece may end inside
        // a UTF-8 character without harm.
        if (piece.find_first_of("<>&\r") != std::string_view::npos) {
            for (char c : piece)
                escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '\r' ? "&#13;" : std::string(1, c);
            piece = escaped;
        }
        if (std::fwrite(piece.data(), 1, piece.size(), d->spool) != piece.size()) {
            journalFailure(journal, VX_E_IO, "temporary file of a streamed text");
            return false;
        }
        // Counts the bytes after escaping, which is what the request body will hold.
        d->spoolLength += static_cast<int64_t>(piece.size());
    }
    return std::fflush(d->spool) == 0;
}

XmlNode* docCreateText(XmlDocument* self, const char* text, int64_t length, int32_t mode, Journal* journal) {
    auto* d = static_cast<DocImpl*>(self);
    if (mode == 3) {
        // In this mode `text` is not text but the address of an XmlTextProducer, and `length` is
        // not used. The producer is drained here, before the call returns.
        if (!spoolText(d, reinterpret_cast<XmlTextProducer*>(const_cast<char*>(text)), journal)) return nullptr;
        d->spoolNode = xmlNewDocText(d->doc, BAD_CAST std::string(kSpoolMark).c_str());
        return d->spoolNode ? wrap(d, d->spoolNode) : nullptr;
    }
    std::string t;
    bool converted = toUtf8(d, text, length, t);
    // Freed after toUtf8() has made its copy and before the result is checked, so a failed
    // conversion does not leave the block behind.
    if (mode == 2 && d->pool && text) d->pool->free(d->pool, const_cast<char*>(text));   // the block is ours now
    if (!converted) {
        journalFailure(journal, VX_E_BAD_CHAR, "text");
        return nullptr;
    }
    xmlNodePtr x = xmlNewDocTextLen(d->doc, BAD_CAST t.data(), static_cast<int>(t.size()));
    if (!x) {
        journalFailure(journal, VX_E_NOMEM, "text");
        return nullptr;
    }
    return wrap(d, x);
}
StatusCode serializeIn(DocImpl* d, int32_t encoding, std::string& out) {
    // A name left unbound would be written without its namespace (or with an undeclared prefix).
    if (std::string name; xmlNodePtr root = xmlDocGetRootElement(d->doc)) {
        if (unboundName(d, root, name)) return VX_E_XML_PREFIX;
    }
    // Encoding 0 means UTF-8, and so does one without an iconv name. xmlOutputCharset() falls back
    // the same way, so the charset it names fits what is written here.
    const char* charset = qelhost::iconvNameOf(encoding ? encoding : kEncodingUtf8);
    if (!charset) charset = "UTF-8";
    xmlChar* buf = nullptr;
    int len = 0;
    xmlDocDumpMemoryEnc(d->doc, &buf, &len, charset);
    if (!buf) return VX_E_XML_BUILD;
    out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    xmlFree(buf);
    return 0;
}
StatusCode docSerialize(XmlDocument* self, int32_t encoding, XmlTextSink* sink, Journal* journal) {
    auto* d = static_cast<DocImpl*>(self);
    // The sink receives the whole document in one write, and its answer is the result of the call.
    if (!sink || !sink->write) return VX_E_BAD_ARGUMENT;
    std::string text;
    if (StatusCode st = serializeIn(d, encoding, text)) {
        journalFailure(journal, st, "serialize");
        return st;
    }
    return sink->write(sink, text.data(), static_cast<int64_t>(text.size()), 0);
}
StatusCode docSetEncoding(XmlDocument* self, int32_t encoding) {
    auto* d = static_cast<DocImpl*>(self);
    // Refused here, so that serializeXml() does not fall back to UTF-8 unnoticed. docSerialize()
    // takes its encoding as an argument and is not affected by this setting.
    if (!qelhost::iconvNameOf(encoding)) return VX_E_NOT_SUPPORTED;
    d->outEncoding = encoding;
    return 0;
}
StatusCode docInvoke(XmlDocument* self, int32_t encoding, uint32_t, int64_t, XmlHandlers* handlers, Journal* journal) {
    auto* d = static_cast<DocImpl*>(self);
    if (!d->soapCall) {
        journalFailure(journal, VX_E_NOT_SUPPORTED, "SOAP call without a call description");
        return VX_E_NOT_SUPPORTED;
    }
    // The body's head and tail are views into this string, so it must live until soapInvokeBody()
    // returns. The request is written in UTF-8 whatever `encoding` says; that value is passed on
    // to the call.
    std::string text;
    if (StatusCode st = serializeIn(d, kEncodingUtf8, text)) {
        journalFailure(journal, st, "SOAP request");
        return st;
    }
    SoapRequestBody body;
    body.head = text;
    if (d->spool) {
        // The document goes around its spooled text, which the mark stands for.
        std::string_view mark = kSpoolMark;
        // With the mark inside <a>, head becomes everything through "<a>" and tail everything from
        // "</a>". The mark is absent when the text's node was created but not appended, and the
        // call is then refused rather than sent without it.
        auto at = text.rfind(mark);
        if (at == std::string::npos) {
            journalFailure(journal, VX_E_XML_BUILD, "streamed text outside the document");
            return VX_E_XML_BUILD;
        }
        body.head = std::string_view(text).substr(0, at);
        body.tail = std::string_view(text).substr(at + mark.size());
        body.spool = d->spool;
        body.spoolLength = d->spoolLength;
    }
    return soapInvokeBody(body, d->soapCall, encoding, handlers, journal);
}

// The libxml2 document is still null here: each caller sets it, and docRelease() accepts a
// document without one.
DocImpl* newDoc(int32_t encoding) {
    auto* d = new DocImpl();
    d->documentElement = &docElement;
    d->createElement = &docCreateElement;
    d->release = &docRelease;
    d->createText = &docCreateText;
    d->serialize = &docSerialize;
    d->setEncoding = &docSetEncoding;
    d->invoke = &docInvoke;
    d->encoding = encoding ? encoding : kEncodingUtf8;
    return d;
}

XmlDocument* extCreateDocument(XmlExtension*, const XmlDocumentDesc* desc, Journal* journal, int64_t) {
    if (!desc || !desc->rootName || desc->rootNameLength <= 0) {
        journalFailure(journal, VX_E_BAD_ARGUMENT, "document description");
        return nullptr;
    }
    DocImpl* d = newDoc(desc->encoding);
    // Both pointers are borrowed: the document does not copy or free what they point to.
    d->soapCall = static_cast<const SoapCallDesc*>(desc->soapCall);
    d->pool = static_cast<MemPool*>(desc->pool);
    d->doc = xmlNewDoc(BAD_CAST "1.0");
    std::string name, prefix, uri;
    toUtf8(d, desc->rootName, desc->rootNameLength, name);
    toUtf8(d, desc->rootPrefix, desc->rootPrefixLength, prefix);
    toUtf8(d, desc->rootNamespace, desc->rootNamespaceLength, uri);
    std::string namePrefix, local;
    if (!splitName(name, namePrefix, local) || namePrefix == "xmlns" ||
        (!prefix.empty() && xmlValidateNCName(BAD_CAST prefix.c_str(), 0) != 0)) {
        journalFailure(journal, VX_E_XML_NAME, name);
        docRelease(d);
        return nullptr;
    }
    // The description's own prefix goes before the one in the name: "a:Envelope" with the prefix
    // "s" gives s:Envelope.
    if (prefix.empty()) prefix = namePrefix;
    name = local;
    if (!prefix.empty() && uri.empty() && prefix != "xml") {
        journalFailure(journal, VX_E_XML_PREFIX, prefix + ":" + name);
        docRelease(d);
        return nullptr;
    }
    xmlNodePtr root = d->doc ? xmlNewDocNode(d->doc, nullptr, BAD_CAST name.c_str(), nullptr) : nullptr;
    if (!root) {
        journalFailure(journal, VX_E_NOMEM, "document");
        docRelease(d);
        return nullptr;
    }
    // From here the root belongs to the document and is freed with it.
    xmlDocSetRootElement(d->doc, root);
    if (!uri.empty()) {
        // The declaration is made on the root and then set as the root's namespace; xmlNewNs()
        // alone would leave the element outside it. An empty prefix makes it the default
        // namespace. Children that use the prefix find it here when they are appended.
        xmlNsPtr ns = xmlNewNs(root, BAD_CAST uri.c_str(), prefix.empty() ? nullptr : BAD_CAST prefix.c_str());
        xmlSetNs(root, ns);
    }
    return d;
}
StatusCode extParseDocument(XmlExtension*, int32_t encoding, int32_t textEncoding, uint32_t, Journal* journal,
                            XmlReader* reader, XmlDocument** out) {
    if (!out) return VX_E_BAD_ARGUMENT;
    *out = nullptr;
    if (!reader || !reader->read) return VX_E_BAD_ARGUMENT;
    StatusCode st = reader->open ? reader->open(reader) : 0;
    std::string text;
    // The text is gathered whole, since the parser behind parseXml() reads from one block. The
    // loop ends on the first status other than 0, and the reader's normal end is such a status
    // too.
    while (st == 0) {
        const char* data = nullptr;
        int64_t length = 0;
        st = reader->read(reader, &data, &length);
        if (st == 0 && data && length > 0) text.append(data, static_cast<size_t>(length));
        if (st == 0 && length <= 0) st = PUB_CB_END_OF_DATA;   // a reader that gives nothing has ended
    }
    // Also reached when open or read failed, so a reader must accept close after a failed open.
    if (reader->close) reader->close(reader);
    if (st != PUB_CB_END_OF_DATA) {
        journalFailure(journal, st, "document text");
        return st;
    }
    return parseXml(text, encoding, textEncoding, journal, out);
}
void extRelease(XmlExtension* self) { delete self; }

StatusCode createXmlExtension(Journal*, HostExtension** out) {
    // The functions are given by position, so their order must follow the fields of XmlExtension.
    auto* x = new XmlExtension{&extCreateDocument, &extParseDocument, &extRelease};
    *out = reinterpret_cast<HostExtension*>(x);
    return 0;
}
qelhost::ExtensionRegistrar g_xmlExtension(u"vxexml", &createXmlExtension);

// Takes the messages that libxml2 would otherwise print to stderr; parseXml() reads the fault from
// xmlGetLastError() instead.
void silentErrors(void*, const char*, ...) {}

}  // namespace

StatusCode parseXml(std::string_view bytes, int32_t encoding, int32_t textEncoding, Journal* journal,
                    XmlDocument** out, std::string_view what) {
    *out = nullptr;
    // The bounds first: libxml2's tree parser pays for many attributes with the square of their count.
    std::string why;
    bool formRefused = false;
    // The guard's verdict picks the code: with the default limits, elements nested 257 deep give
    // VX_E_XML_LIMIT, while "]]>" in text gives VX_E_XML_PARSE.
    if (!xmlWithinBounds(bytes, &why, &formRefused))
        return xmlRefused(journal, formRefused ? VX_E_XML_PARSE : VX_E_XML_LIMIT, what, why);
    // A charset given here goes before the one the document declares. Null leaves the choice to
    // the parser, which goes by the byte order mark and the XML declaration.
    const char* charset = textEncoding ? qelhost::iconvNameOf(textEncoding) : nullptr;
    xmlSetGenericErrorFunc(nullptr, &silentErrors);
    // No XML_PARSE_NOENT (entities stay references), no DTD loading, no network.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // Cleared first, so that the error read after a failure is from this parse and not from an
    // earlier one.
    xmlResetLastError();
    xmlDocPtr x = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, charset, options);
    if (!x || !xmlDocGetRootElement(x) || x->intSubset || x->extSubset) {
        // A document with a DTD can be well-formed and leave no parser error to report, so this
        // refusal is named by itself.
        bool dtd = x && (x->intSubset || x->extSubset);
        if (x) xmlFreeDoc(x);
        return xmlRefused(journal, VX_E_XML_PARSE, what, dtd ? "a document type declaration" : xmlParserFault(xmlGetLastError()));
    }
    // `encoding` is that of the texts exchanged with callers, apart from textEncoding, which is
    // that of the bytes parsed. Once `x` is set below, docRelease() frees the tree too.
    DocImpl* d = newDoc(encoding);
    d->doc = x;
    // The parser keeps an element or attribute of an undeclared prefix under its whole name.
    if (std::string name; unboundName(d, xmlDocGetRootElement(x), name)) {
        docRelease(d);
        journalFailure(journal, VX_E_XML_PREFIX, name);
        return VX_E_XML_PREFIX;
    }
    *out = d;
    return 0;
}

// The document must be one that this code made, as the cast is not checked. The encoding is the
// one docSetEncoding() chose, else UTF-8, and not the one a parsed document came in.
StatusCode serializeXml(XmlDocument* doc, std::string& out) {
    auto* d = static_cast<DocImpl*>(doc);
    return serializeIn(d, d->outEncoding, out);
}
std::string xmlOutputCharset(XmlDocument* doc) {
    const char* c = qelhost::iconvNameOf(static_cast<DocImpl*>(doc)->outEncoding);
    return c ? c : "UTF-8";
}

}  // namespace qelnet
