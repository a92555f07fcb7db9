// One request's SOAP call and envelope descriptions for the SharePoint transports.
#include "common/site_soap.h"

// Fills the two strings first, then clears both descriptions and points them at those strings, at
// the login's texts and at each other, so only the URL and the action are copied. Changing url or
// action afterwards, or moving call, leaves the stored pointers and lengths stale.
void siteSoapPrepare(std::string& url, std::string& action, SoapCallDesc& call, XmlDocumentDesc& desc,
                     std::string_view siteUrl, std::string_view service, std::string_view method,
                     const SiteSoapLogin& login, uint32_t soapFlags, HttpWaitHolder* wait, uint32_t documentFlags) {
    // The parts are joined as given, with no slash added between them.
    url.assign(siteUrl);
    url.append(service);
    action.assign(kSharePointNs);
    action.append(method);
    // Clears what an earlier request left, so a null login.debugFile leaves the trace fields at
    // their defaults.
    call = {};
    call.encoding = kEncodingUtf8;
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
    desc.soapCall = &call;
}
