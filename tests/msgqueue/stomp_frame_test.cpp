// STOMP 1.2 framing: what a broker may send, and what must be refused.
#include <gtest/gtest.h>
#include "host/queue/stomp_frame.h"

using namespace qelqueue::stomp;
using namespace std::string_literals;

namespace {

// Holds buildFrame and parseFrame to the STOMP wire rules. The first test builds a frame, parses
// it back and compares the parts, then parses hand-written broker frames; the second runs wires
// that have to end in Parse::Bad and checks the reason left in why. A complete parse also reports
// in used how many bytes the frame took, which lets a reader drop them from its buffer and go on
// with the next frame.
TEST(StompFrame, BuiltFramesParseBackWithEscapesAndBinaryBodies) {
    // The length is given because the body holds a NUL: built from the bare literal, the string
    // would end after the "a".
    std::string body("a\0b\nc", 5);
    std::string wire = buildFrame("SEND", {{"destination", "/queue/QM1.Q"}, {"odd:name", "line\nbreak\\colon:"}}, body, true);
    EXPECT_NE(wire.find("odd\\cname:line\\nbreak\\\\colon\\c\n"), std::string::npos);
    Frame f;
    size_t used = 0;
    std::string why;
    ASSERT_EQ(parseFrame(wire + "\n\nMESSAGE", f, used, why), Parse::Complete) << why;
    // The line ends and "MESSAGE" behind the frame belong to what comes next, so used must stop
    // where the built frame stops.
    EXPECT_EQ(used, wire.size());
    EXPECT_EQ(f.command, "SEND");
    EXPECT_EQ(f.body, body);
    ASSERT_NE(f.header("odd:name"), nullptr);
    EXPECT_EQ(*f.header("odd:name"), "line\nbreak\\colon:");
    // Every cut short of the end asks for more.
    for (size_t cut = 0; cut < wire.size(); ++cut) EXPECT_EQ(parseFrame(wire.substr(0, cut), f, used, why), Parse::NeedMore) << cut;
    // CONNECTED headers are not unescaped; heart-beats and CR LF line ends are taken.
    ASSERT_EQ(parseFrame("\r\n\nCONNECTED\r\nsession:ID\\c1\r\nversion:1.2\r\n\r\n\0"s, f, used, why), Parse::Complete);
    EXPECT_EQ(*f.header("session"), "ID\\c1");
    // Repeated headers: the first counts.
    ASSERT_EQ(parseFrame("MESSAGE\nfoo:1\nfoo:2\n\nbody\0"s, f, used, why), Parse::Complete);
    EXPECT_EQ(*f.header("foo"), "1");
    EXPECT_EQ(f.body, "body");
}

TEST(StompFrame, MalformedFramesAreRefused) {
    const struct {
        std::string wire;
        const char* why;
    } cases[] = {
        {std::string("send\n\n\0", 7), "bad command"},
        {std::string("MESSAGE\nnocolon\n\n\0", 18), "bad header"},
        {std::string("MESSAGE\n:v\n\n\0", 13), "bad header"},
        {std::string("MESSAGE\na:b\\t\n\n\0", 16), "bad escape in header"},
        {std::string("MESSAGE\na:b\\\n\n\0", 15), "bad escape in header"},
        {std::string("MESSAGE\ncontent-length:x\n\n\0", 27), "bad content-length"},
        {std::string("MESSAGE\ncontent-length:-1\n\n\0", 28), "bad content-length"},
        {std::string("MESSAGE\ncontent-length:99999999999\n\n", 36), "body too long"},
        {std::string("MESSAGE\ncontent-length:2\n\nabc", 29), "body not ended by NUL"},
        {std::string("\rX", 2), "stray carriage return"},
    };
    for (const auto& c : cases) {
        Frame f;
        size_t used = 0;
        std::string why;
        EXPECT_EQ(parseFrame(c.wire, f, used, why), Parse::Bad) << c.why;
        EXPECT_EQ(why, c.why);
    }
    std::string many = "MESSAGE\n";
    // Counts up to and including kMaxHeaders, which makes one header too many.
    for (size_t i = 0; i <= kMaxHeaders; ++i) many += "h" + std::to_string(i) + ":v\n";
    Frame f;
    size_t used = 0;
    std::string why;
    EXPECT_EQ(parseFrame(many + "\n", f, used, why), Parse::Bad);
    EXPECT_EQ(why, "too many headers");
    // This header line has no end, so the limit must hold for an unfinished head too; NeedMore
    // would let a buffer grow on and on.
    EXPECT_EQ(parseFrame("MESSAGE\nh:" + std::string(kMaxHeaderBytes, 'v'), f, used, why), Parse::Bad);
    EXPECT_EQ(why, "frame head too long");
}

}  // namespace
