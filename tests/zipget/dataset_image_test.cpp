// Data set images read into new data sets: values (special missing codes included), variable
// attributes, label, sort information, indexes and constraints; the target name rules; and a
// table of damaged images that each answer a clear status and create nothing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include "host/datasets/dataset_api.h"
#include "tests/zipget/zipget_test_support.h"

using namespace zgtest;
namespace qd = qelhost::data;

namespace {

// Writes a data set image as the format describes it (integers big-endian, texts UTF-8).
struct ImageWriter {
    std::string out;
    // The parameter is 64 bits wide so that a size plus a damage delta, even a negative one, is
    // summed without wrapping. The low 32 bits then go out, highest byte first: 258 gives 00 00 01
    // 02, and -1 gives FF FF FF FF.
    void i32(int64_t v) {
        for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((static_cast<uint32_t>(v) >> s) & 0xff);
    }
    void i16(int v) {
        out += static_cast<char>((v >> 8) & 0xff);
        out += static_cast<char>(v & 0xff);
    }
    void u8(int v) { out += static_cast<char>(v); }
    void be64(uint64_t v) {
        for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
    }
    // The bits are copied rather than converted, so the pattern that encodes a special missing
    // code reaches the image unchanged; be64 then fixes the byte order whatever the host's is.
    void dbl(double d) {
        uint64_t b;
        std::memcpy(&b, &d, 8);
        be64(b);
    }
    // The count includes the NUL, so an empty text still takes five bytes (count 1, then NUL) and
    // "NO" is written as 3, N, O, NUL.
    void counted(const std::string& t) {   // int32 n+1, n bytes, NUL
        i32(static_cast<int64_t>(t.size()) + 1);
        out += t;
        out += '\0';
    }
    // Here the count is exact and no NUL follows: "Oslo" takes 8 bytes, and an empty text is just
    // the four zero bytes of its count.
    void plain(const std::string& t) {
        i32(static_cast<int64_t>(t.size()));
        out += t;
    }
    void fixed8(const std::string& t) { out += (t + "        ").substr(0, 8); }
};

// Specs fill this by position in braces, so a new field belongs at the end and needs a default.
// Entries that stop early, such as CITY in sampleSpec, take the defaults for the rest.
struct Var {
    std::string name, format, informat, label;
    // 1 is numeric and 2 is character. buildImage writes a row's value as a double for 1 and as
    // counted text otherwise.
    int type;
    int length;
    int fw = 0, fd = 0, iw = 0, id = 0;
    // 0 means the variable is no sort key. Otherwise the low bits give the key's place, counted
    // from 1, and 0x80 marks it descending: 0x82 is the second key, descending.
    int sortPosition = 0;
};

// The tests use kind 1 for not null, 8 for a primary key and 16 for a foreign key; 32 stands for a
// kind the reader does not know. The reference fields are written for all kinds and stay empty
// unless the constraint is a foreign key.
struct ConstraintImage {
    int kind;
    std::string name;
    std::vector<std::string> vars;
    std::string refName, refMember;
    int refFlags = 0;
    std::string message;
};

struct ImageSpec {
    std::vector<ConstraintImage> constraints;
    std::vector<Var> vars;
    // A row needs one string per variable, in variable order. A numeric string must hold at least
    // 8 bytes, because buildImage copies that many without checking; they are in the host's byte
    // order.
    std::vector<std::vector<std::string>> rows;   // numeric values as 8 raw bytes, character as text
    std::string label = "A label";
    // Written to the head as the key count. It is independent of the variables' sortPosition
    // values, so a test can make the two disagree.
    int sortKeys = 0;
    std::vector<std::pair<std::string, std::vector<std::string>>> indexes;
    // Adds a not null constraint on the first variable, after those in constraints, so vars must
    // not be empty when it is set.
    bool notNullOn0 = false;
    // Selects the layout but is not itself written to the image; the tests pass it to the reader
    // in the member comment. From 30 on constraints carry a message, from 33 on variables have one
    // more int32, and from 34 on the head is longer and counts observations in 8 bytes.
    int version = 33;
    // damage knobs
    int wireType = 4, format = 1, headDelta = 0, varCountDelta = 0, obsLengthDelta = 0, varTag = 2, obsTag = 3;
    size_t cutBytes = 0;   // bytes dropped from the end of the image
};

std::string numeric(double d) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &d, 8);
    return s;
}

