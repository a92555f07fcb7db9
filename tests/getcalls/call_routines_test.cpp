// The call routines through the call-routine runtime, against the tests' in-memory transport
// (host module REQGET, row FROM_REQUESTER).
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include "archive/archive_state.h"
#include "common/services/net_types.h"
#include "common/services/queue_types.h"
#include "getcalls/call_frame.h"
#include "common/status.h"
#include "common/contract/retrieval_session.h"
#include "host/core/host_services_impl.h"
#include "tests/getcalls/call_support.h"
#include "tests/getcalls/fake_transport.h"
#include "tests/support/host_fixture.h"

using namespace calltest;
namespace fake = faketransport;

namespace {

// A search that spins ends the test program instead of the whole run's time.
struct Watchdog {
    // A process has one pending alarm, so a second Watchdog would replace the first. Unless
    // SIGALRM is handled, its default action ends the process; the destructor's alarm(0) cancels
    // it, so a test that finishes in time leaves nothing ticking for the next one.
    explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
    ~Watchdog() { ::alarm(0); }
};

// Base of most tests here. Each test gets a host with the call routines loaded and a reset fake
// transport, makes calls through Call, and checks three places: the call's own arguments, the
// fake's log of what reached the transport, and the session block the routines keep between calls.
class CallRoutines : public HostTest {
protected:
    void SetUp() override {
        // The tests compare absolute figures from the fake's log and set up its configuration
        // themselves, so nothing may carry over from the test before.
        fake::reset();
        HostTest::SetUp();
        ASSERT_EQ(qelhost::callrt::loadRoutines(), 0u);
    }

    // RETRIEVE_PACKAGE through FROM_REQUESTER; returns the call (id in 1, count in 4, rc in 5).
    Call retrieve(std::string_view word = "FROM_REQUESTER") {
        // The zero expected from run only says that the routine was found and its arguments
        // accepted. How the retrieval went is in argument 5, which is why callers can use this
        // helper for retrievals meant to fail.
        Call c;
        c.n().c(word).c("memory:package").n().n();
        EXPECT_EQ(c.run("RETRIEVE_PACKAGE"), 0u);
        return c;
    }

    // Looks for the text as a substring of the messages the host has collected so far, so a
    // message from an earlier call of the same test also counts.
    bool issued(std::string_view text) {
        auto m = host().issuedMessages();
        return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
    }

    // The session block is found by its name in the session's own scope. The lookup's status is
    // dropped and the pointer starts as null, so a session without a block is seen as nullptr,
    // which the session-end test relies on.
    RetrievalSession* session() {
        void* block = nullptr;
        hostsvc::vxNameGet(host().session(), kNameScopeOwn, "_GCB_ZOVA", 9, &block, 0);
        return static_cast<RetrievalSession*>(block);
    }

    // Entry ids of the first retrieval: the package record is 1, its entries follow.
    static double entryId(int index, int base = 1) { return base + 1 + index; }
};

TEST_F(CallRoutines, RoutineTableAsTheHostReadsIt) {
    std::vector<qelhost::callrt::RoutineInfo> rows;
    ASSERT_EQ(qelhost::callrt::loadRoutines(&rows), 0u);
    struct Row {
        const char* name;
        int min, max;
        uint32_t kinds;
    };
    // Rows are compared by position, so the order of the table is checked along with its contents.
    // A maximum of 0 sets no upper limit: RETRIEVE_DATASET has 4 and 0 here and takes twelve
    // arguments in the next test, while RETRIEVE_FILE with 3 and 3 refuses a fourth.
    const Row expected[] = {
        {"RETRIEVE_PACKAGE", 5, 0, 0x00095a95}, {"RETRIEVE_FILE", 3, 3, 0x00000151},
        {"RETRIEVE_DATASET", 4, 0, 0x12492a91}, {"RETRIEVE_HTML", 11, 0, 0x3edb6d91},
        {"RETRIEVE_NESTED", 7, 7, 0x00175d69},  {"RETRIEVE_MDDB", 4, 4, 0x00000a91},
        {"RETRIEVE_DMDB", 4, 4, 0x00000a91},    {"RETRIEVE_FDB", 4, 4, 0x00000a91},
        {"RETRIEVE_SQLVIEW", 4, 4, 0x00000a91}, {"RETRIEVE_REF", 4, 4, 0x00000a91},
        {"RETRIEVE_CATALOG", 4, 4, 0x00000a91}, {"RETRIEVE_VIEWER", 3, 5, 0x00002551},
    };
    // A fatal check, because the loop below indexes expected by the number of rows loaded and
    // would run past its end if there were more.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(rows[i].name, expected[i].name);
        EXPECT_EQ(rows[i].minArgs, expected[i].min);
        EXPECT_EQ(rows[i].maxArgs, expected[i].max);
        EXPECT_EQ(rows[i].kinds, expected[i].kinds);
    }
    HostModule* module = nullptr;
    void* entry = nullptr;
    ASSERT_EQ(qelhost::loadModuleEntry("GETCALLS", &module, &entry), 0u);
    // The loader hands back an untyped address, so this cast has to match the signature the
    // module's entry really has. The entry is asked for 3 and must answer null.
    EXPECT_EQ(reinterpret_cast<void* (*)(int32_t)>(entry)(3), nullptr);
    hostsvc::vxModuleRelease(module, 0);
}

