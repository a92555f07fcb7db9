// Property texts, numbers and member names of the package archive format.
#include <cstring>
#include <string>
#include <vector>
#include "common/name_value.h"
#include "tests/support/host_fixture.h"
#include "pkgio/member_names.h"
#include "pkgio/package_format.h"
#include "pkgio/property_keys.h"
#include "common/status.h"

namespace {

// These tests check the text side of the package format: quoted property values, property keys,
// fixed-width numbers and member paths. The two fixture tests are round trips: package code writes
// a property text, pubParseNameValueList parses it with the fixture's session encoding and
// allocator, and the resulting chain is compared with what was written, order included. The chain
// belongs to the test, which frees it with the allocator it gave the parser. The plain tests need
// no host control and compare results with literal values.
class ZipputFormatTest : public HostTest {};

// Every value reads back through the name/value parser the readers use as one value, without
// adding or rewriting keys; exactly, whenever the parser's grammar can hold it.
TEST_F(ZipputFormatTest, QuotedValuesReadBackThroughTheNameValueParser) {
    struct Case {
        const char* value;
        PropertyQuote how;
        const char* written;    // null: not checked
        const char* readBack;   // null: the value itself
    };
    // Quote choice depends on the value as well as on the PropertyQuote. A value with both quote
    // kinds but no blank stays bare. With blanks it must be enclosed, so one inner kind is
    // changed: the row with 'kinds' turns its double quotes into single ones, while the it's x row
    // turns its apostrophe into a double quote and is enclosed in single ones.
    const Case cases[] = {
        {"plain", PropertyQuote::Description, "\"plain\"", nullptr},
        {"with blanks  inside", PropertyQuote::Description, "\"with blanks  inside\"", nullptr},
        {"say \"hi\"", PropertyQuote::Description, "'say \"hi\"'", nullptr},
        {"it's", PropertyQuote::Description, "\"it's\"", nullptr},
        {"a=b (c) [d] {e}, f", PropertyQuote::Description, "\"a=b (c) [d] {e}, f\"", nullptr},
        {"x=1 __type__=view y", PropertyQuote::Description, "\"x=1 __type__=view y\"", nullptr},
        {"it's=\"both\"(kinds)", PropertyQuote::Description, "it's=\"both\"(kinds)", nullptr},
        // Both kinds and a blank: no form of the grammar holds it; it stays one value.
        {"both 'kinds' of \"quote\" x", PropertyQuote::Description, "\"both 'kinds' of 'quote' x\"",
         "both 'kinds' of 'quote' x"},
        {"it's x\" __type__=view \"y", PropertyQuote::Description, "'it\"s x\" __type__=view \"y'",
         "it\"s x\" __type__=view \"y"},
        {"text/plain", PropertyQuote::Single, "'text/plain'", nullptr},
        {"text/x y", PropertyQuote::Single, "'text/x y'", nullptr},
        {"a'b c", PropertyQuote::Single, "\"a'b c\"", nullptr},
        {"http://h/a b", PropertyQuote::Token, "\"http://h/a b\"", nullptr},
        {"http://h/a=b(c)", PropertyQuote::Token, "http://h/a=b(c)", nullptr},
        {"(x)", PropertyQuote::Token, "\"(x)\"", nullptr},
        {"'q", PropertyQuote::Token, "\"'q\"", nullptr},
        {"UTF-8", PropertyQuote::Token, "UTF-8", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string value;
        pkgAppendQuoted(value, c.value, c.how);
        if (c.written) {
            EXPECT_EQ(value, c.written);
        }
        // The value stands between two other keys so that a quoting mistake shows on either side.
        // Unquoted, x=1 __type__=view y would bring in names of its own, and an unclosed quote
        // could swallow __version__.
        std::string text = "__type__=txtfile __desc__=" + value + " __version__=3";
        NameValuePair* chain = nullptr;
        int32_t length = static_cast<int32_t>(text.size());
        ASSERT_EQ(pubParseNameValueList(&chain, control()->locale->sessionEncoding, text.data(), &length, 0x40000000,
                                        control()->hostAllocator),
                  0u);
        std::vector<std::string> names;
        for (NameValuePair* p = chain; p; p = p->next) {
            names.emplace_back(p->name);
            if (names.back() == "__DESC__") {
                // The count is asserted before values[0] is read; a value split at a blank would
                // also fail here.
                ASSERT_EQ(p->valueCount, 1);
                EXPECT_EQ(std::string(p->values[0].text, static_cast<size_t>(p->values[0].length)),
                          c.readBack ? c.readBack : c.value);
            }
        }
        // Comparing the whole ordered list catches added, lost and repeated keys, not just a wrong
        // __DESC__.
        EXPECT_EQ(names, (std::vector<std::string>{"__TYPE__", "__DESC__", "__VERSION__"}));
        pubFreeNameValueList(chain, control()->hostAllocator);
    }
}

// Every key of the table, as a writer puts it and as the parser hands it back upper-cased, is
// found again; a name the table does not hold, or a key without its underscores, is none.
TEST_F(ZipputFormatTest, PropertyKeysAreFoundAgainAsTheParserGivesThem) {
    PropertyText p;
    p.type("txtfile", true);
    p.version(kHighestEntryVersion);
    // Type and version are written by their own calls above, so they open the expected list and
    // the loop skips them; otherwise they would appear twice.
    std::vector<PropertyKey> written = {PropertyKey::Type, PropertyKey::Version};
    for (const PropertyKeyRow& row : kPropertyKeys) {
        if (row.key == PropertyKey::Type || row.key == PropertyKey::Version) continue;
        // A flag is written without a value; integer keys get a numeric text and the rest a plain
        // word.
        if (row.value == PropertyValue::Flag)
            p.flag(row.key);
        else
            p.key(row.key, row.value == PropertyValue::Integer ? "7" : "x");
        written.push_back(row.key);
    }
    NameValuePair* chain = nullptr;
    int32_t length = static_cast<int32_t>(p.text().size());
    ASSERT_EQ(pubParseNameValueList(&chain, control()->locale->sessionEncoding, p.text().data(), &length, 0x40000000,
                                    control()->hostAllocator),
              0u)
        << p.text();
    std::vector<PropertyKey> found;
    for (NameValuePair* r = chain; r; r = r->next) {
        std::optional<PropertyKey> key = propertyKeyFind({r->name, static_cast<size_t>(r->nameLength)});
        EXPECT_TRUE(key.has_value()) << r->name;
        // A failed lookup is reported by name and the loop goes on, so the optional is tested
        // before it is dereferenced.
        if (key) found.push_back(*key);
    }
    pubFreeNameValueList(chain, control()->hostAllocator);
    EXPECT_EQ(found, written) << p.text();
    // Lookup also accepts the lower-case spelling, not only the upper-case names the parser
    // returns.
    EXPECT_EQ(propertyKeyFind("__encodingoffset__"), PropertyKey::EncodingOffset);
    // Near misses of a key: a letter short, a letter too many, underscores missing on either or
    // both sides, nothing between them, and a blank inside.
    for (const char* name : {"__NOB__", "__NOBSX__", "NOBS", "__NOBS", "NOBS__", "____", "__", "", "__ NOBS__"})
        EXPECT_FALSE(propertyKeyFind(name).has_value()) << name;
}

TEST(ZipputFormat, Int64FieldIsExactOrStars) {
    char field[40];
    // Numbers are right-aligned and padded with blanks: 5 digits in a width of 32 leave 27 blanks.
    EXPECT_EQ(pkgFormatInt64Field(12345, field, 32), 0u);
    EXPECT_EQ(std::string(field, 32), std::string(27, ' ') + "12345");
    // -1 needs two characters, so a width of 1 overflows and the field is starred instead of
    // holding a cut number.
    EXPECT_EQ(pkgFormatInt64Field(-1, field, 1), VX_E_FIELD_OVERFLOW);
    EXPECT_EQ(field[0], '*');
    // The smallest value has 19 digits and a sign, which fills a width of 20 exactly and must not
    // count as overflow.
    EXPECT_EQ(pkgFormatInt64Field(INT64_MIN, field, 20), 0u);
    EXPECT_EQ(std::string(field, 20), "-9223372036854775808");
    // A null field is accepted and reported as success.
    EXPECT_EQ(pkgFormatInt64Field(5, nullptr, 3), 0u);
    char buffer[12];
    // pkgFormatInt returns the number of characters written, here 11, which bounds the string.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(pkgFormatInt(INT32_MIN, buffer))), "-2147483648");
    EXPECT_STREQ(pkgReferenceWord(42), "unknown");
    EXPECT_STREQ(pkgEntryTypeWord(10), "referen");
}

TEST(ZipputFormat, MemberPathsStayInsideThePackage) {
    struct Case {
        const char* folder;
        const char* name;
        const char* expected;   // null: refused
    };
    // Drive, leading separators and "." parts are dropped, backslashes become slashes, and ".."
    // removes the part before it: a/./b/../c goes through a/b back to a, then a/c. A path is
    // refused when ".." has nothing to remove, as in ../up, or when no member name remains, as
    // with a and "..".
    const Case cases[] = {
        {"C:\\data\\out", "a.txt", "data/out/a.txt"},
        {"\\x", "a.txt", "x/a.txt"},
        {"", "a.txt", "a.txt"},
        {"/abs/dir/", "a.txt", "abs/dir/a.txt"},
        {"a/./b/../c", "a.txt", "a/c/a.txt"},
        {"../up", "a.txt", nullptr},
        {"a", "..", nullptr},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.name);
        std::string out;
        StatusCode st = pkgMemberPath(c.folder, c.name, out);
        if (c.expected) {
            EXPECT_EQ(st, 0u);
            EXPECT_EQ(out, c.expected);
        } else {
            // On refusal only the status is checked; the content of out is left unspecified here.
            EXPECT_EQ(st, PUB_E_MEMBER_PATH);
        }
    }
}

}  // namespace