// The head and the variable records are built in buffers of their own because their byte lengths
// stand in front of them. Observations, indexes and constraints then follow in that order, the
// last two only when there are any.
std::string buildImage(const ImageSpec& sp) {
    ImageWriter head;
    // The observation length is the sum of the variable lengths, 8 + 12 + 8 = 28 for the sample.
    // It follows any length a damage case changes, so the head still agrees with the variables
    // there.
    int64_t L = 0;
    for (const auto& v : sp.vars) L += v.length;
    head.fixed8("WORK");
    head.counted("IGNORED");
    head.fixed8("DATA");
    head.counted(sp.label);
    if (sp.version >= 34)
        head.be64(sp.rows.size());
    else
        head.i32(static_cast<int64_t>(sp.rows.size()));
    // The delta changes only the number stated; the variable records written further down stay as
    // many as sp.vars has.
    head.i32(static_cast<int64_t>(sp.vars.size()) + sp.varCountDelta);
    head.i32(L + sp.obsLengthDelta);
    head.i32(L * 2 + 8);
    head.counted("");
    head.counted("NO");
    head.u8('E');
    head.i32(0);
    for (int i = 0; i < 3; ++i) {
        head.i32(0);
        head.i32(0);
    }
    head.i32(sp.sortKeys);
    head.counted(sp.sortKeys ? "SORTED" : "");
    head.i16(0);
    head.i32(static_cast<int64_t>(sp.indexes.size()));
    // A flag, not a count: two constraints still give 1. The number of constraints stands in the
    // constraint section itself.
    head.i32(sp.notNullOn0 || !sp.constraints.empty() ? 1 : 0);
    if (sp.version >= 34) {
        head.i32(0);
        head.be64(0);
    }
    ImageWriter img;
    img.i32(sp.wireType);
    img.i32(sp.format);
    // The length is measured from the start of the image, so it adds the 12 bytes of the three
    // leading int32 fields, this one included, to the size of the head.
    img.i32(static_cast<int64_t>(head.out.size()) + 12 + sp.headDelta);
    img.out += head.out;

    ImageWriter vars;
    for (const auto& v : sp.vars) {
        vars.counted(v.name);
        vars.counted(v.format);
        vars.counted(v.informat);
        vars.counted(v.label);
        vars.u8(v.type);
        vars.i32(v.length);
        vars.i16(v.fw);
        vars.i16(v.fd);
        vars.i16(v.iw);
        vars.i16(v.id);
        vars.u8(v.sortPosition);
        if (sp.version >= 33) vars.i32(0);
    }
    img.i32(sp.varTag);
    img.i32(static_cast<int64_t>(vars.out.size()));
    img.out += vars.out;
    // No count or length follows this tag. Where the observations end can be told only from an
    // observation count and from the lengths of the values themselves.
    img.i32(sp.obsTag);
    for (const auto& row : sp.rows)
        for (size_t i = 0; i < sp.vars.size(); ++i) {
            if (sp.vars[i].type == 1) {
                double d;
                std::memcpy(&d, row[i].data(), 8);
                img.dbl(d);
            } else {
                // Character values are not padded to the variable's length: an empty CITY is a
                // zero count with no bytes, although the variable has length 12.
                img.plain(row[i]);
            }
        }
    if (!sp.indexes.empty()) {
        img.i32(4);
        img.i32(static_cast<int64_t>(sp.indexes.size()));
        for (const auto& [name, vs] : sp.indexes) {
            img.i16(0);
            img.plain(name);
            img.i16(0x10);
            img.i32(static_cast<int64_t>(vs.size()));
            // The name lengths come first, then their sum, then the names run together without
            // separators. An index on CITY gives 4, 4, "CITY".
            int sum = 0;
            for (const auto& v : vs) {
                img.i16(static_cast<int>(v.size()));
                sum += static_cast<int>(v.size());
            }
            img.i32(sum);
            for (const auto& v : vs) img.out += v;
        }
    }
    // Works on a copy because the spec is const. For the sample, notNullOn0 appends NN_AMOUNT on
    // AMOUNT.
    std::vector<ConstraintImage> cs = sp.constraints;
    if (sp.notNullOn0) cs.push_back({1, "NN_" + sp.vars[0].name, {sp.vars[0].name}, "", "", 0, "must be given"});
    if (!cs.empty()) {
        img.i32(5);
        img.i32(static_cast<int64_t>(cs.size()));
        for (const auto& c : cs) {
            img.i32(c.kind);
            img.counted(c.name);
            img.i32(0);
            img.i32(0);
            img.counted(c.refName);
            // These 8 bytes name the library of the referenced data set. A foreign key points into
            // TLIB, the library the tests retrieve into; other kinds leave NULs.
            img.out += c.kind == 16 ? std::string("TLIB    ") : std::string(8, '\0');
            img.counted(c.refMember);
            img.i32(c.refFlags);
            img.i32(static_cast<int64_t>(c.vars.size()));
            // Unlike in the index section, lengths and sum include a NUL after each name: "ID"
            // counts as 3.
            int sum = 0;
            for (const auto& v : c.vars) {
                img.i16(static_cast<int>(v.size()) + 1);
                sum += static_cast<int>(v.size()) + 1;
            }
            img.i32(sum);
            for (const auto& v : c.vars) img.out += v + '\0';
            img.counted("");
            if (sp.version >= 30) img.counted(c.message);
        }
    }
    // Taking the smaller value keeps the unsigned subtraction from wrapping: a cut larger than the
    // image leaves an empty image.
    img.out.resize(img.out.size() - std::min(sp.cutBytes, img.out.size()));
    return img.out;
}