TEST_F(CallRoutines, ArgumentCountsAndTypesAreCheckedFromTheTable) {
    struct Case {
        const char* routine;
        const char* shape;   // n numeric, c character
        StatusCode expected;
    };
    // The count is checked before the types: "ncnn" for RETRIEVE_PACKAGE is one argument short and
    // also has a number in third place, and the count is what gets reported. In the second
    // RETRIEVE_HTML shape the ninth argument is the one of the wrong type, as only the tenth may
    // be either.
    const Case cases[] = {
        {"RETRIEVE_PACKAGE", "nccnn", 0},
        {"RETRIEVE_PACKAGE", "ncnn", VX_E_CALL_ARG_COUNT},
        {"RETRIEVE_PACKAGE", "cccnn", VX_E_CALL_ARG_TYPE},
        {"RETRIEVE_FILE", "ncn", 0},
        {"RETRIEVE_FILE", "ncnn", VX_E_CALL_ARG_COUNT},
        {"RETRIEVE_FILE", "nnn", VX_E_CALL_ARG_TYPE},
        {"RETRIEVE_DATASET", "ncc", VX_E_CALL_ARG_COUNT},
        {"RETRIEVE_DATASET", "nccncccccccc", 0},
        {"RETRIEVE_HTML", "nccccccccnn", 0},     // argument 10 takes either type
        {"RETRIEVE_HTML", "ncccccccnnn", VX_E_CALL_ARG_TYPE},
        {"RETRIEVE_NESTED", "nnncncn", 0},
        {"RETRIEVE_NESTED", "nnnnncn", VX_E_CALL_ARG_TYPE},
        {"RETRIEVE_MDDB", "nccnn", VX_E_CALL_ARG_COUNT},
        {"RETRIEVE_REF", "nccn", 0},
        {"RETRIEVE_REF", "nnnn", VX_E_CALL_ARG_TYPE},
        {"RETRIEVE_VIEWER", "ncnccc", VX_E_CALL_ARG_COUNT},
        {"RETRIEVE_NOTHING", "n", VX_E_CALL_UNKNOWN},
    };
    // The arguments hold just zeros and blanks, so an expected 0 means that the shape passed the
    // check, not that anything was retrieved.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.routine) + " " + k.shape);
        Call c;
        for (const char* p = k.shape; *p; ++p) *p == 'n' ? c.n() : c.c();
        EXPECT_EQ(c.run(k.routine), k.expected);
    }
}

TEST(CallReturnCodes, StatusToReturnCode) {
    struct Case {
        StatusCode status;
        int32_t code;
    };
    // A status with the high bit set becomes a positive code and a warning a negative one:
    // 0x80149812 ends in 0x12, which is 18, and gives 6590018, while 0x0014982d ends in 0x2d,
    // which is 45, and gives -6590045. The two 0x801 rows show that the sizes can differ too,
    // 10001 against -1. A status with neither an error nor a warning code gives 0.
    const Case cases[] = {{0x80149812u, 6590018}, {0x0014982du, -6590045}, {0x00000801u, -1},
                          {0x80000801u, 10001},   {0x40000000u, 0},         {0u, 0}};
    for (const Case& k : cases) EXPECT_EQ(retReturnCode(k.status), k.code) << std::hex << k.status;
}

TEST_F(CallRoutines, ReturnCodeArgumentByEnvironment) {
    // Nothing has been retrieved yet, so the entry id 5 does not matter. The 99 in the return-code
    // argument makes it visible that the routine overwrote it.
    Call h;
    h.n(5).c("FILENAME:/tmp/x").n(99);
    ASSERT_EQ(h.run("RETRIEVE_FILE", 'h'), 0u);
    EXPECT_EQ(h.status(3), PUB_E_NO_PACKAGE);
    // Environment 'h' stores the status itself as a signed 32-bit number: 0x80149811 reads as
    // -2146133999. The runtime's last return code holds the converted form, 6590017.
    EXPECT_EQ(h.num(3), -2146133999.0);
    EXPECT_EQ(qelhost::callrt::lastReturnCode(), 6590017);
    // the message says what is missing, not only that something failed
    EXPECT_NE(qelhost::callrt::lastMessage().find("found no package"), std::string::npos)
        << qelhost::callrt::lastMessage();

    Call batch;
    batch.n(5).c("FILENAME:/tmp/x").n(99);
    // The same failure under environment '8' leaves a plain 8 in the argument instead of the
    // status.
    ASSERT_EQ(batch.run("RETRIEVE_FILE", '8'), 0u);
    EXPECT_EQ(batch.num(3), 8.0);

    // A successful call must clear the last code and message, or a caller would read the failure
    // of an earlier call as its own.
    retrieve();
    EXPECT_EQ(qelhost::callrt::lastReturnCode(), 0);
    EXPECT_EQ(qelhost::callrt::lastMessage(), "");
}

