// Entry-filter expressions: what matches, and what fails to compile with which status.
#include "tests/viewer/viewer_fixture.h"

namespace {

// Compiles filter texts and checks what they match, or with which status and message they are
// refused. Matching cases pass through one helper that builds a package with one entry, parses the
// pair text, compiles the filter, matches and frees in turn. Error cases call the compiler
// directly, then issue the status it returned so that the message text can be checked. Each table
// is walked by one test with the filter as trace, so a new case is a new row.
class EntryFilterTest : public HostTest {
protected:
    HostAllocator* alloc() { return control()->hostAllocator; }

    // Compiles filter and matches it against a record with the given pair text and fields.
    int match(const std::string& filter, const std::string& pairs, bool packageRecord, const std::string& description,
              const std::string& mime, const std::string& abstract) {
        // The builder owns both records and must live until the match is done; the chain and the
        // filter come from the host allocator and are freed by hand below.
        PackageBuilder b;
        PublishPackage* p = b.package(description, {}, abstract);
        PublishEntry* e = b.entry(p, ENTRY_TEXT_FILE, description, {}, mime);
        NameValuePair* chain = nullptr;
        // Empty pair text leaves the chain null, so the rows without pairs also run the matcher on
        // a null list.
        if (!pairs.empty()) {
            int32_t length = static_cast<int32_t>(pairs.size());
            EXPECT_EQ(pubParseNameValueList(&chain, control()->locale->sessionEncoding, pairs.data(), &length,
                                            kSelectParseFlags, alloc()), 0u);
        }
        EntryFilter* f = nullptr;
        EXPECT_EQ(viewerFilterCompile(alloc(), filter.data(), static_cast<int32_t>(filter.size()), &f), 0u) << filter;
        // The field table has to belong to the record passed with it: package fields for p, entry
        // fields for e.
        int result = packageRecord ? viewerFilterMatch(f, chain, p, kPackageFilterFields, kFilterFieldCount)
                                   : viewerFilterMatch(f, chain, e, kEntryFilterFields, kFilterFieldCount);
        viewerFilterFree(f);
        pubFreeNameValueList(chain, alloc());
        return result;
    }
};

struct MatchCase {
    const char* filter;
    const char* pairs;
    bool packageRecord;
    const char* description;
    const char* mime;
    const char* abstract;
    int expected;
};

// For lists, = ignores the order but needs equal counts, and ? needs each listed value present:
// (a,d) against (a b c) fails on d. With equal counts, != already fails on one shared value: (x y)
// against (x b) gives 0.
const MatchCase kMatches[] = {
    {"type=(a b)", "type=(a b)", false, "", "", "", 1},
    {"type=(a b)", "type=(b a)", false, "", "", "", 1},
    {"type=(a b)", "type=(a b c)", false, "", "", "", 0},
    {"type?(a)", "type=(a b c)", false, "", "", "", 1},
    {"type?(a,d)", "type=(a b c)", false, "", "", "", 0},
    {"type!=(x y)", "type=(a b)", false, "", "", "", 1},
    {"type!=(x y)", "type=(x b)", false, "", "", "", 0},
    {"type!=x", "type=(x b)", false, "", "", "", 1},   // the counts differ
    {"flag", "flag", false, "", "", "", 1},
    {"flag", "flag=1", false, "", "", "", 0},
    {"missing", "flag", false, "", "", "", 0},
    {"a=1", "A=1", false, "", "", "", 1},          // names are upper-cased on both sides
    {"a=X", "a=x", false, "", "", "", 0},          // values keep their case
    {"a='x y'", "a='x y'", false, "", "", "", 1},  // quoted values compare without their quotes
    {"a=\"x\"", "a=x", false, "", "", "", 1},
    {"a=1 & b=2 | d=3", "a=1 d=3", false, "", "", "", 1},   // a=1 & (b=2 | d=3)
    {"a=1 & b=2 | d=3", "d=3", false, "", "", "", 0},
    {"(a=1 & b=2) | d=3", "d=3", false, "", "", "", 1},
    {"a=1|a=2", "a=2", false, "", "", "", 1},
    {"_mimetype_=text/html", "", false, "", "text/html", "", 1},
    {"_mimetype_=text/html", "", false, "", "text/plain", "", 0},
    {"_MIMETYPE_!=text/html", "", false, "", "text/plain", "", 1},
    {"_description_?port", "", false, "sales report", "", "", 1},
    {"_abstract_?sales", "", true, "", "", "the sales figures", 1},
    {"_abstract_?sales", "", true, "", "", "figures", 0},
    {"_mimetype_=x", "_mimetype_=x", true, "", "", "", 1},   // no such package field: looked up as a pair
    {"_mimetype_", "", false, "", "text/html", "", 0},        // a field needs one value
    {"_description_=(a b)", "", false, "a", "", "", 0},
    {"x=a(b", "x=a(b", false, "", "", "", 1},                 // '(' inside a plain operand
};

TEST_F(EntryFilterTest, Matches) {
    for (const auto& c : kMatches) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(match(c.filter, c.pairs, c.packageRecord, c.description, c.mime, c.abstract), c.expected)
            << "pairs: " << c.pairs;
    }
}

