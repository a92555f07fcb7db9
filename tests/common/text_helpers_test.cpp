// Byte-text, number and UTF-16 helpers: the behaviours callers rely on, boundaries first.
#include <cstring>
#include <string>
#include <vector>
#include "common/host_services.h"
#include "common/text_helpers.h"
#include "common/wide_text.h"
#include "tests/support/host_fixture.h"

namespace {

// Checks the byte-text, number and UTF-16 helpers against literal results, mostly at the edges of
// a buffer or length. Buffers are pre-filled with a marker such as '#', so a helper that writes
// past its field, or leaves part of it unwritten, shows up in the compare. Some tests change the
// running host through control(), such as its multi-byte flag or encoding service, and must put
// the old value back before they end.
class TextHelpersTest : public HostTest {};

// Counts up to the first NUL, so it suits only texts without a NUL inside.
int32_t len(const char* s) { return static_cast<int32_t>(std::strlen(s)); }

TEST_F(TextHelpersTest, EqualNoCaseComparesLengthsFirst) {
    EXPECT_EQ(pubEqualNoCase("abc", 3, "ABC", 3), 1);
    EXPECT_EQ(pubEqualNoCase("abc", 3, "abcd", 4), 0);
    // lengths differ: the bytes (here a null pointer) are never read
    EXPECT_EQ(pubEqualNoCase("abc", 3, nullptr, 2), 0);
    // Two empty texts are equal, so the answer is 1 and not the 0 of a failed compare.
    EXPECT_EQ(pubEqualNoCase("", 0, "", 0), 1);
    EXPECT_EQ(pubEqualNoCase("a.qpk", 5, "A.QPK", 5), 1);
    EXPECT_EQ(pubEqualNoCase("abd", 3, "ABC", 3), 0);
}

// The same pair must compare equal by both routes; only the route taken may differ with the
// session's multi-byte flag.
TEST_F(TextHelpersTest, EqualNoCaseAsksTheHostOnlyInAMultiByteSession) {
    EncodingProperties* props = control()->processContext->encodingProperties;
    ASSERT_NE(props, nullptr);
    const uint8_t saved = props->multiByte;
    for (uint8_t multiByte : {uint8_t{0}, uint8_t{1}}) {
        props->multiByte = multiByte;
        // Cleared in each round, so the check below sees only what this round's comparison did.
        control()->groupUsed[8] = 0;
        // In UTF-8 the ß takes two bytes and is the same in both texts, so both are 7 bytes long
        // and pass the length check.
        EXPECT_EQ(pubEqualNoCase("Straße", 7, "STRAßE", 7), 1);
        EXPECT_EQ(control()->groupUsed[8], multiByte) << "host comparison used";
    }
    // The checks in the loop are EXPECTs, which do not leave the test, so this line is reached
    // even after a failure.
    props->multiByte = saved;
}

TEST_F(TextHelpersTest, SearchesAnswerMinusOneForNothing) {
    EXPECT_EQ(pubFindChar("a=b", 3, '='), 1);
    EXPECT_EQ(pubFindChar("a=b", 3, '#'), -1);
    EXPECT_EQ(pubFindChar(nullptr, 3, 'a'), -1);
    EXPECT_EQ(pubFindChar("abc", 0, 'a'), -1);
    // The byte may come as 0xBC (188) or as the char '\xbc', which is -68 where char is signed.
    // Both must find index 1, so the search has to compare the value as a byte.
    EXPECT_EQ(pubFindChar("a\xbc", 2, 0xBC), 1);
    EXPECT_EQ(pubFindChar("a\xbc", 2, '\xbc'), 1);

    EXPECT_EQ(pubSkipChar("  x", 3, ' '), 2);
    // A text made up wholly of the skipped byte has no first other byte, hence -1 and not the
    // length 3.
    EXPECT_EQ(pubSkipChar("   ", 3, ' '), -1);
    EXPECT_EQ(pubSkipChar(nullptr, 3, ' '), -1);
    EXPECT_EQ(pubSkipChar("x", -1, ' '), -1);

    // The length 4 leaves the ':' out of the search; with 5 the answer would be 4.
    EXPECT_EQ(arcFindNotInSet("http:", 4, "htp", 3), -1);
    EXPECT_EQ(arcFindNotInSet("ht\xe9p", 4, "htp", 3), 2);
    EXPECT_EQ(arcFindNotInSet("http", 4, "", 0), 0);   // an empty set: the first byte, whatever it is
}

TEST_F(TextHelpersTest, TrimCountsOnlyBlanks) {
    EXPECT_EQ(pubTrimmedLength("ab  ", 4), 2);
    // A field of blanks only trims to 0, the same answer as for a null text.
    EXPECT_EQ(pubTrimmedLength("    ", 4), 0);
    EXPECT_EQ(pubTrimmedLength(nullptr, 4), 0);
    EXPECT_EQ(pubTrimmedLength("a\t", 2), 2);   // only 0x20 is a blank
}

TEST_F(TextHelpersTest, CopyPaddedCutsAndPads) {
    char field[5] = "....";
    pubCopyPadded("abcdef", 6, field, 4);
    EXPECT_EQ(std::string(field, 4), "abcd");
    pubCopyPadded("ab", 2, field, 4);
    EXPECT_EQ(std::string(field, 4), "ab  ");
    pubCopyPadded("zz", 0, field, 4);
    EXPECT_EQ(std::string(field, 4), "    ");
    char overlap[9] = "xxabcdef";
    // Source and destination overlap: the text starts two bytes into its own target. The padding
    // goes to bytes 6 and 7, which still hold the source's "ef", so the text must be moved before
    // the blanks are written.
    pubCopyPadded(overlap + 2, 6, overlap, 8);
    EXPECT_EQ(std::string(overlap, 8), "abcdef  ");
    // The array's own NUL lies just past the 4-byte field and must outlive the copies above.
    EXPECT_EQ(field[4], '\0');
}

TEST_F(TextHelpersTest, JustifyMovesWithinTheField) {
    struct Case { int how; const char* want; int32_t start; };
    // Two bytes of text in a field of 7 leave 5 blanks. Left puts the text at 0, right at 5, and
    // centring at 5 / 2 = 2, which is where it already stands. The letters work in either case.
    const Case cases[] = {{'L', "ab     ", 0}, {'l', "ab     ", 0}, {'R', "     ab", 5}, {'c', "  ab   ", 2},
                          {'n', "  ab   ", 2}};
    for (const auto& c : cases) {
        char field[9] = "  ab   #";   // the byte after the 7-byte field must survive
        // Set to -1, which is no valid result, so an output the helper failed to set would be
        // noticed.
        int32_t length = -1, start = -1;
        pubJustify(field, 7, c.how, &length, &start);
        EXPECT_EQ(std::string(field, 8), std::string(c.want) + "#") << char(c.how);
        EXPECT_EQ(length, 2);
        EXPECT_EQ(start, c.start);
    }
    // With no text to move, the start is 0 even for 'R', not the field's end at 3.
    char blank[4] = "   ";
    int32_t length = -1, start = -1;
    pubJustify(blank, 3, 'R', &length, &start);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(start, 0);
    char overlapping[8] = "abcde  ";
    // The text moves from bytes 0-4 to 2-6, over itself; a plain forward copy would overwrite the
    // 'c' before reading it. Null outputs are allowed when the caller needs neither number.
    pubJustify(overlapping, 7, 'R', nullptr, nullptr);
    EXPECT_EQ(std::string(overlapping), "  abcde");
    // The blank between 'a' and 'b' belongs to the text, so its length is 3, counted from the
    // first to the last non-blank.
    char odd[7] = " a b  ";
    pubJustify(odd, 6, 'C', &length, &start);
    EXPECT_EQ(std::string(odd), " a b  ");   // (6 - 3) / 2 = 1: the spare blank goes right
    EXPECT_EQ(length, 3);
}

// The sign of the capacity picks the form. A positive one is a fixed field, padded with blanks; a
// negative one gives the buffer size including a closing NUL. The result counts the joined text,
// without padding or NUL.
TEST_F(TextHelpersTest, JoinTextsHonoursCapacityAndSeparator) {
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(pubJoinTexts(buf, 5, '.', {{"ab", 2}, {"cd", 2}}), 5);
    EXPECT_EQ(std::string(buf, 6), "ab.cd#");

    std::memset(buf, '#', sizeof buf);
    // The separator is written as soon as it fits, even though no byte of "cd" follows it.
    EXPECT_EQ(pubJoinTexts(buf, 3, '.', {{"ab", 2}, {"cd", 2}}), 3);
    EXPECT_EQ(std::string(buf, 4), "ab.#");

    std::memset(buf, '#', sizeof buf);
    // A separator of -1 means none, so the texts join directly.
    EXPECT_EQ(pubJoinTexts(buf, 8, -1, {{"ab", 2}, {"cd", 2}}), 4);
    EXPECT_EQ(std::string(buf, 9), "abcd    #");   // the rest of the capacity is blank

    std::memset(buf, '#', sizeof buf);
    // A buffer of 4 holds 3 bytes of text and the NUL.
    EXPECT_EQ(pubJoinTexts(buf, -4, '/', {{"abcdef", 6}}), 3);
    EXPECT_EQ(std::string(buf, 5), std::string("abc\0#", 5));

    char path[260];
    EXPECT_EQ(pubJoinTexts(path, -260, -1, {std::string_view("CORE\\FILETYPES\\"), {"txt", 3}}), 18);
    EXPECT_STREQ(path, "CORE\\FILETYPES\\txt");

    std::memset(buf, '#', sizeof buf);
    // Capacity 0 leaves no byte to write, not even a NUL; -1 has room for the NUL alone.
    EXPECT_EQ(pubJoinTexts(buf, 0, '.', {{"ab", 2}}), 0);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(pubJoinTexts(buf, -1, '.', {{"ab", 2}}), 0);
    EXPECT_EQ(buf[0], '\0');
}

// A number that does not fit fills the whole width with stars and returns the overflow status, so
// a cut number can't pass for a real one. INT32_MIN needs 11 places with its sign; its magnitude
// does not fit an int32_t, so it can't simply be negated.
TEST_F(TextHelpersTest, FormatIntFieldRightAlignsOrStars) {
    struct Case { int32_t value; int32_t width; const char* want; StatusCode st; };
    const Case cases[] = {
        {42, 5, "   42", 0},
        {-7, 2, "-7", 0},
        {-7, 1, "*", VX_E_FIELD_OVERFLOW},
        {0, 1, "0", 0},
        {12345, 4, "****", VX_E_FIELD_OVERFLOW},
        {INT32_MIN, 11, "-2147483648", 0},
        {INT32_MIN, 10, "**********", VX_E_FIELD_OVERFLOW},
        {INT32_MAX, 12, "  2147483647", 0},
    };
    for (const auto& c : cases) {
        char field[16];
        std::memset(field, '#', sizeof field);
        EXPECT_EQ(pubFormatIntField(c.value, field, c.width), c.st) << c.value;
        EXPECT_EQ(std::string(field, c.width), c.want) << c.value;
        EXPECT_EQ(field[c.width], '#');
    }
    char untouched[2] = "#";
    // A width of 0 still reports the overflow but has no place for a star.
    EXPECT_EQ(pubFormatIntField(1, untouched, 0), VX_E_FIELD_OVERFLOW);
    EXPECT_EQ(untouched[0], '#');
}

TEST_F(TextHelpersTest, UpcaseUsesTheBuiltInTableWithoutAnEncodingService) {
    HostKernel* kernel = control()->kernel;
    EncodingService* saved = kernel->encoding;
    kernel->encoding = nullptr;
    // The units cover several ranges: ÿ goes to U+0178, outside Latin-1, while ß and U+4E00 have
    // no single-unit capital here and stay. The '{' comes right after 'z' and catches a range
    // check that is one too wide.
    std::u16string t = u"az\u00df\u00ff\u00e9\u03c9\u0101\u1f80\u24d0\uff41\u4e00{";
    pubUpcaseW(t.data(), static_cast<int64_t>(t.size()));
    kernel->encoding = saved;
    EXPECT_EQ(t, u"AZ\u00df\u0178\u00c9\u03a9\u0100\u1f88\u24b6\uff21\u4e00{");
}

TEST_F(TextHelpersTest, UpcaseHandsUnitsAbove127ToTheEncodingService) {
    // Static because a lambda that becomes a function pointer can't capture a local; it is reset
    // on entry so that a repeated run counts from 0.
    static int calls;
    calls = 0;
    EncodingService fake{};
    fake.mapCase = [](EncodingService*, char16_t unit, int32_t upper) -> char16_t {
        ++calls;
        EXPECT_EQ(upper, 1);
        // Adding 1 is no real case mapping, so the expected U+00E0 and U+0100 can only have come
        // from this service.
        return static_cast<char16_t>(unit + 1);
    };
    HostKernel* kernel = control()->kernel;
    EncodingService* saved = kernel->encoding;
    kernel->encoding = &fake;
    std::u16string t = u"a\u00df\u00ff";
    pubUpcaseW(t.data(), 3);
    // The fake lives on this test's stack, so the kernel must let go of it before the test
    // returns.
    kernel->encoding = saved;
    EXPECT_EQ(t, u"A\u00e0\u0100");
    // Only ß and ÿ reach the service; 'a' is raised without it.
    EXPECT_EQ(calls, 2);
}

TEST_F(TextHelpersTest, HexFormatAndCaseServices) {
    char buf[9] = "########";
    EXPECT_EQ(vxHexFormat(0x1a2bu, 4, 8, 0, buf), 0u);
    EXPECT_EQ(std::string(buf), "00001A2B");
    // Too narrow a width keeps the low digits and drops the leading 1; a wider one, as above,
    // fills with zeros on the left.
    EXPECT_EQ(vxHexFormat(0x1234u, 4, 3, 0, buf), 0u);
    EXPECT_EQ(std::string(buf, 3), "234");
    char word[] = "Grüße ÄB";
    EXPECT_EQ(vxLowerCase(word, static_cast<int64_t>(std::strlen(word))), 0u);
    EXPECT_STREQ(word, "grüße äb");
    EXPECT_EQ(vxUpperCase(word, static_cast<int64_t>(std::strlen(word))), 0u);
    EXPECT_STREQ(word, "GRÜßE ÄB");
}

// A journal that keeps what it was given.
struct RecordingJournal : Journal {
    int32_t severity = 0;
    StatusCode status = 0;
    std::vector<Insertion> insertions;
    // What the second callback reports as the journal's last status.
    StatusCode last = 0;
    RecordingJournal()
        : Journal{[](Journal* self, int32_t sev, StatusCode st, const Insertion* ins, int32_t n) -> StatusCode {
                      // The cast holds because only this constructor installs these callbacks, so
                      // self is a RecordingJournal.
                      auto* j = static_cast<RecordingJournal*>(self);
                      j->severity = sev;
                      j->status = st;
                      // The array is copied because the caller's braced list is gone once the call
                      // returns.
                      j->insertions.assign(ins, ins + n);
                      // An arbitrary status, so the test can see that the journal's own answer is
                      // passed back.
                      return 0x1234;
                  },
                  [](Journal* self, StatusCode* out) -> StatusCode {
                      *out = static_cast<RecordingJournal*>(self)->last;
                      return 0;
                  },
                  [](Journal*) {}, kJournalStamp, 0} {}
};

TEST_F(TextHelpersTest, JournalAndAllocatorForwarders) {
    RecordingJournal journal;
    const char16_t label[] = u"PROP FIND";
    EXPECT_EQ(pubJournalMessage(&journal, 4, 0x807fc600u, {insWide(label, 9), insInt(404), insText("Not Found", 9)}),
              0x1234u);
    EXPECT_EQ(journal.severity, 4);
    EXPECT_EQ(journal.status, 0x807fc600u);
    ASSERT_EQ(journal.insertions.size(), 3u);
    EXPECT_EQ(journal.insertions[0].kind, InsertionKind::wideText);
    EXPECT_EQ(journal.insertions[1].value, 404);
    EXPECT_EQ(journal.insertions[2].length, 9);
    EXPECT_EQ(pubJournalMessage(&journal, 4, 0x80000001u), 0x1234u);
    EXPECT_TRUE(journal.insertions.empty());
    EXPECT_EQ(pubJournalMessage(nullptr, 4, 1), VX_E_BAD_OBJECT);

    // the journal's failure status is never 0
    EXPECT_EQ(pubJournalFailureStatus(&journal), VX_E_NOMEM);
    journal.last = 0x80001111u;
    EXPECT_EQ(pubJournalFailureStatus(&journal), 0x80001111u);
    // Without its stamp the object does not count as a journal, and its last status is no longer
    // asked for.
    journal.stamp = 0;
    EXPECT_EQ(pubJournalFailureStatus(&journal), VX_E_BAD_OBJECT);
    EXPECT_EQ(pubJournalFailureStatus(nullptr), VX_E_BAD_OBJECT);

    HostAllocator* a = control()->hostAllocator;
    char* block = nullptr;
    ASSERT_EQ(pubAllocInto(a, &block, 24, kAllocZero), 0u);
    EXPECT_EQ(block[23], 0);
    EXPECT_EQ(pubFree(a, block, 24, 0), 0u);
    void* other = pubAlloc(a, 10, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(pubFreeBlock(a, other, 10), 0u);
    HostAllocator none{[](HostAllocator*, int64_t, uint32_t) -> void* { return nullptr; },
                       [](HostAllocator*, void*, int64_t, uint32_t) {}};
    // Starts as a non-null dummy, so the check below proves that a failed allocation sets the
    // pointer to null.
    block = reinterpret_cast<char*>(1);
    EXPECT_EQ(pubAllocInto(&none, &block, 8, 0), VX_E_NOMEM);
    EXPECT_EQ(block, nullptr);
}

class Latin1TextHelpersTest : public HostTest {
protected:
    // Starts the host with a Latin-1 session in place of the base fixture's set-up.
    void SetUp() override {
        qelhost::HostConfig config;
        config.sessionEncoding = kEncodingLatin1;
        startHost(config);
    }
};

TEST_F(Latin1TextHelpersTest, CaseServicesWorkOnLatin1Bytes) {
    // The literal is split after \xdf because a hex escape takes in every hex digit that follows,
    // and 'e' is one.
    char word[] = "gr\xfc\xdf" "e \xff";
    EXPECT_EQ(vxUpperCase(word, len(word)), 0u);
    EXPECT_STREQ(word, "GR\xdc\xdf" "E \xff");   // U+0178 has no Latin-1 byte: kept
    EXPECT_EQ(vxLowerCase(word, len(word)), 0u);
    EXPECT_STREQ(word, "gr\xfc\xdf" "e \xff");
    // The expected answer comes from the host's own fold table: 1 if it folds 0xE9 and 0xC9 to the
    // same value, else 0.
    EXPECT_EQ(pubEqualNoCase("\xe9t\xe9", 3, "\xc9T\xc9", 3), control()->caseFold[0xe9] == control()->caseFold[0xc9]);
}

}  // namespace
