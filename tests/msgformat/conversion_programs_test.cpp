// Every conversion program the record layouts give, word for word against the format's own
// tables (runs of one number kind compared as single elements: 0x03000002 is 0x03000001 twice).
// A counted item keeps its opening word: 0x11000000 (a text ending in a NUL) and 0x0F000000 (a
// byte record) are not the same program. Not here, on purpose: a reference's text is converted
// once, whole (a character may lie across two messages), so only its head has a program; a
// piece's first message converts its opening word as one integer where the table copies it; a
// viewer's first message is converted whole by the program of its kind where the table converts
// its fields one at a time (docs/design.md, msgget).
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "msgformat/conversion_programs.h"
#include "msgformat/dataset_sections.h"

namespace {

using Words = std::vector<uint32_t>;

constexpr uint32_t S = 0x0D000000u, R = 0x0E000000u;
const Words TXT{0x11000000u, 0x86000001u, 0x7F000000u};

Words cat(std::initializer_list<Words> parts) {
    Words out;
    for (const Words& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Up to and with the ending 0.
Words wordsOf(const uint32_t* p) {
    Words out;
    do out.push_back(*p); while (*p++ != 0);
    return out;
}

// Runs of integers and doubles as one word per element.
Words elements(const Words& in) {
    Words out;
    for (uint32_t w : in) {
        const uint32_t op = w >> 24;
        const bool counts = op == 0x02 || op == 0x03 || op == 0x19 || op == 0x05;
        if (!counts) {
            out.push_back(w);
            continue;
        }
        for (uint32_t n = w & 0x3fffffu; n > 0; --n) out.push_back((op << 24) | 1);
    }
    return out;
}

std::string shown(const Words& w) {
    std::string s;
    char buf[16];
    for (uint32_t x : w) {
        std::snprintf(buf, sizeof buf, " %08X", x);
        s += buf;
    }
    return s;
}

struct Case {
    const char* what;
    Words code, table;
};

TEST(ConversionPrograms, EveryProgramIsTheFormatsTable) {
    using namespace mgconv;
    const qmsg::ObservationField fields[] = {{true, 8, false}, {false, 12, true}, {false, 5, false}, {true, 8, false}};
    const Words headRest = cat({TXT, TXT, {0x06000001u, 0x03000002u, 0x07000004u, 0x03000001u, 0x07000004u, 0x03000001u,
                                           0x07000004u, 0x03000001u},
                                TXT, {0x02000001u, 0x03000002u, 0}});
    const Words constraint = cat({{R, 0x03000001u}, TXT, {0x03000002u}, TXT, {0x06000008u}, TXT,
                                  {0x03000001u, 0x11000000u, 0x82000001u, 0x7F000000u}, TXT,
                                  {0x0F000000u, 0x87000001u, 0x7F000000u}});
    const Words variable = cat({{R}, TXT, TXT, TXT, TXT, {0x06000001u, 0x03000001u, 0x02000004u, 0x07000001u}});
    const Words layout = cat({{S, 0x03000001u, 0x03000001u, 0x03000001u, 0x03000001u, 0x03000001u, R, 0x03000001u},
                              TXT, TXT, TXT, {0x03000001u}});
    const Case cases[] = {
        // The package header, its counts and entries; closing messages; archives.
        {"header", wordsOf(kHeaderFixed),
         cat({{S, 0x03000001u, 0x11000000u, 0x87000001u, 0x7F000000u, 0x03000001u, 0x07000014u, 0x03000005u,
               0x05000001u, 0x03000005u, 0x05000001u},
              TXT, TXT, TXT, TXT, {R, 0x07000000u, 0}})},
        {"nested header", wordsOf(kNestedFixed),
         cat({{S, 0x03000001u, 0x11000000u, 0x87000001u, 0x7F000000u, 0x03000001u, 0x03000005u, 0x05000001u,
               0x03000005u, 0x05000001u},
              TXT, TXT, TXT, TXT, {R, 0x07000000u, 0}})},
        {"two counts", wordsOf(kTwoCounts), {S, 0x03000002u, 0}},
        {"entry list", wordsOf(kEntryList),
         cat({{R, 0x03000001u, 0x07000014u, 0x03000001u}, TXT, TXT, TXT, {0x11000000u, 0x83000001u, 0x7F000000u, 0}})},
        {"one count", wordsOf(kOneCount), {S, 0x03000001u, 0}},
        {"archive first", wordsOf(kArchiveFirst), cat({{S, 0x03000001u}, TXT, {0x03000001u, R, 0x07000000u, 0}})},
        // Data sets in binary sections, every version branch.
        {"data set count, v31", wordsOf(kCountNarrow), {S, 0x03000001u, 0x03000001u, 0}},
        {"data set count, v32", wordsOf(kCountWide), {S, 0x03000001u, 0x19000001u, 0}},
        {"data set header, v31", qmsg::dataSetHeadProgram(31),
         cat({{S, 0x03000003u, 0x06000008u}, TXT, {0x06000008u}, TXT, {0x03000001u, 0x03000001u, 0x03000002u}, headRest})},
        {"data set header, v32", qmsg::dataSetHeadProgram(32),
         cat({{S, 0x03000003u, 0x06000008u}, TXT, {0x06000008u}, TXT, {0x19000001u, 0x03000001u, 0x03000002u}, headRest})},
        {"variables first, v32", qmsg::variablesProgram(true, 32), cat({{S, 0x03000002u}, variable, {0}})},
        {"variables later, v32", qmsg::variablesProgram(false, 32), cat({{S}, variable, {0}})},
        {"variables first, v33", qmsg::variablesProgram(true, 33), cat({{S, 0x03000002u}, variable, {0x19000001u, 0}})},
        {"variables later, v33", qmsg::variablesProgram(false, 33), cat({{S}, variable, {0x19000001u, 0}})},
        {"observations first", qmsg::observationsProgram(true, fields),
         {S, 0x03000001u, R, 0x05000001u, 0x0700000Cu, 0x06000005u, 0x05000001u, 0}},
        {"observations later", qmsg::observationsProgram(false, fields),
         {S, R, 0x05000001u, 0x0700000Cu, 0x06000005u, 0x05000001u, 0}},
        {"indexes", qmsg::indexesProgram(true),
         cat({{S, 0x03000002u, R, 0x02000001u}, TXT, {0x02000001u, 0x11000000u, 0x82000001u, 0x7F000000u}, TXT, {0}})},
        {"constraints first, v29", qmsg::constraintsProgram(true, 29), cat({{S, 0x03000002u}, constraint, {0}})},
        {"constraints later, v29", qmsg::constraintsProgram(false, 29), cat({{S}, constraint, {0}})},
        {"constraints first, v30", qmsg::constraintsProgram(true, 30), cat({{S, 0x03000002u}, constraint, TXT, {0}})},
        {"constraints later, v30", qmsg::constraintsProgram(false, 30), cat({{S}, constraint, TXT, {0}})},
        // Files, members, HTML sets, text viewers.
        {"text file first", wordsOf(kTextFirst), cat({{S, 0x03000001u}, TXT, {0x03000001u, R}, TXT, {0}})},
        {"binary file first", wordsOf(kBinaryFirst),
         cat({{S, 0x03000001u}, TXT, {0x06400001u, 0x03000001u, R, 0x07000000u, 0}})},
        {"text file later, text viewer lines", wordsOf(kTextLater), cat({{S, R}, TXT, {0}})},
        {"member first", wordsOf(kMemberFirst),
         cat({{S, 0x03000001u}, TXT,
              {0x03000001u, 0x02000001u, 0x03000001u, 0x07000004u, 0x03000001u, 0x07000004u, 0x03000001u, 0x07000004u,
               0x06000008u, 0x05000001u, 0x0300000Eu, R, 0x0F000000u, 0x87000001u, 0x7F000000u, 0}})},
        {"member later", wordsOf(kMemberLater), {S, R, 0x0F000000u, 0x87000001u, 0x7F000000u, 0}},
        {"HTML layout, v31", wordsOf(kLayout), cat({layout, {0}})},
        {"HTML layout, v32", wordsOf(kLayout32), cat({layout, TXT, {0}})},
        {"HTML piece later", wordsOf(kPieceLater), {S, R, 0x07000000u, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(elements(c.code), elements(c.table)) << c.what << "\n  code: " << shown(c.code) << "\n  table:"
                                                       << shown(c.table);
}

}  // namespace