// A well-formed image for the tests to vary: an ascending key on AMOUNT, a city with a two-byte
// letter, an empty city, and SCORE holding the missing codes A, _ and the plain one. The index
// BROKEN names a variable that does not exist, which must not stop the retrieval.
ImageSpec sampleSpec() {
    ImageSpec sp;
    sp.vars = {{"AMOUNT", "DOLLAR", "", "Amount paid", 1, 8, 10, 2, 0, 0, 1},
               {"CITY", "$", "$", "City", 2, 12},
               {"SCORE", "BEST", "", "", 1, 8, 12}};
    sp.sortKeys = 1;
    sp.rows = {{numeric(12.5), "Zürich", numeric(1)},
               {numeric(-3), "Oslo", numeric(qd::missingValue('A'))},
               {numeric(7), "", numeric(qd::missingValue('_'))},
               {numeric(8), "Bergen", numeric(qd::missingValue('.'))}};
    sp.indexes = {{"CITY", {"CITY"}}, {"BROKEN", {"NOSUCH"}}};
    return sp;
}

}  // namespace

class DataSetImageTest : public ZipgetTest {
protected:
    // A failed assignment here is fatal, so the test body does not run without TLIB.
    void SetUp() override {
        ZipgetTest::SetUp();
        libDir_ = dir_ + "/lib";
        ASSERT_EQ(qd::assignLibrary("TLIB", libDir_), VX_OK);
    }
    PackageHandle* packageWith(const std::string& name, const std::string& memberName, const std::string& image,
                               int version, size_t nobs) {
        return packageWith(name, memberName, image, version, std::to_string(nobs));
    }
    // The type, version and observation count travel in the member's comment, outside the image,
    // so a test can make them contradict it. The open is checked with EXPECT because ASSERT cannot
    // be used in a function that returns a value; callers must check the handle for null.
    PackageHandle* packageWith(const std::string& name, const std::string& memberName, const std::string& image,
                               int version, const std::string& nobs) {
        std::string comment = "__type__=dataset __version__=" + std::to_string(version) + " __nobs__=" + nobs;
        PackageHandle* p = nullptr;
        StatusCode st = open(makeArchive(name, metadataV2(), {{memberName, comment, image}}), &p);
        EXPECT_EQ(st, VX_OK);
        return p;
    }
    std::string libDir_;
};

