// Data sets through the host's transport export and import (member type 3): every attribute
// and value comes back exactly, the end is signalled once after the last record, and a cut
// or damaged stream is refused without leaving a data set behind.
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include "library_fixture.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/libraries/data_state.h"

using namespace qelhost::data;

namespace {

// What the export handed to its routine, and what the import's routine hands out.
struct Transfer {
    std::string bytes;            // the records, in order
    std::vector<int32_t> flags;   // the flag of every call
    // Read position of the import, as an offset into bytes. It moves by whole records, so after a
    // short last record it stands past the end of bytes.
    size_t at = 0;
    // Calls are numbered from 0 by their place in flags, so the default of -1 matches no call.
    int failAt = -1;              // the call that answers 1
};
// The two routines take no context argument, so the current Transfer reaches them through this
// pointer. exportTo and importFrom set it before they call the host; calling either routine
// without that would dereference null.
Transfer* g_transfer = nullptr;

int32_t sink(int32_t flag, const uint8_t* record) {
    Transfer& t = *g_transfer;
    t.flags.push_back(flag);
    // The flag is recorded first, so size minus 1 is the number of this call. A refused call
    // therefore still leaves its entry in flags, but adds nothing to bytes.
    if (static_cast<int>(t.flags.size()) - 1 == t.failAt) return 1;
    // Flag 0 is the end signal. Its record pointer is not read, because there is no record to
    // take.
    if (flag) t.bytes.append(reinterpret_cast<const char*>(record), kTransportRecordSize);
    return 0;
}

int32_t source(int32_t* more, uint8_t* record) {
    Transfer& t = *g_transfer;
    // The pushed value carries nothing here; the entry is there to count calls for failAt.
    t.flags.push_back(1);
    if (static_cast<int>(t.flags.size()) - 1 == t.failAt) return 1;
    *more = 0;
    // The test is >= and not ==, because the position can lie past the end after a short record.
    // The subtraction below would then wrap round to a huge size.
    if (t.at >= t.bytes.size()) return 0;
    size_t n = std::min<size_t>(kTransportRecordSize, t.bytes.size() - t.at);
    // Clearing the whole record first means a short last piece arrives padded with zero bytes.
    // Hand-written streams can so have any length, and a cut stream reaches the import as zeros
    // after the cut.
    std::memset(record, 0, kTransportRecordSize);
    std::memcpy(record, t.bytes.data() + t.at, n);
    t.at += kTransportRecordSize;
    *more = 1;
    return 0;
}

// Bytes of a stream written by hand, for the damage the export never makes.
struct Stream {
    // A new Stream already holds the opening mark, so the damage cases append just what follows
    // it.
    std::string s = "QELDST01";
    Stream& tag(char t) { s += t; return *this; }
    // Writes the low width bytes of v, highest byte first: n(200, 4) gives 00 00 00 C8.
    Stream& n(uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
        return *this;
    }
    // A text is its length in four bytes and then its characters, so an empty text is four zero
    // bytes.
    Stream& text(const std::string& t) { n(t.size(), 4); s += t; return *this; }
    Stream& head() { return tag('D').text("").text("DATA").tag('E').text("").text("NO"); }
    // Name, type and length are the parts the cases vary. The other fields stay empty or 0, but
    // must be written in this order and width, or the next tag would be read from the wrong place.
    Stream& var(const std::string& name, uint8_t type, uint32_t length) {
        return tag('V').text(name).n(type, 1).n(length, 4).text("").text("").n(0, 4).text("").n(0, 4).n(0, 4);
    }
    // Nine bytes in all: the tag and an eight-byte row count. The "end mark missing" case cuts
    // exactly these nine.
    Stream& end(uint64_t rows) { return tag('Z').n(rows, 8); }
};

class DataSetTransport : public datatest::LibraryTest {
protected:
    // The Transfer is a local of the test body and is gone by now, so the pointer to it is
    // dropped.
    void TearDown() override {
        g_transfer = nullptr;
        LibraryTest::TearDown();
    }
    // Appends to whatever t already holds, so each export needs a fresh Transfer. The member name
    // may have at most 32 characters, the width of the request's field.
    static StatusCode exportTo(const char* member, Transfer& t) {
        g_transfer = &t;
        TransportExportRequest ex{};
        padField(ex.library, 8, "LIB");
        ex.nameLength = static_cast<uint16_t>(std::strlen(member));
        padField(ex.name, 32, member);
        std::memset(ex.blanks, ' ', 8);
        ex.recordCount = 0x03000200;
        ex.memberType = kTransportMemberDataSet;
        return hostsvc::vxTransportExport(&ex, sink, 0, "    ");
    }
    static StatusCode importFrom(const char* member, Transfer& t) {
        g_transfer = &t;
        // Rewinding lets the Transfer an export has just filled be imported directly. Clearing
        // flags as well makes failAt count from the first call of this import.
        t.at = 0;
        t.flags.clear();
        TransportImportRequest im{};
        padField(im.library, 8, "LIB");
        im.nameLength = static_cast<uint16_t>(std::strlen(member));
        padField(im.name, 32, member);
        std::memset(im.blanks, ' ', 8);
        im.zero = 8;
        im.memberType = kTransportMemberDataSet;
        return hostsvc::vxTransportImport(&im, source);
    }
    // Flattens a data set to one string, so two of them can be compared in full with a single
    // EXPECT_EQ. A failed read becomes "status n", which then shows up in the test's message.
    static std::string shown(const char* member) {
        DataSetSpec s;
        StatusCode st = readDataSet("lib", member, s);
        return st ? "status " + std::to_string(st)
                  : s.typeText + " " + s.headerText + " " + s.compression + ((s.createFlags & kDataSetFormR) ? " R " : " E ") +
                        datatest::dump(s);
    }
};

DataSetSpec everyKind() {
    DataSetSpec s;
    s.label = "Every kind of value";
    s.typeText = "AUDIT";
    s.headerText = "HEADTEXT";
    s.compression = "CHAR";
    s.createFlags = kDataSetFormR;
    s.variables = {
        {"id", kVarNumeric, 8, "Identifier", "BEST", 12, 0, "BEST", 12},
        {"amount", kVarNumeric, 8, "Amount", "COMMA", 10, 2, "COMMA", 10, 2},
        {"small", kVarNumeric, 3, "Short numeric", "", 0, 0},
        {"note", kVarCharacter, 3000, "A long text", "$", 3000, 0, "$", 3000, 0},
        {"raw", kVarCharacter, 256, "", "$HEX", 512, 0, "", 0, 0, kVarFlagRaw},
    };
    // All 256 byte values in one value, zero and the control characters included, so a conversion
    // or a stop at a zero byte would show.
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // The 28 missing value codes, one row for each. With the row added after the loop that makes
    // 29 rows.
    std::string codes = "._ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (size_t i = 0; i < codes.size(); ++i) {
        // 2999 letters and a line feed fill the 3000 bytes of note exactly, so there are no
        // trailing blanks to restore.
        std::string note(2999, static_cast<char>('a' + i % 26));
        note += '\n';
        // The third value is a missing value in odd rows and -1.5 in even ones, so the short
        // numeric carries both kinds.
        s.rows.push_back({static_cast<double>(i), missingValue(codes[i]), i % 2 ? missingValue(codes[i]) : -1.5,
                          note, bytes});
    }
    // Values that are easily lost: the sign of a negative zero, a very large number, a text of
    // nothing but blanks and one of nothing but zero bytes.
    s.rows.push_back({-0.0, 1e300, 4.25, std::string(3000, ' '), std::string(256, '\0')});
    s.attributes = {{"", "Owner", false, 0, "team"}, {"amount", "Scale", true, 100.0, ""},
                    {"note", "Empty", false, 0, ""}};
    s.indexes = {{"idamount", {"id", "amount"}, true, 2}, {"note", {"note"}, false, 0}};
    // First by id, then by amount with the sign reversed. The minus comes back as the high bit of
    // sortPosition: 0x80 over position 2 gives 0x82.
    s.sortKeys = {1, -2};
    s.constraints = {
        {kConstraintNotNull, "id_nn", {"id"}},
        {kConstraintCheck, "id_pos", {}, "id >= 0", "", "", "", 0, 0, 0, "id must not be negative"},
        {kConstraintForeignKey, "fk", {"small"}, "", "OTHER", "parent", "ref", 0, 1, 2, "", false},
    };
    return s;
}

