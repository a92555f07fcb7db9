// One SOAP 1.1 call of a destination to the Webs, Lists or Copy service of its site.
#pragma once
#include <string_view>
#include "siteput/site_reply_status.h"

// A request of a destination: its site, login, SOAP flags and wait holder.
class SiteSoapRequest : public SiteSoapCall {
public:
    // journal: where the call's failures go; the instance's unless given.
    SiteSoapRequest(SiteInstance* si, const SiteDestination* dest, Journal* journal = nullptr)
        : SiteSoapCall(si->xmlExtension, journal ? journal : si->journal), si_(si), dest_(dest) {}

    // Builds the envelope with the method element; pool set: the document takes mode-2 texts from it.
    StatusCode begin(std::string_view service, std::string_view method, uint32_t documentFlags, MemPool* pool = nullptr) {
        return SiteSoapCall::begin(dest_->siteUrl.view(), service, method,
                                   {dest_->domain, dest_->user, dest_->password, &dest_->debugFile}, si_->soapFlags,
                                   si_->waitHolder, documentFlags, pool);
    }
    // Sends; a failure while building returns the journal's status without sending.
    StatusCode invoke(SoapReply& reply, uint32_t sendFlags = soapflag::kSend) {
        return SiteSoapCall::invoke(reply.handlers, si_, sendFlags);
    }

private:
    SiteInstance* si_;
    const SiteDestination* dest_;
};
