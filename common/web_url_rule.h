// The URL rule of the web transports as one header-only check, so that the host's command line
// refuses what the transports would refuse, before anything is sent: an http or https scheme,
// a host (not a port alone), no blank or control character (a blank is written %20), and no
// query or fragment ('?' and '#' are written %3F and %23). "user:password@" is allowed.
#pragma once
#include <string>
#include <string_view>
#include "common/url.h"

// Empty when the URL passes, else why it does not.
inline std::string pubWebUrlProblem(std::string_view url) {
    auto startsNoCase = [url](std::string_view prefix) {
        if (url.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    if (!startsNoCase("http://") && !startsNoCase("https://")) return "it must begin with http:// or https://";
    for (unsigned char c : url) {
        if (c == ' ') return "it holds a blank (write it as %20)";
        if (c < 0x20 || c == 0x7f) return "it holds a control character";
        if (c == '?' || c == '#') return "it holds a query or fragment ('?' or '#'; write them as %3F and %23)";
    }
    std::string_view server = PubUrl::parse(url).server;
    if (server.empty() || server.front() == ':') return "it names no host";
    return {};
}
