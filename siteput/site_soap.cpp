// SOAP calls of the SharePoint transport: envelope, credentials and wait object, the handlers
// that keep SharePoint's error elements, and how a reply becomes the request's status.
#include "siteput/site_soap.h"
#include <charconv>
#include <cstring>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/text_helpers.h"

// Builds a SOAP request as an XML document, sends it and turns the reply into a status. begin
// makes the envelope and method element, the add functions and attribute fill it, and invoke sends
// it; a failure while filling sticks in failed_, so no half-built request goes out. As the reply
// is parsed, the handlers share one SoapReplyState: an element's start sets a state number, and
// the character handlers keep text by that number. siteputRequestOutcome then lets a kept error
// code outrank the send's own status. Element and attribute names match only at equal length,
// without regard to case.
bool siteputNameIs(const char* local, int64_t length, std::string_view name) {
    return local && length == static_cast<int64_t>(name.size()) &&
           pubEqualNoCase(local, static_cast<int32_t>(length), name.data(), static_cast<int32_t>(name.size()));
}

// The first match wins. A missing attribute and an empty one both give an empty view, so callers
// can't tell them apart. The view points into the attribute record and must not outlive it.
std::string_view siteputAttribute(int32_t count, const XmlAttributeRecord* attributes, std::string_view name) {
    for (int32_t i = 0; i < count; ++i)
        if (siteputNameIs(attributes[i].name, attributes[i].nameLength, name))
            return std::string_view(attributes[i].value ? attributes[i].value : "", static_cast<size_t>(attributes[i].valueLength));
    return {};
}

// A code written as ten characters ("0x8107090D") also gives its number.
void siteputKeepErrorCode(SoapReplyState& r, std::string_view code) {
    r.errorCode.assign(code);
    r.hasCode = true;
    // Stays 0 for a code in any other form, such as "SourceInvalid", so 0 means that the code gave
    // no number.
    r.errorValue = 0;
    if (code.size() == 10 && (code.substr(0, 2) == "0x" || code.substr(0, 2) == "0X")) {
        uint32_t v = 0;
        auto [end, ec] = std::from_chars(code.data() + 2, code.data() + 10, v, 16);
        // Parsed unsigned because 0x8107090D is above the int32_t range; the cast makes it
        // -2130245363. The end check turns down a code like "0x81G7090D", where from_chars stops
        // at the G without an error.
        if (ec == std::errc() && end == code.data() + 10) r.errorValue = static_cast<int32_t>(v);
    }
}

StatusCode siteputOnErrorElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local,
                                 int64_t localLength, const char*, int64_t, int32_t, int32_t, const XmlAttributeRecord*) {
    SoapReplyState& r = soapReplyOf(h)->reply;
    if (siteputNameIs(local, localLength, "ErrorCode")) r.state = 1;
    else if (siteputNameIs(local, localLength, "ErrorText") || siteputNameIs(local, localLength, "ErrorString")) r.state = 2;
    else r.state = 0;
    return 0;
}

// Goes back to 0, not to the parent's state, so text between elements is not taken for a code or
// message.
StatusCode siteputOnEndElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char*, int64_t) {
    soapReplyOf(h)->reply.state = 0;
    return 0;
}

StatusCode siteputOnErrorText(XmlHandlers* h, const char* text, int64_t length) {
    SoapReplyState& r = soapReplyOf(h)->reply;
    std::string_view t(text ? text : "", static_cast<size_t>(length));
    if (r.state == 1) {
        // "Unknown" is the placeholder set below when a message came before its code. It is
        // dropped so that the real code can take its place: a text followed by 0x8107090D ends
        // with that code.
        if (r.hasCode && siteputNameIs(r.errorCode.data(), static_cast<int64_t>(r.errorCode.size()), "Unknown")) {
            r.errorCode.clear();
            r.hasCode = false;
        }
        if (r.hasCode) return 0;
        // The all-zero code means success and is not kept. If a placeholder was just cleared,
        // hasCode stays false, and the message alone no longer makes the request fail.
        if (siteputNameIs(t.data(), static_cast<int64_t>(t.size()), "0x00000000")) return 0;
        siteputKeepErrorCode(r, t);
    } else if (r.state == 2) {
        if (r.hasText) return 0;
        r.errorText.assign(t);
        for (char& c : r.errorText)
            if (c == '\n') c = ' ';
        r.hasText = true;
        // siteputRequestOutcome looks only at hasCode, so a message without a code needs this
        // placeholder to count as an error.
        if (!r.hasCode) {
            r.errorCode = "Unknown";
            r.hasCode = true;
            r.errorValue = 0;
        }
    }
    return 0;
}