TEST_F(EntryFilterTest, EmptyOrBlankFilterIsNullAndMatchesEverything) {
    for (const char* text : {"", "   ", " \t "}) {
        // Starts as a non-null junk value, so the null check below proves that the compiler wrote
        // its output.
        EntryFilter* f = reinterpret_cast<EntryFilter*>(1);
        EXPECT_EQ(viewerFilterCompile(alloc(), text, static_cast<int32_t>(std::strlen(text)), &f), 0u);
        EXPECT_EQ(f, nullptr);
        // Chain and record are both null, so the answer 1 can come from the null filter alone.
        EXPECT_EQ(viewerFilterMatch(f, nullptr, nullptr, kEntryFilterFields, 2), 1);
    }
}

struct ErrorCase {
    const char* filter;
    StatusCode status;
    const char* insertion;   // text the issued message must hold
};

// Text that stops too early answers 248 and names what was awaited; an unexpected token answers
// 250 and names that token. An opening quote or parenthesis left open answers 252.
const ErrorCase kErrors[] = {
    {"a=1)", PUB_E_VIEWER_249, ")"},             // a stray ')' is text after the expression
    {"(a=1", PUB_E_VIEWER_252, "("},             // an unclosed '('
    {"((a=1)", PUB_E_VIEWER_252, "("},
    {"a=1) & (b=2", PUB_E_VIEWER_249, ")"},
    {"a !b", PUB_E_VIEWER_250, "b"},
    {"a !", PUB_E_VIEWER_248, "="},
    {"a=", PUB_E_VIEWER_248, "a value"},
    {"a=(x,)", PUB_E_VIEWER_250, ")"},
    {"a=()", PUB_E_VIEWER_250, ")"},
    {"a=(x,,y)", PUB_E_VIEWER_250, ","},
    {"a=(x y", PUB_E_VIEWER_252, "("},
    {"a &", PUB_E_VIEWER_248, "a name"},
    {"a | ", PUB_E_VIEWER_248, "a name"},
    {"'a'=1", PUB_E_VIEWER_250, "'a'"},
    {"a=1 b=2", PUB_E_VIEWER_250, "b"},
    {"a='x", PUB_E_VIEWER_252, "'"},
    {"a=\"x", PUB_E_VIEWER_252, "\""},
    {"( & a)", PUB_E_VIEWER_250, "&"},
    {"a = = b", PUB_E_VIEWER_250, "="},
    {"a=1 & (b=2))", PUB_E_VIEWER_249, ")"},
};

TEST_F(EntryFilterTest, CompileErrorsAnswerStatusAndInsertions) {
    for (const auto& c : kErrors) {
        SCOPED_TRACE(c.filter);
        EntryFilter* f = reinterpret_cast<EntryFilter*>(1);
        StatusCode s = viewerFilterCompile(alloc(), c.filter, static_cast<int32_t>(std::strlen(c.filter)), &f);
        EXPECT_EQ(s, c.status);
        EXPECT_EQ(f, nullptr);
        vxStatusIssue(0, s);   // the insertions set with the status go into its message
        EXPECT_NE(lastMessage(host()).find(c.insertion), std::string::npos) << lastMessage(host());
    }
}

}  // namespace