TEST_F(CallRoutines, TransportWordsAndModules) {
    struct Case {
        const char* word;
        StatusCode expected;   // 0: delivered
        bool reported;         // the failure came from loading or instantiating the transport
    };
    // The first three rows fix how the word is matched: trailing blanks are ignored, case counts,
    // and an empty word has a status of its own, apart from that of an unknown one.
    const Case cases[] = {
        {"FROM_REQUESTER   ", 0, false},
        {"from_requester", PUB_E_UNKNOWN_TRANSPORT, false},
        {"", PUB_E_NO_TRANSPORT, false},
        {"FROM_EMAIL", VX_E_MODULE_NOT_FOUND, false},   // its row names no module
        // The real transports load and refuse the location "memory:package" at instantiation;
        // WebDAV retrieval refuses a scheme other than http or https as its publisher does.
        {"FROM_WEBDAV", VX_E_NOT_SUPPORTED, true},
        {"FROM_SHAREPOINT", PUB_E_BAD_URL_SCHEME, true},
        {"FROM_QUEUE", VX_E_QUEUE_UNKNOWN, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.word);
        Call c = retrieve(k.word);
        EXPECT_EQ(c.status(5), k.expected) << std::hex << c.status(5);
        // The message is checked just for the failures that arise while loading or instantiating a
        // transport; for the other rows the status alone is compared.
        if (k.reported) EXPECT_FALSE(qelhost::callrt::lastMessage().empty());
    }
    // Of all the words tried, only the padded FROM_REQUESTER may have created an instance of the
    // fake.
    EXPECT_EQ(fake::log().instances, 1);
}

TEST_F(CallRoutines, OptionsReachTheTransportUpperCased) {
    fake::config().unsupportedOptions = {"B_OPT"};
    Call c;
    // Argument 6 is a comma-separated list of names and the arguments after it are their values in
    // the same order. Blanks around a name and at the end of a value are dropped, so " b_opt" with
    // "two  " arrives as B_OPT=two.
    c.n().c("FROM_REQUESTER").c("loc").n().n().c("a_opt, b_opt").c("one").c("two  ");
    ASSERT_EQ(c.run("RETRIEVE_PACKAGE"), 0u);
    EXPECT_EQ(c.status(5), 0u);
    EXPECT_EQ(fake::log().calls, (std::vector<std::string>{"setOption A_OPT=one", "setOption B_OPT=two"}));
    // An option the transport does not support is reported in a message but does not fail the
    // retrieval: the status above is 0 and the options were still passed in order.
    EXPECT_TRUE(issued("B_OPT"));
    EXPECT_EQ(fake::log().lastLocation, "loc");

    struct Case {
        std::vector<std::string> tail;   // argument 6 on
        StatusCode expected;
    };
    // The number of values is compared before the names are looked at. "X,,Y" holds three names,
    // so without values it is a count error; only with three values does the empty middle name
    // come to light.
    const Case cases[] = {
        {{"X,,Y"}, PUB_E_NAME_VALUE_COUNT},
        {{"X,,Y", "1", "2", "3"}, PUB_E_OPTION_NAME},
        {{"X,Y", "1"}, PUB_E_NAME_VALUE_COUNT},
        {{"X"}, PUB_E_NAME_VALUE_COUNT},   // exactly six arguments
    };
    for (const Case& k : cases) {
        // Both the calls and the instance count are cleared for each case, since the checks below
        // expect that a bad option list is refused before the transport is instantiated.
        fake::log() = {};
        Call bad;
        bad.n().c("FROM_REQUESTER").c("loc").n().n();
        for (auto& t : k.tail) bad.c(t);
        ASSERT_EQ(bad.run("RETRIEVE_PACKAGE"), 0u);
        EXPECT_EQ(bad.status(5), k.expected);
        EXPECT_TRUE(fake::log().calls.empty());
        EXPECT_EQ(fake::log().instances, 0);
    }
}

// Two numberings run side by side: argument 1 counts retrievals, while package records and entries
// draw their ids from one shared sequence. The second retrieval delivers two packages yet has the
// single id 2.
TEST_F(CallRoutines, PackageAndEntryIdsComeFromTheSessionCounters) {
    Call first = retrieve();
    EXPECT_EQ(first.num(1), 1.0);
    EXPECT_EQ(first.num(4), 1.0);
    fake::config().packages = 2;
    Call second = retrieve();
    EXPECT_EQ(second.num(1), 2.0);
    EXPECT_EQ(second.num(4), 2.0);

    // First retrieval: record 1, entries 2..14; second: records 15 and 29 with their entries.
    const int base2 = 1 + fake::kEntryCount + 1;
    // With 13 entries to a package, base2 is 1 + 13 + 1 = 15 and base3 is 15 + 13 + 1 = 29, so the
    // last entry has id 42.
    const int base3 = base2 + fake::kEntryCount + 1;
    for (double id : {entryId(fake::kTextFile), entryId(fake::kTextFile, base2), entryId(fake::kTextFile, base3)}) {
        Call f;
        f.n(id).c("FILEREF:OUT").n();
        ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
        EXPECT_EQ(f.status(3), 0u) << id;
    }
    // The ids that must fail are two package records, 1 and 15, the first id never given out, 43,
    // and a missing number, which is NaN and so equal to no id.
    for (double id : {1.0, double(base2), double(base3 + fake::kEntryCount + 1), missing()}) {
        Call f;
        f.n(id).c("FILEREF:OUT").n();
        ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
        EXPECT_EQ(f.status(3), PUB_E_ENTRY_NOT_FOUND) << id;   // package records are not entries
    }
    // An instance belongs to a retrieval, not to a package: three packages came from two
    // instances.
    EXPECT_EQ(fake::log().instances, 2);
}

