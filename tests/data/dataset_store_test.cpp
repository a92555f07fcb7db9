// Data sets through the host's data services: attributes kept exactly, constraints enforced,
// member locks, options, and a data set read back identical by a second process.
#include <gtest/gtest.h>
#include <fstream>
#include <limits>
#include <sstream>
#include "library_fixture.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"
#include "host/datasets/formats.h"

using namespace qelhost::data;
using datatest::dump;

namespace {

// The data set that most tests below start from. They rely on its details: four rows with ids 1 to
// 4, the order of the variables, and the check constraint in second place. A change here has to be
// carried into their expected values.
DataSetSpec sampleSpec() {
    DataSetSpec s;
    s.label = "Sample of every kind";
    s.variables = {
        {"id", kVarNumeric, 8, "Identifier"},
        {"name", kVarCharacter, 10, "Full name", "$", 10},
        {"amount", kVarNumeric, 8, "", "", 0, 0, "", 0, 0},
        {"born", kVarNumeric, 8, "Date of birth", "DATE", 9, 0, "DATE", 9},
        {"small", kVarNumeric, 3, "Short numeric"},
        {"code", kVarCharacter, 2},
    };
    // A width and decimals without a format name, so the test shows that these are kept even when
    // the name is empty.
    s.variables[2].format = "";
    s.variables[2].formatWidth = 10;
    s.variables[2].formatDecimals = 2;
    // The missing values differ in kind and stand in both 8-byte and 3-byte fields. The ordinary
    // values of small, 1 and 1024, fit in three bytes without loss, while -0.1 needs its full
    // eight.
    s.rows = {
        {1.0, std::string("Ann"), 12.5, 0.0, 1.0, std::string("AA")},
        {2.0, std::string("Bob Baker"), missingValue('.'), 365.0, missingValue('A'), std::string("BB")},
        {3.0, std::string("Cy"), missingValue('_'), missingValue('Z'), missingValue('_'), std::string("CC")},
        {4.0, std::string("Dee \"Q\""), -0.1, -1.0, 1024.0, std::string("DD")},
    };
    // The second index spans two variables and is unique, so a pair of id and code may occur only
    // once.
    s.indexes = {{"name", {"name"}, false, 3}, {"idcode", {"id", "code"}, true, 0}};
    s.constraints = {
        {kConstraintNotNull, "name_nn", {"name"}},
        {kConstraintCheck, "id_pos", {}, "id > 0 and code ne 'ZZ'", "", "", "", 0, 0, 0, "id must be positive"},
        {kConstraintPrimaryKey, "pk", {"id"}},
    };
    // The first attribute names no variable, the second belongs to amount; one is text and the
    // other a number.
    s.attributes = {{"", "Owner", false, 0, "team"}, {"amount", "Scale", true, 100.0, ""}};
    // Keys are variable numbers counted from 1, listed in sort order, and one of them is negative.
    // They come back on the variables: id has sort position 1, and born has 0x82, which is
    // position 2 with the 0x80 bit set for the negative key.
    s.sortKeys = {1, -4};
    return s;
}

class DataSetStore : public datatest::LibraryTest {
protected:
    // Fills an open block as the services expect it: library and member names padded with blanks,
    // without a terminator, and the member's length given apart. A limit of -1 reads all
    // observations. Options may be applied to the returned block before it is opened.
    static DataSetOpenBlock block(const char* member, int32_t mode) {
        DataSetOpenBlock b{};
        std::memcpy(b.library, "LIB     ", 8);
        b.nameLength = static_cast<uint16_t>(std::strlen(member));
        std::memset(b.name, ' ', 32);
        std::memcpy(b.name, member, b.nameLength);
        b.mode = mode;
        b.observationLimit = -1;
        b.one = 1;
        return b;
    }
};

TEST_F(DataSetStore, EverythingWrittenReadsBackExactly) {
    DataSetSpec in = sampleSpec();
    ASSERT_EQ(createDataSet("lib", "sample", in), VX_OK);
    DataSetSpec out;
    ASSERT_EQ(readDataSet("lib", "sample", out), VX_OK);
    ASSERT_EQ(out.rows.size(), 4u);
    // Special missing values keep their codes bit for bit, also in a 3-byte field.
    EXPECT_EQ(missingCode(std::get<double>(out.rows[1][2])), '.');
    EXPECT_EQ(missingCode(std::get<double>(out.rows[2][2])), '_');
    EXPECT_EQ(missingCode(std::get<double>(out.rows[2][3])), 'Z');
    EXPECT_EQ(missingCode(std::get<double>(out.rows[1][4])), 'A');
    EXPECT_EQ(missingCode(std::get<double>(out.rows[2][4])), '_');
    EXPECT_EQ(std::get<double>(out.rows[3][2]), -0.1);
    // Character values come back at the full length of their variable, so "Ann" has seven blanks
    // behind it.
    EXPECT_EQ(std::get<std::string>(out.rows[0][1]), "Ann       ");
    EXPECT_EQ(out.variables[1].label, "Full name");
    EXPECT_EQ(out.variables[3].format, "DATE");
    EXPECT_EQ(out.variables[3].formatWidth, 9);
    EXPECT_EQ(out.variables[0].sortPosition, 1);
    EXPECT_EQ(out.variables[3].sortPosition, 0x82);
    ASSERT_EQ(out.indexes.size(), 2u);
    EXPECT_TRUE(out.indexes[1].unique);
    ASSERT_EQ(out.constraints.size(), 3u);
    EXPECT_EQ(out.constraints[1].message, "id must be positive");
    ASSERT_EQ(out.attributes.size(), 2u);
    EXPECT_EQ(out.attributes[1].number, 100.0);
    // Second process: the test program itself, asked to dump the data set.
    std::string dumpFile = dir_ + "/dump.txt";
    int rc = -1;
    // The environment variables carry the folder and the output file to the child. The path under
    // /proc names this very test program by the parent's ID; "self" would mean the shell instead.
    // The filter names the test SecondProcess.DumpDataSet, so renaming that test breaks this one.
    std::string cmd = "QEL_DATA_CHILD_DIR=" + dir_ + " QEL_DATA_CHILD_OUT=" + dumpFile + " /proc/" +
                      std::to_string(::getpid()) + "/exe --gtest_filter=SecondProcess.DumpDataSet 2>&1";
    std::string log = datatest::run(cmd, &rc);
    ASSERT_EQ(rc, 0) << log;
    std::ifstream f(dumpFile);
    std::stringstream ss;
    ss << f.rdbuf();
    // Both processes use the same dump function, so equal texts mean equal bits, padding and
    // attributes.
    EXPECT_EQ(ss.str(), dump(out));
    // What was written is what was read (the 3-byte field keeps its top three bytes).
    for (size_t r = 0; r < in.rows.size(); ++r)
        for (size_t v = 0; v < in.variables.size(); ++v) {
            const Value& a = in.rows[r][v];
            const Value& b = out.rows[r][v];
            if (std::holds_alternative<double>(a)) {
                // A 3-byte numeric keeps the top three bytes. The mask is applied to the written
                // value only, so the five lower bytes of the value read back must be zero.
                uint64_t mask = in.variables[v].length == 8 ? ~0ull : 0xffffff0000000000ull;
                EXPECT_EQ(bitsOf(std::get<double>(a)) & mask, bitsOf(std::get<double>(b))) << r << "," << v;
            } else {
                // The written text is padded to the declared length before comparing, as the store
                // does.
                std::string s = std::get<std::string>(a);
                s.resize(in.variables[v].length, ' ');
                EXPECT_EQ(s, std::get<std::string>(b));
            }
        }
}

TEST(SecondProcess, DumpDataSet) {
    const char* dir = std::getenv("QEL_DATA_CHILD_DIR");
    // In an ordinary run the variable is not set and the test skips itself; it does its work only
    // as the child process.
    if (!dir) GTEST_SKIP() << "run by EverythingWrittenReadsBackExactly";
    qelhost::HostRuntime host;
    ASSERT_EQ(assignLibrary("lib", dir), VX_OK);
    DataSetSpec out;
    ASSERT_EQ(readDataSet("lib", "sample", out), VX_OK);
    // The stream is a temporary, closed at the end of the statement, so the parent finds a
    // complete file once the child has ended.
    std::ofstream(std::getenv("QEL_DATA_CHILD_OUT")) << dump(out);
}

TEST_F(DataSetStore, ConstraintsAreEnforcedOnInsert) {
    DataSetSpec s = sampleSpec();
    ASSERT_EQ(createDataSet("lib", "sample", s), VX_OK);
    // A blank text counts as missing for the not-null rule, and the text check fails on code 'ZZ'
    // although its id is positive. The duplicate row repeats id 1 with another code, so the unique
    // index on id and code is satisfied and the primary key alone refuses it, with a status of its
    // own.
    struct Case {
        const char* what;
        Row row;
        StatusCode expected;
    } cases[] = {
        {"not null", {9.0, std::string(""), 1.0, 1.0, 1.0, std::string("XX")}, VX_E_CONSTRAINT},
        {"check", {-5.0, std::string("Neg"), 1.0, 1.0, 1.0, std::string("XX")}, VX_E_CONSTRAINT},
        {"check on text", {8.0, std::string("Zed"), 1.0, 1.0, 1.0, std::string("ZZ")}, VX_E_CONSTRAINT},
        {"primary key missing", {missingValue('.'), std::string("M"), 1.0, 1.0, 1.0, std::string("XX")}, VX_E_CONSTRAINT},
        {"primary key duplicate", {1.0, std::string("Again"), 1.0, 1.0, 1.0, std::string("XX")}, VX_E_DUPLICATE_KEY},
        {"good", {5.0, std::string("Eve"), 1.0, 1.0, 1.0, std::string("EE")}, VX_OK},
    };
    // Each row is appended in a call of its own, so a refused row can't take the good one with it.
    for (auto& c : cases) EXPECT_EQ(appendRows("lib", "sample", {c.row}), c.expected) << c.what;
    DataSetSpec out;
    ASSERT_EQ(readDataSet("lib", "sample", out), VX_OK);
    EXPECT_EQ(out.rows.size(), 5u);   // only the good row was added
    // A data set whose rows break its own constraint is not made at all.
    DataSetSpec bad = sampleSpec();
    // The first four rows are good and the fifth repeats id 1, so the failure comes after rows
    // have already been accepted.
    bad.rows.push_back({1.0, std::string("dup"), 1.0, 1.0, 1.0, std::string("XY")});
    EXPECT_EQ(createDataSet("lib", "bad", bad), VX_E_DUPLICATE_KEY);
    EXPECT_FALSE(dataSetExists("lib", "bad"));
    // Replacing fails the same way and leaves the old data set as it was.
    EXPECT_EQ(createDataSet("lib", "sample", bad), VX_E_DUPLICATE_KEY);
    ASSERT_EQ(readDataSet("lib", "sample", out), VX_OK);
    // Still the four original rows and the one good row appended above.
    EXPECT_EQ(out.rows.size(), 5u);
}

// Locks live outside the library: a library folder is only read. Two paths to one folder meet
// the same lock.
TEST_F(DataSetStore, LocksLeaveTheLibraryFolderAloneAndMeetThroughEveryPath) {
    ASSERT_EQ(createDataSet("lib", "sample", sampleSpec()), VX_OK);
    // The link stands beside the library folder and not in it, so that it doesn't appear in the
    // listing at the end.
    const std::string alias = dir_ + "-alias";
    std::filesystem::create_directory_symlink(dir_, alias);
    ASSERT_EQ(assignLibrary("other", alias), VX_OK);
    DataSetOpenBlock w = block("sample", kDataSetModeUpdate);
    DataSetHandle* writer = nullptr;
    ASSERT_EQ(hostsvc::vxDataSetOpen(&writer, &w), VX_OK);
    DataSetOpenBlock r = block("sample", kDataSetModeRead);
    // The block is pointed at the second library, which is the same folder under another path. The
    // open must meet the lock that the writer took through the first.
    std::memcpy(r.library, "OTHER   ", 8);
    DataSetHandle* reader = nullptr;
    EXPECT_EQ(hostsvc::vxDataSetOpen(&reader, &r), VX_E_LOCKED);
    ASSERT_EQ(hostsvc::vxDataSetClose(writer, 0), VX_OK);
    // The same open succeeds once the writer is closed, so it was the lock and not the path that
    // refused it.
    ASSERT_EQ(hostsvc::vxDataSetOpen(&reader, &r), VX_OK);
    ASSERT_EQ(hostsvc::vxDataSetClose(reader, 0), VX_OK);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // After a writer and a reader have come and gone, the folder holds the data set file and
    // nothing else.
    EXPECT_EQ(names, std::vector<std::string>{"sample.qds"});
    clearLibrary("other");
    // This removes the link itself and leaves the folder behind it for the fixture.
    std::filesystem::remove(alias);
}

TEST_F(DataSetStore, ForeignKeyChecksTheParentAndWaitsForIt) {
    DataSetSpec child;
    child.variables = {{"pid", kVarNumeric, 8}, {"what", kVarCharacter, 4}};
    ConstraintSpec fk{kConstraintForeignKey, "fk_parent", {"pid"}};
    fk.refMember = "parent";
    // With this flag the parent is looked for in the child's own library, so no library name is
    // given.
    fk.refFlags = kReferenceSameLibrary;
    child.constraints = {fk};
    // The parent does not exist yet: attaching the reference answers "locked".
    EXPECT_EQ(createDataSet("lib", "child", child), VX_E_LOCKED);
    DataSetSpec parent;
    parent.variables = {{"id", kVarNumeric, 8}};
    parent.constraints = {{kConstraintPrimaryKey, "pk", {"id"}}};
    parent.rows = {{1.0}, {2.0}};
    ASSERT_EQ(createDataSet("lib", "parent", parent), VX_OK);
    // Held for update by another holder: locked again.
    DataSetOpenBlock b = block("parent", kDataSetModeUpdate);
    DataSetHandle* held = nullptr;
    ASSERT_EQ(hostsvc::vxDataSetOpen(&held, &b), VX_OK);
    // The child still has no rows here, so the parent is needed for attaching the reference itself
    // and not just for checking values.
    EXPECT_EQ(createDataSet("lib", "child", child), VX_E_LOCKED);
    ASSERT_EQ(hostsvc::vxDataSetClose(held, 0), VX_OK);
    // A missing key refers to no parent and is accepted, next to a key of 1 that the parent has.
    child.rows = {{1.0, std::string("a")}, {missingValue('.'), std::string("none")}};
    ASSERT_EQ(createDataSet("lib", "child", child), VX_OK);
    // The parent holds only 1 and 2, so 3 is refused and 2 is accepted in the next call.
    EXPECT_EQ(appendRows("lib", "child", {{3.0, std::string("bad")}}), VX_E_CONSTRAINT);
    EXPECT_EQ(appendRows("lib", "child", {{2.0, std::string("ok")}}), VX_OK);
}

TEST_F(DataSetStore, AMemberOpenForOutputIsLockedForOthers) {
    DataSetSpec s = sampleSpec();
    ASSERT_EQ(createDataSet("lib", "sample", s), VX_OK);
    // Opening an existing member for creation starts a replacement, and the old data set stays in
    // place until the writer is closed.
    DataSetOpenBlock w = block("sample", kDataSetModeCreate);
    DataSetHandle* writer = nullptr;
    ASSERT_EQ(hostsvc::vxDataSetOpen(&writer, &w), VX_OK);
    // While the replacement is open every mode is refused, reading included, even from the same
    // process.
    for (int32_t mode : {kDataSetModeRead, kDataSetModeCreate, kDataSetModeUpdate}) {
        DataSetOpenBlock other = block("sample", mode);
        DataSetHandle* h = nullptr;
        EXPECT_EQ(hostsvc::vxDataSetOpen(&h, &other), VX_E_LOCKED) << mode;
    }
    // Discarding the new data set keeps the old one.
    ASSERT_EQ(hostsvc::vxDataSetClose(writer, kDataSetCloseDiscard), VX_OK);
    DataSetSpec out;
    ASSERT_EQ(readDataSet("lib", "sample", out), VX_OK);
    EXPECT_EQ(out.rows.size(), 4u);
    // Readers share.
    DataSetOpenBlock r1 = block("sample", kDataSetModeRead), r2 = block("sample", kDataSetModeRead);
    DataSetHandle *a = nullptr, *b2 = nullptr;
    ASSERT_EQ(hostsvc::vxDataSetOpen(&a, &r1), VX_OK);
    ASSERT_EQ(hostsvc::vxDataSetOpen(&b2, &r2), VX_OK);
    DataSetOpenBlock w2 = block("sample", kDataSetModeUpdate);
    DataSetHandle* h = nullptr;
    // Two readers may hold the member together, but an update needs it alone and is refused while
    // they are open.
    EXPECT_EQ(hostsvc::vxDataSetOpen(&h, &w2), VX_E_LOCKED);
    hostsvc::vxDataSetClose(a, 0);
    hostsvc::vxDataSetClose(b2, 0);
}

TEST_F(DataSetStore, OptionsChooseObservationsAndVariables) {
    ASSERT_EQ(createDataSet("lib", "sample", sampleSpec()), VX_OK);
    DataSetOpenBlock b = block("sample", kDataSetModeRead);
    // The options are stored in the block first and take effect at the open. Here obs counts from
    // the starting observation: firstobs=2 with obs=2 reads rows 2 and 3, not just row 2.
    ASSERT_EQ(hostsvc::vxDataSetApplyOptions(kOptionsForRead, "(firstobs=2 obs=2 keep=id name)", &b, 1), VX_OK);
    DataSetHandle* ds = nullptr;
    ASSERT_EQ(hostsvc::vxDataSetOpen(&ds, &b), VX_OK);
    const VariableDescriptor* d = nullptr;
    EXPECT_EQ(hostsvc::vxVarInfoGet(ds, 1, &d), VX_OK);
    // Variables keep their numbers in the data set when some are left out: id is still 1, and
    // amount at 3 answers that it is absent.
    EXPECT_EQ(hostsvc::vxVarInfoGet(ds, 3, &d), VX_W_VAR_ABSENT);
    std::vector<double> ids;
    for (;;) {
        StatusCode st = ds->read(ds, kReadNext, kReadFlagSequential);
        // A read may leave work pending even when its own status is fine, so the finishing call
        // has to run before the values are used. It also settles the final status, which is how
        // the end of the data arrives here.
        if (st || (ds->ioFlags & kIoFinishPending)) st = hostsvc::vxDataIoFinish(ds, st);
        if (st) {
            EXPECT_EQ(st, VX_S_END_OF_DATA);
            break;
        }
        double v = 0;
        ASSERT_EQ(hostsvc::vxDataSetGetNum(ds, 1, &v), VX_OK);
        ids.push_back(v);
        char f[9] = {};
        // The variable born is not in the keep list, yet its value can still be fetched by its
        // number. All nine characters are used, so no terminator is written and the text below is
        // built from the size of the array.
        ASSERT_EQ(hostsvc::vxDataSetGetFormatted(ds, 4, 9, f), VX_OK);   // DATE9., fills the field
        if (v == 2) {
            // 1960 is a leap year of 366 days, so day 365 counted from 1 January as day 0 is its
            // last day.
            EXPECT_EQ(std::string(f, sizeof f), "31DEC1960");
        }
    }
    EXPECT_EQ(ids, (std::vector<double>{2, 3}));
    hostsvc::vxDataSetClose(ds, 0);
    // These option texts must fail when they are applied, before any open: two that are not
    // accepted for reading, an unclosed bracket, a rename without a new name and an unclosed
    // quote.
    DataSetOpenBlock bad = block("sample", kDataSetModeRead);
    EXPECT_EQ(hostsvc::vxDataSetApplyOptions(kOptionsForRead, "bufsize=1", &bad, 1), VX_E_BAD_OPTIONS);
    EXPECT_EQ(hostsvc::vxDataSetApplyOptions(kOptionsForRead, "compress=yes", &bad, 1), VX_E_BAD_OPTIONS);
    EXPECT_EQ(hostsvc::vxDataSetApplyOptions(kOptionsForRead, "where=(id>1", &bad, 1), VX_E_BAD_OPTIONS);
    EXPECT_EQ(hostsvc::vxDataSetApplyOptions(kOptionsForRead, "rename=(id)", &bad, 1), VX_E_BAD_OPTIONS);
    EXPECT_EQ(hostsvc::vxDataSetApplyOptions(kOptionsForRead, "label='unclosed", &bad, 1), VX_E_BAD_OPTIONS);
    // The member name becomes a file name in the library folder, so one that holds a path is
    // refused at the open.
    DataSetOpenBlock evil = block("../x", kDataSetModeCreate);
    DataSetHandle* h = nullptr;
    EXPECT_EQ(hostsvc::vxDataSetOpen(&h, &evil), VX_E_BAD_NAME);
}

TEST_F(DataSetStore, WhereAndRenameOnRead) {
    ASSERT_EQ(createDataSet("lib", "sample", sampleSpec()), VX_OK);
    struct Case {
        const char* options;
        StatusCode open;
        std::string firstName;
        std::vector<double> ids;
    };
    // The expected ids show the order in which options work. A condition uses the new name after a
    // rename. With firstobs=2 obs=1 where=(id ge 3), reading starts at row 2, rows 3 and 4 pass
    // the condition, and obs keeps the first of them, which gives 3. If firstobs counted only
    // passing rows, the answer would be 4.
    const Case cases[] = {
        {"where=(id > 1 and code ne 'CC')", VX_OK, "id", {2, 4}},
        {"rename=(id=key) where=(key in (1, 3))", VX_OK, "key", {1, 3}},
        {"firstobs=2 obs=1 where=(id ge 3)", VX_OK, "id", {3}},
        {"(keep=id where=(id < 3))", VX_OK, "id", {1, 2}},
        {"where=(nosuch = 1)", VX_E_BAD_OPTIONS, "", {}},
        {"rename=(nosuch=x)", VX_E_BAD_OPTIONS, "", {}},
        {"rename=(id=name)", VX_E_BAD_OPTIONS, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        DataSetOpenBlock b = block("sample", kDataSetModeRead);
        // Applying succeeds in all the cases, also for unknown variables. Names can be compared
        // with the data set only when it is opened, so those errors appear there. Renaming id to
        // name fails because that name is already taken.
        ASSERT_EQ(hostsvc::vxDataSetApplyOptions(kOptionsForRead, c.options, &b, 1), VX_OK);
        DataSetHandle* ds = nullptr;
        ASSERT_EQ(hostsvc::vxDataSetOpen(&ds, &b), c.open);
        if (c.open != VX_OK) continue;
        const VariableDescriptor* d = nullptr;
        ASSERT_EQ(hostsvc::vxVarInfoGet(ds, 1, &d), VX_OK);
        // The descriptor's name comes with a length, which is used here instead of a terminator.
        EXPECT_EQ(std::string(d->name, static_cast<size_t>(d->nameLength)), c.firstName);
        std::vector<double> ids;
        // The loop ends at the first status that is not VX_OK. Stopping too early would show as
        // missing ids in the comparison.
        while (ds->read(ds, kReadNext, kReadFlagSequential) == VX_OK) {
            double v = 0;
            ASSERT_EQ(hostsvc::vxDataSetGetNum(ds, 1, &v), VX_OK);
            ids.push_back(v);
        }
        EXPECT_EQ(ids, c.ids);
        hostsvc::vxDataSetClose(ds, 0);
    }
}

TEST_F(DataSetStore, ConstraintListingAndExpressionRoundTrip) {
    ASSERT_EQ(createDataSet("lib", "sample", sampleSpec()), VX_OK);
    DataSetOpenBlock b = block("sample", kDataSetModeRead);
    DataSetHandle* ds = nullptr;
    ASSERT_EQ(hostsvc::vxDataSetOpen(&ds, &b), VX_OK);
    DataSetRequest r{};
    ASSERT_EQ(hostsvc::vxDataSetRequest(&r, kRequestListConstraints, ds), VX_OK);
    int n = 0;
    const DataSetRequest* check = nullptr;
    // The request block r is itself the first entry and the others hang from its next pointer, so
    // three constraints mean r and two more.
    for (const DataSetRequest* p = &r; p; p = p->next, ++n)
        if (p->kind == kConstraintCheck) check = p;
    EXPECT_EQ(n, 3);
    ASSERT_NE(check, nullptr);
    // For a check constraint this field holds the expression tree, while the name suggests a list
    // of variables; hence the cast.
    auto* tree = static_cast<const ExprNode*>(check->variables);
    ASSERT_NE(tree, nullptr);
    EXPECT_GE(tree->kind, 36);
    // Serialized, the text after the 4-byte length deserializes into the same tree.
    HostAllocator* alloc = host_->control()->requestAllocator;
    ExprPiece* piece = nullptr;
    ASSERT_EQ(hostsvc::vxExprSerialize(tree, alloc, &piece), VX_OK);
    // The length stored in the first four bytes counts those four bytes as well, so it equals the
    // length of the whole piece.
    EXPECT_EQ(hostsvc::vxPortableIntLoad(piece->bytes(), 4), piece->length);
    std::string stored(reinterpret_cast<char*>(piece->bytes()) + 4, piece->length - 4);
    // The terminating zero is added by hand and is included in the size passed to the
    // deserializer.
    stored.push_back('\0');
    ExprNode* back = nullptr;
    ASSERT_EQ(hostsvc::vxExprDeserialize(ds, stored.data(), static_cast<int32_t>(stored.size()), &back), VX_OK);
    ExprPiece* again = nullptr;
    ASSERT_EQ(hostsvc::vxExprSerialize(back, alloc, &again), VX_OK);
    // The two trees are compared through their serialized bytes, so a difference in any part that
    // is stored would show.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(again->bytes()), again->length),
              std::string(reinterpret_cast<char*>(piece->bytes()), piece->length));
    // The serializer allocates each piece with the given allocator and the caller frees it. The
    // free call takes the size, which is the header together with the bytes behind it.
    alloc->free(alloc, piece, sizeof(ExprPiece) + piece->length, 0);
    alloc->free(alloc, again, sizeof(ExprPiece) + again->length, 0);
    hostsvc::vxExprRelease(back);
    // The handle is closed last, since both the constraint's tree and the one read back were
    // obtained through it.
    hostsvc::vxDataSetClose(ds, 0);
}

TEST(DataNumbers, TextsAndPortableForms) {
    qelhost::HostRuntime host;
    char buf[16] = {};
    // All texts are written into a field of 12 characters. 1e20 has 21 digits and changes to E
    // notation, one third is cut to what fits, and a special missing value shows a dot and its
    // letter.
    struct { double v; const char* text; } standard[] = {
        {2.5, "         2.5"}, {-1, "          -1"}, {1e20, "       1E20"}, {1.0 / 3, "0.3333333333"},
        {123456789012.0, "123456789012"}, {missingValue('B'), "          .B"}};
    for (auto& c : standard) {
        ASSERT_EQ(hostsvc::vxNumberToText(nullptr, kNumberTextStandard, c.v, buf, 12), VX_OK);
        // The field is right-aligned and has no terminator, so the length is given. The expected
        // text is padded on the left to 12 characters if it is shorter.
        EXPECT_EQ(std::string(buf, 12), std::string(c.text).insert(0, 12 - std::strlen(c.text), ' ')) << c.v;
    }
    int32_t n = 0;
    // Only the digits behind the point are returned, without sign or point: -1.5 gives "5", and a
    // whole number gives a length of 0.
    ASSERT_EQ(hostsvc::vxFractionFormat(-1.5, 32, buf, 16, &n), VX_OK);
    EXPECT_EQ(std::string(buf, n), "5");
    ASSERT_EQ(hostsvc::vxFractionFormat(3.0, 32, buf, 16, &n), VX_OK);
    EXPECT_EQ(n, 0);
    // The integer part drops the sign and is cut, not rounded: rounding -12345.75 would give
    // 12346.
    ASSERT_EQ(hostsvc::vxIntegerPartFormat(-12345.75, buf, 16, &n), VX_OK);
    EXPECT_EQ(std::string(buf, n), "12345");
    uint8_t p[8];
    double special = missingValue('Q');
    hostsvc::vxPortableDoubleStore(special, p);
    EXPECT_EQ(bitsOf(hostsvc::vxPortableDoubleLoad(p)), bitsOf(special));
    // The portable form puts the highest byte first. In four bytes -2 is ff ff ff fe, so the first
    // byte is 0xff; the other order would begin with 0xfe.
    hostsvc::vxPortableIntStore(-2, 4, p);
    EXPECT_EQ(hostsvc::vxPortableIntLoad(p, 4), -2);
    EXPECT_EQ(p[0], 0xff);
    // Even in three bytes a special missing value keeps its code.
    uint8_t field[3];
    hostsvc::vxNumericFieldStore(missingValue('_'), field, 3);
    EXPECT_EQ(missingCode(hostsvc::vxNumericFieldLoad(field, 3)), '_');
    char date[19];
    int32_t id = 0;
    ASSERT_EQ(hostsvc::vxFormatLookup(nullptr, "DATETIME", 8, kFormatKindFormat, 0, &id), VX_OK);
    // The inner call turns the calendar date into a day number, the next turns that into a date
    // value, and the outer one adds the time of day. 29 February exists because 2024 is a leap
    // year.
    double dt = hostsvc::vxDatetimeFromParts(hostsvc::vxDayNumberToDate(hostsvc::vxDayNumberFromYmd(2024, 2, 29)), 13, 5, 9);
    ASSERT_EQ(hostsvc::vxFormatApply(id, &dt, 8, date, 19), VX_OK);
    // The text needs 18 characters, so a width of 19 leaves one blank in front.
    EXPECT_EQ(std::string(date, 19), " 29FEB2024:13:05:09");
    double back = 0;
    // Reads the text just written back into a number, leading blank included, with back as the
    // 8-byte target.
    NumberConversion c{0, 0, date, 19, 0, &back, 8, 0};
    int32_t inId = 0;
    ASSERT_EQ(hostsvc::vxFormatLookup(nullptr, "DATETIME", 8, kFormatKindInformat, 0, &inId), VX_OK);
    ASSERT_EQ(hostsvc::vxInformatApply(&c, inId), VX_OK);
    EXPECT_EQ(back, dt);
    // Each successful lookup is matched by a release, for the format and for the informat.
    hostsvc::vxFormatRelease(id);
    hostsvc::vxFormatRelease(inId);
    int32_t y, m, d;
    hostsvc::vxDayNumberToYmd(hostsvc::vxDateToDayNumber(hostsvc::vxDatetimeDatePart(dt)), &y, &m, &d);
    // Packs year, month and day into one number so that a single comparison checks all three.
    EXPECT_EQ(y * 10000 + m * 100 + d, 20240229);
    EXPECT_EQ(hostsvc::vxTimeHour(hostsvc::vxDatetimeTimePart(dt)), 13);
    EXPECT_EQ(hostsvc::vxTimeMinute(hostsvc::vxDatetimeTimePart(dt)), 5);
}

}  // namespace

