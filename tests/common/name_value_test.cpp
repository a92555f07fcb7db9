// Name/value lists: one table of texts and what they parse to, then chain placement, failures
// that must leave the caller's chain alone, memory failures and session encodings.
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "common/name_value.h"
#include "tests/support/host_fixture.h"

namespace {

// Renders a chain: records joined by ';', NAME, then '=' and the group character and the values
// joined by '|' (quoted values with their quote character around them).
std::string render(const NameValuePair* r) {
    std::string out;
    for (; r; r = r->next) {
        if (!out.empty()) out += ';';
        out.append(r->name, static_cast<size_t>(r->nameLength));
        EXPECT_EQ(r->name[r->nameLength], '\0');
        EXPECT_EQ(r->reserved, 0);
        if (r->valueCount == 0) {
            EXPECT_EQ(r->groupChar, 0);
            continue;
        }
        out += '=';
        if (r->groupChar) out += static_cast<char>(r->groupChar);
        for (int32_t k = 0; k < r->valueCount; ++k) {
            const NameValueItem& v = r->values[k];
            EXPECT_EQ(v.text[v.length], '\0');
            if (k) out += '|';
            if (v.quoteChar) out += static_cast<char>(v.quoteChar);
            out.append(v.text, static_cast<size_t>(v.length));
            if (v.quoteChar) out += static_cast<char>(v.quoteChar);
        }
    }
    return out;
}

class NameValueTest : public HostTest {
protected:
    StatusCode parse(const std::string& text, uint32_t flags, NameValuePair** chain, HostAllocator* a = nullptr) {
        const int32_t length = static_cast<int32_t>(text.size());
        return pubParseNameValueList(chain, control()->locale->sessionEncoding, text.data(), &length, flags,
                                     a ? a : control()->hostAllocator);
    }
    void release(NameValuePair* chain) { pubFreeNameValueList(chain, control()->hostAllocator); }
};

constexpr uint32_t kArchiveFlags = 0x40000000u;

struct Case {
    const char* text;
    uint32_t flags;
    StatusCode status;
    const char* records;
};

const Case kCases[] = {
    // names, values, blanks
    {"a b=1 c", kArchiveFlags, 0, "A;B=1;C"},
    {"name = 'x y'", kArchiveFlags, 0, "NAME='x y'"},
    {"k = v", kArchiveFlags, 0, "K=v"},
    {"a=1=2", kArchiveFlags, 0, "A=1=2"},
    {"k=a,b=(c)", kArchiveFlags, 0, "K=a,b=(c)"},
    {"a\tb=1", kArchiveFlags, 0, "A\tB=1"},
    {"Name=Value", 0x60000000u, 0, "Name=Value"},
    {"Name=Value", kArchiveFlags, 0, "NAME=Value"},
    {"", kArchiveFlags, 0, ""},
    {"     ", kArchiveFlags, 0, ""},
    {"''", kArchiveFlags, 0, ""},
    {"\"\"", kArchiveFlags, 0, ""},
    // quotes
    {"k='a'b", kArchiveFlags, 0, "K='a';B"},
    {"k=\"it's\"", kArchiveFlags, 0, "K=\"it's\""},
    {"k='it''s'", kArchiveFlags, 0, "K='it';'S'"},   // no escape: a doubled quote ends the value
    {"'a=1 b=2'", kArchiveFlags, 0, "A=1;B=2"},
    {"'", kArchiveFlags, NV_E_QUOTE_SINGLE, nullptr},
    {"\"a=1", kArchiveFlags, NV_E_QUOTE_DOUBLE, nullptr},
    {"'a=1 b=2", kArchiveFlags, NV_E_QUOTE_SINGLE, nullptr},
    {"k='abc", kArchiveFlags, NV_E_QUOTE_SINGLE, nullptr},
    {"k=\"abc", kArchiveFlags, NV_E_QUOTE_DOUBLE, nullptr},
    // groups
    {"k=(a, b  c)", kArchiveFlags, 0, "K=(a|b|c"},
    {"k=(a,,b)", kArchiveFlags, 0, "K=(a|b"},
    {"k=(a,)", kArchiveFlags, 0, "K=(a,"},
    {"k=(,a)", kArchiveFlags, 0, "K=(a"},
    {"k=[x]", kArchiveFlags, 0, "K=[x"},
    {"k={a b}", kArchiveFlags, 0, "K={a|b"},
    {"k=(a 'b c' , d)", kArchiveFlags, 0, "K=(a|'b c'|d"},
    {"k=('x')", kArchiveFlags, 0, "K=('x'"},
    {"k=(')' b)", kArchiveFlags, 0, "K=(')'|b"},
    {"x=(a) y", kArchiveFlags, 0, "X=(a;Y"},
    {"k=[a (b)]", kArchiveFlags, NV_E_NESTED_GROUP, nullptr},
    {"k=(a (b))", kArchiveFlags, NV_E_NESTED_GROUP, nullptr},
    {"k=()", kArchiveFlags, NV_E_EMPTY_GROUP, nullptr},
    {"k=(,)", kArchiveFlags, NV_E_EMPTY_GROUP, nullptr},
    {"k=( )", kArchiveFlags, NV_E_MISSING_VALUE, nullptr},
    {"k=(   ", kArchiveFlags, NV_E_MISSING_VALUE, nullptr},
    {"k=(a b", kArchiveFlags, NV_E_UNCLOSED_GROUP, nullptr},
    {"k=(a ] b)", kArchiveFlags, NV_E_UNCLOSED_GROUP, nullptr},
    {"k=('a b)", kArchiveFlags, NV_E_QUOTE_SINGLE, nullptr},
    // values that cannot start so, names that are missing
    {"k=", kArchiveFlags, NV_E_MISSING_VALUE, nullptr},
    {"k=   ", kArchiveFlags, NV_E_MISSING_VALUE, nullptr},
    {"=x", kArchiveFlags, NV_E_NO_NAME, nullptr},
    {"a=1 =x", kArchiveFlags, NV_E_NO_NAME, nullptr},
    {"k=,x", kArchiveFlags, NV_E_LEADING_COMMA, nullptr},
    {"k=)", kArchiveFlags, NV_E_UNEXPECTED_CLOSE, nullptr},
    {"k=}", kArchiveFlags, NV_E_UNEXPECTED_CLOSE, nullptr},
    // flags: plain braces, raw rest
    {"k={a b}", kArchiveFlags | kNvPlainBraces, 0, "K={a;B}"},
    {"k=}", kArchiveFlags | kNvPlainBraces, 0, "K=}"},
    {"CMD  a=b 'c'", kNvRawRest, 0, "CMD= a=b 'c'"},
    {"cmd=(x", kNvRawRest | kNvKeepCase, 0, "cmd=(x"},
    {"CMD", kNvRawRest, 0, "CMD"},
    {"CMD=", kNvRawRest, 0, "CMD="},
};

TEST_F(NameValueTest, TableOfTexts) {
    for (const Case& c : kCases) {
        NameValuePair* chain = nullptr;
        const StatusCode st = parse(c.text, c.flags, &chain);
        EXPECT_EQ(st, c.status) << "text [" << c.text << "]";
        if (c.records) {
            EXPECT_EQ(render(chain), c.records) << "text [" << c.text << "]";
        } else {
            EXPECT_EQ(chain, nullptr) << "text [" << c.text << "]";
        }
        release(chain);
    }
}

TEST_F(NameValueTest, NewRecordsAppendOrGoInFrontReversed) {
    NameValuePair* chain = nullptr;
    ASSERT_EQ(parse("x=0", 0, &chain), 0u);
    ASSERT_EQ(parse("a b=1 c", 0, &chain), 0u);
    EXPECT_EQ(render(chain), "X=0;A;B=1;C");
    release(chain);

    chain = nullptr;
    ASSERT_EQ(parse("x=0", 0, &chain), 0u);
    ASSERT_EQ(parse("a b=1 c", kNvInFront, &chain), 0u);
    EXPECT_EQ(render(chain), "C;B=1;A;X=0");
    ASSERT_EQ(parse("   ", kNvInFront, &chain), 0u);
    EXPECT_EQ(render(chain), "C;B=1;A;X=0");
    release(chain);
}

TEST_F(NameValueTest, AFailureLeavesTheCallersChainAsItWas) {
    NameValuePair* chain = nullptr;
    ASSERT_EQ(parse("x=0 y=(1 2)", 0, &chain), 0u);
    NameValuePair* before = chain;
    const std::pair<const char*, StatusCode> bads[] = {
        {"a=1 b=2 c=(", NV_E_MISSING_VALUE},
        {"a b c =", NV_E_MISSING_VALUE},
        {"a=1 k=[a (b)] z", NV_E_NESTED_GROUP},
    };
    for (const auto& [bad, want] : bads) {
        for (uint32_t flags : {0u, kNvInFront}) {
            StatusCode st = parse(bad, flags, &chain);
            EXPECT_EQ(st, want) << bad << " " << std::hex << st;
            EXPECT_EQ(chain, before);
            EXPECT_EQ(render(chain), "X=0;Y=(1|2");
        }
    }
    release(chain);
}

TEST_F(NameValueTest, TextNotInTheSessionEncodingIsRefused) {
    NameValuePair* chain = nullptr;
    const int32_t length = 3;
    const int32_t other = control()->locale->sessionEncoding == kEncodingUtf8 ? kEncodingLatin1 : kEncodingUtf8;
    EXPECT_EQ(pubParseNameValueList(&chain, other, "a=1", &length, 0, control()->hostAllocator), VX_E_NOT_SUPPORTED);
    EXPECT_EQ(chain, nullptr);
    pubFreeNameValueList(nullptr, control()->hostAllocator);
}

// Fails the n-th allocation; everything else goes to the host allocator.
struct FailingAllocator : HostAllocator {
    HostAllocator* inner;
    int failAt;
    int count = 0;
    FailingAllocator(HostAllocator* a, int n) : HostAllocator{&allocate, &release}, inner(a), failAt(n) {}
    static void* allocate(HostAllocator* self, int64_t size, uint32_t flags) {
        auto* f = static_cast<FailingAllocator*>(self);
        if (f->count++ == f->failAt) return nullptr;
        return f->inner->alloc(f->inner, size, flags);
    }
    static void release(HostAllocator* self, void* block, int64_t size, uint32_t flags) {
        auto* f = static_cast<FailingAllocator*>(self);
        f->inner->free(f->inner, block, size, flags);
    }
};

TEST_F(NameValueTest, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const std::string text = "alpha=1 beta=(x 'y z' w) \xc3\xa9t\xc3\xa9=\xe2\x82\xac\xe2\x82\xac gamma";
    int n = 0;
    for (;; ++n) {
        FailingAllocator failing(control()->hostAllocator, n);
        NameValuePair* chain = nullptr;
        StatusCode st = parse(text, 0x60000000u, &chain, &failing);
        if (st == 0) {
            EXPECT_EQ(render(chain), "alpha=1;beta=(x|'y z'|w;\xc3\xa9t\xc3\xa9=\xe2\x82\xac\xe2\x82\xac;gamma");
            pubFreeNameValueList(chain, &failing);
            break;
        }
        EXPECT_EQ(st, VX_E_NOMEM) << "failing allocation " << n;
        EXPECT_EQ(chain, nullptr);
        ASSERT_LT(n, 200);
    }
    EXPECT_GT(n, 5);
}

// Journals a parse failure goes to: none, a dead one, and live ones with a last status.
struct StubJournal : Journal {
    StatusCode last = 0;
    StatusCode logResult = 0;
    StubJournal(uint32_t s, StatusCode l, StatusCode logged) : Journal{&log, &lastStatus, &release, s, 0}, last(l), logResult(logged) {}
    static StatusCode log(Journal* self, int32_t, StatusCode, const Insertion*, int32_t) {
        return static_cast<StubJournal*>(self)->logResult;
    }
    static StatusCode lastStatus(Journal* self, StatusCode* out) {
        *out = static_cast<StubJournal*>(self)->last;
        return 0;
    }
    static void release(Journal*) {}
};
StubJournal* g_stubJournal = nullptr;
Journal* openStubJournal(Journal*, const char*) { return g_stubJournal; }

TEST_F(NameValueTest, ParseFailuresAnswerWhatTheJournalSays) {
    constexpr int kJournalGroup = 4, kJournalOpenSlot = 5;
    void** slots = const_cast<void**>(control()->groupTables[kJournalGroup]);
    void* saved = slots[kJournalOpenSlot];
    slots[kJournalOpenSlot] = reinterpret_cast<void*>(&openStubJournal);
    StubJournal live(kJournalStamp, 0x80001234u, 0), empty(kJournalStamp, 0, 0), dead(0, 0x80001234u, 0),
        refusing(kJournalStamp, 0x80001234u, VX_E_BAD_ARGUMENT);
    struct { StubJournal* journal; StatusCode want; } cases[] = {
        {&live, 0x80001234u}, {&empty, VX_E_NOMEM}, {&dead, VX_E_BAD_OBJECT}, {&refusing, VX_E_NOMEM}, {nullptr, VX_E_NOMEM},
    };
    for (const auto& c : cases) {
        g_stubJournal = c.journal;
        NameValuePair* chain = nullptr;
        EXPECT_EQ(parse("k=", kArchiveFlags, &chain), c.want);
        EXPECT_EQ(chain, nullptr);
    }
    slots[kJournalOpenSlot] = saved;
}

TEST_F(NameValueTest, BadBytesFailUnlessTheSettingKeepsWhatWasConverted) {
    NameValuePair* chain = nullptr;
    const std::string text = "a=1 b\xff=2";
    qelhost::setSetting(4506, 1);
    StatusCode st = parse(text, 0, &chain);
    EXPECT_EQ(st, VX_E_BAD_CHAR) << std::hex << st;
    EXPECT_EQ(chain, nullptr);
    qelhost::setSetting(4506, 0);
    EXPECT_EQ(parse(text, 0, &chain), 0u);
    EXPECT_EQ(render(chain), "A=1;B");
    qelhost::setSetting(4506, 1);
    release(chain);
}

class Latin1NameValueTest : public NameValueTest {
protected:
    void SetUp() override {
        qelhost::HostConfig config;
        config.sessionEncoding = kEncodingLatin1;
        startHost(config);
    }
};

TEST_F(Latin1NameValueTest, BytesRoundTripInALatin1Session) {
    NameValuePair* chain = nullptr;
    ASSERT_EQ(parse("caf\xe9='cr\xe8me br\xfbl\xe9" "e' k=(\xe0, \xff)", 0x60000000u, &chain), 0u);
    EXPECT_EQ(render(chain), "caf\xe9='cr\xe8me br\xfbl\xe9" "e';k=(\xe0|\xff");
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->nameLength, 4);
    EXPECT_EQ(chain->values[0].length, 12);
    release(chain);
}

TEST_F(Latin1NameValueTest, EveryByteIsACharacter) {
    // Latin-1 has no bad bytes: all 255 non-NUL byte values survive as a quoted value.
    std::string value;
    for (int b = 1; b < 256; ++b)
        if (b != '\'') value += static_cast<char>(b);
    NameValuePair* chain = nullptr;
    ASSERT_EQ(parse("k='" + value + "'", 0, &chain), 0u);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(std::string(chain->values[0].text, static_cast<size_t>(chain->values[0].length)), value);
    release(chain);
}

}  // namespace
