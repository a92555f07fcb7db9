// A Digest server that answers every fresh login stale=true with yet another nonce would have
// libcurl log in again without end, a new request each time, until its header cap ends the
// transfer with a message about header size. One stale answer to a request is a nonce that
// ended, which the next login mends; a second to the same request is that loop, and ends it.
// Shared by vxhttp and the SOAP call, whose header callbacks hand every line of a transfer here.
#pragma once
#include <string_view>
#include "common/plain_text.h"

namespace qelnet {

class StaleNonceWatch {
public:
    // What a refusal says of the loop.
    static constexpr const char* kCause =
        "the server answered a fresh Digest login stale=true again, each time with a new nonce (a stale-nonce "
        "loop); given up at the second such answer to one request";

    // A line of the answers' headers; false once the loop is seen: the transfer is to end.
    bool see(std::string_view line) {
        if (startsWith(line, "HTTP/")) {
            counted_ = false;   // a new answer: its challenges not seen yet
            return true;
        }
        if (counted_ || !staleChallenge(line)) return true;
        counted_ = true;
        return ++stale_ < 2;
    }
    bool looped() const { return stale_ >= 2; }
    // A new request of the caller's.
    void reset() { stale_ = 0, counted_ = false; }

private:
    static bool startsWith(std::string_view s, std::string_view prefix) {
        return s.size() >= prefix.size() && pubAsciiEqualNoCase(s.substr(0, prefix.size()), prefix);
    }
    static std::string_view trimmed(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        return s;
    }
    // "WWW-Authenticate: Digest ..., stale=true" (or Proxy-Authenticate, stale="TRUE").
    static bool staleChallenge(std::string_view line) {
        std::string_view value;
        if (startsWith(line, "www-authenticate:")) value = line.substr(17);
        else if (startsWith(line, "proxy-authenticate:")) value = line.substr(19);
        else return false;
        value = trimmed(value);
        if (!startsWith(value, "digest ")) return false;
        for (size_t at = 6; at < value.size(); ++at) {
            if (value[at - 1] != ' ' && value[at - 1] != ',' && value[at - 1] != '\t') continue;
            if (!startsWith(value.substr(at), "stale")) continue;
            std::string_view rest = trimmed(value.substr(at + 5));
            if (rest.empty() || rest.front() != '=') continue;
            rest = trimmed(rest.substr(1));
            if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
            if (startsWith(rest, "true")) return true;
        }
        return false;
    }

    int stale_ = 0;
    bool counted_ = false;   // this answer's stale challenge was counted
};

}  // namespace qelnet
