// The one URL split: the URLs the transports and the host are given and read (IPv6 literals,
// escapes, a login with '@' in its password, ports, trailing slashes, queue and ftp URLs,
// relative hrefs) split the same way everywhere, and a shown URL never holds the login.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "common/url.h"

namespace {

// Holds one URL text and what the parser must make of it: first the raw parts, then the strings
// built from them. Parts keep their case and escapes; a host keeps its IPv6 brackets, a port comes
// without its ':', and the tail keeps its leading '?'. The origin includes the login, while the
// shown form leaves it out.
struct UrlCase {
    std::string_view text;
    std::string_view scheme, user, password, host, port, path, tail;
    std::string_view origin, shown, last, parent;
};

// The rows fix where each part ends. The login runs to the last '@' of the authority, and its user
// to the first ':', so "user:pa@ss@host:80" gives "user" and "pa@ss", and "u:p:q" gives "u" and
// "p:q". The authority ends at the first '/' or '?', so the '@' in "?q@x/y" starts no login.
// Colons inside brackets belong to the host: "[::1]:8080" has port 8080.
const UrlCase kUrlCases[] = {
    {"http://host/a/b", "http", "", "", "host", "", "/a/b", "", "http://host", "http://host/a/b", "b", "http://host/a/"},
    {"https://HOST:8443/a%20b/c/", "https", "", "", "HOST", "8443", "/a%20b/c/", "", "https://HOST:8443",
     "https://HOST:8443/a%20b/c/", "c", "https://HOST:8443/a%20b/"},
    {"http://user:pa@ss@host:80/x/", "http", "user", "pa@ss", "host", "80", "/x/", "", "http://user:pa@ss@host:80",
     "http://host:80/x/", "x", "http://user:pa@ss@host:80/"},
    {"http://user@host/", "http", "user", "", "host", "", "/", "", "http://user@host", "http://host/", "", "http://user@host/"},
    {"http://u:p:q@h/", "http", "u", "p:q", "h", "", "/", "", "http://u:p:q@h", "http://h/", "", "http://u:p:q@h/"},
    {"http://[::1]:8080/dav/pkg/", "http", "", "", "[::1]", "8080", "/dav/pkg/", "", "http://[::1]:8080",
     "http://[::1]:8080/dav/pkg/", "pkg", "http://[::1]:8080/dav/"},
    {"http://[::1]/dav", "http", "", "", "[::1]", "", "/dav", "", "http://[::1]", "http://[::1]/dav", "dav", "http://[::1]/"},
    {"http://u:p@[fe80::1%25eth0]:81/a", "http", "u", "p", "[fe80::1%25eth0]", "81", "/a", "",
     "http://u:p@[fe80::1%25eth0]:81", "http://[fe80::1%25eth0]:81/a", "a", "http://u:p@[fe80::1%25eth0]:81/"},
    {"http://host", "http", "", "", "host", "", "", "", "http://host", "http://host", "", "http://host/"},
    {"http://host:8080", "http", "", "", "host", "8080", "", "", "http://host:8080", "http://host:8080", "", "http://host:8080/"},
    {"HTTP://Host/Path/", "HTTP", "", "", "Host", "", "/Path/", "", "HTTP://Host", "HTTP://Host/Path/", "Path", "HTTP://Host/"},
    {"http://host//a//", "http", "", "", "host", "", "//a//", "", "http://host", "http://host//a//", "", "http://host//a/"},
    {"ftp://user:pw@ftp.example/dir/file.qpk", "ftp", "user", "pw", "ftp.example", "", "/dir/file.qpk", "",
     "ftp://user:pw@ftp.example", "ftp://ftp.example/dir/file.qpk", "file.qpk", "ftp://user:pw@ftp.example/dir/"},
    {"mqseries://QM1/QUEUE.A", "mqseries", "", "", "QM1", "", "/QUEUE.A", "", "mqseries://QM1", "mqseries://QM1/QUEUE.A",
     "QUEUE.A", "mqseries://QM1/"},
    {"http://host/a?b/c#d", "http", "", "", "host", "", "/a", "?b/c#d", "http://host", "http://host/a?b/c#d", "a",
     "http://host/"},
    {"http://u:pw@host?q@x/y", "http", "u", "pw", "host", "", "", "?q@x/y", "http://u:pw@host", "http://host?q@x/y", "",
     "http://u:pw@host/"},
    {"http://:80/a", "http", "", "", "", "80", "/a", "", "http://:80", "http://:80/a", "a", "http://:80/"},
    {"http:///a", "http", "", "", "", "", "/a", "", "http://", "http:///a", "a", "http:///"},
    {"/relative/href/", "", "", "", "", "", "/relative/href/", "", "", "/relative/href/", "href", "/relative/"},
    {"name", "", "", "", "", "", "name", "", "", "name", "name", "/"},
    {"", "", "", "", "", "", "", "", "", "", "", "/"},
};

TEST(PubUrl, SplitsEveryFormOneWay) {
    for (const UrlCase& c : kUrlCases) {
        PubUrl u = PubUrl::parse(c.text);
        // Names the URL in each failure message, as the checks below are the same for every row.
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.password, c.password);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
        EXPECT_EQ(u.tail, c.tail);
        EXPECT_EQ(u.origin(), c.origin);
        EXPECT_EQ(u.shown(), c.shown);
        // The free function must agree with shown() on every row, relative texts included.
        EXPECT_EQ(pubUrlWithoutUserInfo(c.text), c.shown);
        // One trailing slash is ignored, so "/Path/" gives "Path", but "//a//" still ends in an
        // empty segment and gives "".
        EXPECT_EQ(u.lastSegment(), c.last);
        // The parent drops the last segment and keeps the slash before it: "//a//" becomes "//a/".
        // With no segment left to drop, it is the origin and "/".
        EXPECT_EQ(u.parent(), c.parent);
        // The parts put back together give the text again.
        std::string whole = u.hasScheme ? std::string(u.scheme) + "://" + std::string(u.authority) : std::string();
        EXPECT_EQ(whole + std::string(u.path) + std::string(u.tail), c.text);
        if (u.hasLogin) {
            // Looks for the login with its '@', since a shown URL may rightly hold an '@' in its
            // tail.
            EXPECT_EQ(u.shown().find(std::string(u.login) + "@"), std::string::npos);
        }
    }
}