// Retrieves an image into TLIB and reads the new data set back through the store's own interface,
// so the comparison does not depend on the reader under test.
TEST_F(DataSetImageTest, ImageBecomesAnIdenticalDataSet) {
    ImageSpec sp = sampleSpec();
    sp.notNullOn0 = true;
    sp.constraints = {{32, "ODDKIND", {"AMOUNT"}, "", "", 0, ""}};   // no such kind: a note, not silence
    PackageHandle* p = packageWith("ds.qpk", "sales#001.qad", buildImage(sp), sp.version, sp.rows.size());
    ASSERT_NE(p, nullptr);
    PackageEntry* e = p->entries;
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->kind, ENTRY_DATASET);
    // The lower-case libref and member name must end up as TLIB and SALES, the names the data set
    // is read back under.
    ASSERT_EQ(ops_.retrieveDataSet(inst_, e, "tlib    ", 0, nullptr), VX_OK);   // name from the member, "#001" dropped
    qd::DataSetSpec back;
    ASSERT_EQ(qd::readDataSet("TLIB", "SALES", back), VX_OK);
    EXPECT_EQ(back.label, "A label");
    ASSERT_EQ(back.variables.size(), 3u);
    EXPECT_EQ(back.variables[0].name, "AMOUNT");
    EXPECT_EQ(back.variables[0].label, "Amount paid");
    EXPECT_EQ(back.variables[0].format, "DOLLAR");
    EXPECT_EQ(back.variables[0].formatWidth, 10);
    EXPECT_EQ(back.variables[0].formatDecimals, 2);
    EXPECT_EQ(back.variables[1].type, kVarCharacter);
    EXPECT_EQ(back.variables[1].length, 12);
    ASSERT_EQ(back.rows.size(), 4u);
    EXPECT_EQ(std::get<double>(back.rows[0][0]), 12.5);
    // Seven bytes, as the ü takes two in UTF-8. Comparing a prefix leaves any padding up to length
    // 12 out of the check.
    EXPECT_EQ(std::get<std::string>(back.rows[0][1]).substr(0, 7), "Zürich");
    EXPECT_EQ(qd::missingCode(std::get<double>(back.rows[1][2])), 'A');
    EXPECT_EQ(qd::missingCode(std::get<double>(back.rows[3][2])), '.');
    EXPECT_EQ(qd::missingCode(std::get<double>(back.rows[2][2])), '_');
    ASSERT_EQ(back.sortKeys.size(), 1u);
    EXPECT_EQ(back.sortKeys[0], 1);
    ASSERT_EQ(back.indexes.size(), 1u);   // the index on a missing variable is skipped with a note
    EXPECT_EQ(back.indexes[0].name, "CITY");
    // The image carries two constraints; the one left is the not null on AMOUNT, and the unknown
    // kind shows up in a message.
    ASSERT_EQ(back.constraints.size(), 1u);
    EXPECT_TRUE(messagesContain(host(), "ODDKIND"));
    // The retrieved constraint is enforced by the store.
    EXPECT_EQ(qd::appendRows("TLIB", "SALES", {{qd::missingValue('.'), std::string("Bern"), 1.0}}), VX_E_CONSTRAINT);
    // The same row with AMOUNT given is accepted, which shows that the missing value caused the
    // refusal and not the shape of the row.
    EXPECT_EQ(qd::appendRows("TLIB", "SALES", {{4.0, std::string("Bern"), 1.0}}), VX_OK);
}

