// One request's SOAP call and envelope descriptions for the SharePoint transports, and the
// request document.
#include "webio/site_soap.h"
#include <algorithm>
#include <charconv>
#include "common/journal_message.h"
#include "common/text_helpers.h"

// Builds a SharePoint request as an envelope tree, sends it, and picks error elements and
// attributes out of replies. begin has to come first: it fills the descriptions through
// siteSoapPrepare, creates the document and sets up the method element. The add and attribute
// steps then hang content below that element, and invoke sends the whole. Those steps share
// failed_, so a caller may string them together unchecked and learn of a failure from invoke.
void siteSoapPrepare(std::string& url, std::string& action, SoapCallDesc& call, XmlDocumentDesc& desc,
                     std::string_view siteUrl, std::string_view service, std::string_view method,
                     const SiteSoapLogin& login, uint32_t soapFlags, HttpWaitHolder* wait, uint32_t documentFlags) {
    url.assign(siteUrl);
    url.append(service);
    // The namespace ends in a slash, so the method name follows directly.
    action.assign(kSharePointNs);
    action.append(method);
    call = {};
    call.encoding = kEncodingUtf8;
    // Pointers are taken only once both strings are complete, since appending may move their
    // storage; changing either string later would leave the call pointing at old memory.
    call.url = url.data();
    call.urlLength = static_cast<int64_t>(url.size());
    call.soapAction = action.data();
    call.soapActionLength = static_cast<int64_t>(action.size());
    call.domain = login.domain.text;
    call.domainLength = login.domain.length;
    call.user = login.user.text;
    call.userLength = login.user.length;
    call.password = login.password.text;
    call.passwordLength = login.password.length;
    if (login.debugFile) {
        call.debugFile = login.debugFile->text;
        call.debugFileLength = login.debugFile->length;
    }
    call.one = 1;
    call.soapFlags = soapFlags;
    call.waitHolder = wait;
    desc = {};
    desc.encoding = kEncodingUtf8;
    desc.one = 1;
    desc.rootPrefix = "soap";
    desc.rootPrefixLength = 4;
    desc.rootNamespace = kSoapEnvelopeNs.data();
    desc.rootNamespaceLength = static_cast<int64_t>(kSoapEnvelopeNs.size());
    desc.rootName = "Envelope";
    desc.rootNameLength = 8;
    desc.flags = documentFlags;
    // The description refers to the call by address, which is why begin passes the member call_
    // and not a local.
    desc.soapCall = &call;
}

SiteSoapCall::~SiteSoapCall() {
    if (doc_) doc_->release(doc_);
}

StatusCode SiteSoapCall::failure() const { return pubJournalFailureStatus(journal_); }

StatusCode SiteSoapCall::begin(std::string_view siteUrl, std::string_view service, std::string_view method,
                               const SiteSoapLogin& login, uint32_t soapFlags, HttpWaitHolder* wait,
                               uint32_t documentFlags, MemPool* pool) {
    XmlDocumentDesc desc{};
    siteSoapPrepare(url_, action_, call_, desc, siteUrl, service, method, login, soapFlags, wait, documentFlags);
    // Set after siteSoapPrepare, which resets the whole description and would wipe the pool.
    desc.pool = pool;
    doc_ = xml_->createDocument(xml_, &desc, journal_, 0);
    if (!doc_) return failure();
    if (StatusCode st = doc_->setEncoding(doc_, kEncodingUtf8)) {
        // setEncoding is not given the journal, so its status is written there by hand; failure()
        // reads its answer from the journal.
        pubJournalMessage(journal_, 4, st);
        return failure();
    }
    XmlNode* root = doc_->documentElement(doc_);
    XmlNamespaceDecl envNs{nullptr, "soap", 4, kSoapEnvelopeNs.data(), static_cast<int64_t>(kSoapEnvelopeNs.size())};
    XmlNode* body = root ? doc_->createElement(doc_, "Body", 4, &envNs, journal_) : nullptr;
    if (!body || !root->appendChild(root, body, 0, 1, journal_)) return failure();
    method_ = add(body, method);
    // The empty prefix makes this the default namespace, which by XML scoping covers the
    // unprefixed elements added below the method element.
    if (!method_ || !method_->declareNamespace(method_, "", 0, kSharePointNs.data(),
                                               static_cast<int64_t>(kSharePointNs.size()), journal_))
        return failure();
    return 0;
}

XmlNode* SiteSoapCall::add(XmlNode* parent, std::string_view name) {
    // A null parent counts as a failure, so calls can be nested: when the inner add returns null,
    // the outer one fails as well instead of using it.
    if (failed_ || !parent) return fail();
    XmlNode* e = doc_->createElement(doc_, name.data(), static_cast<int64_t>(name.size()), nullptr, journal_);
    if (!e || !parent->appendChild(parent, e, 0, 1, journal_)) return fail();
    return e;
}

