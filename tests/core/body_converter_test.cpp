// The session locale's converter of UTF-8 HTTP bodies: a character split across two pieces
// converts as if the body came whole, in a UTF-8 and in a Latin-1 session.
#include <gtest/gtest.h>
#include "host/core/host.h"
#include "tests/support/host_fixture.h"

namespace {

// The body cut at `cut`, each piece converted in turn, as a body sink does.
std::string convertInPieces(TextConverter* c, const std::string& body, size_t cut, StatusCode* status) {
    c->reset(c);
    std::string out;
    for (auto [from, to] : {std::pair<size_t, size_t>{0, cut}, {cut, body.size()}}) {
        char buffer[64];
        int64_t written = 0;
        *status = c->convert(c, body.data() + from, static_cast<int64_t>(to - from), buffer, sizeof buffer, &written, nullptr);
        if (*status) return out;
        out.append(buffer, static_cast<size_t>(written));
    }
    return out;
}

class BodyConverter : public HostTest, public ::testing::WithParamInterface<int32_t> {
protected:
    void SetUp() override {
        qelhost::HostConfig config;
        config.sessionEncoding = GetParam();
        startHost(config);
    }
};

TEST_P(BodyConverter, SplitCharactersConvertAsAWholeBody) {
    const std::string body = "Gr\xc3\xbc\xc3\x9f" "e \xc3\x86r\xc3\xb8 \xc3\xb1!";   // Grüße Ærø ñ!
    std::string expected;
    ASSERT_EQ(qelhost::transcode(kEncodingUtf8, GetParam(), body, expected), 0u);
    TextConverter* c = control()->locale->fromResponseBody;
    ASSERT_NE(c, nullptr);
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        StatusCode st = 0;
        EXPECT_EQ(convertInPieces(c, body, cut, &st), expected) << "cut at " << cut;
        EXPECT_EQ(st, 0u) << "cut at " << cut;
    }
}

TEST_P(BodyConverter, TooLittleRoomTakesNothingAndBadBytesAreRefused) {
    TextConverter* c = control()->locale->fromResponseBody;
    c->reset(c);
    const std::string body = "\xc3\xa9t\xc3\xa9";   // été
    char small[1];
    int64_t written = 0, consumed = 0;
    EXPECT_EQ(c->convert(c, body.data(), 5, small, 1, &written, &consumed), VX_E_BUFFER_SMALL);
    EXPECT_EQ(consumed, 0);
    char room[16];
    ASSERT_EQ(c->convert(c, body.data(), 5, room, sizeof room, &written, &consumed), 0u);
    EXPECT_EQ(consumed, 5);
    EXPECT_EQ(written, GetParam() == kEncodingUtf8 ? 5 : 3);
    c->reset(c);
    EXPECT_NE(c->convert(c, "a\xff\x41", 3, room, sizeof room, &written, nullptr), 0u);
    c->reset(c);
}

INSTANTIATE_TEST_SUITE_P(Sessions, BodyConverter, ::testing::Values(kEncodingUtf8, kEncodingLatin1));

}  // namespace
