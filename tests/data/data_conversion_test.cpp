// The data conversion program runner: every instruction kind forward, reversed and measured,
// round trips, and bounded buffers.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "host/core/host.h"
#include "host/core/host_services_impl.h"

namespace {

using namespace std::string_literals;
using Bytes = std::string;
using Words = std::vector<uint32_t>;

constexpr int32_t kBig[3] = {2, kEncodingLatin1, 0};   // a sender: big-endian, Latin-1
// The three words of a counted text: one opens the item, one describes its element and one closes
// it. The bad programs further down leave out one part at a time.
constexpr uint32_t TXT[] = {0x11000000, 0x86000001, 0x7F000000};

// The shifts spell out the byte order, so the result doesn't depend on the machine: be32(258) is
// 00 00 01 02. The braces make a string of exactly four bytes, zeros included.
Bytes be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
Bytes le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// Holds a converter block together with the session's form, which it converts to. The block points
// into this object's own session array, so a copied Converter would still use the array of the
// first. A null sender means both sides share one form.
struct Converter {
    DataConverter c{};
    uint8_t session[24];
    Converter(const int32_t* sender = kBig) {
        // EXPECT is used because the fatal ASSERT macros contain a return and can't be used in a
        // constructor.
        EXPECT_EQ(hostsvc::vxDataConvInit(session, sizeof session), VX_OK);
        c.sourceForm = sender;
        c.workArea = session;
        EXPECT_EQ(hostsvc::vxDataConvCreate(&c), VX_OK);
    }
    // Swapping the two form pointers turns the direction round, without creating the converter
    // again. The cast is needed because the source pointer is to const and std::swap wants two
    // equal types.
    void reverse() { std::swap(const_cast<void*&>(c.sourceForm), c.workArea); }
    // Measures, then converts into exactly the measured room with guard bytes behind it.
    StatusCode run(const Words& program, const Bytes& in, Bytes* out) {
        c.program = program.data();
        c.input = in.data();
        c.inputLength = static_cast<int32_t>(in.size());
        c.flags = kDataConvMeasure;
        c.output = nullptr;
        c.outputRoom = 0;
        // An error in the measuring run is returned at once, and *out keeps its old content. The
        // bad cases below usually get their status here.
        if (StatusCode st = hostsvc::vxDataConvRun(&c)) return st;
        const int32_t measured = c.outputLength;
        // Eight guard bytes follow the measured room; the converter is told only of the measured
        // part, so a change in them shows a write past it.
        Bytes room(static_cast<size_t>(measured) + 8, '\x5a');
        c.flags = 0;
        c.output = room.data();
        c.outputRoom = measured;
        StatusCode st = hostsvc::vxDataConvRun(&c);
        EXPECT_EQ(room.substr(measured), Bytes(8, '\x5a')) << "wrote past the room";
        EXPECT_EQ(c.outputLength, measured) << "the measuring run disagrees";
        *out = room.substr(0, measured);
        return st;
    }
};

// Builds a program and adds the 0 word that ends it. For example, program({1, 0x03000001}) gives
// five words: the three of TXT, the integer word and 0. A literal word 1 can't be passed, as it is
// always expanded.
Words program(std::initializer_list<uint32_t> words) {
    Words w;
    for (uint32_t x : words) {
        if (x == 1) w.insert(w.end(), std::begin(TXT), std::end(TXT));   // 1 stands for TXT
        else w.push_back(x);
    }
    w.push_back(0);
    return w;
}

// Two entries of a package's entry list: type, 20-byte id, version, three texts, part codes.
Bytes entryList(Bytes (*n32)(uint32_t), const Bytes& accented) {
    Bytes out;
    for (uint32_t e = 1; e <= 2; ++e) {
        // The zero byte belongs to the counted text. With a Latin-1 accent the text is 3 bytes,
        // with UTF-8 it is 4, so the count in front differs between the two forms. The second
        // entry also has one more part code than the first.
        const Bytes text = "d" + accented + "\0"s;
        out += n32(e + 1) + Bytes(20, char('A' + e)) + n32(30) + n32(uint32_t(text.size())) + text + n32(1) + "\0"s +
               n32(2) + "x\0"s + n32(e) + n32(0x01020304) + (e == 2 ? n32(7) : "");
    }
    return out;
}

struct ConversionCase {
    const char* name;
    Words program;
    Bytes sender;    // big-endian, Latin-1
    Bytes session;   // little-endian, UTF-8
};

std::vector<ConversionCase> conversionCases() {
    // The low part of a word is a count: 0x03000002 takes two integers, 0x06000008 eight
    // characters, and 0x07000000 all bytes that remain. A fixed field keeps its width, so when the
    // accent in "caf\xe9    " grows to two bytes one trailing blank is given up. A counted text is
    // free to grow and its count is rewritten, from 5 to 7 in the re-counted case. After
    // 0x0E000000 the rest of the program repeats until the body is used up.
    return {
        {"int32", program({0x0D000000, 0x03000002}), be32(1) + be32(0x80000000), le32(1) + le32(0x80000000)},
        {"int16", program({0x02000002}), Bytes("\x12\x34\xff\xfe", 4), Bytes("\x34\x12\xfe\xff", 4)},
        {"int64 and double", program({0x19000001, 0x05000001}), Bytes("\1\2\3\4\5\6\7\x08\x3f\xf0\0\0\0\0\0\0", 16),
         Bytes("\x08\7\6\5\4\3\2\1\0\0\0\0\0\0\xf0\x3f", 16)},
        {"fixed characters keep their width", program({0x06000008, 0x06000002}), Bytes("caf\xe9    ab"),
         Bytes("caf\xc3\xa9   ab")},
        {"modifier bits leave the count", program({0x06400001, 0x03000001}), "F" + be32(7), "F" + le32(7)},
        {"bytes as they are", program({0x07000003, 0x03000001}), Bytes("\1\2\3", 3) + be32(9), Bytes("\1\2\3", 3) + le32(9)},
        {"all remaining bytes", program({0x03000001, 0x07000000}), be32(2) + "xyz", le32(2) + "xyz"},
        {"counted text re-counted", program({1, 0x03000001}), be32(5) + Bytes("\xe9t\xe9!\0", 5) + be32(3),
         le32(7) + Bytes("\xc3\xa9t\xc3\xa9!\0", 7) + le32(3)},
        {"counted bytes", program({0x0F000000, 0x87000001, 0x7F000000}), be32(2) + "\xe9\x01", le32(2) + "\xe9\x01"},
        {"counted integers", program({0x11000000, 0x83000001, 0x7F000000, 0x11000000, 0x82000001, 0x7F000000}),
         be32(1) + be32(258) + be32(1) + Bytes("\1\2", 2), le32(1) + le32(258) + le32(1) + Bytes("\2\1", 2)},
        {"empty counted item", program({1}), be32(0), le32(0)},
        {"repeat to the end of the body", program({0x03000001, 0x0E000000, 0x02000001, 1}),
         be32(4) + Bytes("\0\1", 2) + be32(2) + "\xe9\0"s + Bytes("\0\2", 2) + be32(1) + Bytes("\0", 1),
         le32(4) + Bytes("\1\0", 2) + le32(3) + "\xc3\xa9\0"s + Bytes("\2\0", 2) + le32(1) + Bytes("\0", 1)},
        {"repeat over an empty rest", program({0x03000001, 0x0E000000, 0x03000001}), be32(1), le32(1)},
        {"entry list", program({0x0E000000, 0x03000001, 0x07000014, 0x03000001, 1, 1, 1, 0x11000000, 0x83000001,
                                0x7F000000}),
         entryList(be32, "\xe9"), entryList(le32, "\xc3\xa9")},
        {"program ends before the body", program({0x03000001}), be32(6) + "rest", le32(6)},
    };
}

TEST(DataConversion, EveryInstructionForwardReversedAndRoundTrip) {
    qelhost::HostRuntime host;
    for (const ConversionCase& k : conversionCases()) {
        SCOPED_TRACE(k.name);
        Converter cv;
        Bytes out;
        ASSERT_EQ(cv.run(k.program, k.sender, &out), VX_OK);
        EXPECT_EQ(out, k.session);
        // The same program must work backwards. A fixed field regains the blank it gave up, and a
        // counted text gets its shorter count again.
        cv.reverse();
        Bytes back;
        ASSERT_EQ(cv.run(k.program, out, &back), VX_OK);
        // The body's tail beyond the program is not carried.
        EXPECT_EQ(back, std::string_view(k.name) == "program ends before the body" ? be32(6) : k.sender);
    }
}

TEST(DataConversion, SameFormAndNoProgramCopy) {
    qelhost::HostRuntime host;
    Converter same(nullptr);   // the sender shares the session's form
    // The literal is split because b is a hexadecimal digit and would be read as part of the
    // escape. A lone \xe9 is not valid UTF-8, so getting it back unchanged shows that equal forms
    // convert no characters.
    const Bytes body = le32(3) + "\xe9" "b\0"s + le32(5);
    Bytes out;
    ASSERT_EQ(same.run(program({1, 0x03000001}), body, &out), VX_OK);
    EXPECT_EQ(out, body);
    Converter big;
    ASSERT_EQ(big.run({}, body, &out), VX_OK);   // no program: the bytes as they are
    EXPECT_EQ(out, body);
}

struct Bad {
    const char* name;
    Words program;
    Bytes input;
    StatusCode status;
};

TEST(DataConversion, BadBodiesAndProgramsAnswerAStatus) {
    qelhost::HostRuntime host;
    // Input that ends too soon, a negative count and a malformed program answer with different
    // statuses. The huge count would need 0x7fffffff * 4 bytes, more than 32 bits can hold.
    // Several malformed programs come with a count of 0, so they must be refused even though no
    // element would be converted.
    const std::vector<Bad> bad = {
        {"integer cut short", program({0x03000002}), be32(1) + "\0\0", VX_E_PARTIAL_CHAR},
        {"count cut short", program({1}), Bytes("\0\0", 2), VX_E_PARTIAL_CHAR},
        {"count beyond the body", program({1}), be32(9) + "abc", VX_E_PARTIAL_CHAR},
        {"huge count", program({0x11000000, 0x83000001, 0x7F000000}), be32(0x7fffffff), VX_E_PARTIAL_CHAR},
        {"negative count", program({1}), be32(0xffffffff), VX_E_BAD_OBJECT},
        {"repeat cut inside", program({0x0E000000, 0x03000001}), be32(1) + "\0"s, VX_E_PARTIAL_CHAR},
        {"unknown operation", program({0x44000001}), be32(1), VX_E_BAD_ARGUMENT},
        {"counted item not closed", program({0x11000000, 0x86000001, 0x03000001}), be32(0), VX_E_BAD_ARGUMENT},
        {"counted item without its element", program({0x11000000}), be32(0), VX_E_BAD_ARGUMENT},
        {"element word alone", program({0x86000001}), be32(0), VX_E_BAD_ARGUMENT},
        {"two repeats", program({0x0E000000, 0x03000001, 0x0E000000}), be32(0), VX_E_BAD_ARGUMENT},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        Converter cv;
        Bytes out;
        EXPECT_EQ(cv.run(b.program, b.input, &out), b.status);
    }
    // Characters the target cannot hold, and a fixed field that no longer fits.
    Converter rev;
    rev.reverse();
    Bytes out;
    // Reversed, the target is Latin-1, which has no euro sign. The count of 4 covers its three
    // UTF-8 bytes and the zero.
    EXPECT_EQ(rev.run(program({1}), le32(4) + "\xe2\x82\xac" + Bytes("\0", 1), &out), VX_E_BAD_CHAR);
    Converter fwd;
    // Two accents need four bytes in UTF-8, and the two-byte field has no trailing blanks to give
    // up.
    EXPECT_EQ(fwd.run(program({0x06000002}), "\xe9\xe9", &out), VX_E_FIELD_OVERFLOW);
}

TEST(DataConversion, ShortOutputRoomIsRefusedWithoutWritingPast) {
    qelhost::HostRuntime host;
    Converter cv;
    const Words p = program({0x03000001, 1, 0x02000001});
    const Bytes in = be32(1) + be32(2) + "\xe9\0"s + Bytes("\0\7", 2);
    const Bytes want = le32(1) + le32(3) + "\xc3\xa9\0"s + Bytes("\7\0", 2);
    // The result takes 4 + 4 + 3 + 2 = 13 bytes, so every room from 0 to 12 is tried, including
    // those that end inside an integer or a character.
    for (int32_t room = 0; room < static_cast<int32_t>(want.size()); ++room) {
        SCOPED_TRACE(room);
        Bytes buffer(want.size() + 4, '\x5a');
        cv.c.program = p.data();
        cv.c.input = in.data();
        cv.c.inputLength = static_cast<int32_t>(in.size());
        cv.c.flags = 0;
        cv.c.output = buffer.data();
        cv.c.outputRoom = room;
        EXPECT_EQ(hostsvc::vxDataConvRun(&cv.c), VX_E_BUFFER_SMALL);
        EXPECT_EQ(cv.c.outputLength, static_cast<int32_t>(want.size())) << "the room the run needs";
        // Only the bytes from room onwards must be untouched; what lies before it may have been
        // partly written.
        EXPECT_EQ(buffer.substr(room), Bytes(buffer.size() - room, '\x5a'));
    }
}

TEST(DataConversion, CreateRefusesUnknownForms) {
    // The first element is the byte order and the second the encoding. Each form has one value
    // that is unknown, so each check is met by itself.
    const int32_t oddOrder[3] = {7, 0, 0};
    const int32_t oddEncoding[3] = {1, 424242, 0};
    for (const int32_t* form : {oddOrder, oddEncoding}) {
        DataConverter c{};
        c.sourceForm = form;
        EXPECT_EQ(hostsvc::vxDataConvCreate(&c), VX_E_NOT_SUPPORTED);
    }
    EXPECT_EQ(hostsvc::vxDataConvCreate(nullptr), VX_E_BAD_ARGUMENT);
}

}  // namespace
