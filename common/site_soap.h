// The SOAP call of the SharePoint transports: one request's call and envelope descriptions.
#pragma once
#include <string>
#include <string_view>
#include "common/site_text.h"

constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kSharePointNs = "http://schemas.microsoft.com/sharepoint/soap/";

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