TEST_F(DataSetTransport, EveryAttributeAndValueComesBack) {
    ASSERT_EQ(createDataSet("lib", "source", everyKind()), VX_OK);
    Transfer t;
    ASSERT_EQ(exportTo("source", t), VX_OK);
    EXPECT_EQ(t.bytes.size() % kTransportRecordSize, 0u);
    // Each of the 29 rows has a note of 3000 bytes, so the stream must be longer than 87,000 bytes
    // for the values to be there in full.
    EXPECT_GT(t.bytes.size(), 29u * 3000);
    // The end is signalled once, after the last record.
    ASSERT_GE(t.flags.size(), 2u);
    EXPECT_EQ(t.flags.back(), 0);
    // With the check on the last flag, a count of one rules out an end signalled early or twice.
    EXPECT_EQ(std::count(t.flags.begin(), t.flags.end(), 0), 1);
    ASSERT_EQ(importFrom("copy", t), VX_OK);
    EXPECT_EQ(shown("copy"), shown("source"));
    DataSetSpec back;
    ASSERT_EQ(readDataSet("lib", "copy", back), VX_OK);
    // Row i holds codes[i]: row 1 has '_' and row 27 has 'Z'. Row 27 is odd, so its third value is
    // a missing value too.
    EXPECT_EQ(missingCode(std::get<double>(back.rows[1][1])), '_');
    EXPECT_EQ(missingCode(std::get<double>(back.rows[27][2])), 'Z');
    EXPECT_EQ(back.variables[4].flags, kVarFlagRaw);
    EXPECT_EQ(back.variables[1].sortPosition, 0x82);
    EXPECT_TRUE(back.indexes[0].unique);
}

