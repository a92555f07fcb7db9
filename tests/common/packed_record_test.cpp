// Packed transport records: the fixed vectors, resuming a pack into fresh destinations,
// the expander's window rules, and pack-then-expand over random records.
#include <cstring>
#include <random>
#include <vector>
#include "common/packed_record.h"
#include "tests/support/host_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<uint8_t>(v));
    return b;
}

// Packs one record in one call into a 160-byte destination.
Bytes pack(const Bytes& record) {
    uint8_t dst[kPackedRecordMax + 8];
    std::memset(dst, 0xEE, sizeof dst);
    const uint8_t* cursor = record.data();
    int32_t remaining = static_cast<int32_t>(record.size());
    int32_t position = 0;
    EXPECT_EQ(pubPackRecord(&cursor, dst, &remaining, &position), 0u);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(cursor, record.data() + record.size());
    EXPECT_LE(position, kPackedRecordMax);
    for (int i = position; i < static_cast<int>(sizeof dst); ++i) EXPECT_EQ(dst[i], 0xEE) << "wrote past " << position;
    return Bytes(dst, dst + position);
}

Bytes expandAll(const Bytes& packed, int32_t window = 1 << 20) {
    Bytes out;
    const uint8_t* cursor = packed.data();
    int32_t remaining = static_cast<int32_t>(packed.size());
    std::vector<uint8_t> buf(static_cast<size_t>(window));
    while (remaining > 0) {
        const int32_t before = remaining;
        int32_t n = pubExpandPacked(&cursor, &remaining, buf.data(), window);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        if (remaining == before) break;   // stuck: an escape at the very end
    }
    return out;
}

class PackedRecordTest : public HostTest {};

TEST_F(PackedRecordTest, FixedVectors) {
    EXPECT_EQ(pack(Bytes(80, 0x20)), bytes({0xBC, 0xCE}));
    EXPECT_EQ(pack(Bytes(80, 0x00)), bytes({0xBC, 0x4E}));
    Bytes escapes;
    for (int i = 0; i < 80; ++i) escapes.insert(escapes.end(), {0xBC, 0x00});
    EXPECT_EQ(pack(Bytes(80, 0xBC)), escapes);
    EXPECT_EQ(pack(bytes({'A', ' ', ' ', 'B'})), bytes({'A', ' ', ' ', 'B'}));
    EXPECT_EQ(pack(bytes({'A', 0, 'B', ' '})), bytes({'A', 0, 'B', ' '}));
    EXPECT_EQ(pack(bytes({'A', ' ', ' ', ' '})), bytes({'A', 0xBC, 0x81}));
    EXPECT_EQ(pack(bytes({0, 0, 0, 'x'})), bytes({0xBC, 0x01, 'x'}));
    // the longest run, 129, and the rest as a second item
    Bytes longRun(131, 0x20);
    EXPECT_EQ(pack(longRun), bytes({0xBC, 0xFF, ' ', ' '}));
    EXPECT_EQ(expandAll(bytes({0xBC, 0x81})), Bytes(3, 0x20));
    EXPECT_EQ(expandAll(bytes({0xBC, 0x01})), Bytes(3, 0x00));
    EXPECT_EQ(expandAll(bytes({0xBC, 0x00, 'a'})), bytes({0xBC, 'a'}));
}

TEST_F(PackedRecordTest, RunsStopAtTheRecordEnd) {
    // Blanks at the end of one record and the start of the next pack as two runs.
    Bytes first(80, 'x'), second(80, 'y');
    std::fill(first.end() - 10, first.end(), 0x20);
    std::fill(second.begin(), second.begin() + 10, 0x20);
    Bytes a = pack(first), b = pack(second);
    EXPECT_EQ(Bytes(a.end() - 2, a.end()), bytes({0xBC, 0x88}));
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), bytes({0xBC, 0x88}));
    // The run scan reads nothing past the record: a record of 3 blanks in a buffer whose next
    // byte is also a blank still packs as a run of 3.
    const uint8_t buffer[5] = {0x20, 0x20, 0x20, 0x20, 0x20};
    const uint8_t* cursor = buffer;
    int32_t remaining = 3, position = 0;
    uint8_t dst[kPackedRecordMax];
    pubPackRecord(&cursor, dst, &remaining, &position);
    EXPECT_EQ(position, 2);
    EXPECT_EQ(dst[1], 0x81);
    EXPECT_EQ(cursor, buffer + 3);
}