TEST_F(CallRoutines, EveryRoutineChecksTheEntryKind) {
    retrieve();
    // The shape shared by the routines that write a library member: entry id, library, member name
    // and return code in argument 4.
    auto member = [](double id) {
        Call c;
        c.n(id).c("WORK").c("M1").n();
        return c;
    };
    struct Case {
        const char* routine;
        int entry;
        StatusCode expected;
    };
    // Each routine is paired with an entry of its own kind or of a wrong one. RETRIEVE_DATASET
    // takes two kinds, a data set and a CSV file; a plain binary file gets a more specific
    // refusal, PUB_E_NOT_CSV, than a text file does.
    const Case cases[] = {
        {"RETRIEVE_FILE", fake::kDataSet, PUB_E_NOT_FILE_ENTRY},   {"RETRIEVE_FILE", fake::kTextFile, 0},
        {"RETRIEVE_FILE", fake::kBinaryFile, 0},                    {"RETRIEVE_DATASET", fake::kTextFile, PUB_E_NOT_DATASET_ENTRY},
        {"RETRIEVE_DATASET", fake::kBinaryFile, PUB_E_NOT_CSV},     {"RETRIEVE_DATASET", fake::kCsvFile, 0},
        {"RETRIEVE_DATASET", fake::kDataSet, 0},                    {"RETRIEVE_MDDB", fake::kFdb, PUB_E_NOT_MEMBER_ENTRY},
        {"RETRIEVE_MDDB", fake::kMddb, 0},                          {"RETRIEVE_DMDB", fake::kDmdb, 0},
        {"RETRIEVE_DMDB", fake::kMddb, PUB_E_NOT_MEMBER_ENTRY},     {"RETRIEVE_FDB", fake::kFdb, 0},
        {"RETRIEVE_SQLVIEW", fake::kView, 0},                       {"RETRIEVE_SQLVIEW", fake::kMddb, PUB_E_NOT_VIEW_ENTRY},
        {"RETRIEVE_REF", fake::kCatalog, PUB_E_NOT_REFERENCE_ENTRY}, {"RETRIEVE_CATALOG", fake::kCatalog, 0},
        {"RETRIEVE_CATALOG", fake::kReference, PUB_E_NOT_CATALOG_ENTRY}, {"RETRIEVE_NESTED", fake::kFdb, PUB_E_NOT_PACKAGE_ENTRY},
        {"RETRIEVE_HTML", fake::kViewer, PUB_E_NOT_HTML_ENTRY},     {"RETRIEVE_VIEWER", fake::kHtml, PUB_E_NOT_VIEWER_ENTRY},
        {"RETRIEVE_FILE", 999, PUB_E_ENTRY_NOT_FOUND},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.routine) + " entry " + std::to_string(k.entry));
        // 999 serves as both marker and id. Real entries are shifted by entryId, for example index
        // 0 to id 2, but 999 is used as it stands so that it lies beyond the ids given out.
        double id = k.entry == 999 ? 999 : entryId(k.entry);
        std::string r = k.routine;
        Call c;
        int rc;
        // Every branch builds the argument list its routine's table row demands and notes in rc
        // which argument takes the return code. A wrong shape would be caught by run and never
        // reach the check of the entry kind.
        if (r == "RETRIEVE_FILE") c.n(id).c("FILENAME:/tmp/out").n(), rc = 3;
        else if (r == "RETRIEVE_VIEWER") c.n(id).c("FILENAME:/tmp/out").n(), rc = 3;
        else if (r == "RETRIEVE_DATASET") c.n(id).c("WORK").c("OUT").n(), rc = 4;
        else if (r == "RETRIEVE_REF") c.n(id).c("", 20).c("", 80).n(), rc = 4;
        else if (r == "RETRIEVE_NESTED") c.n(id).n().n().c().n().c().n(), rc = 7;
        else if (r == "RETRIEVE_HTML") {
            c.n(id).c("/tmp");
            // The id, the directory, eight character arguments and the return code make the eleven
            // that RETRIEVE_HTML requires, which is why rc is 11.
            for (int i = 0; i < 8; ++i) c.c();
            c.n();
            rc = 11;
        } else c = member(id), rc = 4;
        ASSERT_EQ(c.run(k.routine), 0u);
        EXPECT_EQ(c.status(rc), k.expected);
    }
    // The member routines name the kind they wanted.
    Call m = member(entryId(fake::kFdb));
    m.run("RETRIEVE_MDDB");
    EXPECT_NE(qelhost::callrt::lastMessage().find("MDDB"), std::string::npos);
}

