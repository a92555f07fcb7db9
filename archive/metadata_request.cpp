// Requests to the metadata server: the metadata-client service, documents built with vxexml,
// sent through the location's connection and their replies parsed again.
#include <cstdlib>
#include "archive/metadata_location.h"
#include "archive/transfer_common.h"

using namespace arcimpl;
using namespace arcnet;

namespace {

// Both lookups take a length beside the pointer, so the callers pass sizeof minus one to leave out
// the closing NUL: 14 for this name.
constexpr char kServiceName[] = "__KEVA_SERVICE";
constexpr char kServiceDown[] = "__KEVA_SERVICE_DOWN";
constexpr char kStartName[] = "__UCX_KEVASTART_CALLBACK";
constexpr uint32_t kDocumentFlags = 0x10000100u;
constexpr uint32_t kParseFlags = 0x4000000u;

// Collects the serialized request in a block of the service.
struct TextCollector {
    // Must stay the first member: arcCollectResponseText receives the sink's address and casts it
    // back to the whole collector.
    XmlTextSink sink;
    MetadataService* service;
    char* text = nullptr;
    int64_t length = 0, capacity = 0;
    bool noMemory = false;
};

// Serializer callback that appends one chunk to the growing text. The block belongs to the
// service, so it must go back through the service's freeText, which send does on each path.
StatusCode arcCollectResponseText(XmlTextSink* self, const char* chunk, int64_t length, int32_t flags) {
    auto* c = reinterpret_cast<TextCollector*>(self);
    if (flags & 1) length /= 2;   // a length in UTF-16 units counts bytes here
    if (length <= 0) return 0;
    if (c->length + length + 1 > c->capacity) {
        // Doubling keeps regrowth rare, and the 1024 spare bytes cover the NUL. A first chunk of
        // 100 bytes gives 1124; another 1100 then need 1201, so the block grows to max(2248, 2224)
        // = 2248.
        int64_t want = std::max<int64_t>(c->capacity * 2, c->length + length + 1024);
        char* grown = c->service->reallocText(c->service, c->text, want);
        if (!grown) {
            // The old block stays in c->text so that send can still free it, and the flag lets
            // send report the shortage whatever status the serializer returns.
            c->noMemory = true;
            return PUB_CB_NOMEM;
        }
        c->text = grown;
        c->capacity = want;
    }
    std::memcpy(c->text + c->length, chunk, static_cast<size_t>(length));
    c->length += length;
    // The text is terminated after each chunk because doRequest gets it without a length; the next
    // chunk overwrites this NUL.
    c->text[c->length] = '\0';
    return 0;
}

struct ReplyReader {
    // First member for the same reason as the collector's sink: the read callback casts the reader
    // back to this struct.
    XmlReader reader;
    const char* text;
    int64_t length;
    bool given = false;
};
StatusCode arcCallbackNoop(XmlReader*) { return 0; }
// Hands over the whole reply on the first call, even when its length is 0, and reports the end of
// data from the second call on.
StatusCode arcReadRequestBody(XmlReader* self, const char** data, int64_t* length) {
    auto* r = reinterpret_cast<ReplyReader*>(self);
    if (r->given) return PUB_CB_END_OF_DATA;
    r->given = true;
    *data = r->text;
    *length = r->length;
    return 0;
}
int64_t arcTextLength(const char* text) { return text ? static_cast<int64_t>(std::strlen(text)) : 0; }

}  // namespace

