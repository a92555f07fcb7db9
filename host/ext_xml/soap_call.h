// vxexml's SOAP call: the document POSTed as SOAP 1.1 and its reply run through the caller's
// handlers.
#pragma once
#include <cstdio>
#include <string_view>
#include "common/host_service_types.h"

namespace qelnet {

// Sends `document` (already serialized) as the call `call` describes and parses the reply
// (2xx or 500) through `handlers`. A handler's non-zero answer is returned; a SOAP fault
// after the handlers ran returns VX_E_SOAP_FAULT; other HTTP statuses VX_E_SOAP_HTTP.
StatusCode soapInvoke(std::string_view document, const SoapCallDesc* call, int32_t encoding,
                      XmlHandlers* handlers, Journal* journal);

// A request whose body is head, spoolLength bytes of the spool file (read from its start), tail:
// a document's large text goes from its file, never whole in memory.
struct SoapRequestBody {
    std::string_view head, tail;
    std::FILE* spool = nullptr;
    int64_t spoolLength = 0;
};
StatusCode soapInvokeBody(const SoapRequestBody& body, const SoapCallDesc* call, int32_t encoding,
                          XmlHandlers* handlers, Journal* journal);

}  // namespace qelnet