TEST(DataNumbers, ValuesTooWideForTheFormat) {
    // Every finite double, however large, comes out in exactly the width: E notation where the
    // format falls back to the standard form, stars where no text of the format fits.
    const double largest = std::numeric_limits<double>::max();
    // F12.2 would need far more than 12 characters for 1e126, so it falls back to E notation, with
    // as many digits as the width allows: the largest double is 1.797693E308 in 12 characters and
    // 1.8E308 in 7. In three characters even 1E300 doesn't fit, which leaves stars. The date and
    // time formats have no such fallback and give stars at once. The Z format pads with blanks
    // when it falls back, not with zeros.
    struct Case {
        const char* format;
        int32_t width, decimals;
        double value;
        const char* text;
    } cases[] = {
        {"F", 12, 2, 1e126, "       1E126"},
        {"F", 12, 2, 1e300, "       1E300"},
        {"F", 12, 2, -1e300, "      -1E300"},
        {"F", 12, 2, largest, "1.797693E308"},
        {"", 8, 30, -largest, "-1.8E308"},
        {"Z", 10, 2, 1e300, "     1E300"},
        {"COMMA", 12, 2, 1e200, "       1E200"},
        {"COMMA", 12, 0, 1234567, "   1,234,567"},
        {"DOLLAR", 12, 2, -largest, "-1.79769E308"},
        {"DOLLAR", 7, 2, largest, "1.8E308"},
        {"F", 3, 0, 1e300, "***"},
        {"DATE", 9, 0, 1e300, "*********"},
        {"DATETIME", 18, 0, -1e300, "******************"},
        {"TIME", 8, 0, largest, "********"},
        {"BEST", 12, 0, largest, "1.797693E308"},
    };
    for (const auto& c : cases) {
        // The field is filled with question marks first, so a position the formatter leaves
        // unwritten fails the comparison.
        std::string out(static_cast<size_t>(c.width), '?');
        formatNumber(c.format, c.width, c.decimals, c.value, out.data());
        EXPECT_EQ(out, c.text) << c.format << " " << c.value;
    }
}
