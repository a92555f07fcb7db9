// Library member images through the streaming sink: pieces of any size give the same member,
// damaged images (cut anywhere, huge lengths, another kind) leave no member behind.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "webio/member_stream.h"
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"
#include "tests/peers/peer_servers.h"
#include "tests/support/host_fixture.h"
#include "common/status.h"

namespace {

namespace data = qelhost::data;

void be32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// kind, stored name, attribute block (no engine header), then the chunks.
std::string image(int32_t kind, const std::vector<std::string>& chunks) {
    std::string s;
    be32(s, static_cast<uint32_t>(kind));
    be32(s, 4);
    s += "cube";
    s += std::string(102, '\0');
    for (const std::string& c : chunks) {
        be32(s, static_cast<uint32_t>(c.size()));
        s += c;
    }
    return s;
}

class MemberStreamTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        dir_ = peers::tempDir("qel-davget-member");
        ASSERT_EQ(data::assignLibrary("OUT", dir_), 0u);
    }
    void TearDown() override {
        HostTest::TearDown();
        std::filesystem::remove_all(dir_);
    }
    // Feeds the image in pieces of `step` bytes, then the final call; the sink's kept status.
    StatusCode feed(const std::string& img, size_t step, const std::string& member) {
        DavMemberSink sink;
        std::memcpy(sink.library, "OUT     ", 8);
        sink.memberName = member;
        StatusCode st = 0;
        for (size_t i = 0; i < img.size() && !st; i += step)
            st = sink.head.consume(&sink.head, img.data() + i, static_cast<int64_t>(std::min(step, img.size() - i)), 0);
        if (!st) st = sink.head.consume(&sink.head, nullptr, 0, 1);
        if (sink.member) sink.close(false);
        return st ? sink.kept : 0;
    }
    std::string dir_;
};

TEST_F(MemberStreamTest, OneBytePiecesGiveTheWholeMember) {
    std::vector<std::string> chunks{std::string(1024, 'a'), std::string(1024, 'b'), "tail"};
    std::string img = image(7, chunks);
    ASSERT_EQ(feed(img, img.size(), "WHOLE"), 0u);
    ASSERT_EQ(feed(img, 1, "BYTES"), 0u);
    std::vector<std::string> whole, bytes;
    ASSERT_EQ(data::readMember("OUT", "WHOLE", "MDDB", whole), 0u);
    ASSERT_EQ(data::readMember("OUT", "BYTES", "MDDB", bytes), 0u);
    EXPECT_EQ(whole, chunks);
    EXPECT_EQ(bytes, whole);
}

TEST_F(MemberStreamTest, DamagedImagesLeaveNoMember) {
    std::string img = image(8, {std::string(300, 'x'), "yz"});
    // Cut in the kind, the name length, the name, the block, a chunk count, a chunk.
    for (size_t cut : {size_t{3}, size_t{6}, size_t{10}, size_t{20}, size_t{116}, size_t{200}, img.size() - 1}) {
        EXPECT_EQ(feed(img.substr(0, cut), 7, "CUT"), PUB_E_IMAGE_DAMAGED) << cut;
        std::vector<std::string> records;
        EXPECT_EQ(data::readMember("OUT", "CUT", "DMDB", records), VX_E_NOT_FOUND) << cut;
    }
    std::string huge = image(8, {});
    huge.replace(4, 4, std::string("\x7f\xff\xff\xff", 4));   // a name length past any buffer
    EXPECT_EQ(feed(huge, 5, "HUGE"), PUB_E_IMAGE_DAMAGED);
    EXPECT_EQ(feed(image(3, {"x"}), 64, "KIND"), PUB_E_NOT_DATASET_ENTRY);
    EXPECT_TRUE(data::listMembers("OUT", "DMDB").empty());
}

// Complete images whose stored name or chunk is one byte over the bound are refused; at the
// bound they are read.
TEST_F(MemberStreamTest, NameAndChunkBounds) {
    constexpr size_t kBound = 4096;
    auto withName = [](size_t n) {   // the image of image(), its stored name n bytes long
        std::string s = image(9, {"ok"}), length;
        be32(length, static_cast<uint32_t>(n));
        return s.replace(4, 8, length + std::string(n, 'n'));
    };
    EXPECT_EQ(feed(withName(kBound), 512, "NAMEOK"), 0u);
    EXPECT_EQ(feed(withName(kBound + 1), 512, "NAMELONG"), PUB_E_IMAGE_DAMAGED);
    EXPECT_EQ(feed(image(9, {std::string(kBound, 'c')}), 512, "CHUNKOK"), 0u);
    EXPECT_EQ(feed(image(9, {std::string(kBound + 1, 'c')}), 512, "CHUNKLONG"), PUB_E_IMAGE_DAMAGED);
    std::vector<std::string> records;
    EXPECT_EQ(data::readMember("OUT", "CHUNKOK", "FDB", records), 0u);
    EXPECT_EQ(records, std::vector<std::string>{std::string(kBound, 'c')});
    for (const char* refused : {"NAMELONG", "CHUNKLONG"})
        EXPECT_EQ(data::readMember("OUT", refused, "FDB", records), VX_E_NOT_FOUND) << refused;
}

}  // namespace