// The slash that opens the path and one that closes it make no segment, so "/" gives none, while
// "//a" gives "" and "a". The split comes before any decoding: "a%2Fb" stays one segment with its
// escape.
TEST(PubUrl, SegmentsKeepEmptyOnesButATrailingSlash) {
    struct Seg {
        std::string_view text;
        std::vector<std::string_view> segments;
    } cases[] = {
        {"http://h/a/b/", {"a", "b"}},
        {"http://h/a%2Fb/c", {"a%2Fb", "c"}},
        {"http://h//a", {"", "a"}},
        {"http://h/a//b", {"a", "", "b"}},
        {"http://h/", {}},
        {"http://h", {}},
        {"/x/y", {"x", "y"}},
    };
    for (const Seg& s : cases) EXPECT_EQ(PubUrl::parse(s.text).segments(), s.segments) << s.text;
}

TEST(PubUrl, WithPathKeepsTheOriginAndItsLogin) {
    PubUrl u = PubUrl::parse("https://u:p@h:1/a/b?q");
    // The new path replaces both the old path and its "?q". The login stays in the result, so this
    // form is for requests, and shown() is the one for display.
    EXPECT_EQ(u.withPath("/c/d/"), "https://u:p@h:1/c/d/");
    // A relative URL has an empty origin, so only the new path is left.
    EXPECT_EQ(PubUrl::parse("/rel").withPath("/c"), "/c");
}

}  // namespace