TEST_F(CallRoutines, FileTargets) {
    retrieve();
    struct Case {
        const char* target;
        StatusCode expected;
        const char* call;
    };
    // The number in the logged call tells how the target is to be read: 2 for a file reference, 1
    // for a path. Blanks around the keyword and the value are dropped but those inside a path
    // stay. A file reference may have 8 characters, so abcdefgh passes and abcdefghi does not. The
    // keyword must be upper case and followed by a colon.
    const Case cases[] = {
        {"FILEREF:abc", 0, "retrieveFile 2:abc"},
        {"  FILEREF : abc  ", 0, "retrieveFile 2:abc"},
        {"FILEREF: abcdefgh ", 0, "retrieveFile 2:abcdefgh"},
        {"FILEREF:abcdefghi", PUB_E_FILEREF_TOO_LONG, nullptr},
        {"FILENAME:/tmp/a b.txt", 0, "retrieveFile 1:/tmp/a b.txt"},
        {"FILENAME:", 0, "retrieveFile 1:"},
        {"filename:x", PUB_E_BAD_TARGET, nullptr},
        {"FILE:x", PUB_E_BAD_TARGET, nullptr},
        {"FILENAME /tmp/x", PUB_E_BAD_TARGET, nullptr},
        {"", PUB_E_BAD_TARGET, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target);
        // Cleared for each target so that the log can be compared as a whole: exactly one call for
        // a target that is accepted, none for one that is refused before the transport is asked.
        fake::log().calls.clear();
        Call c;
        c.n(entryId(fake::kTextFile)).c(k.target).n();
        ASSERT_EQ(c.run("RETRIEVE_FILE"), 0u);
        EXPECT_EQ(c.status(3), k.expected);
        if (k.call) EXPECT_EQ(fake::log().calls, std::vector<std::string>{k.call});
        else EXPECT_TRUE(fake::log().calls.empty());
    }
}

TEST_F(CallRoutines, DataSetOptionsAndCsvSettings) {
    retrieve();
    Call csv;
    // CSV_FLAG may be repeated, and its values add up rather than replace each other: NO_LABELS
    // and NO_VARIABLES together reach the transport as 3.
    csv.n(entryId(fake::kCsvFile)).c("WORK").c("CLASS").n().c("CSV_FLAG,CSV_FLAG, CSV_SEPARATOR").c("NO_LABELS").c("NO_VARIABLES").c(";");
    ASSERT_EQ(csv.run("RETRIEVE_DATASET"), 0u);
    EXPECT_EQ(csv.status(4), 0u);
    EXPECT_EQ(fake::log().lastCsvFlags, 3);
    EXPECT_EQ(fake::log().lastCsvSeparator, ';');
    // The library name reaches the transport padded with blanks to eight characters, the member
    // name as it was given.
    EXPECT_EQ(fake::log().calls.back(), "retrieveDataSet WORK    .CLASS");
    EXPECT_TRUE(issued("CSV file entry is loaded"));

    // Settings of one call never reach the next one.
    Call opts;
    opts.n(entryId(fake::kCsvFile)).c("WORK").c("CLASS").n().c("DATASET_OPTIONS").c("(keep=a)  ");
    ASSERT_EQ(opts.run("RETRIEVE_DATASET"), 0u);
    EXPECT_EQ(fake::log().lastOptions, "(keep=a)");
    EXPECT_EQ(fake::log().lastCsvFlags, 0);
    EXPECT_EQ(fake::log().lastCsvSeparator, 0);
    Call plain;
    plain.n(entryId(fake::kCsvFile)).c("WORK").c("CLASS").n();
    ASSERT_EQ(plain.run("RETRIEVE_DATASET"), 0u);
    EXPECT_EQ(fake::log().lastOptions, "<none>");
    // The same pair of calls for a real data set entry: the first has options and the second has
    // none, so options kept from the first would show up in round 1.
    for (int round = 0; round < 2; ++round) {
        Call ds;
        ds.n(entryId(fake::kDataSet)).c("WORK").c("OUT").n();
        if (round == 0) ds.c("DATASET_OPTIONS").c("(where=(x>1))");
        ASSERT_EQ(ds.run("RETRIEVE_DATASET"), 0u);
        EXPECT_EQ(fake::log().lastOptions, round == 0 ? "(where=(x>1))" : "<none>");
    }

    struct Case {
        std::vector<std::string> args;   // arguments 2, 3 and 5 on
        StatusCode expected;
        std::string message = {};        // the call's message, when it matters
    };
    // The second and third rows have as many values as names, so the name itself is at fault: an
    // unknown one, then a blank one. In the fourth, two names share one value and the count is
    // reported. The last two show that a member name with a blank or a path in it is refused.
    const Case cases[] = {
        {{"WORK", "OUT", "CSV_FLAG", "NO_SUCH"}, PUB_E_BAD_OPTION_VALUE,
         "The CSV_FLAG value \"NO_SUCH\" is not valid: it takes NO_VARIABLES, NO_LABELS or NO_TRUNCATION."},
        {{"WORK", "OUT", "OTHER", "x"}, PUB_E_OPTION_NAME},
        {{"WORK", "OUT", " ,CSV_FLAG", "NO_LABELS", "NO_LABELS"}, PUB_E_OPTION_NAME},
        {{"WORK", "OUT", "CSV_FLAG,CSV_SEPARATOR", "NO_LABELS"}, PUB_E_NAME_VALUE_COUNT},
        {{"TOOLONGLIB", "OUT"}, PUB_E_LIBREF_TOO_LONG},
        {{"WORK", "bad name"}, PUB_E_DS_OPTIONS},
        {{"WORK", "../escape"}, PUB_E_DS_OPTIONS},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args[1] + " " + (k.args.size() > 2 ? k.args[2] : ""));
        Call c;
        // Argument 4 is the return code, so the first two strings of a case become arguments 2 and
        // 3 and the rest follow from argument 5 on.
        c.n(entryId(fake::kCsvFile)).c(k.args[0]).c(k.args[1]).n();
        for (size_t i = 2; i < k.args.size(); ++i) c.c(k.args[i]);
        ASSERT_EQ(c.run("RETRIEVE_DATASET"), 0u);
        EXPECT_EQ(c.status(4), k.expected);
        if (!k.message.empty()) EXPECT_NE(qelhost::callrt::lastMessage().find(k.message), std::string::npos)
            << qelhost::callrt::lastMessage();
    }
}

