// The replies of the SOAP calls to the Webs, Lists or Copy service of a destination's site: the
// handlers that keep SharePoint's error elements, and the outcome of a request.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include "webio/site_soap.h"
#include "siteput/siteput_internal.h"

static_assert(kSoapEnvelopeNs.size() == 41 && kSharePointNs.size() == 45);

// SharePoint's error codes that a publish tells apart (a reply's errorValue), and their class.
namespace sitecode {
constexpr int32_t kChanged = static_cast<int32_t>(0x81020015u);     // the item changed since it was read
constexpr int32_t kGone = static_cast<int32_t>(0x81020016u);        // no such item (any more)
constexpr int32_t kNameTaken = static_cast<int32_t>(0x8107090Du);   // the name is taken (a folder: it exists)
constexpr int32_t kFolder9A9 = static_cast<int32_t>(0x81020014u);   // folder creation refused: PUB_E_SITE_9A9
constexpr int32_t kFolder9B3 = static_cast<int32_t>(0x8107026Fu);   // folder creation refused: PUB_E_SITE_9B3
constexpr std::string_view kGoneText = "0x81020016";

// A refusal another writer caused: what this publish read changed or went, or a name it was
// to take was taken meanwhile.
constexpr bool otherWriter(int32_t code) { return code == kChanged || code == kGone || code == kNameTaken; }
}  // namespace sitecode

// Kept texts of a reply (the request's own state after the handler record).
struct SoapReplyState {
    SiteReplyPart state = kReplyNone;   // the part the text that follows belongs to
    std::string errorCode, errorText;
    bool hasCode = false, hasText = false;
    int32_t errorValue = 0;
    std::string faultCode, faultText;   // a Copy request's SOAP fault
    bool hasFaultCode = false, hasFaultText = false;
};

// The handler record the extension calls back with, followed by the request's state; a request
// that keeps more derives from it.
struct SoapReply {
    XmlHandlers handlers{};
    SoapReplyState reply;
};
inline SoapReply* soapReplyOf(XmlHandlers* h) { return reinterpret_cast<SoapReply*>(h); }

// Shared handlers.
StatusCode siteputOnErrorElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local,
                                 int64_t localLength, const char*, int64_t, int32_t, int32_t, const XmlAttributeRecord*);
StatusCode siteputOnEndElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char*, int64_t);
StatusCode siteputOnErrorText(XmlHandlers* h, const char* text, int64_t length);
StatusCode siteputOnCopyResultElement(XmlHandlers* h, const char*, int64_t, const char*, int64_t, const char* local,
                                      int64_t localLength, const char*, int64_t, int32_t count, int32_t,
                                      const XmlAttributeRecord* attributes);
StatusCode siteputOnFaultText(XmlHandlers* h, const char* text, int64_t length);

void siteputKeepErrorCode(SoapReplyState& r, std::string_view code);

// A parameter tree for a request body.
struct SoapParam {
    std::string name;
    std::string text;
    bool hasText = false;
    std::initializer_list<std::pair<std::string_view, std::string_view>> attributes{};
};

// Sets the handlers that keep SharePoint's error code and text.
void siteputKeepErrors(SoapReply& reply);

// An UpdateListItems reply: SharePoint's error elements, and the ID and version of the item
// its row gives (the item as the change left it).
struct ItemReply : SoapReply {
    std::string id, version;
    std::string fileRef;        // the row's FileRef as a key (decoded, no leading '/')
    bool row = false;           // the reply held a row
};
void siteputKeepItem(ItemReply& reply);

// The outcome rule: 0; the request's status with leading insertions, code and text; or the
// journal's status for a failed send.
StatusCode siteputRequestOutcome(SiteInstance* si, StatusCode invokeStatus, const SoapReplyState& reply,
                                 StatusCode requestStatus, std::initializer_list<Insertion> leading = {});