// Looks the service up by name and, when it is absent, tries to start it and looks again. The
// caller's struct is cleared first, so it holds zeros on failure.
StatusCode arcGetMetadataService(MetadataService* out) {
    std::memset(out, 0, sizeof *out);
    void* found = nullptr;
    StatusCode st = vxNameGet(nullptr, kNameScopeProcess, kServiceName, sizeof kServiceName - 1, &found, 0);
    if (st || !found) {
        // The down marker is consulted before starting: when it is set, no start is attempted.
        void* down = nullptr;
        if (vxNameGet(nullptr, kNameScopeProcess, kServiceDown, sizeof kServiceDown - 1, &down, 0) == 0 && down)
            return VX_E_SERVICE_DOWN;
        MetadataStartRoutine start = nullptr;
        st = vxServiceStartRoutineGet(kStartName, sizeof kStartName - 1, &start);
        // A missing start routine with a zero status is not an error yet; the second lookup
        // decides, and a null result there becomes VX_E_NAME_ABSENT.
        if (!st && start) st = start();
        if (!st) st = vxNameGet(nullptr, kNameScopeProcess, kServiceName, sizeof kServiceName - 1, &found, 0);
        if (!st && !found) st = VX_E_NAME_ABSENT;
        if (st) {
            // The underlying status is kept as the cause, while callers see the one code
            // VX_E_SERVICE_START.
            vxStatusCauseSet(st);
            return VX_E_SERVICE_START;
        }
    }
    std::memcpy(out, found, sizeof *out);
    return 0;
}

