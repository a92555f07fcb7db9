// The SOAP call of the SharePoint transports: one request's call and envelope descriptions, and
// the request document built on them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "webio/site_text.h"

constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSharePointNs = "http://schemas.microsoft.com/sharepoint/soap/";
constexpr std::string_view kWebsService = "/_vti_bin/Webs.ASMX";
constexpr std::string_view kListsService = "/_vti_bin/Lists.ASMX";
constexpr std::string_view kCopyService = "/_vti_bin/Copy.ASMX";

// The login a call carries; texts stay the caller's.
struct SiteSoapLogin {
    const SiteText& domain;
    const SiteText& user;
    const SiteText& password;
    const SiteText* debugFile;   // trace file of the exchange, or null
};

// Fills url (site URL and service), action (the SharePoint namespace and method), the call
// (UTF-8, login, wait holder) and the envelope description that names it. url and action must
// outlive the call.
void siteSoapPrepare(std::string& url, std::string& action, SoapCallDesc& call, XmlDocumentDesc& desc,
                     std::string_view siteUrl, std::string_view service, std::string_view method,
                     const SiteSoapLogin& login, uint32_t soapFlags, HttpWaitHolder* wait, uint32_t documentFlags);

// One request document: the envelope with the method element in the SharePoint namespace, the
// elements a request adds under it, and the call. A failed step marks the request failed;
// later steps do nothing and the call answers the journal's status without sending.
class SiteSoapCall {
public:
    SiteSoapCall(XmlExtension* xml, Journal* journal) : xml_(xml), journal_(journal) {}
    ~SiteSoapCall();
    SiteSoapCall(const SiteSoapCall&) = delete;
    SiteSoapCall& operator=(const SiteSoapCall&) = delete;

    // Builds the envelope with the method element; pool set: the document takes mode-2 texts from it.
    StatusCode begin(std::string_view siteUrl, std::string_view service, std::string_view method,
                     const SiteSoapLogin& login, uint32_t soapFlags, HttpWaitHolder* wait, uint32_t documentFlags,
                     MemPool* pool = nullptr);
    XmlNode* method() const { return method_; }
    // An element without namespace under parent, with an optional text child.
    XmlNode* add(XmlNode* parent, std::string_view name);
    XmlNode* add(XmlNode* parent, std::string_view name, std::string_view text);
    void attribute(XmlNode* node, std::string_view name, std::string_view value);
    // Declares the empty default namespace (QueryOptions wants it undone).
    void undeclareNamespace(XmlNode* node);
    // The element's text from a producer, drained by the document as it is built; false when
    // the producer or the document failed (journalled).
    bool addStreamText(XmlNode* node, XmlTextProducer* producer);
    // Sends with the reply's handlers, whose user data becomes `userData`.
    StatusCode invoke(XmlHandlers& handlers, void* userData, uint32_t sendFlags);
    // The journal's status of a failure.
    StatusCode failure() const;

private:
    XmlNode* fail() {
        failed_ = true;
        return nullptr;
    }
    XmlExtension* xml_;
    Journal* journal_;
    std::string url_, action_;
    SoapCallDesc call_{};
    XmlDocument* doc_ = nullptr;
    XmlNode* method_ = nullptr;
    bool failed_ = false;
};

// Reply names compared as SharePoint does, without regard to case.
bool siteNameIs(const char* local, int64_t length, std::string_view name);
// The flag words handed to the XML extension with a request: the form of its document, and how
// it is sent.
namespace soapflag {
constexpr uint32_t kDocument = 0xac000000u;           // every request document but the two below
constexpr uint32_t kDocumentListTypes = 0xa8000000u;  // GetListContentTypes
constexpr uint32_t kDocumentStream = 0x88000000u;     // a Copy request, whose text may be a stream
constexpr uint32_t kSend = 0xa0000000u;               // sending, unless one of the two below
constexpr uint32_t kSendListing = 0xac000000u;        // GetListItems
constexpr uint32_t kSendItem = 0xa8000000u;           // GetItem
// The call's own word (SoapCallDesc.soapFlags): bit 0 asks for the extension's own SOAP client,
// cleared when the configuration asks for the Java one.
constexpr uint32_t kCallOwnClient = 0x1u;
}  // namespace soapflag

// Which element of a reply the text that follows belongs to.
enum SiteReplyPart : int32_t {
    kReplyNone = 0,
    kReplyErrorCode = 1,   // ErrorCode
    kReplyErrorText = 2,   // ErrorText or ErrorString
    kReplyRequest = 3,     // the request's own: a fault's code, a new type's id, a document's Stream
    kReplyFaultText = 4,   // a fault's string
};

// ---- The error elements of a SharePoint reply ----
// A server's error texts are shown, never documents: at most this much of each is kept.
constexpr size_t kSiteErrorTextCap = 4096;
// The code a reply gets from an error text that came without a code of its own.
constexpr std::string_view kSiteUnknownCode = "Unknown";
// Which error element a start tag opens: kReplyErrorCode, kReplyErrorText, else kReplyNone.
SiteReplyPart siteErrorElement(const char* local, int64_t length);
// An element's text as kept: at most kSiteErrorTextCap bytes (nothing for a null or negative length).
std::string_view siteErrorPiece(const char* text, int64_t length);
// The number of a code written as ten characters ("0x8107090D"), else 0.
int32_t siteErrorCodeValue(std::string_view code);
// Keeps an error element's text (kind from siteErrorElement) in a reply state with errorCode,
// errorText, hasCode, hasText and errorValue (siteErrorCodeValue of the code): the first real code wins, also over the "Unknown" a text
// alone gives; "0x00000000" is no error; the first text wins, its line feeds made blanks.
template <class Reply>
void siteKeepErrorText(Reply& r, SiteReplyPart kind, std::string_view text) {
    text = text.substr(0, kSiteErrorTextCap);
    if (kind == kReplyErrorCode) {
        if (r.hasCode && r.errorCode == kSiteUnknownCode) r.hasCode = false;
        if (r.hasCode || siteNameIs(text.data(), static_cast<int64_t>(text.size()), "0x00000000")) return;
        r.errorCode.assign(text);
        r.hasCode = true;
        r.errorValue = siteErrorCodeValue(text);
    } else if (kind == kReplyErrorText && !r.hasText) {
        r.errorText.assign(text);
        for (char& c : r.errorText)
            if (c == '\n') c = ' ';
        r.hasText = true;
        if (!r.hasCode) {
            r.errorCode = kSiteUnknownCode;
            r.hasCode = true;
            r.errorValue = 0;
        }
    }
}

// The value of the named attribute, or empty.
std::string_view siteAttribute(int32_t count, const XmlAttributeRecord* attributes, std::string_view name);

// An UpdateListItems body: listName, then updates/Batch (continue on error) holding Method ID 1
// with cmd; returns the Method element for its Field children.
XmlNode* siteBatchMethod(SiteSoapCall& req, std::string_view listTitle, std::string_view cmd);
// A Field of a batch Method: its column's name and value.
void siteBatchField(SiteSoapCall& req, XmlNode* method, std::string_view name, std::string_view value);