StatusCode siteputOnCopyResultElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local,
                                      int64_t localLength, const char*, int64_t, int32_t count, int32_t,
                                      const XmlAttributeRecord* a) {
    SoapReplyState& r = soapReplyOf(h)->reply;
    if (siteputNameIs(local, localLength, "faultcode")) {
        r.state = 3;
    } else if (siteputNameIs(local, localLength, "faultstring")) {
        r.state = 4;
    } else if (siteputNameIs(local, localLength, "CopyResult")) {
        for (int32_t i = 0; i < count; ++i) {
            std::string_view value(a[i].value ? a[i].value : "", static_cast<size_t>(a[i].valueLength));
            if (siteputNameIs(a[i].name, a[i].nameLength, "ErrorCode")) {
                // The code of an earlier CopyResult stands. Leaving the loop also keeps a message
                // that follows in this element from being paired with that older code.
                if (r.hasCode) break;
                // A copy that succeeded leaves hasCode false, which callers read as no refusal.
                if (value != "Success") siteputKeepErrorCode(r, value);
            } else if (siteputNameIs(a[i].name, a[i].nameLength, "ErrorMessage")) {
                if (r.hasText) break;
                r.errorText.assign(value);
                r.hasText = true;
            }
        }
    }
    return 0;
}

StatusCode siteputOnFaultText(XmlHandlers* h, const char* text, int64_t length) {
    SoapReplyState& r = soapReplyOf(h)->reply;
    std::string_view t(text ? text : "", static_cast<size_t>(length));
    // The start handler paired with this one leaves the state alone for other elements, so state
    // may still be 3 or 4 when later text comes. has3 and has4 keep that text from replacing the
    // first.
    if (r.state == 3 && !r.has3) {
        r.extra3.assign(t);
        r.has3 = true;
    } else if (r.state == 4 && !r.has4) {
        r.extra4.assign(t);
        r.has4 = true;
    }
    return 0;
}

SiteSoapRequest::~SiteSoapRequest() {
    if (doc_) doc_->release(doc_);
}

StatusCode SiteSoapRequest::begin(std::string_view service, std::string_view method, uint32_t documentFlags, MemPool* pool) {
    XmlDocumentDesc desc{};
    // Fills desc along with the URL and action, so it must run before createDocument reads desc.
    siteSoapPrepare(url_, action_, call_, desc, dest_->siteUrl.view(), service, method,
                    {dest_->domain, dest_->user, dest_->password, &dest_->debugFile}, si_->soapFlags, si_->waitHolder,
                    documentFlags);
    desc.pool = pool;
    XmlExtension* x = si_->xmlExtension;
    doc_ = x->createDocument(x, &desc, si_->journal, 0);
    if (!doc_) return siteputJournalStatus(si_);
    if (StatusCode st = doc_->setEncoding(doc_, kEncodingUtf8)) {
        pubJournalMessage(si_->journal, 4, st);
        return siteputJournalStatus(si_);
    }
    XmlNode* root = doc_->documentElement(doc_);
    XmlNamespaceDecl envNs{nullptr, "soap", 4, kSoapEnvelopeNs.data(), static_cast<int64_t>(kSoapEnvelopeNs.size())};
    XmlNode* body = root ? doc_->createElement(doc_, "Body", 4, &envNs, si_->journal) : nullptr;
    if (!body || !root->appendChild(root, body, 0, 1, si_->journal)) return siteputJournalStatus(si_);
    method_ = add(body, method);
    // Makes the SharePoint namespace the default on the method element. Elements added below it
    // carry no prefix and fall under it, unless undeclareNamespace resets it for a subtree.
    if (!method_ || !method_->declareNamespace(method_, "", 0, kSharePointNs.data(),
                                               static_cast<int64_t>(kSharePointNs.size()), si_->journal))
        return siteputJournalStatus(si_);
    return 0;
}