namespace arcmeta {

// Cannot return a status, so a missing XML extension or document sets failed. The later add calls
// then do nothing and send reports the failure.
Request::Request(ArchiveState* state, const char* rootName) : s(state) {
    XmlExtension* xml = s->block ? s->block->xml : nullptr;
    if (!xml) {
        failed = true;
        return;
    }
    XmlDocumentDesc d{};
    d.encoding = sessionEncoding();
    d.one = 1;
    d.rootName = rootName;
    d.rootNameLength = static_cast<int64_t>(std::strlen(rootName));
    d.flags = kDocumentFlags;
    doc = xml->createDocument(xml, &d, s->block->journal, 0);
    failed = doc == nullptr;
}
Request::~Request() {
    if (doc) doc->release(doc);
}
XmlNode* Request::root() { return doc ? doc->documentElement(doc) : nullptr; }

// Failure is sticky, and a null parent counts as one. Callers can therefore nest calls, as in
// add(add(x, "A"), "B"), without checking each result; send refuses the document at the end.
XmlNode* Request::add(XmlNode* parent, const char* name,
                      std::initializer_list<std::pair<const char*, std::string_view>> attrs) {
    if (failed || !parent) {
        failed = true;
        return nullptr;
    }
    Journal* j = s->block->journal;
    XmlNode* e = doc->createElement(doc, name, static_cast<int64_t>(std::strlen(name)), nullptr, j);
    // The element joins the tree before its attributes are set, so a failed attribute leaves a
    // partial element behind; the failed flag keeps it from being sent.
    if (!e || !parent->appendChild(parent, e, 0, 1, j)) {
        failed = true;
        return nullptr;
    }
    for (const auto& [n, v] : attrs) {
        if (!e->setAttribute(e, n, static_cast<int64_t>(std::strlen(n)), v.data(), static_cast<int64_t>(v.size()), j)) {
            failed = true;
            return nullptr;
        }
    }
    return e;
}
XmlNode* Request::addText(XmlNode* parent, const char* name, std::string_view text) {
    XmlNode* e = add(parent, name);
    if (!e) return nullptr;
    // Empty text still leaves the empty element in the document.
    if (!text.empty() && !e->appendText(e, text.data(), static_cast<int64_t>(text.size()), s->block->journal)) {
        failed = true;
        return nullptr;
    }
    return e;
}

// Serializes the request, runs it on the location's connection and parses the answer. On success
// the caller owns the reply document.
StatusCode send(ArchiveState* s, MetadataService* service, Request& request, XmlDocument** reply) {
    *reply = nullptr;
    MetadataLocation* loc = s->metadataLocation;
    if (!loc || !loc->connect.connection) return VX_E_BAD_ARGUMENT;
    if (request.failed) return journalled(s, arcJournalFailure(s->block->journal));
    TextCollector collector{};
    collector.sink.write = &arcCollectResponseText;
    collector.service = service;
    StatusCode st = request.doc->serialize(request.doc, sessionEncoding(), &collector.sink, s->block->journal);
    // The tree is no longer needed once it is text. Clearing the pointer stops the destructor from
    // releasing it again, and means that a Request can be sent only once.
    request.doc->release(request.doc);
    request.doc = nullptr;
    // Three outcomes count as failure: a serializer status, a failed growth, and no text at all,
    // which is reported as VX_E_NOMEM when the status is zero.
    if (st || collector.noMemory || !collector.text) {
        if (collector.text) service->freeText(service, collector.text);
        if (collector.noMemory) {
            return journalled(s, PUB_CB_NOMEM);
        }
        return journalled(s, st ? st : VX_E_NOMEM);
    }
    char* answer = nullptr;
    int32_t rc = 0;
    MetadataConnection* c = loc->connect.connection;
    st = c->doRequest(c, service, collector.text, &answer, &rc);
    // Freed before the results are examined, so none of the exits below has to do it.
    service->freeText(service, collector.text);
    if (st) {
        if (answer) service->freeText(service, answer);
        return service->failureStatus(service, st);
    }
    // The call can succeed and still deliver a nonzero rc. That number goes into the message, and
    // the answer is not parsed.
    if (rc != 0) {
        if (answer) service->freeText(service, answer);
        if (StatusCode msg = vxMsgArgsSet({insInt(rc)})) return msg;
        return PUB_E_META_REQUEST;
    }
    ReplyReader r{};
    r.reader.open = &arcCallbackNoop;
    r.reader.close = &arcCallbackNoop;
    r.reader.read = &arcReadRequestBody;
    r.text = answer;
    r.length = arcTextLength(answer);
    XmlExtension* xml = s->block->xml;
    st = xml->parseDocument(xml, sessionEncoding(), kEncodingUtf8, kParseFlags, s->block->journal, &r.reader, reply);
    // The reader hands out the answer itself, not a copy, so it may be freed only after the parse.
    if (answer) service->freeText(service, answer);
    if (st) return journalled(s, st);
    return 0;
}

std::string localName(XmlNode* node) {
    const char* local = nullptr;
    int64_t length = 0;
    node->name(node, &local, &length, nullptr, nullptr);
    return local ? std::string(local, static_cast<size_t>(length)) : std::string();
}
// A null parent gives an empty list, so lookups can be chained through missing elements. Nodes
// that are not elements are skipped, and an empty name matches every element.
std::vector<XmlNode*> childElements(XmlNode* parent, std::string_view name) {
    std::vector<XmlNode*> out;
    for (XmlNode* c = parent ? parent->firstChild(parent) : nullptr; c; c = c->nextSibling(c))
        if (c->kind(c) == kXmlElementNode && (name.empty() || localName(c) == name)) out.push_back(c);
    return out;
}
XmlNode* childElement(XmlNode* parent, std::string_view name) {
    auto all = childElements(parent, name);
    return all.empty() ? nullptr : all.front();
}
bool attributeOf(XmlNode* node, std::string_view name, std::string& value) {
    const char* v = nullptr;
    int64_t length = 0;
    // A nonzero result means no value was obtained; the caller's string then keeps its former
    // content, so test the return value before using it.
    if (!node || node->attribute(node, nullptr, 0, name.data(), static_cast<int64_t>(name.size()), &v, &length)) return false;
    value.assign(v ? v : "", static_cast<size_t>(length));
    return true;
}
// Accepts eight alphanumerics, a dot at index 8 and eight more, such as "A1234567.B7654321"; 8 + 1
// + 8 = 17.
bool isMetadataId(std::string_view id) {
    if (id.size() != 17 || id[8] != '.') return false;
    for (size_t i = 0; i < id.size(); ++i)
        if (i != 8 && !std::isalnum(static_cast<unsigned char>(id[i]))) return false;
    return true;
}

}  // namespace arcmeta
