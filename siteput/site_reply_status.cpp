// SOAP replies of the SharePoint publishing transport: the handlers that keep SharePoint's error
// elements, and how a reply becomes the request's status.
#include "siteput/site_reply_status.h"
#include <algorithm>
#include <charconv>
#include <cstring>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/text_helpers.h"

// Keeps at most kSiteErrorTextCap characters, and errorValue is computed from that shortened text.
// Setting hasCode is what makes siteputRequestOutcome treat the reply as a refusal.
void siteputKeepErrorCode(SoapReplyState& r, std::string_view code) {
    r.errorCode.assign(code.substr(0, kSiteErrorTextCap));
    r.hasCode = true;
    r.errorValue = siteErrorCodeValue(r.errorCode);
}

// The state chosen here decides where siteputOnErrorText files the text that follows.
StatusCode siteputOnErrorElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local,
                                 int64_t localLength, const char*, int64_t, int32_t, int32_t, const XmlAttributeRecord*) {
    soapReplyOf(h)->reply.state = siteErrorElement(local, localLength);
    return 0;
}

// Each end tag drops the state, so text between a closed element and the next start tag is not
// taken for part of an error.
StatusCode siteputOnEndElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char*, int64_t) {
    soapReplyOf(h)->reply.state = kReplyNone;
    return 0;
}

StatusCode siteputOnErrorText(XmlHandlers* h, const char* text, int64_t length) {
    SoapReplyState& r = soapReplyOf(h)->reply;
    siteKeepErrorText(r, r.state, siteErrorPiece(text, length));
    return 0;
}

// Copy replies give errors in two forms: as attributes of CopyResult, read here at once, and as
// SOAP fault elements, whose text siteputOnFaultText collects by the state set here.
StatusCode siteputOnCopyResultElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local,
                                      int64_t localLength, const char*, int64_t, int32_t count, int32_t,
                                      const XmlAttributeRecord* a) {
    SoapReplyState& r = soapReplyOf(h)->reply;
    if (siteNameIs(local, localLength, "faultcode")) {
        r.state = kReplyRequest;
    } else if (siteNameIs(local, localLength, "faultstring")) {
        r.state = kReplyFaultText;
    } else if (siteNameIs(local, localLength, "CopyResult")) {
        for (int32_t i = 0; i < count; ++i) {
            std::string_view value(a[i].value ? a[i].value : "", static_cast<size_t>(a[i].valueLength));
            if (siteNameIs(a[i].name, a[i].nameLength, "ErrorCode")) {
                // The first failure's code stands: once one is kept, a further ErrorCode ends the
                // loop and the attributes behind it are not read. "Success" is not kept, so
                // hasCode stays false.
                if (r.hasCode) break;
                if (value != "Success") siteputKeepErrorCode(r, value);
            } else if (siteNameIs(a[i].name, a[i].nameLength, "ErrorMessage")) {
                if (r.hasText) break;
                r.errorText.assign(value.substr(0, kSiteErrorTextCap));
                r.hasText = true;
            }
        }
    }
    return 0;
}

// In a Copy reply kReplyRequest stands for the faultcode element, as siteputOnCopyResultElement
// sets it. The first text that arrives for each part is kept and later text is ignored.
StatusCode siteputOnFaultText(XmlHandlers* h, const char* text, int64_t length) {
    SoapReplyState& r = soapReplyOf(h)->reply;
    std::string_view t = siteErrorPiece(text, length);
    if (r.state == kReplyRequest && !r.hasFaultCode) {
        r.faultCode.assign(t);
        r.hasFaultCode = true;
    } else if (r.state == kReplyFaultText && !r.hasFaultText) {
        r.faultText.assign(t);
        r.hasFaultText = true;
    }
    return 0;
}

namespace {

// The cast holds because siteputKeepItem installs this handler on an ItemReply. A later row
// overwrites an earlier one. Rows also go on to siteputOnErrorElement, so the state is renewed for
// every element.
StatusCode onItemElement(XmlHandlers* h, const char* uri, int64_t ul, const char* prefix, int64_t pl, const char* local,
                         int64_t ll, const char* q, int64_t ql, int32_t count, int32_t d, const XmlAttributeRecord* a) {
    if (siteNameIs(local, ll, "row")) {
        auto* r = static_cast<ItemReply*>(soapReplyOf(h));
        r->id.assign(siteAttribute(count, a, "ows_ID"));
        r->version.assign(siteAttribute(count, a, "ows_owshiddenversion"));
        std::string_view ref = siteAttribute(count, a, "ows_FileRef");
        size_t hash = ref.find(";#");
        // A lookup value such as "7;#sites/a/b.htm" loses everything up to and including ";#"; a
        // value without that mark is used whole.
        r->fileRef = siteputKey(hash == std::string_view::npos ? ref : ref.substr(hash + 2));
        r->row = true;
    }
    return siteputOnErrorElement(h, uri, ul, prefix, pl, local, ll, q, ql, count, d, a);
}

}  // namespace

// siteputKeepErrors must come first, because it sets the start handler that is replaced here.
void siteputKeepItem(ItemReply& reply) {
    siteputKeepErrors(reply);
    reply.handlers.onStartElement = reinterpret_cast<void*>(&onItemElement);
}

void siteputKeepErrors(SoapReply& reply) {
    reply.handlers.onStartElement = reinterpret_cast<void*>(&siteputOnErrorElement);
    reply.handlers.onEndElement = reinterpret_cast<void*>(&siteputOnEndElement);
    reply.handlers.onCharacters = reinterpret_cast<void*>(&siteputOnErrorText);
}

// A kept code counts before the invoke status, so a refusal is reported with the request's own
// status even if the send also failed. Without a code, a failed send is written to the journal and
// the journal's status is returned.
StatusCode siteputRequestOutcome(SiteInstance* si, StatusCode invokeStatus, const SoapReplyState& reply,
                                 StatusCode requestStatus, std::initializer_list<Insertion> leading) {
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
    pubJournalMessage(si->journal, 4, invokeStatus);
    return siteputJournalStatus(si);
}
