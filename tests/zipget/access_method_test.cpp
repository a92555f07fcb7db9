// The host pieces the transport names: the option scanner with the pieces pushed as the
// transport pushes them, and the access method ARCZ64AM reading members and nested members.
#include "host/arcread/archive_member_method.h"
#include "tests/zipget/zipget_test_support.h"

using namespace zgtest;

namespace {

// Owns the option list that parsePieces grows through its list pointer. The destructor frees it on
// each way out of a test, also after a failed parse or a failed ASSERT, so parsePieces takes it by
// reference and never copies it.
struct Options {
    FileOptionList* list = nullptr;
    ~Options() { vxFileOptionsFree(list); }
};

// Pushes the pieces in order and parses the options the way the transport does.
StatusCode parsePieces(std::initializer_list<std::string> pieces, Options& out) {
    HostScanner* s = vxScannerCreate(nullptr, 1);
    if (!s) return VX_E_NOMEM;
    vxScannerInit(s);
    for (const auto& p : pieces) vxScanTextAdd(s, p.data(), static_cast<int32_t>(p.size()));
    StatusCode st = VX_OK;
    int32_t code = vxScanNext(s, kScanFirst);
    // Each turn starts on the first token of an option, and used tells how many tokens that option
    // took. Skipping exactly that many puts the scanner on the next option. A parse that succeeds
    // but consumes nothing ends the loop, which would otherwise spin forever.
    while (code != kScanEnd && code != kScanStatementEnd) {
        int32_t used = 0;
        st = vxExtFileOptionsParse("        ", nullptr, "ARCZ64AM", 4, s, &used, &out.list);
        if (st != VX_OK || used <= 0) break;
        for (int32_t i = 0; i < used; ++i) code = vxScanNext(s, kScanNextToken);
    }
    vxScannerFree(s);
    return st;
}

// Doubles each quote inside the name, so a"b becomes "a""b" and the scanner can tell an inner
// quote from the closing one.
std::string quotedName(const std::string& name) {
    std::string q = "\"";
    for (char c : name) {
        q += c;
        if (c == '"') q += '"';
    }
    return q + "\"";
}

}  // namespace

TEST_F(ZipgetTest, ScannerKeepsAQuotedMemberNameWhole) {
    std::string evil = "a\" ENCODING=UTF8 MEMBER=\"other.txt";
    Options o;
    // The scanner reads the piece pushed last first, so each option is pushed as value, equals
    // sign, name. ENCODING=UTF8 therefore comes out ahead of MEMBER.
    ASSERT_EQ(parsePieces({quotedName(evil), "=", "MEMBER", "UTF8", "=", "ENCODING"}, o), VX_OK);
    std::vector<std::pair<std::string, std::string>> got;
    for (const FileOption* f = vxFileOptionsFirst(o.list); f; f = f->next)
        got.emplace_back(std::string(f->name, static_cast<size_t>(f->nameLength)),
                         f->value ? std::string(f->value, static_cast<size_t>(f->valueLength)) : "");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"ENCODING", "UTF8"}));
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"MEMBER", evil}));

    qelhost::arcread::MemberOptions mo;
    ASSERT_EQ(qelhost::arcread::parseMemberOptions(o.list, mo), VX_OK);
    EXPECT_EQ(mo.member, evil);
    EXPECT_TRUE(mo.utf8);

    Options unterminated;
    EXPECT_EQ(parsePieces({"\"open", "=", "MEMBER"}, unterminated), VX_E_BAD_ARGUMENT);
}

TEST_F(ZipgetTest, AccessMethodReadsMembersAndNestedMembers) {
    // 30000 bytes exceed the 8092-byte read buffer, so this member takes at least four reads.
    std::string inner = makeArchive("am-inner.qpk", metadataV2(), {{"deep.txt", "", std::string(30000, 'd')}});
    std::string top = makeArchive("am-top.qpk", metadataV2(),
                                  {{"top.txt", "", "top text"}, {"in.qpk", "__type__=package", readFile(inner)}});
    auto readAll = [&](const std::string& member, std::string& out) {
        Options o;
        StatusCode st = parsePieces({quotedName(member), "=", "MEMBER"}, o);
        if (st != VX_OK) return st;
        HostFile* f = nullptr;
        st = qelhost::arcread::openArchiveMember(nullptr, top.data(), static_cast<int32_t>(top.size()), o.list, nullptr,
                                                 &f);
        if (st != VX_OK) return st;
        char buf[8092];
        // The end of the data arrives as a status other than VX_OK, and the count from that last
        // call is dropped. The file is released before the status is judged, so end and error
        // share one path.
        for (;;) {
            int32_t n = 0;
            st = f->read(f, buf, sizeof buf, &n);
            if (st != VX_OK) break;
            out.append(buf, static_cast<size_t>(n));
        }
        reinterpret_cast<HostFileReleaseFn>(f->reserved2)(f);
        return statusIs(st, VX_S_END_OF_DATA) ? VX_OK : st;
    };
    std::string a, b, c;
    ASSERT_EQ(readAll("top.txt", a), VX_OK);
    EXPECT_EQ(a, "top text");
    ASSERT_EQ(readAll("in.qpk:deep.txt", b), VX_OK);
    EXPECT_EQ(b, std::string(30000, 'd'));
    // The nested archive is found here, but the name after the colon is not in it.
    EXPECT_TRUE(statusIs(readAll("in.qpk:missing.txt", c), ARC_E_MEMBER_ABSENT));
    qelhost::arcread::MemberOptions mo;
    mo.member = "in.qpk:deep.txt";
    EXPECT_EQ(qelhost::arcread::memberPhysicalName(top, mo), top + ":in.qpk:deep.txt");
}