TEST_F(DataSetTransport, EmptyShapesTravel) {
    struct Case {
        const char* what;
        DataSetSpec spec;
    } cases[] = {
        {"no rows", {"", "DATA", {{"x", kVarNumeric, 8}, {"c", kVarCharacter, 1}}, {}, {}, {}, {}, {}}},
        {"no variables", {"nothing", "DATA", {}, {}, {}, {}, {}, {}}},
        {"one blank value", {"", "DATA", {{"c", kVarCharacter, 1}}, {{std::string(" ")}}, {}, {}, {}, {}}},
    };
    for (const Case& c : cases) {
        // The names "empty" and "back" are used again in each round, so the create and the import
        // both replace the data set of the round before.
        ASSERT_EQ(createDataSet("lib", "empty", c.spec), VX_OK) << c.what;
        Transfer t;
        ASSERT_EQ(exportTo("empty", t), VX_OK) << c.what;
        // These small data sets must fit in two records, however few rows or variables they have.
        EXPECT_LE(t.bytes.size(), 2 * kTransportRecordSize) << c.what;
        ASSERT_EQ(importFrom("back", t), VX_OK) << c.what;
        EXPECT_EQ(shown("back"), shown("empty")) << c.what;
    }
}

TEST_F(DataSetTransport, ExportFailuresAreAnswered) {
    Transfer absent;
    EXPECT_EQ(exportTo("nosuch", absent), VX_E_NOT_FOUND);
    // The member is looked up before the routine is first called, so a failed lookup hands out no
    // record and no end.
    EXPECT_TRUE(absent.flags.empty());
    ASSERT_EQ(createDataSet("lib", "source", everyKind()), VX_OK);
    // A routine that stops the export fails it, and no end is signalled.
    Transfer stopped;
    // Calls 0, 1 and 2 are accepted and call 3 answers 1. Exactly four flags then show that the
    // export made no further call.
    stopped.failAt = 3;
    EXPECT_EQ(exportTo("source", stopped), VX_E_IO);
    EXPECT_EQ(stopped.flags.size(), 4u);
    EXPECT_EQ(std::count(stopped.flags.begin(), stopped.flags.end(), 0), 0);
    // The data set is left open for nobody.
    Transfer again;
    EXPECT_EQ(exportTo("source", again), VX_OK);
}