TEST_F(DataSetImageTest, TargetNamesAndEmptyDataSet) {
    ImageSpec sp = sampleSpec();
    sp.rows.clear();
    sp.indexes.clear();
    // A name taken from the member is cut to 32 characters, while a name of 33 characters given by
    // the caller is refused further down.
    std::string stem40(40, 'N');
    PackageHandle* p = packageWith("names.qpk", stem40 + ".qad", buildImage(sp), sp.version, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ops_.retrieveDataSet(inst_, p->entries, "TLIB    ", 0, nullptr), VX_OK);
    EXPECT_TRUE(qd::dataSetExists("TLIB", std::string(32, 'N')));
    // The "#" and what follows is dropped from a given name as well: "COPY#123" makes COPY,
    // "A#123" makes A.
    ASSERT_EQ(ops_.retrieveDataSet(inst_, p->entries, "TLIB    ", 8, "COPY#123"), VX_OK);
    EXPECT_TRUE(qd::dataSetExists("TLIB", "COPY"));
    ASSERT_EQ(ops_.retrieveDataSet(inst_, p->entries, "TLIB    ", 5, "A#123"), VX_OK);
    EXPECT_TRUE(qd::dataSetExists("TLIB", "A"));
    EXPECT_TRUE(statusIs(ops_.retrieveDataSet(inst_, p->entries, "TLIB    ", 33, std::string(33, 'X').c_str()),
                         PUB_E_NAME_TOO_LONG));
    qd::DataSetSpec back;
    ASSERT_EQ(qd::readDataSet("TLIB", "COPY", back), VX_OK);
    EXPECT_EQ(back.variables.size(), 3u);
    EXPECT_TRUE(back.rows.empty());
}

