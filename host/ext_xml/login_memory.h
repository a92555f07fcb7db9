// What a run remembers of the logins servers asked for, shared by vxhttp and the SOAP call: a
// server that asked for Digest once is never answered with Basic later in the run (a server,
// or someone in its place, that offers only Basic would get the password in clear), and a
// password sent as Basic over plain http:// is said once per server.
#pragma once
#include <string>
#include <string_view>

namespace qelnet {

// "http://host:port" of a URL, lower-cased, with the scheme's port when none is given; empty
// when the text is no URL.
std::string urlOrigin(std::string_view url);
// The same of a URL curl has already parsed (one parse where a request needs more than this).
std::string urlOrigin(struct Curl_URL* parsed);

// What the login scheme a server asked for is remembered by: its origin and the user.
std::string loginKey(std::string_view url, std::string_view user);

// The server at `origin` asked for a Digest login.
void rememberDigestAsked(const std::string& origin);
// Whether it did, earlier in this run.
bool digestAskedBefore(const std::string& origin);

// A password goes to `url` as a Basic login: over plain http:// to a server other than the
// loopback addresses, the warning VX_W_HTTP_CLEAR_PASSWORD names the server, once per run.
void noteBasicLogin(std::string_view url);

// The text of the refusal of a weaker login (VX_E_HTTP_WEAKER_LOGIN), for its detail.
std::string weakerLoginText(const std::string& origin);

}  // namespace qelnet