TEST_F(CallRoutines, ReferenceOutputsAndTruncation) {
    retrieve();
    Call shortType;
    // The type DATASET has seven characters and is cut to DATA by the four-byte variable. The
    // other output is still written in full, and the call ends with a warning, not an error.
    shortType.n(entryId(fake::kReference)).c("", 4).c("", 80).n();
    ASSERT_EQ(shortType.run("RETRIEVE_REF"), 0u);
    EXPECT_EQ(shortType.str(2), "DATA");
    EXPECT_EQ(shortType.str(3), "work.sample");
    EXPECT_EQ(shortType.status(4), PUB_W_TRUNCATED);
    EXPECT_EQ(qelhost::callrt::lastReturnCode(), -6590045);
    EXPECT_TRUE(issued("REFERENCE TYPE"));

    Call full;
    full.n(entryId(fake::kReference)).c("", 10).c("", 5).n();
    ASSERT_EQ(full.run("RETRIEVE_REF"), 0u);
    EXPECT_EQ(full.str(2), "DATASET");
    // The variable could hold ten characters, but its value is seven long: outputs are not padded
    // to the capacity. The five-byte name variable alone causes the warning this time.
    EXPECT_EQ(full.var(2).value().size(), 7u);
    EXPECT_EQ(full.str(3), "work.");
    EXPECT_EQ(full.status(4), PUB_W_TRUNCATED);
}

TEST(CallReferenceKinds, UnknownKindLeavesTheTypeBlank) {
    fake::reset();
    fake::config().referenceKind = 42;
    // This test owns its host instead of using the fixture, so that it can end the session itself
    // and then look at the problems the host recorded.
    qelhost::HostRuntime host;
    hmx_main(host.control(), nullptr);
    {
        Call p;
        p.n().c("FROM_REQUESTER").c("x").n().n();
        ASSERT_EQ(p.run("RETRIEVE_PACKAGE"), 0u);
        Call c;
        // The id is worked out as entryId does it: record 1, then the entries from 2 on. The
        // variable starts as OLD so that a value left untouched would be noticed.
        c.n(1 + 1 + fake::kReference).c("OLD", 6).c("", 80).n();
        ASSERT_EQ(c.run("RETRIEVE_REF"), 0u);
        EXPECT_EQ(c.status(4), 0u);
        EXPECT_EQ(c.var(2).value(), "   ");   // blank-filled, length kept
        EXPECT_EQ(c.str(3), "work.sample");
    }
    // The calls went out of scope with the block above, so their variables are gone before the
    // session ends.
    host.endSession();
    EXPECT_TRUE(host.problems().empty());
}

TEST_F(CallRoutines, NestedPackagesGetTheirOwnIds) {
    retrieve();
    Call a, b;
    // Both calls open the same entry. Each must yield a package of its own with a new id, not the
    // one opened before.
    for (Call* c : {&a, &b}) {
        c->n(entryId(fake::kNested)).n().n().c("", 200).n().c("", 200).n();
        ASSERT_EQ(c->run("RETRIEVE_NESTED"), 0u);
        EXPECT_EQ(c->status(7), 0u);
        EXPECT_EQ(c->num(3), 2.0);
        EXPECT_EQ(c->str(4), "nested package");
        EXPECT_EQ(c->num(5), 12345.0);
        EXPECT_EQ(c->str(6), "owner=tests");
    }
    EXPECT_EQ(fake::log().nestedOpened, 2);
    EXPECT_NE(a.num(2), b.num(2));
    // Ids simply continue after the first retrieval: record 1 and entries 2 to 14 are taken, so
    // the first nested package gets 15.
    EXPECT_EQ(a.num(2), 1 + fake::kEntryCount + 1);
    // The nested package's entries follow its id and are found by later calls.
    Call f;
    f.n(b.num(2) + 1).c("FILEREF:X").n();
    ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
    EXPECT_EQ(f.status(3), 0u);

    Call cut;
    // "nested package" is cut at six characters and "owner=tests" at five.
    cut.n(entryId(fake::kNested)).n().n().c("", 6).n().c("", 5).n();
    ASSERT_EQ(cut.run("RETRIEVE_NESTED"), 0u);
    EXPECT_EQ(cut.status(7), PUB_W_TRUNCATED);
    EXPECT_EQ(cut.str(4), "nested");
    EXPECT_EQ(cut.str(6), "owner");   // both written before the cut is reported
}

