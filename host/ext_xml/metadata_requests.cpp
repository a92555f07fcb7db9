// The requests the metadata server answers: GetMetadataObjects, GetResponsibleParty,
// AddMetadata, GetMetadata and DeleteMetadata. A request that is not well-formed, names an
// unknown request or breaks the rules below gets a fault (non-zero return code), never a crash,
// and changes nothing.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sqlite3.h>
#include <map>
#include <mutex>
#include <regex>
#include "host/core/extension_objects.h"
#include "host/metadata/metadata_store.h"

namespace qelmeta {
namespace {

// Answers an XML request against a Store: answerRequest parses the text, picks a handler by the
// root element's name and gives back a reply and a return code. Handlers write straight into the
// caller's reply and report trouble by throwing Fault, which answerRequest turns into a fault that
// replaces whatever was written. The two kinds that change the store run between begin and commit,
// and a failure rolls them back. Nodes passed around are borrowed from the parsed document, which
// outlives the handler. The observer, guarded by its mutex, is kept between requests.
std::mutex g_observerMutex;
std::function<void(const std::string&)> g_observer;

// Limits nesting both ways: render stops following associations at this depth and create refuses
// elements nested deeper. The outermost object is depth 0, so 9 levels get through.
constexpr int kMaxDepth = 8;

// Thrown by the handlers and caught in answerRequest, where code becomes the return code and text,
// once escaped, the content of the fault.
struct Fault {
    int32_t code;
    std::string text;
};

std::string name(xmlNodePtr n) { return reinterpret_cast<const char*>(n->name); }
// A missing attribute and an empty one both come out as an empty string; hasProp tells them apart.
std::string prop(xmlNodePtr n, const char* attr) {
    xmlChar* v = xmlGetNoNsProp(n, BAD_CAST attr);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    if (v) xmlFree(v);
    return s;
}
bool hasProp(xmlNodePtr n, const char* attr) { return xmlHasNsProp(n, BAD_CAST attr, nullptr) != nullptr; }
std::string content(xmlNodePtr n) {
    // libxml2 gives null for a null node, so content(child(...)) is an empty string when the
    // element is absent.
    xmlChar* v = xmlNodeGetContent(n);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    if (v) xmlFree(v);
    return s;
}
// A null parent gives an empty list, so lookups can be chained through optional elements. Text and
// comments between elements are skipped.
std::vector<xmlNodePtr> elements(xmlNodePtr parent) {
    std::vector<xmlNodePtr> out;
    for (xmlNodePtr c = parent ? parent->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    return out;
}
// Gives the first direct child of that name, or null; later ones of the same name are ignored.
xmlNodePtr child(xmlNodePtr parent, const char* n) {
    for (xmlNodePtr c : elements(parent))
        if (name(c) == n) return c;
    return nullptr;
}

std::string escapeXml(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}
// The map orders attributes by name, so the same set gives the same text on each call.
std::string openTag(const std::string& type, const std::map<std::string, std::string>& attrs, bool close) {
    std::string s = "<" + type;
    for (const auto& [n, v] : attrs) s += " " + n + "=\"" + escapeXml(v) + "\"";
    return s + (close ? "/>" : ">");
}

// An object written as its template asks: the template's attributes (and Id), and for each
// child of the template an association with its objects, written by their own templates.
void render(Store& st, const std::string& id, xmlNodePtr tmpl, const std::map<std::string, xmlNodePtr>& templates,
            std::string& out, int depth) {
    std::string type = st.typeOf(id);
    std::map<std::string, std::string> attrs{{"Id", id}};
    std::map<std::string, std::string> all = st.attributes(id);
    // The template's attributes serve as a list of names: their values are ignored, and a name the
    // object lacks is left out.
    for (xmlAttrPtr a = tmpl ? tmpl->properties : nullptr; a; a = a->next) {
        auto it = all.find(reinterpret_cast<const char*>(a->name));
        if (it != all.end()) attrs[it->first] = it->second;
    }
    std::vector<xmlNodePtr> assocs = elements(tmpl);
    // At the depth limit an object is written with its attributes but without associations, so two
    // objects that refer to each other end the recursion instead of running on.
    if (assocs.empty() || depth >= kMaxDepth) {
        out += openTag(type, attrs, true);
        return;
    }
    out += openTag(type, attrs, false);
    for (xmlNodePtr a : assocs) {
        std::string an = name(a);
        out += "<" + an + ">";
        for (const std::string& target : st.associated(id, an)) {
            // The target's template is looked up by its type in the whole map, not taken from what
            // is nested under the association; with none, the target is written with just its Id.
            auto t = templates.find(st.typeOf(target));
            render(st, target, t != templates.end() ? t->second : nullptr, templates, out, depth + 1);
        }
        out += "</" + an + ">";
    }
    out += "</" + type + ">";
}

std::string requireRepos(Store&, xmlNodePtr root) {
    std::string repos = content(child(root, "ReposId"));
    if (!isMetadataId(repos)) throw Fault{kFaultBadArgument, "ReposId"};
    return repos;
}

void getMetadataObjects(Store& st, xmlNodePtr root, std::string& reply) {
    std::string repos = requireRepos(st, root);
    std::string type = content(child(root, "Type"));
    xmlNodePtr options = child(root, "Options");
    xmlNodePtr select = child(options, "XMLSelect");
    std::map<std::string, xmlNodePtr> templates;
    // The nodes stay owned by the document. Of two templates for one type, the later replaces the
    // earlier.
    for (xmlNodePtr t : elements(child(options, "Templates"))) templates[name(t)] = t;
    std::vector<std::string> ids;
    if (select) {
        // Only the one search form clients use: an object by its id.
        static const std::regex byId(R"(^\*\[@Id='([A-Za-z0-9]{8}\.[A-Za-z0-9]{8})'\]$)");
        std::smatch m;
        // The match holds iterators into this string, so it must be a named one that is still
        // alive when m[1] is read.
        std::string search = prop(select, "search");
        if (!std::regex_match(search, m, byId)) throw Fault{kFaultBadArgument, "XMLSelect search"};
        std::string id = m[1];
        // An id of another type or repository counts as not found, which gives an empty Objects
        // element and no fault.
        if (st.typeOf(id) == type && st.reposOf(id) == repos) ids.push_back(id);
    } else {
        ids = st.objectsOfType(repos, type);
    }
    reply = "<GetMetadataObjects><Objects>";
    auto t = templates.find(type);
    for (const auto& id : ids) render(st, id, t != templates.end() ? t->second : nullptr, templates, reply, 0);
    reply += "</Objects></GetMetadataObjects>";
}

void getResponsibleParty(Store& st, xmlNodePtr root, std::string& reply) {
    xmlNodePtr tree = child(root, "Tree");
    if (!tree) throw Fault{kFaultBadArgument, "Tree"};
    std::string identity = prop(tree, "IdentityName"), role = prop(tree, "Responsibility");
    reply = "<GetResponsibleParty>";
    sqlite3_stmt* q = nullptr;
    // attrs is joined twice because one row holds one name and value, and the same object must
    // have both. Of several matches the lowest rowid is taken.
    sqlite3_prepare_v2(st.db(),
                       "SELECT o.id FROM objects o JOIN attrs a ON a.obj = o.id AND a.name = 'IdentityName'"
                       " JOIN attrs r ON r.obj = o.id AND r.name = 'Responsibility'"
                       " WHERE o.type = 'Tree' AND a.value = ?1 AND r.value = ?2 ORDER BY o.rowid LIMIT 1",
                       -1, &q, nullptr);
    if (q) {
        sqlite3_bind_text(q, 1, identity.data(), static_cast<int>(identity.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(q, 2, role.data(), static_cast<int>(role.size()), SQLITE_TRANSIENT);
        // No match leaves the reply element empty with return code 0.
        if (sqlite3_step(q) == SQLITE_ROW)
            reply += "<Tree Id=\"" + escapeXml(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))) + "\"/>";
        sqlite3_finalize(q);
    }
    reply += "</GetResponsibleParty>";
}

// Creates the object an element describes (attributes, nested associations); placeholders
// ("$name") map to the ids made for them; references are resolved after everything exists.
struct Pending {
    // from is the id of an object already added; ref is kept as written, a $name or a stored id,
    // until addMetadata resolves it.
    std::string from, association, ref;
};
std::string create(Store& st, const std::string& repos, xmlNodePtr e, std::map<std::string, std::string>& placeholders,
                   std::vector<Pending>& refs, int depth) {
    if (depth > kMaxDepth) throw Fault{kFaultBadArgument, "nesting"};
    std::string given = prop(e, "Id");
    // Ids come from the store: a request may leave Id out or give a placeholder such as $a, but
    // may not choose a real one.
    if (!given.empty() && given[0] != '$') throw Fault{kFaultBadArgument, "Id of a new object"};
    std::map<std::string, std::string> attrs;
    for (xmlAttrPtr a = e->properties; a; a = a->next) {
        std::string n = reinterpret_cast<const char*>(a->name);
        if (n == "Id" || n == "ObjRef") continue;
        attrs[n] = prop(e, n.c_str());
    }
    // Added before its children are visited, since each association needs the id of its owner.
    std::string id = st.addObject(repos, name(e), attrs);
    if (!given.empty()) {
        if (placeholders.count(given)) throw Fault{kFaultBadArgument, "placeholder used twice"};
        placeholders[given] = id;
    }
    for (xmlNodePtr assoc : elements(e)) {
        for (xmlNodePtr target : elements(assoc)) {
            // A reference waits in refs because its placeholder may come later: an ObjRef of $b
            // can stand before the element whose Id is $b. Other targets are created at once, one
            // level deeper, and linked to this object.
            if (hasProp(target, "ObjRef")) refs.push_back({id, name(assoc), prop(target, "ObjRef")});
            else st.associate(id, name(assoc), create(st, repos, target, placeholders, refs, depth + 1));
        }
    }
    return id;
}

void addMetadata(Store& st, xmlNodePtr root, std::string& reply) {
    std::string repos = requireRepos(st, root);
    xmlNodePtr metadata = child(root, "Metadata");
    if (!metadata) throw Fault{kFaultBadArgument, "Metadata"};
    std::map<std::string, std::string> placeholders;
    std::vector<Pending> refs;
    std::vector<std::pair<std::string, std::string>> made;
    for (xmlNodePtr e : elements(metadata)) made.emplace_back(name(e), create(st, repos, e, placeholders, refs, 0));
    // By now placeholders holds the names of the whole request, nested ones included. A target
    // that cannot be resolved throws after objects were added; the rollback in answerRequest
    // undoes them.
    for (const Pending& r : refs) {
        std::string target = r.ref;
        if (!target.empty() && target[0] == '$') {
            auto it = placeholders.find(target);
            if (it == placeholders.end()) throw Fault{kFaultNotFound, target};
            target = it->second;
        } else if (!isMetadataId(target) || !st.exists(target)) {
            throw Fault{kFaultNotFound, target};
        }
        st.associate(r.from, r.association, target);
    }
    reply = "<AddMetadata><Metadata>";
    // Reports the outermost objects in the order of the request; nested ones are not listed.
    for (const auto& [type, id] : made) reply += openTag(type, {{"Id", id}}, true);
    reply += "</Metadata></AddMetadata>";
}

void getMetadata(Store& st, xmlNodePtr root, std::string& reply) {
    xmlNodePtr metadata = child(root, "Metadata");
    std::vector<xmlNodePtr> wanted = elements(metadata);
    if (wanted.empty()) throw Fault{kFaultBadArgument, "Metadata"};
    reply = "<GetMetadata><Metadata>";
    for (xmlNodePtr w : wanted) {
        std::string id = prop(w, "Id");
        // A right id under an element of the wrong type is reported as not found too. One bad
        // entry fails the whole request, as the fault replaces what was already written.
        if (!isMetadataId(id) || st.typeOf(id) != name(w)) throw Fault{kFaultNotFound, id};
        std::map<std::string, std::string> attrs = st.attributes(id);
        attrs["Id"] = id;
        reply += openTag(name(w), attrs, false);
        // Every association, its objects by id: what a client needs to remove the object whole.
        for (const std::string& an : st.associationNames(id)) {
            reply += "<" + an + ">";
            for (const std::string& t : st.associated(id, an)) reply += openTag(st.typeOf(t), {{"Id", t}}, true);
            reply += "</" + an + ">";
        }
        reply += "</" + name(w) + ">";
    }
    reply += "</Metadata></GetMetadata>";
}

void deleteMetadata(Store& st, xmlNodePtr root, std::string& reply) {
    xmlNodePtr metadata = child(root, "Metadata");
    std::vector<xmlNodePtr> doomed = elements(metadata);
    if (doomed.empty()) throw Fault{kFaultBadArgument, "Metadata"};
    for (xmlNodePtr d : doomed) {
        std::string id = prop(d, "Id");
        if (!isMetadataId(id)) throw Fault{kFaultBadArgument, "Id"};
        if (!st.exists(id)) {
            // This fault also undoes the removals made earlier in the same request.
            if (name(d) == "ArchiveFile") throw Fault{kFaultNotFound, id};
            continue;   // a dependent object already gone
        }
        if (st.typeOf(id) != name(d)) throw Fault{kFaultBadArgument, id};
        st.removeObject(id);
    }
    reply = "<DeleteMetadata/>";
}

void silent(void*, const char*, ...) {}

}  // namespace

// An empty function switches observing off.
void setRequestObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(g_observerMutex);
    g_observer = std::move(observer);
}

void answerRequest(Store& st, std::string_view request, std::string& reply, int32_t& rc) {
    {
        std::lock_guard lock(g_observerMutex);
        // Runs under the lock, so the observer must not call setRequestObserver or answerRequest:
        // the mutex is not recursive. It sees the request before the store and the XML are
        // checked, so malformed ones too.
        if (g_observer) g_observer(std::string(request));
    }
    reply.clear();
    rc = 0;
    if (!st.ok()) {
        rc = kFaultStore;
        reply = "<Fault>store</Fault>";
        return;
    }
    // libxml2's default handler writes its messages to stderr; this one drops them.
    xmlSetGenericErrorFunc(nullptr, &silent);
    xmlDocPtr doc = xmlReadMemory(request.data(), static_cast<int>(request.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
    // A DOCTYPE makes a request malformed even if it parses, so entities declared in one do not
    // reach the handlers. A non-null root implies a non-null doc, so the later tests may read it.
    if (!root || doc->intSubset || doc->extSubset) {
        if (doc) xmlFreeDoc(doc);
        rc = kFaultMalformed;
        reply = "<Fault>malformed request</Fault>";
        return;
    }
    // True from a successful begin to a successful commit, so the catch blocks roll back just what
    // this call opened: a failed begin leaves it false, a failed commit leaves it true.
    bool changes = false;
    try {
        std::string kind = name(root);
        if (kind == "GetMetadataObjects") {
            getMetadataObjects(st, root, reply);
        } else if (kind == "GetResponsibleParty") {
            getResponsibleParty(st, root, reply);
        } else if (kind == "GetMetadata") {
            getMetadata(st, root, reply);
        } else if (kind == "AddMetadata" || kind == "DeleteMetadata") {
            if (!st.begin()) throw Fault{kFaultStore, "busy"};
            changes = true;
            if (kind == "AddMetadata") addMetadata(st, root, reply);
            else deleteMetadata(st, root, reply);
            if (!st.commit()) throw Fault{kFaultStore, "commit"};
            changes = false;
        } else {
            throw Fault{kFaultUnknownRequest, kind};
        }
    } catch (const Fault& f) {
        if (changes) st.rollback();
        rc = f.code;
        reply = "<Fault>" + escapeXml(f.text) + "</Fault>";
    } catch (const std::exception&) {
        // Reached by exceptions other than Fault, such as std::bad_alloc; the reply is a fixed
        // text without their message.
        if (changes) st.rollback();
        rc = kFaultStore;
        reply = "<Fault>store</Fault>";
    }
    // Freed after the handlers are done, since their templates and node lists point into the
    // document.
    xmlFreeDoc(doc);
}

namespace {
// What the host layer's forwarders (metadata_calls.cpp) call once this object is loaded.
const qelhost::ObjectCallRegistrar g_calls[] = {
    {"metadata.answerRequest", reinterpret_cast<void*>(&answerRequest)},
    {"metadata.setRequestObserver", reinterpret_cast<void*>(&setRequestObserver)},
};
}  // namespace

}  // namespace qelmeta
