// One rule for the http and https URLs a user gives the WebDAV transports, the same when a
// package is published and when it is retrieved: an http or https scheme, a host (not a port
// alone), no blank or control character (a blank is written %20), and no query or fragment (a
// collection has neither; '?' and '#' are written %3F and %23). Nothing is sent for a URL the
// rule refuses. "user:password@" is allowed: the HTTP
// extension takes it as the credentials and never sends or shows it in the URL.
#pragma once
#include <string>
#include <string_view>
#include "common/host_objects.h"
#include "common/services/net_types.h"
#include "common/url.h"
#include "common/web_url_rule.h"

// The rule with its message: 0, or PUB_E_WEB_URL journaled with the URL (without
// "user:password@") and the reason.
StatusCode pubCheckWebUrl(Journal* journal, std::string_view url);
// The URL the URI extension parses, of the http or https kind, then the rule: the one check of
// a WebDAV location, publish or retrieve.
StatusCode pubCheckWebLocation(UriExtension* uris, int32_t encoding, Journal* journal, std::string_view url);