// A transport that hands out its cached record on a second open: the record is not linked
// after itself, the ids it has keep working, and ids nobody holds end as not found (the search
// used to spin on the self-linked record). A package handed out with a warning is numbered.
TEST_F(CallRoutines, CachedNestedRecordIsRefusedAndSearchesEnd) {
    Watchdog dog(60);
    retrieve();
    auto nest = [](Call& c) {
        c.n(entryId(fake::kNested)).n().n().c("", 200).n().c("", 200).n();
        EXPECT_EQ(c.run("RETRIEVE_NESTED"), 0u);
    };
    Call first;
    nest(first);
    ASSERT_EQ(first.status(7), 0u);
    // From here on the fake returns the record of the earlier open, which is already on the
    // session's chain. Linking it a second time would make it point to itself.
    fake::config().cacheNested = true;
    Call second;
    nest(second);
    EXPECT_EQ(second.status(7), PUB_E_NESTED_ALREADY_OPEN);
    EXPECT_TRUE(qelhost::callrt::lastMessage().find("open already") != std::string::npos)
        << qelhost::callrt::lastMessage();
    // The one id that must still work is the first entry of the nested package opened before the
    // refusal. The others are an id never given out, the nested package's own record and a
    // negative number.
    const double inner = first.num(2) + 1;
    for (double id : {inner, 9999.0, first.num(2), -1.0}) {
        Call f;
        f.n(id).c("FILEREF:X").n();
        ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
        EXPECT_EQ(f.status(3), id == inner ? 0u : PUB_E_ENTRY_NOT_FOUND) << id;
    }
    int packages = 0;
    // The limit of 10 ends the count even if the chain loops, so a fault shows as a wrong number.
    // Expected are the retrieved package and the nested one, linked once.
    for (PackageHandle* p = session()->packages->first; p && packages < 10; p = p->sessionNext) ++packages;
    EXPECT_EQ(packages, 2);

    fake::config().cacheNested = false;
    fake::config().nestedStatus = 0x00149999u;
    Call warned;
    nest(warned);
    EXPECT_EQ(warned.status(7), 0x00149999u);
    // The first nested package used three ids, 15 for its record and 16 and 17 for its entries, so
    // this one starts at 18. The refused open in between took none.
    EXPECT_EQ(warned.num(2), first.num(2) + 3);
    Call f;
    f.n(warned.num(2) + 1).c("FILEREF:X").n();
    ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
    EXPECT_EQ(f.status(3), 0u);
    // With the high bit set the status is an error, and it comes back to the caller unchanged.
    fake::config().nestedStatus = 0x80149999u;
    Call failed;
    nest(failed);
    EXPECT_EQ(failed.status(7), 0x80149999u);
}

// Chains a transport built that come back on themselves end the search as "not found".
TEST(RetrievalSessionWalks, LoopingChainsEndTheSearch) {
    Watchdog dog(60);
    PackageHandle a{}, b{};
    PackageEntry e1{}, e2{}, e3{};
    e1.id = 1;
    e2.id = 2;
    e3.id = 3;
    a.entries = &e1;
    e1.next = &e2;
    e2.next = &e1;   // entries loop
    a.sessionNext = &b;
    b.sessionNext = &b;   // a package linked after itself
    b.entries = &e3;
    // Id 3 is found only if the search gives up on the loop between e1 and e2 and moves on to the
    // next package. Id 4 exists nowhere, so the search has to get out of both loops.
    for (int32_t id : {1, 2, 3, 4}) {
        PackageHandle* p = &a;
        PackageEntry* e = nullptr;
        EXPECT_EQ(retFindEntry(&p, &e, id), id == 4 ? 0 : 1) << id;
        if (id == 3) {
            // The package pointer goes in as the start of the search and comes out as the holder
            // of the entry, here the second package.
            EXPECT_EQ(p, &b);
        }
    }
    RetrievedPackage r{};
    r.first = &a;
    PackageHandle other{};
    // The chain test must find a linked package and must also end for one that is not linked,
    // although b leads back to itself.
    EXPECT_TRUE(retSearchChainHolds(&r, &b));
    EXPECT_FALSE(retSearchChainHolds(&r, &other));
}