TEST_F(PackedRecordTest, PackingResumesWhereADestinationFilledUp) {
    // Start near the end of a destination: the call stops before the item that does not fit
    // and a second call with a fresh destination finishes the record.
    Bytes record(80, 0xBC);
    record[40] = 'q';
    uint8_t dst[kPackedRecordMax];
    const uint8_t* cursor = record.data();
    int32_t remaining = 80;
    int32_t position = 155;
    pubPackRecord(&cursor, dst, &remaining, &position);
    EXPECT_EQ(position, 159);   // two escapes fit (155..158); a third would need 159 and 160
    EXPECT_EQ(remaining, 78);
    EXPECT_EQ(cursor, record.data() + 2);
    Bytes packed(dst + 155, dst + 159);
    int32_t fresh = 0;
    pubPackRecord(&cursor, dst, &remaining, &fresh);
    EXPECT_EQ(remaining, 0);
    packed.insert(packed.end(), dst, dst + fresh);
    EXPECT_EQ(expandAll(packed), record);

    // nothing to do
    remaining = 0;
    position = 7;
    EXPECT_EQ(pubPackRecord(&cursor, dst, &remaining, &position), 0u);
    EXPECT_EQ(position, 7);
    remaining = -5;
    EXPECT_EQ(pubPackRecord(&cursor, dst, &remaining, &position), 0u);
    EXPECT_EQ(remaining, -5);
}

TEST_F(PackedRecordTest, ExpanderKeepsWhatDoesNotFitForItsNextCall) {
    const Bytes packed = bytes({'a', 0xBC, 0x85, 'b', 0xBC});
    const uint8_t* cursor = packed.data();
    int32_t remaining = 5;
    uint8_t window[8];
    // 'a' fits, the run of 7 blanks would not
    EXPECT_EQ(pubExpandPacked(&cursor, &remaining, window, 4), 1);
    EXPECT_EQ(remaining, 4);
    // the run fits, then 'b'; the lone escape at the end stays
    EXPECT_EQ(pubExpandPacked(&cursor, &remaining, window, 8), 8);
    EXPECT_EQ(Bytes(window, window + 8), bytes({' ', ' ', ' ', ' ', ' ', ' ', ' ', 'b'}));
    EXPECT_EQ(remaining, 1);
    EXPECT_EQ(*cursor, 0xBC);
    EXPECT_EQ(pubExpandPacked(&cursor, &remaining, window, 8), 0);
}

TEST_F(PackedRecordTest, PackThenExpandIsTheIdentityOverRandomRecords) {
    std::mt19937 rng(20261214);
    // Records mostly of blanks, NULs and escapes, in long and short runs, as transport files are.
    const uint8_t alphabet[] = {0x20, 0x00, 0xBC, 'A', 'z', 0x7F, 0xFF, 0x81};
    for (int round = 0; round < 300; ++round) {
        const int records = 1 + static_cast<int>(rng() % 40);
        Bytes original, document;
        for (int r = 0; r < records; ++r) {
            Bytes record;
            while (record.size() < 80) {
                uint8_t b = alphabet[rng() % (round % 2 ? 8 : 3)];
                size_t run = 1 + rng() % (rng() % 4 ? 3 : 90);
                for (size_t k = 0; k < run && record.size() < 80; ++k) record.push_back(b);
            }
            original.insert(original.end(), record.begin(), record.end());
            Bytes packed = pack(record);
            EXPECT_LE(packed.size(), 160u);
            document.insert(document.end(), packed.begin(), packed.end());
        }
        while (document.size() % 80) document.push_back(0x20);   // the writer's padding
        // Expand through windows of several sizes, as readers do.
        for (int32_t window : {80, 97, 4096}) {
            Bytes expanded = expandAll(document, window);
            ASSERT_GE(expanded.size(), original.size());
            EXPECT_TRUE(std::equal(original.begin(), original.end(), expanded.begin())) << "round " << round;
            for (size_t i = original.size(); i < expanded.size(); ++i) ASSERT_EQ(expanded[i], 0x20);
        }
    }
}

}  // namespace