TEST_F(DataSetTransport, DamagedStreamsLeaveNothing) {
    Stream good;
    // One observation: eight zero bytes for x, then the four characters of c added below. Nothing
    // separates the values, so their lengths alone say where each one ends.
    good.head().var("x", kVarNumeric, 8).var("c", kVarCharacter, 4).tag('O').n(0, 8);
    good.s += "abcd";
    good.end(1);
    {
        Transfer t{good.s};
        ASSERT_EQ(importFrom("fine", t), VX_OK);   // the hand-written form is the export's
    }
    // An existing data set of the same name must survive every refused import.
    DataSetSpec kept{"kept", "DATA", {{"k", kVarNumeric, 8}}, {{1.0}}, {}, {}, {}, {}};
    ASSERT_EQ(createDataSet("lib", "target", kept), VX_OK);
    const std::string before = shown("target");

    auto with = [&](const std::function<void(Stream&)>& f) { Stream s; f(s); return s.s; };
    // The cuts fall inside a field. Byte 20 is within the text "DATA", which ends at 21, and byte
    // 80 is within the description of c, which runs from 67 to 102. The last two cases put a stray
    // byte behind the end mark, once after 80 zero bytes and once directly.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"no records", ""},
        {"not our stream", std::string("QELCAT01") + 'Z'},
        {"cut after the first record", good.s.substr(0, 80)},
        {"cut inside the header", good.s.substr(0, 20)},
        {"end mark missing", good.s.substr(0, good.s.size() - 9)},
        {"row count too high", with([](Stream& s) { s.head().var("x", 1, 8).tag('O').n(0, 8).end(2); })},
        {"row count too low", with([](Stream& s) { s.head().var("x", 1, 8).tag('O').n(0, 8).end(0); })},
        {"row cut short", with([](Stream& s) { s.head().var("c", 2, 200).tag('O'); s.s += "abc"; })},
        {"variable of length 0", with([](Stream& s) { s.head().var("c", 2, 0).end(0); })},
        {"numeric of length 9", with([](Stream& s) { s.head().var("x", 1, 9).end(0); })},
        {"unknown variable type", with([](Stream& s) { s.head().var("x", 7, 8).end(0); })},
        {"bad variable name", with([](Stream& s) { s.head().var("1 x", 1, 8).end(0); })},
        {"name longer than 32", with([](Stream& s) { s.head().var(std::string(40, 'n'), 1, 8).end(0); })},
        {"label length past the end", with([](Stream& s) { s.tag('D').n(0xffffffffu, 4); })},
        {"label length past the end, under the bound", with([](Stream& s) { s.tag('D').n(200, 4); s.s += "short"; })},
        {"observation too long", with([](Stream& s) {
             s.head();
             // Each length is accepted alone, but 600 of them add up to 19,660,200 bytes. No row
             // follows, so the refusal must come from the description.
             for (int i = 0; i < 600; ++i) s.var("c" + std::to_string(i), 2, 32767);
             s.end(0);
         })},
        {"unknown tag", with([](Stream& s) { s.head().var("x", 1, 8).tag('Q').end(0); })},
        {"variable after the description", with([](Stream& s) { s.head().var("x", 1, 8).tag('S').n(1, 4).n(1, 4).var("y", 1, 8).end(0); })},
        {"sort key out of range", with([](Stream& s) { s.head().var("x", 1, 8).tag('S').n(1, 4).n(2, 4).end(0); })},
        {"sort count past the variables", with([](Stream& s) { s.head().var("x", 1, 8).tag('S').n(5, 4).end(0); })},
        {"index of an unknown variable", with([](Stream& s) { s.head().var("x", 1, 8).tag('I').text("ix").n(0, 1).n(0, 2).n(1, 4).text("y").end(0); })},
        {"attribute of an unknown variable", with([](Stream& s) { s.head().var("x", 1, 8).tag('A').text("y").text("a").n(0, 1).text("v").n(0, 4).end(0); })},
        {"constraint of an unknown variable", with([](Stream& s) { s.head().var("x", 1, 8).tag('C').n(1, 4).text("c").n(1, 4).text("y").text("").text("").text("").text("").n(0, 4).n(0, 4).n(0, 4).text("").end(0); })},
        {"record after the end", good.s + std::string(80, '\0') + "x"},
        {"bytes after the end mark", good.s + "x"},
    };
    for (const Case& c : cases) {
        Transfer t{c.bytes};
        StatusCode st = importFrom("target", t);
        // The name rule answers with its own status; the other cases all count as damage. The
        // std::string makes this a comparison of text and not of pointers.
        EXPECT_EQ(st, c.what == std::string("bad variable name") ? VX_E_BAD_NAME : VX_E_TRANSPORT_DAMAGED) << c.what;
        // The import uses the name of an existing data set, so nothing of it may be replaced
        // before the whole stream has been accepted.
        EXPECT_EQ(shown("target"), before) << c.what;
    }
    // A source that fails gives its own status (the import reads until it is told the end).
    Transfer failing{good.s};
    // Call 0 hands out a good record and call 1 fails, so the import has already begun when the
    // error comes.
    failing.failAt = 1;
    EXPECT_EQ(importFrom("fresh", failing), VX_E_IO);
    EXPECT_FALSE(dataSetExists("lib", "fresh"));
    EXPECT_EQ(listMembers("lib").size(), 2u);   // fine and target, no leftovers
}

}  // namespace
