// The one %XX decoder: the lenient mode of the WebDAV and SharePoint paths, the strict mode of
// the queue URL parser, and where a strict decode stops; and the one encoder it undoes.
#include <gtest/gtest.h>
#include <string>
#include "common/percent_decode.h"
#include "common/percent_encode.h"

namespace {

using namespace std::string_literals;

TEST(PercentDecode, LenientKeepsWhatIsNoEscape) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/a%20b/", "/a b/"},
        {"a+b", "a+b"},              // '+' is no blank in a path
        {"%41%4a%4A", "AJJ"},
        {"x%00y", "x\0y"s},          // an escaped NUL is a byte of the text
        {"%zz%", "%zz%"},
        {"a%4", "a%4"},              // cut short at the end
        {"%%41", "%A"},
        {"%2541", "%41"},            // decoded once
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(pubPercentDecoded(c.in), c.out) << c.in;
}

TEST(PercentDecode, StrictStopsAtTheFirstEscapeThatCannotBe) {
    struct Case {
        std::string in;
        PercentFault::Kind kind;
        size_t at;
        std::string out;
    } cases[] = {
        {"us%65r", PercentFault::kNone, 0, "user"},
        {"p%40ss+x", PercentFault::kNone, 0, "p@ss+x"},
        {"a%00", PercentFault::kNone, 0, "a\0"s},
        {"a%4", PercentFault::kShort, 1, ""},
        {"a%", PercentFault::kShort, 1, ""},
        {"%%", PercentFault::kShort, 0, ""},          // more '%' than the text holds escapes for
        {"ab%%", PercentFault::kShort, 2, ""},
        {"ab%%x", PercentFault::kNotHex, 2, ""},
        {"ab%41%%", PercentFault::kShort, 2, ""},     // the escapes after it leave no room
        {"a%zz", PercentFault::kNotHex, 1, ""},
        {"%41%g1", PercentFault::kNotHex, 3, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        PercentFault f = pubPercentDecode(c.in, out, PercentMode::kStrict);
        EXPECT_EQ(f.kind, c.kind) << c.in;
        if (f) {
            EXPECT_EQ(f.at, c.at) << c.in;
        } else {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

// Every byte, escaped by the encoder with the narrowest and a wide kept set, decodes to itself
// in strict mode; what is escaped is exactly what the set does not keep.
TEST(PercentEncode, EveryByteComesBackAndOnlyTheKeptStayPlain) {
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    auto wide = [](unsigned char c) { return pubUnreserved(c) || c == '/' || c == '@'; };
    for (const std::string& escaped : {pubPercentEncoded(all, pubUnreserved), pubPercentEncoded(all, wide)}) {
        std::string back;
        EXPECT_FALSE(pubPercentDecode(escaped, back, PercentMode::kStrict));
        EXPECT_EQ(back, all);
    }
    EXPECT_EQ(pubPercentEncoded("a b/~%\xff", pubUnreserved), "a%20b%2F~%25%FF");
    EXPECT_EQ(pubPercentEncoded("a b/@", wide, "x:"), "x:a%20b/@");
}

}  // namespace