// Enough retrievals for the entry index to grow, then a nested package of the first retrieval
// numbered after all of them: every entry on every search chain is found by its id, in the
// retrieval that holds it; package records and ids past the last are not entries.
TEST_F(CallRoutines, EntryIdsOverManyRetrievalsAndLaterNestedPackages) {
    // Four retrievals of two packages with 14 ids each use up 1 to 112. The nested package opened
    // afterwards gets 113 and its entries 114 and 115, although it hangs on the first retrieval,
    // so ids do not rise along the chains.
    fake::config().packages = 2;
    for (int i = 0; i < 4; ++i) retrieve();
    Call nested;
    nested.n(entryId(fake::kNested)).n().n().c("", 200).n().c("", 200).n();
    ASSERT_EQ(nested.run("RETRIEVE_NESTED"), 0u);
    ASSERT_EQ(nested.status(7), 0u);
    RetrievalSession* s = session();
    ASSERT_NE(s, nullptr);
    int entries = 0, last = 0;
    for (RetrievedPackage* r = s->packages; r; r = r->next)
        for (PackageHandle* p = r->first; p; p = p->sessionNext) {
            RetrievedPackage* got = nullptr;
            PackageEntry* found = nullptr;
            // A package record draws from the same sequence as the entries but must not be found
            // as one.
            EXPECT_EQ(retFindEntryById(s, p->id, &got, &found), PUB_E_ENTRY_NOT_FOUND) << p->id;
            for (PackageEntry* e = p->entries; e; e = e->next, ++entries) {
                // An id arrives as a floating-point number and its fraction is dropped: with 0.75
                // added, entry 2 is still found as 2. Rounding would give the next id.
                ASSERT_EQ(retFindEntryById(s, e->id + 0.75, &got, &found), 0u) << e->id;
                EXPECT_EQ(got, r) << e->id;
                EXPECT_EQ(found, e) << e->id;
                last = std::max(last, e->id);
            }
        }
    // Eight packages of 13 entries plus the two nested ones make 106. The count guards the walk
    // itself, since a chain cut short would otherwise pass with fewer checks.
    EXPECT_EQ(entries, 4 * 2 * fake::kEntryCount + 2);
    EXPECT_EQ(last, static_cast<int>(nested.num(2)) + 2);   // the nested package came last
    RetrievedPackage* got = nullptr;
    PackageEntry* found = nullptr;
    EXPECT_EQ(retFindEntryById(s, last + 1, &got, &found), PUB_E_ENTRY_NOT_FOUND);
}

TEST_F(CallRoutines, SessionEndClosesAndTerminatesEveryRetrieval) {
    retrieve();
    retrieve();
    EXPECT_EQ(fake::log().instances, 2);
    retCleanupSession();   // what the host runs at session end
    EXPECT_EQ(fake::log().closed, 2);
    EXPECT_EQ(fake::log().terminated, 2);
    // Cleaning up also removes the block from its name, so the next call finds no session and
    // reports that there is no package.
    EXPECT_EQ(session(), nullptr);

    Call f;
    f.n(entryId(fake::kTextFile)).c("FILEREF:X").n();
    ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
    EXPECT_EQ(f.status(3), PUB_E_NO_PACKAGE);
    Call again = retrieve();
    // The counters lived in the block that was removed, so numbering starts over at 1 and the
    // entry ids used before are valid again.
    EXPECT_EQ(again.num(1), 1.0);
    Call g;
    g.n(entryId(fake::kTextFile)).c("FILEREF:X").n();
    ASSERT_EQ(g.run("RETRIEVE_FILE"), 0u);
    EXPECT_EQ(g.status(3), 0u);

    host().endSession();   // the routine registered by the new block runs now
    // The log was not cleared, so 3 is the two retrievals ended above plus the new one.
    EXPECT_EQ(fake::log().closed, 3);
    EXPECT_EQ(fake::log().terminated, 3);
}

TEST_F(CallRoutines, FailedRetrievalEndsOnlyItsOwnInstance) {
    fake::config().openPackageStatus = 0x80149999u;
    Call c = retrieve();
    EXPECT_EQ(c.status(5), 0x80149999u);
    // The instance that failed is terminated at once and does not wait for the session's end.
    EXPECT_EQ(fake::log().terminated, 1);
    fake::config().openPackageStatus = 0;
    fake::config().deliverNothing = true;
    Call none = retrieve();
    // Opening without an error but without a package is a warning with a count of 0. There is
    // nothing to keep, so this instance is terminated as well.
    EXPECT_EQ(none.status(5), PUB_W_NO_PACKAGE);
    EXPECT_EQ(none.num(4), 0.0);
    EXPECT_EQ(fake::log().terminated, 2);
    fake::config().deliverNothing = false;
    fake::config().openPackageStatus = 0x00149999u;   // a warning still delivers
    Call warned = retrieve();
    EXPECT_EQ(warned.status(5), 0x00149999u);
    // Neither the failed nor the empty retrieval used up a number: the first one that delivers is
    // still retrieval 1.
    EXPECT_EQ(warned.num(1), 1.0);
}

TEST_F(CallRoutines, RewriteEnvironmentGrowsItsBufferAndKeepsNoSecret) {
    std::string longName(257, 'N');
    fake::config().unsupportedOptions = {longName};
    Call c;
    // The variable needs a capacity of 300, as the default of 200 could not hold the 257-character
    // name.
    c.n().c("FROM_REQUESTER").c("loc").n().n().c(longName, 300).c("v");
    ASSERT_EQ(c.run("RETRIEVE_PACKAGE", 'x'), 0u);
    EXPECT_EQ(c.status(5), 0u);
    ASSERT_NE(session(), nullptr);
    // The buffer has grown to exactly the 257 characters of the name and one more.
    EXPECT_EQ(session()->rewriteCapacity, 258);

    Call pw;
    pw.n().c("FROM_REQUESTER").c("loc").n().n().c("HTTP_PASSWORD").c("s3cret");
    ASSERT_EQ(pw.run("RETRIEVE_PACKAGE", 'x'), 0u);
    const RetrievalSession* s = session();
    // The whole capacity is checked, not just the text up to the first zero, because remains of
    // the password could lie anywhere behind it.
    EXPECT_TRUE(std::all_of(s->rewriteBuffer, s->rewriteBuffer + s->rewriteCapacity, [](char ch) { return ch == 0; }));
}

}  // namespace
