// Records of stopped publishes beside a WebDAV URL.
#include "webio/dav_swap_records.h"
#include "common/host_services.h"
#include "common/module_globals.h"
#include "webio/dav_hrefs.h"
#include "webio/dav_property_set.h"
#include "webio/dav_url.h"

namespace {

// What onResponse needs for each response, passed through the multistatus walk as its context
// pointer.
struct Listing {
    std::string target;          // the target URL
    std::string name;            // its last segment, decoded
    std::vector<swapio::Record>* out;
};

// Called for each response of the listing. An href whose last segment is not an own name of the
// target is skipped with 0, the same result as for a record kept.
StatusCode onResponse(void* context, const DavReplyResponse& r) {
    auto* l = static_cast<Listing*>(context);
    std::string token;
    swaprec::Role role = swaprec::readOwnName(swaprec::kDavWords, webLastSegment(r.href), l->name, &token);
    if (role == swaprec::Role::none) return 0;
    swapio::Record record;
    record.role = role;
    record.token = token;
    record.place = webHrefUrl(l->target, r.href);
    record.seen = webSeenOf(r);
    l->out->push_back(std::move(record));
    return 0;
}

// Makes an element and hangs it under parent. *made is null when either step fails, and the result
// says whether it isn't.
bool appendChild(XmlDocument* doc, XmlNode* parent, const char* qname, Journal* journal, XmlNode** made) {
    XmlNode* e = doc->createElement(doc, qname, static_cast<int64_t>(std::char_traits<char>::length(qname)), nullptr,
                                    journal);
    *made = e ? parent->appendChild(parent, e, 0, 1, journal) : nullptr;
    return *made != nullptr;
}

}  // namespace

// The root is dav:propfind in the DAV: namespace. The lengths count characters without the NUL, so
// they must change together with their texts.
XmlDocument* webPropfindDocument(XmlExtension* xml, Journal* journal, uint32_t flags) {
    XmlDocumentDesc desc{};
    desc.encoding = qelSessionEncoding();
    desc.one = 1;
    desc.rootPrefix = "dav";
    desc.rootPrefixLength = 3;
    desc.rootNamespace = "DAV:";
    desc.rootNamespaceLength = 4;
    desc.rootName = "propfind";
    desc.rootNameLength = 8;
    desc.flags = flags;
    return xml->createDocument(xml, &desc, journal, 0);
}

// Builds propfind, then prop, then one empty element for each name: {"dav:getetag"} gives
// dav:propfind/dav:prop/dav:getetag. The caller gets a complete document to release, or null.
XmlDocument* webNamedPropfindBody(XmlExtension* xml, Journal* journal, std::initializer_list<const char*> names) {
    XmlDocument* doc = webPropfindDocument(xml, journal, davflag::kDocument);
    if (!doc) return nullptr;
    XmlNode* root = doc->documentElement(doc);
    XmlNode* prop = nullptr;
    XmlNode* unused = nullptr;
    // The second namespace is declared on the root before elements that use its prefix are added.
    // Only a result of 1 counts as success.
    bool ok = root && root->declareNamespace(root, davprop::kPrefix.data(), 3, davprop::kNamespace.data(),
                                             static_cast<int64_t>(davprop::kNamespace.size()), journal) == 1 &&
              appendChild(doc, root, "dav:prop", journal, &prop);
    // After the first failure ok stays false and nothing more is appended, so a null prop is never
    // used as a parent.
    for (const char* name : names) ok = ok && appendChild(doc, prop, name, journal, &unused);
    if (!ok) {
        doc->release(doc);
        return nullptr;
    }
    return doc;
}

// Also asks for qel:stagedUpdate, which webSeenOf reads. A mark that webSeenOf is to read has to
// be named here too.
XmlDocument* webSwapPropfindBody(XmlExtension* xml, Journal* journal) {
    return webNamedPropfindBody(xml, journal, {"dav:resourcetype", "qel:type", "qel:complete", "qel:incomplete", "qel:lease",
                                              "qel:stagedUpdate"});
}

swapio::Seen webSeenOfMarks(std::string_view complete, bool incomplete, std::string_view incompleteToken,
                            std::string_view lease) {
    swapio::Seen seen;
    seen.exists = true;
    // The incomplete mark outweighs a completion mark. With complete "c1", incomplete set and
    // token "t1", whole is false and the identity is "incomplete t1"; without the incomplete mark,
    // whole is true and the identity is "c1". With neither mark, whole is false and the identity
    // is empty.
    seen.whole = !complete.empty() && !incomplete;
    seen.incomplete = incomplete;
    seen.identity = incomplete ? "incomplete " + std::string(incompleteToken) : std::string(complete);
    seen.lease = swaprec::readLease(lease);
    return seen;
}

// Picks the marks out of the properties and lets webSeenOfMarks judge them. A mark that is missing
// stays empty; of a repeated one the last value counts.
swapio::Seen webSeenOf(const DavReplyResponse& r) {
    std::string_view complete, incompleteToken, lease, stagedUpdate;
    bool incomplete = false;
    for (const DavReplyProperty& p : r.properties) {
        // The same local name in another namespace is not a mark.
        if (p.ns != davprop::kNamespace) continue;
        std::string_view value = p.values.empty() ? std::string_view() : p.values.front().text;
        if (p.name == davprop::kComplete) complete = value;
        else if (p.name == davprop::kIncomplete) {
            // Being listed is enough: an empty qel:incomplete still marks the resource as
            // incomplete.
            incomplete = true;
            incompleteToken = value;
        } else if (p.name == davprop::kLease) {
            lease = value;
        } else if (p.name == davprop::kStagedUpdate) {
            stagedUpdate = value;
        }
    }
    swapio::Seen seen = webSeenOfMarks(complete, incomplete, incompleteToken, lease);
    seen.stagedUpdate = stagedUpdate;
    return seen;
}

std::string webSwapParent(std::string_view url) { return PubUrl::parse(url).parent(); }

std::string webSwapTargetName(std::string_view url) { return webLastSegment(url); }

std::string webSwapPlace(std::string_view targetUrl, std::string_view word, std::string_view token) {
    std::string place = webSwapParent(targetUrl) +
                        webEscapeSegment(swaprec::ownName(word, token, webSwapTargetName(targetUrl)));
    if (!targetUrl.empty() && targetUrl.back() == '/') place.push_back('/');
    return place;
}

// The request must already be for the parent URL. Records are added to *out while the reply is
// walked, so after a nonzero status it may hold part of the listing.
StatusCode webListSwapRecords(HttpRequest* request, XmlDocument* body, std::string_view targetUrl,
                              std::vector<swapio::Record>* out, int32_t* httpStatus) {
    out->clear();
    Listing listing{std::string(targetUrl), webSwapTargetName(targetUrl), out};
    DavMultistatusStream walk(davprop::kNamespace, nullptr, &onResponse, &listing);
    *httpStatus = 0;
    StatusCode st = request->sendPropfindTo(request, 1, body, httpStatus, &walk);
    if (st != 0) return st;
    // Records count only from a 207. Other statuses still return 0 with an empty list, so the
    // caller tells a refusal from an empty folder by *httpStatus.
    if (*httpStatus != 207) out->clear();
    return 0;
}
