// The request description the network tests and benchmarks make their requests with, as the
// transports fill it (no gtest: benchmarks include it too).
#pragma once
#include <string>
#include "common/host_service_types.h"

namespace nettest {

// A request description of url with an optional login; the texts must outlive the request.
inline HttpRequestDesc requestDesc(const std::string& url, const std::string& user = {},
                                   const std::string& password = {}) {
    HttpRequestDesc d{};
    d.url = url.c_str();
    d.urlLength = static_cast<int64_t>(url.size());
    d.user = user.empty() ? nullptr : user.c_str();
    d.userLength = static_cast<int64_t>(user.size());
    d.password = password.empty() ? nullptr : password.c_str();
    d.passwordLength = static_cast<int64_t>(password.size());
    d.sessionEncoding = kEncodingUtf8;
    d.flags = 0xa4000000u;
    return d;
}

}  // namespace nettest
