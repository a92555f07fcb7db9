// The session resource tracker and encoded passwords.
#include <cstring>
#include <vector>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "tests/support/host_fixture.h"

namespace {

// A host object whose third slot releases it; records the order of releases.
struct Probe {
    // These two unused pointers keep release in the third position, where the tracker looks for
    // it; id lies after the slots and serves only the test.
    void* slot0;
    void* slot1;
    void (*release)(Probe* self);
    int id;
};
std::vector<int> g_released;
// Frees nothing and only notes the id, so an object released twice would show up as a repeated
// entry.
void releaseProbe(Probe* p) { g_released.push_back(p->id); }

// Eight characters and a terminator; the owner buffers in the tests hold just the eight, with no
// terminator.
constexpr char kArchiv[9] = "P_ARCHIV";
constexpr char kWebdav[9] = "P_WEBDAV";

class TrackerTest : public HostTest {
protected:
    void SetUp() override {
        // The list is global and outlives each test, so it is emptied before a new host starts.
        g_released.clear();
        HostTest::SetUp();
    }
    // The tracker is handed pointers to these elements, so the vector gets its full size here and
    // fill() assigns in place; growing it would leave tracked pointers dangling.
    std::vector<Probe> probes_ = std::vector<Probe>(5);
    void fill() {
        for (int i = 0; i < 5; ++i) probes_[i] = Probe{nullptr, nullptr, &releaseProbe, i + 1};
    }
};

TEST_F(TrackerTest, HandlesOwnersAndRelease) {
    fill();
    int32_t h1 = 0, h2 = 0;
    ASSERT_EQ(arcTrackResource(&probes_[0], kArchiv, &h1), 0u);
    ASSERT_EQ(arcTrackResource(&probes_[1], kArchiv, &h2), 0u);
    EXPECT_EQ(h1, 1);
    EXPECT_EQ(h2, 2);

    char owner[8];
    std::memcpy(owner, kWebdav, 8);
    EXPECT_EQ(arcReleaseResource(h1, owner), TRAQ_E_OWNER_MISMATCH);
    EXPECT_TRUE(g_released.empty());
    // A blank owner matches whichever owner tracked the object, and the call writes the real one
    // back into the buffer.
    std::memset(owner, ' ', 8);
    EXPECT_EQ(arcReleaseResource(h1, owner), 0u);
    EXPECT_EQ(std::string(owner, 8), "P_ARCHIV");
    EXPECT_EQ(g_released, std::vector<int>{1});
    // The buffer now holds the matching owner, so this failure comes from the handle alone: h1 is
    // already released, and 99 and 0 were not given out.
    EXPECT_EQ(arcReleaseResource(h1, owner), TRAQ_E_BAD_HANDLE);
    EXPECT_EQ(arcReleaseResource(99, owner), TRAQ_E_BAD_HANDLE);
    EXPECT_EQ(arcReleaseResource(0, owner), TRAQ_E_BAD_HANDLE);
    int32_t h3 = 0;
    ASSERT_EQ(arcTrackResource(&probes_[2], kWebdav, &h3), 0u);
    EXPECT_NE(h3, h1);   // released handles are not given out again
}

TEST_F(TrackerTest, SessionEndReleasesEveryObjectOnceInTrackedOrder) {
    fill();
    int32_t h[5] = {};
    // Even indexes go to kArchiv and odd ones to kWebdav, so the order at session end is checked
    // across mixed owners.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(arcTrackResource(&probes_[i], i % 2 ? kWebdav : kArchiv, &h[i]), 0u);
    char owner[8];
    std::memcpy(owner, kArchiv, 8);
    ASSERT_EQ(arcReleaseResource(h[2], owner), 0u);
    endHost();
    // h[2] belongs to the probe with id 3, released by hand and so first; the session end then
    // takes 1, 2, 4, 5 and does not release 3 again.
    EXPECT_EQ(g_released, (std::vector<int>{3, 1, 2, 4, 5}));
}

TEST_F(TrackerTest, SharedBlockIsMadeOnceAndGoesAtSessionEnd) {
    ArchiveShared* a = nullptr;
    ArchiveShared* b = nullptr;
    ASSERT_EQ(arcGetShared(host().session(), &a), 0u);
    ASSERT_EQ(arcGetShared(host().session(), &b), 0u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a->journal, nullptr);
    EXPECT_NE(a->pool, nullptr);
    EXPECT_GT(a->journalHandle, 0);
    EXPECT_GT(a->poolHandle, 0);
    endHost();   // the tracker releases journal, URI extension and pool; no problem reported
}

class PasswordTest : public HostTest {
protected:
    // Uses EXPECT because gtest's ASSERT macros need a function that returns void. The text is
    // copied out before the pool it was encoded with is destroyed.
    std::string encode(const std::string& plain) {
        HostKernel* k = control()->kernel;
        PoolAttributes attrs{0, 0, nullptr, "enc"};
        MemPool* pool = nullptr;
        k->createPool(k, &attrs, &pool);
        char* text = nullptr;
        int32_t length = 0;
        EXPECT_EQ(vxPasswordEncode(pool, plain.data(), static_cast<int32_t>(plain.size()), &text, &length), 0u);
        std::string out(text, static_cast<size_t>(length));
        pool->destroy(pool);
        return out;
    }
};

TEST_F(PasswordTest, DecodesInPlaceAndClearsTheRest) {
    for (std::string plain : {std::string("a"), std::string("pass word"), std::string("\xc3\xa9t\xc3\xa9!"),
                              std::string(100, 'z')}) {
        SCOPED_TRACE(plain);
        std::string enc = encode(plain);
        // rfind from position 0 can match only at the start, so this is a prefix test.
        ASSERT_EQ(enc.rfind("{qel1}", 0), 0u);
        std::vector<char> buf(enc.begin(), enc.end());
        buf.push_back('\0');
        // Length goes in as the encoded size, without the terminator, and comes back as the
        // decoded size.
        int32_t length = static_cast<int32_t>(enc.size());
        ASSERT_EQ(arcDecodePassword(buf.data(), &length), 0u);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(length)), plain);
        // The plain text is shorter than its encoded form; for "a" the bytes from index 1 to the
        // old end must all be zero, so nothing of the encoded text stays behind.
        for (size_t i = static_cast<size_t>(length); i < enc.size(); ++i) EXPECT_EQ(buf[i], '\0') << i;
    }
}