XmlNode* SiteSoapCall::add(XmlNode* parent, std::string_view name, std::string_view text) {
    XmlNode* e = add(parent, name);
    if (!e) return nullptr;
    XmlNode* t = doc_->createText(doc_, text.data(), static_cast<int64_t>(text.size()), 0, journal_);
    if (!t || !e->appendChild(e, t, 0, 1, journal_)) return fail();
    return e;
}

void SiteSoapCall::attribute(XmlNode* node, std::string_view name, std::string_view value) {
    // Nothing is returned here; a failure shows only in failed_, which invoke checks before
    // sending.
    if (failed_ || !node) return void(fail());
    if (!node->setAttribute(node, name.data(), static_cast<int64_t>(name.size()), value.data(),
                            static_cast<int64_t>(value.size()), journal_))
        fail();
}

void SiteSoapCall::undeclareNamespace(XmlNode* node) {
    // An empty prefix bound to an empty URI cancels, for this node and those below it, the default
    // namespace begin declared.
    if (failed_ || !node || !node->declareNamespace(node, "", 0, "", 0, journal_)) fail();
}

bool SiteSoapCall::addStreamText(XmlNode* node, XmlTextProducer* producer) {
    if (failed_ || !node) {
        fail();
        return false;
    }
    // The producer travels in the text pointer with length 0, and the mode 3 tells it from the
    // plain text add passes with mode 0.
    XmlNode* t = doc_->createText(doc_, reinterpret_cast<const char*>(producer), 0, 3, journal_);
    if (!t || !node->appendChild(node, t, 0, 1, journal_)) fail();
    return !failed_;
}

StatusCode SiteSoapCall::invoke(XmlHandlers& handlers, void* userData, uint32_t sendFlags) {
    if (failed_ || !doc_) return failure();
    handlers.userData = userData;
    return doc_->invoke(doc_, kEncodingUtf8, sendFlags, 0, &handlers, journal_);
}

XmlNode* siteBatchMethod(SiteSoapCall& req, std::string_view listTitle, std::string_view cmd) {
    req.add(req.method(), "listName", listTitle);
    XmlNode* batch = req.add(req.add(req.method(), "updates"), "Batch");
    req.attribute(batch, "OnError", "Continue");
    req.attribute(batch, "PreCalc", "TRUE");
    req.attribute(batch, "ListVersion", "0");
    XmlNode* method = req.add(batch, "Method");
    req.attribute(method, "ID", "1");
    req.attribute(method, "Cmd", cmd);
    return method;
}

void siteBatchField(SiteSoapCall& req, XmlNode* method, std::string_view name, std::string_view value) {
    // The inner add returns the Field element and not its text node, so Name lands on the element;
    // a null method marks the request failed.
    req.attribute(req.add(method, "Field", value), "Name", name);
}

bool siteNameIs(const char* local, int64_t length, std::string_view name) {
    // Lengths are compared before the casts to int32_t, so a negative or differing length never
    // reaches the comparison.
    return local && length == static_cast<int64_t>(name.size()) &&
           pubEqualNoCase(local, static_cast<int32_t>(length), name.data(), static_cast<int32_t>(name.size()));
}

SiteReplyPart siteErrorElement(const char* local, int64_t length) {
    if (siteNameIs(local, length, "ErrorCode")) return kReplyErrorCode;
    if (siteNameIs(local, length, "ErrorText") || siteNameIs(local, length, "ErrorString")) return kReplyErrorText;
    return kReplyNone;
}

std::string_view siteErrorPiece(const char* text, int64_t length) {
    // A negative length must be stopped before the cast to size_t, which would make it huge; 5000
    // bytes come back as the first 4096.
    if (!text || length <= 0) return {};
    return {text, std::min(static_cast<size_t>(length), kSiteErrorTextCap)};
}

int32_t siteErrorCodeValue(std::string_view code) {
    // Ten characters are the prefix and eight hex digits, which fill 32 bits exactly and cannot
    // overflow.
    if (code.size() != 10 || (code.substr(0, 2) != "0x" && code.substr(0, 2) != "0X")) return 0;
    uint32_t v = 0;
    // The prefix is skipped because from_chars does not accept one in base 16. Parsing is unsigned
    // since codes may have the top bit set: "0x8107090D" is read as 2164721933 and returned as
    // -2130245363.
    auto [end, ec] = std::from_chars(code.data() + 2, code.data() + 10, v, 16);
    return ec == std::errc() && end == code.data() + 10 ? static_cast<int32_t>(v) : 0;
}

// The first match wins. A missing attribute and an empty one look the same to the caller, and the
// view points into the record's own value.
std::string_view siteAttribute(int32_t count, const XmlAttributeRecord* attributes, std::string_view name) {
    for (int32_t i = 0; i < count; ++i)
        if (siteNameIs(attributes[i].name, attributes[i].nameLength, name))
            return std::string_view(attributes[i].value ? attributes[i].value : "", static_cast<size_t>(attributes[i].valueLength));
    return {};
}
