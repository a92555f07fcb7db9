// The Stream decoder: base64 split anywhere by the XML parser decodes as a whole; whitespace
// is skipped; padding ends the content; bad characters and cut groups are refused.
#include <gtest/gtest.h>
#include <string>
#include "siteget/base64_stream.h"

namespace {

struct Decoded {
    bool ok;
    std::string bytes;
};

Decoded decodeInPieces(std::string_view text, size_t piece) {
    Base64Stream s;
    Decoded d{true, {}};
    for (size_t at = 0; at < text.size() && d.ok; at += piece) d.ok = s.feed(text.substr(at, piece), d.bytes);
    d.ok = d.ok && s.complete();
    return d;
}

TEST(SiteStream, DecodesAcrossAnySplit) {
    const std::string text = "SGVsbG8sIFNoYXJlUG9pbnQh";   // "Hello, SharePoint!"
    for (size_t piece = 1; piece <= text.size(); ++piece) {
        Decoded d = decodeInPieces(text, piece);
        EXPECT_TRUE(d.ok) << piece;
        EXPECT_EQ(d.bytes, "Hello, SharePoint!") << piece;
    }
}

TEST(SiteStream, Cases) {
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"", true, ""},
        {"QQ==", true, "A"},
        {"QUI=", true, "AB"},
        {"QUJD", true, "ABC"},
        {"QU\nJD\r\n", true, "ABC"},          // line breaks and blanks anywhere
        {"QQ==QUJD", true, "A"},              // what follows a padded group is not content
        {"QUJDR", false, "ABC"},              // five characters: a group cut short
        {"Q===", false, ""},                  // padding in the second place
        {"QU*D", false, ""},                  // outside the alphabet
        {"QQ=A", false, ""},                  // a character after padding inside a group
        {"AAAA", true, std::string(3, '\0')},
    };
    for (const Case& c : cases) {
        Decoded d = decodeInPieces(c.text, 1000);
        EXPECT_EQ(d.ok, c.ok) << c.text;
        EXPECT_EQ(d.bytes, c.bytes) << c.text;
    }
}

}  // namespace