TEST_F(PasswordTest, PlainValuesStandAndBadOnesStayUnchanged) {
    struct Case {
        std::string value;
        StatusCode want;
    };
    // A value without the prefix succeeds as it is. The prefix in capitals with nothing after it,
    // three characters after the prefix, and an '=' in the middle are errors, not plain values.
    const std::vector<Case> cases = {{"plain", 0},
                                     {"{QEL1}", VX_E_PASSWORD_DECODE},
                                     {"{qel1}abc", VX_E_PASSWORD_DECODE},
                                     {"{qel1}a=bc", VX_E_PASSWORD_DECODE},
                                     {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<char> buf(c.value.begin(), c.value.end());
        buf.push_back('\0');
        int32_t length = static_cast<int32_t>(c.value.size());
        EXPECT_EQ(arcDecodePassword(buf.data(), &length), c.want);
        // Checks length and bytes together: a failed decode may alter neither, so the caller still
        // holds the value it passed in.
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(length)), c.value);
    }
}

TEST_F(PasswordTest, StateTextDecodesAndIsWipedWhenFreed) {
    HostAllocator* a = control()->hostAllocator;
    ArcText t{};
    std::string enc = encode("topsecret");
    ASSERT_EQ(arcSetText(a, &t, enc.data(), static_cast<int32_t>(enc.size()), true), 0u);
    ASSERT_EQ(arcDecodePasswordText(a, &t), 0u);
    EXPECT_EQ(std::string(t.data, static_cast<size_t>(t.length)), "topsecret");
    // Decoding shortens the text, so the terminator has to move to the new length.
    EXPECT_EQ(t.data[t.length], '\0');
    arcFreeText(a, &t, true);
    EXPECT_EQ(t.data, nullptr);
}

}  // namespace

namespace {
class PasswordKeyTest : public PasswordTest {
protected:
    void TearDown() override {
        qelhost::setConfigValue("QEL_PASSWORD_KEY", "");
        PasswordTest::TearDown();
    }
    // Failure is returned as a marker text and not asserted, so a caller can accept either an
    // error or different text.
    std::string decode(const std::string& enc) {
        std::vector<char> buf(enc.begin(), enc.end());
        buf.push_back('\0');
        int32_t length = static_cast<int32_t>(enc.size());
        if (arcDecodePassword(buf.data(), &length) != 0) return "<failed>";
        return std::string(buf.data(), static_cast<size_t>(length));
    }
};
}  // namespace

// The key is a setting: a configured key encodes differently and still round-trips.
TEST_F(PasswordKeyTest, ConfiguredKeyReplacesTheDefault) {
    // Encoded before the key is set, since the setting takes effect on the next call within the
    // same session.
    std::string byDefault = encode("secret");
    qelhost::setConfigValue("QEL_PASSWORD_KEY", "00112233445566778899aabbccddeeff");
    std::string byConfigured = encode("secret");
    EXPECT_NE(byDefault, byConfigured);
    EXPECT_EQ(decode(byConfigured), "secret");
    // With the wrong key, decoding may fail or yield other bytes; both pass, as long as the plain
    // text does not come back.
    EXPECT_NE(decode(byDefault), "secret");
}