TEST_F(DataSetImageTest, DamagedImagesAnswerAClearStatusAndCreateNothing) {
    struct Case {
        const char* what;
        // Lambdas without captures convert to this plain function pointer. They change a fresh
        // sample per case, so damages do not add up.
        void (*damage)(ImageSpec&);
        StatusCode expected;
    } cases[] = {
        {"wire type", [](ImageSpec& s) { s.wireType = 5; }, PUB_E_NOT_DATASET_ENTRY},
        {"image format", [](ImageSpec& s) { s.format = 2; }, PUB_E_DS_VERSION},
        {"head length too large", [](ImageSpec& s) { s.headDelta = 1 << 20; }, PUB_E_IMAGE_DAMAGED},
        {"head length too small", [](ImageSpec& s) { s.headDelta = -40; }, PUB_E_IMAGE_DAMAGED},
        {"variable count too large", [](ImageSpec& s) { s.varCountDelta = 1000000; }, PUB_E_IMAGE_DAMAGED},
        {"lengths past the record", [](ImageSpec& s) { s.obsLengthDelta = -1; }, PUB_E_IMAGE_DAMAGED},
        {"variables tag", [](ImageSpec& s) { s.varTag = 3; }, PUB_E_DS_VERSION},
        // The record is sized by the observation length only once it matches the variables.
        {"observation length of 2 GB", [](ImageSpec& s) { s.obsLengthDelta = 2000000000; }, PUB_E_IMAGE_DAMAGED},
        {"character length of 1 GB", [](ImageSpec& s) { s.vars[1].length = 1 << 30; }, PUB_E_IMAGE_DAMAGED},
        {"numeric length of 9", [](ImageSpec& s) { s.vars[0].length = 9; }, PUB_E_IMAGE_DAMAGED},
        {"character length of 0", [](ImageSpec& s) { s.vars[1].length = 0; }, PUB_E_IMAGE_DAMAGED},
        // Every length read is bounded by the member exactly: one byte missing is damage.
        {"image one byte short", [](ImageSpec& s) { s.cutBytes = 1; }, PUB_E_IMAGE_DAMAGED},
    };
    for (const auto& c : cases) {
        // Cleared per case so that the last message, looked at below, belongs to this image.
        host().clearIssuedMessages();
        ImageSpec sp = sampleSpec();
        c.damage(sp);
        // The recorded count matches the rows, so the case's own damage is the one thing wrong.
        // For the byte cut off, that is the last letter of NOSUCH, since the index section ends
        // the sample image.
        PackageHandle* p = packageWith(std::string("bad-") + c.what + ".qpk", "bad.qad", buildImage(sp), sp.version,
                                       sp.rows.size());
        ASSERT_NE(p, nullptr);
        StatusCode st = ops_.retrieveDataSet(inst_, p->entries, "TLIB    ", 3, "BAD");
        EXPECT_TRUE(statusIs(st, c.expected)) << c.what << " " << std::hex << st;
        EXPECT_FALSE(qd::dataSetExists("TLIB", "BAD")) << c.what;
        if (std::string(c.what) == "character length of 0") {
            // named, not left to the host's "argument not valid"
            ASSERT_FALSE(host().issuedMessages().empty());
            EXPECT_NE(host().issuedMessages().back().find("Variable CITY of the data set image has length 0"),
                      std::string::npos) << host().issuedMessages().back();
        }
        close(p);
    }
    // An observation count beyond the stored observations stops at the end of the member.
    ImageSpec sp = sampleSpec();
    // The image's head still says 4 observations; the count of 1000 stands in the member comment
    // alone.
    PackageHandle* p = packageWith("short-obs.qpk", "short.qad", buildImage(sp), sp.version, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(statusIs(ops_.retrieveDataSet(inst_, p->entries, "TLIB    ", 5, "SHORT"), PUB_E_IMAGE_DAMAGED));
    // Entry versions above 34 are refused before anything is read.
    PackageHandle* q = packageWith("v35.qpk", "v35.qad", buildImage(sampleSpec()), 35, 3);
    ASSERT_NE(q, nullptr);
    // The recorded count of 3 is wrong for this image of 4 rows too, so the expected status also
    // shows that the version is judged before the count.
    EXPECT_TRUE(statusIs(ops_.retrieveDataSet(inst_, q->entries, "TLIB    ", 3, "V35"), PUB_E_ENTRY_VERSION));
}

// A variable's sort position names a key only within the head's key count: a writer that could
// not read the sort information writes a count of 0 and leaves the positions as they are.
TEST_F(DataSetImageTest, SortPositionsBeyondTheHeadsKeyCountAreNoKeys) {
    struct Case {
        const char* what;
        int keyCount;
        std::vector<int> positions;         // of AMOUNT, CITY, SCORE
        // Signed variable numbers counted from 1, in key order, negative for descending. Positions
        // {0x82, 1, 0} with count 2 make CITY the first key and AMOUNT the second, descending: {2,
        // -1}. With count 1, the position 3 of SCORE is past the count and gives no key.
        std::vector<int32_t> keys;          // the sort keys the data set gets
    } cases[] = {
        {"positions, count 0", 0, {1, 0x82, 0}, {}},
        {"a position past the count", 1, {1, 0, 3}, {1}},
        {"keys as counted", 2, {0x82, 1, 0}, {2, -1}},
        {"count above the variables", 5, {0, 0, 1}, {3}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case a data set of its own, SORTED1 to SORTED4. The retrieve call passes 7 as
        // the name length, so the number must stay a single digit.
        const std::string name = "SORTED" + std::to_string(++n);
        ImageSpec sp = sampleSpec();
        sp.sortKeys = c.keyCount;
        for (size_t i = 0; i < c.positions.size(); ++i) sp.vars[i].sortPosition = c.positions[i];
        PackageHandle* p = packageWith(std::string("sort-") + c.what + ".qpk", "sorted.qad", buildImage(sp), sp.version,
                                       sp.rows.size());
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(ops_.retrieveDataSet(inst_, p->entries, "TLIB    ", 7, name.c_str()), VX_OK);
        qd::DataSetSpec back;
        ASSERT_EQ(qd::readDataSet("TLIB", name, back), VX_OK);
        EXPECT_EQ(back.rows.size(), sp.rows.size());
        EXPECT_EQ(back.sortKeys, c.keys);
        close(p);
    }
}

// The recorded observation count must be the image's: another count, or one that is no whole
// number, is damage of that entry (it stays listed) and leaves no data set, with an index after
// the observations or none.
TEST_F(DataSetImageTest, ARecordedCountOtherThanTheImagesIsDamage) {
    // The right count must stay first, as the loop treats entry 0 as the good one. The large value
    // is 2 to the power 62, which overflows 64 bits when multiplied by the observation length of
    // 28.
    const std::vector<std::string> counts = {"4", "0", "1", "3", "5", "4611686018427387904", "abc", "-1", "''", "4x", "2.5"};
    for (bool indexed : {false, true}) {
        ImageSpec sp = sampleSpec();
        if (!indexed) sp.indexes.clear();
        const std::string image = buildImage(sp);   // 4 observations
        std::vector<MemberSpec> members;
        for (size_t k = 0; k < counts.size(); ++k)
            members.push_back({"c" + std::to_string(k) + ".qad",
                               "__type__=dataset __version__=" + std::to_string(sp.version) + " __nobs__=" + counts[k],
                               image});
        PackageHandle* p = nullptr;
        ASSERT_EQ(open(makeArchive(indexed ? "counts-indexed.qpk" : "counts.qpk", metadataV2(), members), &p), VX_OK);
        size_t k = 0;
        // Pairs entries with counts by position, so the package must list its entries in the order
        // the members were written.
        for (PackageEntry* e = p->entries; e; e = e->next, ++k) {
            SCOPED_TRACE(counts[k] + (indexed ? " indexed" : ""));
            StatusCode st = ops_.retrieveDataSet(inst_, e, "TLIB    ", 7, "COUNTED");
            if (k == 0) {   // the right count
                EXPECT_EQ(st, VX_OK);
                // The good data set is removed at once; otherwise the checks that no COUNTED
                // exists would fail for the damaged entries after it.
                ASSERT_EQ(qd::deleteDataSet("TLIB", "COUNTED"), VX_OK);
                continue;
            }
            EXPECT_TRUE(statusFailed(st)) << std::hex << st;
            // With an index behind the observations, a wrong count can run into index bytes and
            // fail in another way, so the exact status is asked for only without one.
            if (!indexed) EXPECT_TRUE(statusIs(st, PUB_E_IMAGE_DAMAGED)) << std::hex << st;
            EXPECT_FALSE(qd::dataSetExists("TLIB", "COUNTED"));
        }
        EXPECT_EQ(k, counts.size());   // every entry listed, whatever its count
        close(p);
    }
}

// The child is retrieved before the parent it refers to, so its foreign key cannot be added yet.
// It must be held back, added when the package closes, and enforced from then on.
TEST_F(DataSetImageTest, ReferenceConstraintWaitsForPackageClose) {
    ImageSpec parent;
    parent.vars = {{"ID", "", "", "", 1, 8}, {"NAME", "", "", "", 2, 8}};
    parent.rows = {{numeric(1), "one"}, {numeric(2), "two"}};
    parent.constraints = {{8, "PK_ID", {"ID"}, "", "", 0, ""}};
    ImageSpec child;
    child.vars = {{"PID", "", "", "", 1, 8}, {"WHAT", "", "", "", 2, 8}};
    child.rows = {{numeric(1), "a"}, {numeric(2), "b"}};
    // The values 1 and 2 of PID both occur as ID in the parent, so the constraint can be added
    // once PARENT is there.
    child.constraints = {{16, "FK_PID", {"PID"}, "PK_ID", "PARENT", 0x20, "no such parent"}};
    std::string comment = "__type__=dataset __version__=33 __nobs__=2";
    PackageHandle* p = nullptr;
    ASSERT_EQ(open(makeArchive("fk.qpk", metadataV2(),
                               {{"child.qad", comment, buildImage(child)}, {"parent.qad", comment, buildImage(parent)}}),
                   &p),
              VX_OK);
    host().clearIssuedMessages();
    ASSERT_EQ(ops_.retrieveDataSet(inst_, entryNamed(p, "child.qad"), "TLIB    ", 0, nullptr), VX_OK);
    EXPECT_TRUE(messagesContain(host(), "wait for the package to be closed"));
    ASSERT_EQ(ops_.retrieveDataSet(inst_, entryNamed(p, "parent.qad"), "TLIB    ", 0, nullptr), VX_OK);
    close(p);
    EXPECT_TRUE(messagesContain(host(), "were added when the package was closed"));
    qd::DataSetSpec back;
    ASSERT_EQ(qd::readDataSet("TLIB", "CHILD", back), VX_OK);
    ASSERT_EQ(back.constraints.size(), 1u);
    EXPECT_EQ(back.constraints[0].kind, kConstraintForeignKey);
    EXPECT_TRUE(back.constraints[0].active);
    // No parent has ID 9, so the refusal proves that the constraint is enforced and not just
    // listed.
    EXPECT_EQ(qd::appendRows("TLIB", "CHILD", {{9.0, std::string("orphan")}}), VX_E_CONSTRAINT);
    // A second close runs nothing again.
    host().clearIssuedMessages();
    EXPECT_EQ(ops_.closePackage(inst_, nullptr, nullptr, nullptr), VX_OK);
    EXPECT_FALSE(messagesContain(host(), "were added"));
}

TEST_F(DataSetImageTest, SavedLoadOfADeletedPackageIsDiscarded) {
    ImageSpec child;
    child.vars = {{"PID", "", "", "", 1, 8}};
    // The parent is not in the archive, so the foreign key is still waiting when the package is
    // deleted.
    child.rows = {{numeric(1)}};
    child.constraints = {{16, "FK_PID", {"PID"}, "PK_ID", "NOPARENT", 0x20, ""}};
    PackageHandle* p = nullptr;
    std::string archive = makeArchive("fkdel.qpk", metadataV2(),
                                      {{"child.qad", "__type__=dataset __version__=33 __nobs__=1", buildImage(child)}});
    ASSERT_EQ(open(archive, &p), VX_OK);
    ASSERT_EQ(ops_.retrieveDataSet(inst_, p->entries, "TLIB    ", 0, nullptr), VX_OK);
    // The handle leaves the fixture's list of open packages first, because deletePackage ends its
    // life and it must not be closed again.
    std::erase(open_, p);
    EXPECT_EQ(ops_.deletePackage(inst_, p, nullptr, nullptr), VX_OK);
    // Nothing is left to run on the freed package; terminate and the leak check see no load.
    host().clearIssuedMessages();
    EXPECT_EQ(ops_.closePackage(inst_, nullptr, nullptr, nullptr), VX_OK);
    EXPECT_FALSE(messagesContain(host(), "were added"));
    // Deleting the package drops the waiting constraint but keeps the data set already retrieved
    // from it.
    EXPECT_TRUE(qd::dataSetExists("TLIB", "CHILD"));
}

TEST_F(DataSetImageTest, VersionDecidesHowCharacterValuesAreStored) {
    // Without package data (or with one this reader refuses) the package is not marked UTF-8;
    // an image of version 31 or later still holds counted UTF-8 values.
    ImageSpec sp = sampleSpec();
    sp.indexes.clear();
    const char* metadata[] = {"null", "{\"version\":3}"};
    for (const char* m : metadata) {
        std::string name = std::string("nometa-") + (m[0] == 'n' ? "none" : "v3") + ".qpk";
        PackageHandle* p = nullptr;
        std::string comment = "__type__=dataset __version__=33 __nobs__=" + std::to_string(sp.rows.size());
        StatusCode st = open(makeArchive(name, m, {{"sales.qad", comment, buildImage(sp)}}), &p);
        ASSERT_FALSE(statusFailed(st)) << m;
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(ops_.retrieveDataSet(inst_, entryNamed(p, "sales.qad"), "TLIB    ", 0, nullptr), VX_OK) << m;
        qd::DataSetSpec back;
        ASSERT_EQ(qd::readDataSet("TLIB", "SALES", back), VX_OK);
        ASSERT_EQ(back.rows.size(), 4u);
        EXPECT_EQ(std::get<std::string>(back.rows[0][1]).substr(0, 7), "Zürich") << m;
        // The last row is checked as well because values are found by walking the counts: a
        // misread ü or empty city in an earlier row would shift all that follows.
        EXPECT_EQ(std::get<std::string>(back.rows[3][1]).substr(0, 6), "Bergen") << m;
        EXPECT_EQ(std::get<double>(back.rows[3][0]), 8) << m;
        // Both passes retrieve into SALES, so the first result must go before the second package
        // is read.
        qd::deleteDataSet("TLIB", "SALES");
        close(p);
    }
}