XmlNode* SiteSoapRequest::add(XmlNode* parent, std::string_view name) {
    // A null parent counts as a failure, so calls can be nested, as in add(add(...), ...), without
    // checks between them; invoke is where the failure shows.
    if (failed_ || !parent) {
        failed_ = true;
        return nullptr;
    }
    XmlNode* e = doc_->createElement(doc_, name.data(), static_cast<int64_t>(name.size()), nullptr, si_->journal);
    if (!e || !parent->appendChild(parent, e, 0, 1, si_->journal)) {
        failed_ = true;
        return nullptr;
    }
    return e;
}

XmlNode* SiteSoapRequest::add(XmlNode* parent, std::string_view name, std::string_view text) {
    XmlNode* e = add(parent, name);
    if (!e) return nullptr;
    XmlNode* t = doc_->createText(doc_, text.data(), static_cast<int64_t>(text.size()), 0, si_->journal);
    // On failure the element is already in the tree without its text; failed_ keeps that document
    // from being sent.
    if (!t || !e->appendChild(e, t, 0, 1, si_->journal)) {
        failed_ = true;
        return nullptr;
    }
    return e;
}

void SiteSoapRequest::attribute(XmlNode* node, std::string_view name, std::string_view value) {
    if (failed_ || !node) return;
    if (!node->setAttribute(node, name.data(), static_cast<int64_t>(name.size()), value.data(),
                            static_cast<int64_t>(value.size()), si_->journal))
        failed_ = true;
}

void SiteSoapRequest::undeclareNamespace(XmlNode* node) {
    if (failed_ || !node) return;
    if (!node->declareNamespace(node, "", 0, "", 0, si_->journal)) failed_ = true;
}

bool SiteSoapRequest::addStreamText(XmlNode* node, XmlTextProducer* producer) {
    if (failed_ || !node) return !(failed_ = true);
    // The producer's address travels in the text parameter, with length 0 and kind 3; no
    // characters are handed over here.
    XmlNode* t = doc_->createText(doc_, reinterpret_cast<const char*>(producer), 0, 3, si_->journal);
    if (!t || !node->appendChild(node, t, 0, 1, si_->journal)) failed_ = true;
    return !failed_;
}

StatusCode SiteSoapRequest::invoke(SoapReply& reply, uint32_t sendFlags) {
    if (failed_ || !doc_) return siteputJournalStatus(si_);
    // The reply's handlers must be set before this call, for instance by siteputKeepErrors; only
    // userData is filled in here.
    reply.handlers.userData = si_;
    return doc_->invoke(doc_, kEncodingUtf8, sendFlags, 0, &reply.handlers, si_->journal);
}

// Builds a batch of exactly one method and returns its element for the caller to add fields to.
// The result may be null after a failure, which add and attribute accept.
XmlNode* siteputBatchMethod(SiteSoapRequest& req, std::string_view listTitle, std::string_view cmd) {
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

void siteputKeepErrors(SoapReply& reply) {
    reply.handlers.onStartElement = reinterpret_cast<void*>(&siteputOnErrorElement);
    reply.handlers.onEndElement = reinterpret_cast<void*>(&siteputOnEndElement);
    reply.handlers.onCharacters = reinterpret_cast<void*>(&siteputOnErrorText);
}

StatusCode siteputRequestOutcome(SiteInstance* si, StatusCode invokeStatus, const SoapReplyState& reply,
                                 StatusCode requestStatus, std::initializer_list<Insertion> leading) {
    // Tested before invokeStatus because SharePoint can refuse an item inside a reply that was
    // sent and received without error.
    if (reply.hasCode) {
        Insertion ins[8];
        int32_t n = 0;
        for (const Insertion& i : leading)
            if (n < 6) ins[n++] = i;
        ins[n++] = insText(reply.errorCode.data(), static_cast<int64_t>(reply.errorCode.size()));
        ins[n++] = insText(reply.errorText.data(), static_cast<int64_t>(reply.errorText.size()));
        if (StatusCode st = vxMsgArgsSet(ins, n)) return st;
        return requestStatus;
    }
    if (invokeStatus == 0) return 0;
    // Journaled first, so that the status then taken from the journal covers this failure.
    pubJournalMessage(si->journal, 4, invokeStatus);
    return siteputJournalStatus(si);
}
