// Data sets sent in binary sections and read back by msgget: through qelhost on both queue
// backends, equal to the same data sets through an archive (labels, formats, special missing
// values, character and raw variables, indexes, constraints, a row over 32 KB, zero rows); the
// index and constraint sections spread over several messages; damaged, short and wrong-type
// messages answered by a status that leaves no data set and the queue unchanged; and the
// sections in another data representation converted back.
#include <algorithm>
#include <cstring>
#include <map>
#include "common/pub_alloc.h"
#include "host/datasets/dataset_api.h"
#include "host/libraries/data_state.h"
#include "host/publish/publish_routine.h"
#include "msgformat/dataset_sections.h"
#include "msgget/msgget_dataset.h"
#include "msgget/msgget_records.h"
#include "common/status.h"
#include "tests/msgget/msgget_fixture.h"
#include "tests/support/shell_run.h"

using namespace qtest;
namespace fs = std::filesystem;
namespace data = qelhost::data;

namespace {

// Compares a message type as a whole number: the stored type is cast to int32_t first, so it can
// be held against the integer constants of qmsg whatever numeric type the queue layer keeps it in.
bool isType(const qelqueue::Message& m, int32_t type) { return static_cast<int32_t>(m.type) == type; }
// Reads the leading word in this machine's byte order, so it only suits bodies that have not been
// converted to another sender's form. A body under four bytes gives 0, which matches none of the
// section tags 1 to 5 that SectionPrograms and tagged look for. The copy by memcpy also avoids any
// alignment demand on the string's bytes.
int32_t firstWord(const std::string& body) {
    int32_t v = 0;
    if (body.size() >= 4) std::memcpy(&v, body.data(), 4);
    return v;
}
// The sequence sits in the last four of the 20 correlation bytes; the first 16 are the entry id. A
// shorter correlation gives -1, which is why browse pads first: sequence 0 ends in four NUL bytes,
// and once the store has dropped them the count message would no longer be recognised as sequence
// 0.
int32_t sequenceOf(const std::string& correlation) {
    return correlation.size() >= 20 ? qmsg::sequenceOf(reinterpret_cast<const uint8_t*>(correlation.data())) : -1;
}

// The data sets every test sends: many kinds of variables and values, indexes and constraints;
// a row wider than a message; no rows.
data::DataSetSpec richSpec() {
    data::DataSetSpec s;
    s.label = "Sales by region";
    s.typeText = "SALES";
    // Set and empty fields travel side by side: only AMOUNT has an informat, SHORT and WHEN have
    // no label, CODE has no format and is the one raw variable. The raw flag also matters to the
    // damage test, which requires an entry version of at least 33 because of it.
    s.variables = {{"ID", kVarNumeric, 8, "Identifier", "BEST", 12},
                   {"AMOUNT", kVarNumeric, 8, "Amount due", "DOLLAR", 10, 2, "COMMA", 10, 2},
                   {"SHORT", kVarNumeric, 4, "", "F", 6, 1},
                   {"NAME", kVarCharacter, 20, "Customer name", "$", 20},
                   {"CODE", kVarCharacter, 3, "Raw code", "", 0, 0, "", 0, 0, kVarFlagRaw},
                   {"WHEN", kVarNumeric, 8, "", "DATE", 9}};
    // The accented letters are two-byte UTF-8 sequences that also exist in Latin-1, so the names
    // survive the trip through a Latin-1 sender unchanged. The literal for the third name is split
    // after \x89 because a hex escape takes as many hex digits as follow it and would otherwise
    // swallow the letter d.
    const char* names[] = {"Ada", "Grace", "\xc3\x89" "dith", "Zo\xc3\xab", "Lin"};
    const double amounts[] = {12.5, data::missingValue('A'), 7.25, data::missingValue('.'), data::missingValue('Z')};
    // Row i has ID i + 1. SHORT is a multiple of 0.5, which needs few significant bits and so fits
    // a four-byte numeric exactly, except in row 2, which holds the special missing value '_'.
    // CODE is the bytes 01, FF and i: FF is not valid UTF-8, and in row 0 the last byte is a NUL,
    // so both a character conversion and a cut at NUL would show.
    for (int i = 0; i < 5; ++i)
        s.rows.push_back({static_cast<double>(i + 1), amounts[i], i == 2 ? data::missingValue('_') : i * 0.5,
                          std::string(names[i]), std::string("\x01\xff") + static_cast<char>(i), 20000.0 + i});
    // One unique index on a single variable and one non-unique index on two. At least two are
    // needed, since splitAfterFirstRecord moves everything after the first record into a message
    // of its own.
    s.indexes = {{"ID", {"ID"}, true}, {"NAMECODE", {"NAME", "CODE"}, false}};
    // The rows must keep satisfying what is declared here: ID is 1 to 5 without a missing value,
    // the largest SHORT is 2 and so below 100, and the five names differ. Anyone changing the rows
    // has to check them against these constraints and against the unique index on ID.
    data::ConstraintSpec nn;
    nn.kind = kConstraintNotNull;
    nn.name = "NN_ID";
    nn.variables = {"ID"};
    data::ConstraintSpec ck;
    ck.kind = kConstraintCheck;
    ck.name = "CK_SHORT";
    ck.check = "SHORT < 100";
    ck.message = "short must stay below 100";
    data::ConstraintSpec uq;
    uq.kind = kConstraintUnique;
    uq.name = "UQ_NAME";
    uq.variables = {"NAME"};
    s.constraints = {nn, ck, uq};
    s.sortKeys = {1, -4};   // ID ascending, NAME descending
    return s;
}

data::DataSetSpec wideSpec() {
    data::DataSetSpec s;
    // One row takes 30000 + 8 + 30000 = 60008 bytes, well over 32 KB, so a row has to continue in
    // a further message. The fill letter changes with each row and B ends in '!', so bytes taken
    // from the wrong row or lost at the end of a row make the comparison fail.
    s.variables = {{"A", kVarCharacter, 30000}, {"N", kVarNumeric, 8}, {"B", kVarCharacter, 30000}};
    for (int i = 0; i < 3; ++i)
        s.rows.push_back({std::string(30000, static_cast<char>('a' + i)), double(i), std::string(29999, 'z') + "!"});
    return s;
}

// Zero rows, but a label and two variables, so the description has to arrive although there is no
// observation to carry. The damage test also uses it as the data set that a failed load must leave
// alone, and recognises it by this label.
data::DataSetSpec emptySpec() {
    data::DataSetSpec s;
    s.label = "nothing yet";
    s.variables = {{"X", kVarNumeric, 8}, {"Y", kVarCharacter, 5}};
    return s;
}

// Two data sets are the same: description, variables, every value to the bit, indexes, constraints.
void expectSame(const data::DataSetSpec& a, const data::DataSetSpec& b) {
    // The sizes are asserted before each loop because the loops run over a and index b at the same
    // positions. A failed assertion leaves only this function, not the calling test. Attributes,
    // creation flags and the variables' sort positions are not compared here; the table test
    // checks those itself, as the two routes differ in some of them.
    EXPECT_EQ(a.label, b.label);
    EXPECT_EQ(a.typeText, b.typeText);
    ASSERT_EQ(a.variables.size(), b.variables.size());
    for (size_t i = 0; i < a.variables.size(); ++i) {
        const auto &x = a.variables[i], &y = b.variables[i];
        SCOPED_TRACE(x.name);
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.type, y.type);
        EXPECT_EQ(x.length, y.length);
        EXPECT_EQ(x.label, y.label);
        EXPECT_EQ(x.format, y.format);
        EXPECT_EQ(x.formatWidth, y.formatWidth);
        EXPECT_EQ(x.formatDecimals, y.formatDecimals);
        EXPECT_EQ(x.informat, y.informat);
        EXPECT_EQ(x.informatWidth, y.informatWidth);
        EXPECT_EQ(x.informatDecimals, y.informatDecimals);
        EXPECT_EQ(x.flags, y.flags);
    }
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (size_t r = 0; r < a.rows.size(); ++r)
        for (size_t c = 0; c < a.rows[r].size(); ++c) {
            // Comparing bit patterns rather than doubles matters in two ways: a NaN is unequal to
            // itself under ==, and 0.0 equals -0.0. With the bits, identical special values match
            // and different ones do not. A value of the other kind on side b makes std::get throw,
            // which also fails the test.
            if (auto* d = std::get_if<double>(&a.rows[r][c]))
                EXPECT_EQ(data::bitsOf(*d), data::bitsOf(std::get<double>(b.rows[r][c]))) << r << "," << c;
            else
                EXPECT_EQ(std::get<std::string>(a.rows[r][c]), std::get<std::string>(b.rows[r][c])) << r << "," << c;
        }
    ASSERT_EQ(a.indexes.size(), b.indexes.size());
    for (size_t i = 0; i < a.indexes.size(); ++i) {
        EXPECT_EQ(a.indexes[i].name, b.indexes[i].name);
        EXPECT_EQ(a.indexes[i].variables, b.indexes[i].variables);
        EXPECT_EQ(a.indexes[i].unique, b.indexes[i].unique);
    }
    ASSERT_EQ(a.constraints.size(), b.constraints.size());
    for (size_t i = 0; i < a.constraints.size(); ++i) {
        EXPECT_EQ(a.constraints[i].kind, b.constraints[i].kind);
        EXPECT_EQ(a.constraints[i].name, b.constraints[i].name);
        EXPECT_EQ(a.constraints[i].variables, b.constraints[i].variables);
        EXPECT_EQ(a.constraints[i].check, b.constraints[i].check);
        EXPECT_EQ(a.constraints[i].message, b.constraints[i].message);
    }
    EXPECT_EQ(a.sortKeys, b.sortKeys);
}

// The conversion program of each section message in queue order: the descriptor, then each
// section's opening message (its tag) and the messages that continue it. The fixtures' rows and
// records never begin with a word that equals the next section's tag.
class SectionPrograms {
public:
    // Takes from the data set description what the observations program needs for each variable:
    // numeric or character, its length, and whether it is raw and must keep its bytes. One object
    // serves one data set, as it remembers the section it is in.
    SectionPrograms(int32_t version, const data::DataSetSpec& spec) : version_(version) {
        for (const auto& v : spec.variables)
            fields_.push_back({v.type == kVarNumeric, v.length, (v.flags & kVarFlagRaw) != 0});
    }
    // Call it in ascending sequence with the body still in native form, because the tag is read
    // from the body and section_ carries over to the next call. Sequence 0 is the count message:
    // the number of section messages as a 32-bit word, then the row count, 64 bits wide from
    // version 32 on and 32 bits before. It returns without touching section_, so it may be asked
    // for at any point.
    std::vector<uint32_t> next(int32_t sequence, const std::string& body) {
        if (sequence == 0) return {mgconv::kStart, mgconv::kInt32 | 1, version_ >= 32 ? mgconv::kInt64 | 1 : mgconv::kInt32 | 1, 0};
        const int32_t w = firstWord(body);
        // Sections come in rising tag order but some may be absent, so a message opens a section
        // when its first word is a higher tag within reach, not just the next one. After
        // observations (3) a word of 5 opens the constraints with no indexes between. A continued
        // row that starts with "aaaa" reads as 0x61616161, far above 5, so it stays in section 3.
        const bool opens = sequence == 1 || (w > section_ && w <= qmsg::kTagConstraints && w <= section_ + 3);
        if (opens) section_ = sequence == 1 ? 1 : w;
        switch (section_) {
        case 1: return qmsg::dataSetHeadProgram(version_);
        case 2: return qmsg::variablesProgram(opens, version_);
        case 3: return qmsg::observationsProgram(opens, fields_);
        case 4: return qmsg::indexesProgram(opens);
        default: return qmsg::constraintsProgram(opens, version_);
        }
    }

private:
    int32_t version_;
    int32_t section_ = 0;
    std::vector<qmsg::ObservationField> fields_;
};

// Runs a conversion program in reverse, from this machine's form to the sender's, which lets the
// tests make foreign messages out of native ones. The result is copied into a string because the
// buffer ends with this function.
std::string toSender(MsgConverter* c, HostAllocator* a, const uint32_t* program, const std::string& body) {
    ConvBuffer out(a);
    EXPECT_EQ(mgConvertToSender(c, program, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), out), 0u);
    return std::string(reinterpret_cast<const char*>(out.data().data()), out.data().size());
}

class MsggetDataSetTest : public MsggetFixture {
protected:
    void SetUp() override {
        MsggetFixture::SetUp();
        // A skip or a fatal failure inside the base SetUp only returns from that function, so it
        // has to be asked for here; otherwise the libraries would be assigned under a directory
        // that may not have been set up.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(data::assignLibrary("SRC", dir_ + "/src"), 0u);
        ASSERT_EQ(data::assignLibrary("OUT", dir_ + "/out"), 0u);
    }
    // qelhost in a process of its own, on the same queue store or broker.
    shelltest::Outcome qelhost(const std::string& args) {
        int port = GetParam() == Backend::Broker ? brokerPort() : 0;
        // The broker variable is set for the store backend too, as an empty string, so that a
        // value inherited from the environment of the test run does not decide the backend of the
        // child process.
        std::string env = "QEL_QUEUE_STORE=" + shelltest::quoteShell(dir_) + " QEL_QUEUE_BROKER=" +
                          (port ? "stomp://127.0.0.1:" + std::to_string(port) : std::string()) + " ";
        return shelltest::run(env + QELHOST_PATH + " " + args);
    }
    // The entries published by qelhost to the queue at path and to the archive arc/pkg.qpk.
    void publishBoth(const std::string& path, const std::string& entries) {
        // The entries text is joined directly to the location and to the archive name, so it has
        // to start with a blank. The directory arc must exist already; both tests that call this
        // create it first.
        auto q = qelhost("publish --to QUEUE --location mqseries://" + path + entries);
        ASSERT_EQ(q.rc, 0) << q.out;
        auto a = qelhost("publish --to ARCHIVE --option ARCHIVE_PATH=" + shelltest::quoteShell(dir_ + "/arc") +
                         " --option ARCHIVE_NAME=pkg" + entries);
        ASSERT_EQ(a.rc, 0) << a.out;
    }
    // Both retrieved by qelhost; their libraries are QLIB and ALIB.
    void retrieveBoth(const std::string& path) {
        auto rq = qelhost("retrieve --from FROM_QUEUE --location mqseries://" + path + " --into " +
                          shelltest::quoteShell(dir_ + "/fromq"));
        ASSERT_EQ(rq.rc, 0) << rq.out;
        auto ra = qelhost("retrieve --from FROM_ARCHIVE --location " + shelltest::quoteShell(dir_ + "/arc/pkg.qpk") +
                          " --into " + shelltest::quoteShell(dir_ + "/froma"));
        ASSERT_EQ(ra.rc, 0) << ra.out;
        // The libraries are assigned in this process only after both child processes have ended
        // with code 0, so the reads that follow see finished data sets. Each retrieval writes them
        // into a library directory below its own target.
        ASSERT_EQ(data::assignLibrary("QLIB", dir_ + "/fromq/library"), 0u);
        ASSERT_EQ(data::assignLibrary("ALIB", dir_ + "/froma/library"), 0u);
    }
    void publish(const std::string& path, const std::vector<std::string>& members) {
        qelhost::publish::PackageSpec pkg;
        // Publishes in this process instead of through qelhost. The entries keep the order of
        // members, and the tests depend on that when they pair the i-th entry of the opened
        // package with the i-th name.
        for (const std::string& m : members) {
            qelhost::publish::EntrySpec e;
            e.kind = ENTRY_DATASET;
            e.libref = "SRC";
            e.member = m;
            pkg.entries.push_back(e);
        }
        qelhost::publish::PublishSpec spec;
        spec.to = "QUEUE";
        qelhost::publish::DestinationSpec d;
        d.location = "mqseries://" + path;
        spec.destinations = {d};
        qelhost::publish::PublishOutcome out;
        ASSERT_EQ(qelhost::publish::publishPackage(host(), pkg, spec, &out), 0u) << out.message;
    }
    PackageEntry* firstEntry(const std::string& path) {
        // The package opened by an earlier call is closed first, so an entry pointer from that
        // call must not be used afterwards. Tests that need the version later copy it before they
        // open the next queue. A failed open returns null, which the callers assert against.
        if (open_) ops_.closePackage(ops_.instance, open_, nullptr, nullptr);
        open_ = nullptr;
        std::string url = "mqseries://" + path;
        EXPECT_EQ(ops_.openLocation(ops_.instance, nullptr, url.data(), static_cast<int32_t>(url.size())), 0u);
        EXPECT_EQ(ops_.openPackage(ops_.instance, nullptr, nullptr, &open_), 0u);
        return open_ ? open_->entries : nullptr;
    }
    // The queue's messages; correlation ids as their 20 bytes (the store drops trailing NULs).
    std::vector<qelqueue::Message> browse(const std::string& path) {
        std::vector<qelqueue::Message> all;
        EXPECT_EQ(qelqueue::browseQueue(path, all), 0u);
        for (auto& m : all)
            if (m.correlation.size() < 20) m.correlation.resize(20, '\0');
        return all;
    }
};

TEST_P(MsggetDataSetTest, QelhostRoundTripEqualsTheArchiveRoute) {
    const std::map<std::string, data::DataSetSpec> sources{{"RICH", richSpec()}, {"WIDE", wideSpec()}, {"EMPTY", emptySpec()}};
    for (const auto& [name, spec] : sources) ASSERT_EQ(data::createDataSet("SRC", name, spec), 0u) << name;
    fs::create_directories(dir_ + "/arc");
    const std::string path = newQueue();
    const std::string entries = " --library SRC=" + shelltest::quoteShell(dir_ + "/src") +
                                " --dataset SRC.RICH --dataset SRC.WIDE --dataset SRC.EMPTY";
    ASSERT_NO_FATAL_FAILURE(publishBoth(path, entries));
    // The message count before and after both retrievals must agree: reading a package from the
    // queue leaves its messages there.
    const size_t stored = browse(path).size();
    ASSERT_NO_FATAL_FAILURE(retrieveBoth(path));
    EXPECT_EQ(browse(path).size(), stored);
    // The queue's data sets are named after their stored names, as the archive's are.
    EXPECT_EQ(data::listMembers("QLIB"), data::listMembers("ALIB"));
    for (const auto& [name, spec] : sources) {
        SCOPED_TRACE(name);
        data::DataSetSpec source, viaArchive, viaQueue;
        // The source is read back from its library rather than taken from the specification, so
        // all three sides have gone through the same reader and anything the store fills in by
        // itself is no difference.
        ASSERT_EQ(data::readDataSet("SRC", name, source), 0u);
        ASSERT_EQ(data::readDataSet("ALIB", name, viaArchive), 0u);
        ASSERT_EQ(data::readDataSet("QLIB", name, viaQueue), 0u);
        expectSame(viaQueue, viaArchive);
        expectSame(viaQueue, source);
        // These four checks tie the result to the specification. Without them, indexes or rows
        // lost when the source was created would be absent from source, archive and queue alike,
        // and the comparisons above would still pass.
        EXPECT_EQ(viaQueue.rows.size(), spec.rows.size());
        EXPECT_EQ(viaQueue.indexes.size(), spec.indexes.size());
        EXPECT_EQ(viaQueue.constraints.size(), spec.constraints.size());
        EXPECT_EQ(viaQueue.sortKeys, spec.sortKeys);
    }
}

// The data sets of the transport table: each a kind of header or variable the two binary forms
// carry in their own way.
struct TableCase {
    const char* member;
    data::DataSetSpec spec;
    std::vector<uint8_t> positions;   // sort positions set in the store, its sort keys left empty
};

std::vector<TableCase> tableCases() {
    // The rows run K = 3, 2, 1 with NAME = na, nb, nc and X = 0, 1.5, 3. They are therefore
    // already in the order the SORTED case declares, and they satisfy the unique index and the
    // constraints of the KEYED case.
    auto base = [] {
        data::DataSetSpec s;
        s.label = "table";
        s.variables = {{"K", kVarNumeric, 8, "key"}, {"NAME", kVarCharacter, 6, "name", "$", 6}, {"X", kVarNumeric, 4}};
        for (int i = 0; i < 3; ++i) s.rows.push_back({double(3 - i), std::string("n") + char('a' + i), i * 1.5});
        return s;
    };
    std::vector<TableCase> t;
    t.push_back({"NOSORT", base(), {}});
    data::DataSetSpec sorted = base();
    // Keys are variable numbers from 1, negative for descending: NAME ascending first, then K
    // descending. Seen from the variables this becomes a position for each, with 0x80 added for
    // descending: K is second and descending, 0x80 + 2 = 130, NAME is 1 and X is 0. The archive
    // image is expected to show exactly [130, 1, 0].
    sorted.sortKeys = {2, -1};
    t.push_back({"SORTED", sorted, {}});
    t.push_back({"POSNOKEY", base(), {1, 0x82, 0}});
    data::DataSetSpec raw = base();
    // The variable is raw and the data set carries the form flag as well, and the first value
    // holds FF and 80, which are not valid UTF-8. Treating the value as text on either route would
    // alter it.
    raw.variables[1].flags = kVarFlagRaw;
    raw.createFlags = kDataSetFormR;
    raw.rows[0][1] = std::string("\x01\xff\x80", 3);
    t.push_back({"RAWFORM", raw, {}});
    data::DataSetSpec attrs = base();
    // One attribute has no owner and two name a variable as theirs; one holds a number and the
    // others text. That covers each branch attributesOf distinguishes.
    data::AttributeSpec a1, a2, a3;
    a1.name = "origin";
    a1.text = "survey";
    a2.owner = "K";
    a2.name = "scale";
    a2.numeric = true;
    a2.number = 2.5;
    a3.owner = "NAME";
    a3.name = "note";
    a3.text = "free text";
    attrs.attributes = {a1, a2, a3};
    t.push_back({"ATTRS", attrs, {}});
    data::DataSetSpec keyed = base();
    keyed.indexes = {{"K", {"K"}, true}, {"KNAME", {"K", "NAME"}, false}};
    data::ConstraintSpec nn, ck;
    nn.kind = kConstraintNotNull;
    nn.name = "NN_K";
    nn.variables = {"K"};
    ck.kind = kConstraintCheck;
    ck.name = "CK_X";
    ck.check = "X < 100";
    ck.message = "x stays below 100";
    keyed.constraints = {nn, ck};
    t.push_back({"KEYED", keyed, {}});
    return t;
}

// Flattens each attribute to one line so that whole lists compare with a readable failure, for
// example ".origin=survey" and "K.scale=2.500000". The order counts, and numbers are compared only
// to the six decimals that std::to_string writes.
std::vector<std::string> attributesOf(const data::DataSetSpec& s) {
    std::vector<std::string> out;
    for (const auto& a : s.attributes)
        out.push_back(a.owner + "." + a.name + "=" + (a.numeric ? std::to_string(a.number) : a.text));
    return out;
}

// Every .qad member of an archive decoded to its last byte by the independent decoder: its
// name, then its sort key count, compression text and the variables' sort positions.
std::string decodedImages(const std::string& archive) {
    // The decoder needs the version and the row count, which the script takes from the comment of
    // each zip member. With python3 -c the first argument after the script is sys.argv[1], here
    // the archive. Each image gives one line such as "sorted.qad 2 'NO' [130, 1, 0]", and an
    // exception while decoding ends the script with a code other than 0.
    const std::string script =
        "import sys, zipfile, re\n"
        "sys.path.insert(0, '" QEL_SOURCE_DIR "/tests/zipput')\n"
        "import decode_dataset_image as d\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    if not i.filename.endswith('.qad'): continue\n"
        "    c = i.comment.decode()\n"
        "    v = int(re.search(r'__version__=(\\d+)', c).group(1)); n = int(re.search(r'__nobs__=(\\d+)', c).group(1))\n"
        "    o = d.decode(z.read(i), v, n)\n"
        "    print(i.filename, o['sortKeyCount'], repr(o['compression']), [x['sortPosition'] for x in o['variables']])\n";
    const shelltest::Outcome r = shelltest::run("python3 -c " + shelltest::quoteShell(script) + " " + shelltest::quoteShell(archive));
    EXPECT_EQ(r.rc, 0) << r.out;
    return r.out;
}

// One table of data sets through an archive and a queue: no sort information, sorted with its
// keys, sort positions whose head holds no keys (the writer could not read the sort
// information), raw values in the 'R' form, attributes of both passes, indexes with
// constraints. Each comes back as it went (the attributes from the archive only), and each
// archive image decodes to its end.
TEST_P(MsggetDataSetTest, EveryKindOfDataSetComesBackThroughArchiveAndQueue) {
    const std::vector<TableCase> cases = tableCases();
    std::string entries = " --library SRC=" + shelltest::quoteShell(dir_ + "/src");
    for (const TableCase& c : cases) {
        ASSERT_EQ(data::createDataSet("SRC", c.member, c.spec), 0u) << c.member;
        entries += std::string(" --dataset SRC.") + c.member;
        if (c.positions.empty()) continue;
        // Positions without keys: the store is what a host whose sort attributes fail reads from.
        std::string store, update;
        // The positions are written straight into the member's store file, past the data set
        // interface, so this has to come after the data set is created and before anything is
        // published.
        ASSERT_EQ(data::memberPath("SRC", c.member, "qds", store), 0u);
        // Variables are numbered from 1 in the store, hence i + 1. For the one case with
        // positions, the second statement reads "UPDATE vars SET sortpos=130 WHERE num=2;".
        for (size_t i = 0; i < c.positions.size(); ++i)
            update += "UPDATE vars SET sortpos=" + std::to_string(c.positions[i]) + " WHERE num=" + std::to_string(i + 1) + ";";
        ASSERT_EQ(shelltest::run("sqlite3 " + shelltest::quoteShell(store) + " " + shelltest::quoteShell(update)).rc, 0);
    }
    fs::create_directories(dir_ + "/arc");
    const std::string path = newQueue();
    ASSERT_NO_FATAL_FAILURE(publishBoth(path, entries));
    const std::string images = decodedImages(dir_ + "/arc/pkg.qpk");
    // The image keeps the positions 1 and 130 although its head counts no keys. This has to be
    // looked at in the archive itself, because after retrieval the positions are gone, as the loop
    // below expects.
    EXPECT_NE(images.find("posnokey.qad 0 'NO' [1, 130, 0]"), std::string::npos) << images;
    EXPECT_NE(images.find("sorted.qad 2 'NO' [130, 1, 0]"), std::string::npos) << images;
    EXPECT_NE(images.find("nosort.qad 0 'NO' [0, 0, 0]"), std::string::npos) << images;

    ASSERT_NO_FATAL_FAILURE(retrieveBoth(path));
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.member);
        data::DataSetSpec source, viaArchive, viaQueue;
        ASSERT_EQ(data::readDataSet("SRC", c.member, source), 0u);
        ASSERT_EQ(data::readDataSet("ALIB", c.member, viaArchive), 0u);
        ASSERT_EQ(data::readDataSet("QLIB", c.member, viaQueue), 0u);
        expectSame(viaArchive, source);
        expectSame(viaQueue, source);
        // Only the form bit is compared, on both routes; other creation flags may differ without
        // failing the test.
        EXPECT_EQ(viaQueue.createFlags & kDataSetFormR, source.createFlags & kDataSetFormR);
        EXPECT_EQ(viaArchive.createFlags & kDataSetFormR, source.createFlags & kDataSetFormR);
        EXPECT_EQ(attributesOf(viaArchive), attributesOf(source));
        EXPECT_TRUE(viaQueue.attributes.empty());   // the queue's binary form has no attribute section
        // Guards the comparison of attributes: had the source lost them on creation, two empty
        // lists would be equal.
        EXPECT_EQ(attributesOf(source).size(), c.spec.attributes.size());
        for (size_t i = 0; i < source.variables.size(); ++i) {
            // Positions without keys say no sort: the copies have neither.
            const uint8_t want = c.positions.empty() ? source.variables[i].sortPosition : 0;
            EXPECT_EQ(viaArchive.variables[i].sortPosition, want) << i;
            EXPECT_EQ(viaQueue.variables[i].sortPosition, want) << i;
        }
    }
}

// A package of data sets whose messages a big-endian Latin-1 machine put (every body rewritten
// through its program run towards the sender) retrieves as the data sets that went in.
TEST_P(MsggetDataSetTest, BigEndianLatin1SectionsRetrieveIdentically) {
    const std::map<std::string, data::DataSetSpec> sources{{"RICH", richSpec()}, {"WIDE", wideSpec()}, {"EMPTY", emptySpec()}};
    std::vector<std::string> names;
    // A map iterates in key order, so names becomes EMPTY, RICH, WIDE. This is also the order of
    // publishing, and both loops over the package's entries rely on it.
    for (const auto& [name, spec] : sources) {
        ASSERT_EQ(data::createDataSet("SRC", name, spec), 0u);
        names.push_back(name);
    }
    const std::string path = newQueue(false, qelqueue::kDefaultMaxLength, true);
    publish(path, names);
    PackageEntry* e = firstEntry(path);
    ASSERT_NE(e, nullptr);
    // Messages name their entry only by the 16-byte id at the start of the correlation, so this
    // map leads from a message back to the version and variables its programs depend on. It points
    // into sources, which outlives it.
    std::map<std::string, std::pair<int32_t, const data::DataSetSpec*>> byId;   // entry id -> version, spec
    for (size_t i = 0; e; e = e->next, ++i)
        byId[std::string(reinterpret_cast<const char*>(asQueueEntry(e)->id), 16)] = {e->version, &sources.at(names[i])};

    auto* inst = static_cast<MsgGetInstance*>(ops_.instance);
    MsgConverter* conv = nullptr;
    // The converter's sender form and the representation given to rewriteMessages hold the same
    // values and have to stay in step: the first decides what the bytes become, the second what
    // the messages say about themselves.
    ASSERT_EQ(mgConverterCreate(inst, SenderForm{{2, kEncodingLatin1, 0}}, &conv), 0u);
    // One program state per data set, made when its first message turns up. Each has to see its
    // own messages in ascending sequence.
    std::map<std::string, SectionPrograms> programs;
    const int rewritten = rewriteMessages(
        path, qelqueue::Representation{2, kEncodingLatin1, 0},
        [&](double type, const std::string& correl, const std::string& body) -> std::optional<std::string> {
            const auto t = static_cast<int32_t>(type);
            if (t == qmsg::kPackageEnd) return std::nullopt;
            if (t == qmsg::kPackageHeader) {
                qmsg::PackageHeader h;
                EXPECT_EQ(qmsg::readHeader(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), false, h), 0u);
                // The header is converted in three pieces, each with its own program, and the cuts
                // come from the native body before anything changes. The first piece ends after
                // the NUL that closes the abstract: if the abstract started at byte 40 with 5
                // characters, end would be 46, the two counts would fill bytes 46 to 53 and the
                // entry list would start at 54. The subtraction works because the abstract is a
                // view into body.
                const size_t end = static_cast<size_t>(h.abstract.data() + h.abstract.size() + 1 - body.data());
                auto part = [&](const uint32_t* p, size_t at, size_t n) {
                    return toSender(conv, inst->allocator, p, body.substr(at, n));
                };
                return part(mgconv::kHeaderFixed, 0, end) + part(mgconv::kTwoCounts, end, 8) +
                       part(mgconv::kEntryList, end + 8, std::string::npos);
            }
            // Padded back to 20 bytes for the same reason as in browse: without it the count
            // message would give sequence -1 instead of 0 and would be run through a section's
            // program.
            std::string id = correl;
            id.resize(20, '\0');
            auto& [version, spec] = byId.at(id.substr(0, 16));
            auto it = programs.try_emplace(id.substr(0, 16), version, *spec).first;
            return toSender(conv, inst->allocator, it->second.next(sequenceOf(id), body).data(), body);
        });
    mgConverterFree(inst->allocator, conv);
    // Without this floor the test could pass for the wrong reason: messages left in native form
    // would also retrieve correctly.
    ASSERT_GT(rewritten, 10);

    // The package is opened again so that its header, too, is read in the foreign form.
    e = firstEntry(path);
    for (size_t i = 0; e; e = e->next, ++i) {
        SCOPED_TRACE(names[i]);
        // The library name is passed as eight characters padded with blanks. With length 0 and no
        // name the data set takes its stored name, which is why it is read back under names[i].
        ASSERT_EQ(ops_.retrieveDataSet(ops_.instance, e, "OUT     ", 0, nullptr), 0u);
        data::DataSetSpec source, back;
        ASSERT_EQ(data::readDataSet("SRC", names[i], source), 0u);
        ASSERT_EQ(data::readDataSet("OUT", names[i], back), 0u);
        expectSame(back, source);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, MsggetDataSetTest, ::testing::Values(Backend::Store, Backend::Broker), backendName);

// Tests that build or damage single messages. They run on the store alone, where loseStored can
// remove a stored message by an SQL condition. The tests of the base fixture are not repeated for
// this class.
class MsggetDataSetStoreTest : public MsggetDataSetTest {
protected:
    // The published messages copied to a fresh queue after `change` rewrote them.
    using Change = std::function<void(std::vector<qelqueue::Message>&)>;
    std::string copyQueue(const std::vector<qelqueue::Message>& from, const Change& change) {
        // Works on a copy, so one published set of messages serves every case undamaged. The
        // messages are put in the order of the vector, so one that a change appends ends up last
        // in the queue.
        std::vector<qelqueue::Message> msgs = from;
        if (change) change(msgs);
        const std::string path = newQueue();
        int32_t q = open(path, kQueueOpenPut);
        for (const auto& m : msgs) EXPECT_EQ(put(q, m.type, m.correlation, m.body), 0u);
        EXPECT_EQ(vxQueueClose(q, 0), 0u);
        return path;
    }
};

// The sequence alone identifies a message only because these tests publish a single data set. The
// pointer leads into the vector and is void once a message has been added to it.
qelqueue::Message* section(std::vector<qelqueue::Message>& msgs, int32_t sequence) {
    for (auto& m : msgs)
        if (isType(m, qmsg::kDataSet) && sequenceOf(m.correlation) == sequence) return &m;
    return nullptr;
}
// Sequences 0 and 1 are passed over because their first word is no tag: a count message that
// announces five section messages starts with 5, just like the constraints section.
qelqueue::Message* tagged(std::vector<qelqueue::Message>& msgs, int32_t tag) {
    for (auto& m : msgs)
        if (isType(m, qmsg::kDataSet) && sequenceOf(m.correlation) > 1 && firstWord(m.body) == tag) return &m;
    return nullptr;
}
// Changes a count or tag in place, in native byte order. The four bytes at the offset must lie
// inside the body.
void addToWord(std::string& body, size_t at, int32_t delta) {
    int32_t v = 0;
    std::memcpy(&v, body.data() + at, 4);
    v += delta;
    std::memcpy(body.data() + at, &v, 4);
}
// Where the descriptor (of version 32 or more) holds the variable count: after the label and
// the 64-bit observation count.
size_t variableCountAt(const std::string& body) {
    qmsg::DataSetHead h;
    bool formatOk = true;
    const auto* b = reinterpret_cast<const uint8_t*>(body.data());
    EXPECT_TRUE(qmsg::readDataSetHead(std::span(b, body.size()), 33, h, formatOk));
    // The label is a view into the body, so its address gives its offset; its length, the closing
    // NUL and the eight bytes of the row count follow. For "Sales by region", 15 characters, the
    // variable count lies 15 + 1 + 8 = 24 bytes after the start of the label.
    return static_cast<size_t>(reinterpret_cast<const uint8_t*>(h.label.data()) - b) + h.label.size() + 1 + 8;
}
// Splits a section message after its first record (after the tag and count); the messages after
// it move up one sequence and the count message says one more.
void splitAfterFirstRecord(std::vector<qelqueue::Message>& msgs, int32_t tag, int32_t version) {
    qelqueue::Message* m = tagged(msgs, tag);
    ASSERT_NE(m, nullptr);
    const int32_t at = sequenceOf(m->correlation);
    qmsg::BodyReader r(std::span(reinterpret_cast<const uint8_t*>(m->body.data()), m->body.size()));
    // The records are read only to learn where the first one ends; their values are not used. The
    // eight bytes skipped are the tag and the record count. A constraint record's layout depends
    // on the version, so that has to be passed on.
    ASSERT_TRUE(r.skip(8));
    if (tag == qmsg::kTagIndexes) {
        qmsg::IndexRecord x;
        ASSERT_TRUE(qmsg::readIndexRecord(r, x));
    } else {
        qmsg::ConstraintRecord c;
        ASSERT_TRUE(qmsg::readConstraintRecord(r, version, c));
    }
    // There must be a second record to move, or the new message would be empty.
    ASSERT_GT(r.remaining(), 0u);
    qelqueue::Message rest = *m;
    rest.body = m->body.substr(r.position());
    m->body.resize(r.position());
    // Later messages make room before the new one takes at + 1, or two would share a sequence.
    // With indexes at 4 and constraints at 5, the rest of the indexes becomes 5 and the
    // constraints 6. The record count in the first message stays at the full number, so a reader
    // has to go on to the next message to reach it.
    for (auto& x : msgs)
        if (isType(x, qmsg::kDataSet) && sequenceOf(x.correlation) > at)
            x.correlation = withSequence(x.correlation, sequenceOf(x.correlation) + 1);
    rest.correlation = withSequence(rest.correlation, at + 1);
    addToWord(section(msgs, 0)->body, 0, 1);
    // Added last because growing the vector can move its messages and void m. The new message
    // stands behind all the others, so it can only be found by its sequence, not by its place in
    // the queue.
    msgs.push_back(rest);
}

TEST_P(MsggetDataSetStoreTest, SectionsSpreadOverMessagesAreReadByTheirCounts) {
    ASSERT_EQ(data::createDataSet("SRC", "RICH", richSpec()), 0u);
    const std::string path = newQueue();
    publish(path, {"RICH"});
    PackageEntry* e = firstEntry(path);
    ASSERT_NE(e, nullptr);
    const int32_t version = e->version;
    const auto published = browse(path);
    // The second split searches for the constraints by tag again, so it finds them at the sequence
    // the first split moved them to.
    const std::string split = copyQueue(published, [&](auto& msgs) {
        splitAfterFirstRecord(msgs, qmsg::kTagIndexes, version);
        splitAfterFirstRecord(msgs, qmsg::kTagConstraints, version);
    });
    e = firstEntry(split);
    ASSERT_NE(e, nullptr);
    // The library name is in lower case here and the data set gets a name of the caller's choice,
    // five characters long; both must lead to OUT.SPLIT.
    ASSERT_EQ(ops_.retrieveDataSet(ops_.instance, e, "out     ", 5, "SPLIT"), 0u);
    data::DataSetSpec source, back;
    ASSERT_EQ(data::readDataSet("SRC", "RICH", source), 0u);
    ASSERT_EQ(data::readDataSet("OUT", "SPLIT", back), 0u);
    expectSame(back, source);
}

// Every damaged, short or wrong message: a status, no data set, the queue as it was; a data set
// of the caller's name that existed before stays as it was.
TEST_P(MsggetDataSetStoreTest, DamagedMessagesLeaveNoDataSetAndTheQueueUnchanged) {
    ASSERT_EQ(data::createDataSet("SRC", "RICH", richSpec()), 0u);
    const std::string path = newQueue();
    publish(path, {"RICH"});
    const auto published = browse(path);
    PackageEntry* e = firstEntry(path);
    ASSERT_NE(e, nullptr);
    const int32_t version = e->version;
    ASSERT_GE(version, 33);   // the raw variable
    // Writes the package header again with another version for its single entry. The new body is
    // built separately and assigned at the end, because the header read from the message still
    // refers to the old bytes.
    auto header = [](std::vector<qelqueue::Message>& msgs, int32_t newVersion) {
        for (auto& m : msgs) {
            if (!isType(m, qmsg::kPackageHeader)) continue;
            qmsg::PackageHeader h;
            ASSERT_EQ(qmsg::readHeader(std::span(reinterpret_cast<const uint8_t*>(m.body.data()), m.body.size()), false, h), 0u);
            h.entries[0].version = newVersion;
            qmsg::GrowingBody b;
            qmsg::writeHeader(h, b);
            m.body = b.data();
        }
    };
    // Word 0 of sequence 0 is the number of section messages. Offset 4 there is the low half of
    // the 64-bit row count on a little-endian machine, and 5 plus or minus 1 needs no carry into
    // the high half. In sequence 1, offset 4 holds the image format and offset 24 the stored name,
    // whose four letters "../X" replaces one for one.
    struct Case {
        const char* what;
        Change change;
        StatusCode status;
        // Defaults to the expectation that success makes a data set, and reads status, so it must
        // stay declared after it. The case without section messages overrides it: status 0 and
        // still no data set.
        bool made = status == 0;
        const char* lost = nullptr;   // stored messages lost after the open (one missing before is left out there)
    } cases[] = {
        {"descriptor cut short", [](auto& m) { section(m, 1)->body.resize(section(m, 1)->body.size() - 9); }, PUB_E_QUEUE_MSG_BAD},
        {"image format 2", [](auto& m) { addToWord(section(m, 1)->body, 4, 1); }, PUB_E_DS_VERSION},
        {"stored name leaves the library", [](auto& m) { std::memcpy(section(m, 1)->body.data() + 24, "../X", 4); },
         PUB_E_QUEUE_UNSAFE_NAME},
        {"one variable more announced", [](auto& m) { addToWord(section(m, 1)->body, variableCountAt(section(m, 1)->body), 1); },
         PUB_E_QUEUE_MSG_BAD},
        {"variables tag wrong", [](auto& m) { addToWord(section(m, 2)->body, 0, 7); }, PUB_E_DS_VERSION},
        {"one row more announced", [](auto& m) { addToWord(section(m, 0)->body, 4, 1); }, PUB_E_QUEUE_MSG_BAD},
        {"one row fewer announced", [](auto& m) { addToWord(section(m, 0)->body, 4, -1); }, PUB_E_QUEUE_MSG_BAD},
        {"a row cut short", [](auto& m) { tagged(m, 3)->body.resize(tagged(m, 3)->body.size() - 3); }, PUB_E_QUEUE_MSG_BAD},
        {"one index more announced", [](auto& m) { addToWord(tagged(m, 4)->body, 4, 1); }, PUB_E_QUEUE_MSG_BAD},
        {"index count impossible", [](auto& m) { addToWord(tagged(m, 4)->body, 4, 1 << 30); }, PUB_E_QUEUE_MSG_BAD},
        {"one constraint more announced", [](auto& m) { addToWord(tagged(m, 5)->body, 4, 1); }, PUB_E_QUEUE_MSG_BAD},
        {"constraint record cut", [](auto& m) { tagged(m, 5)->body.resize(tagged(m, 5)->body.size() - 2); }, PUB_E_QUEUE_MSG_BAD},
        {"messages end before the constraints", [](auto& m) { addToWord(section(m, 0)->body, 0, -1); }, PUB_E_QUEUE_MSG_BAD},
        {"a section message missing", [](auto&) {}, PUB_E_QUEUE_MSG_81B, false,
         "msgtype = 100107 AND hex(substr(correl, 17)) = '00000003'"},
        {"a section message of another type", [](auto& m) { section(m, 2)->type = qmsg::kBinaryFile; }, PUB_E_QUEUE_MSG_81B},
        {"count message cut", [](auto& m) { section(m, 0)->body.resize(6); }, PUB_E_QUEUE_MSG_BAD},
        {"entry version 35", [&](auto& m) { header(m, 35); }, PUB_E_ENTRY_VERSION},
        {"entry version 34 is read", [&](auto& m) { header(m, 34); }, 0},
        {"no section messages: nothing made", [](auto& m) { section(m, 0)->body.replace(0, 4, std::string(4, '\0')); }, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string q = copyQueue(published, c.change);
        PackageEntry* x = firstEntry(q);
        ASSERT_NE(x, nullptr);
        if (c.lost) loseStored(q, c.lost);
        // Taken after any message has been removed, so the comparison below measures only what the
        // retrieval does to the queue.
        const auto before = browse(q);
        EXPECT_EQ(ops_.retrieveDataSet(ops_.instance, x, "OUT     ", 0, nullptr), c.status);
        EXPECT_EQ(data::dataSetExists("OUT", "RICH"), c.made);
        // Clears the way for the next case, which expects to find no OUT.RICH unless it makes one
        // itself.
        data::deleteDataSet("OUT", "RICH");
        const auto after = browse(q);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].body, before[i].body);
    }
    // A data set the caller named, there before: a failed load leaves it as it was.
    ASSERT_EQ(data::createDataSet("OUT", "KEEP", emptySpec()), 0u);
    // Six rows are announced and five are there, so the load cannot fail before it has gone
    // through the real rows. That is late enough for an early overwrite of KEEP to show.
    PackageEntry* x = firstEntry(copyQueue(published, [](auto& m) { addToWord(section(m, 0)->body, 4, 1); }));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(ops_.retrieveDataSet(ops_.instance, x, "OUT     ", 4, "KEEP"), PUB_E_QUEUE_MSG_BAD);
    data::DataSetSpec kept;
    ASSERT_EQ(data::readDataSet("OUT", "KEEP", kept), 0u);
    // The rejected data set carries the label "Sales by region", so this tells the two apart.
    EXPECT_EQ(kept.label, "nothing yet");
}

// The sections as a big-endian Latin-1 sender writes them (made with the conversion programs
// run towards the sender) load into the same data set; raw character values are not converted.
struct SenderMessages {
    std::vector<std::string> bodies;   // sequence 1..N in the sender's form
    // Holds the body handed out last. The span given to the loader points in here and is valid
    // only until the next call.
    std::string current;
};
StatusCode nextSenderBody(void* source, int32_t sequence, std::span<const uint8_t>& body) {
    auto* s = static_cast<SenderMessages*>(source);
    // Sequences start at 1 and the vector at 0. Asking past the last body makes at() throw, so a
    // loader that reads more messages than announced fails the test.
    s->current = s->bodies.at(static_cast<size_t>(sequence - 1));
    body = std::span(reinterpret_cast<const uint8_t*>(s->current.data()), s->current.size());
    return 0;
}

TEST_P(MsggetDataSetStoreTest, SectionsInAnotherRepresentationConvertBack) {
    const std::map<std::string, data::DataSetSpec> sources{{"RICH", richSpec()}, {"WIDE", wideSpec()}};
    for (const auto& [name, spec] : sources) ASSERT_EQ(data::createDataSet("SRC", name, spec), 0u);
    auto* inst = static_cast<MsgGetInstance*>(ops_.instance);
    MsgConverter* conv = nullptr;
    ASSERT_EQ(mgConverterCreate(inst, SenderForm{{2, kEncodingLatin1, 0}}, &conv), 0u);
    for (const auto& [name, spec] : sources) {
        SCOPED_TRACE(name);
        const std::string path = newQueue();
        publish(path, {name});
        PackageEntry* e = firstEntry(path);
        ASSERT_NE(e, nullptr);
        // The entry is made by hand with just its kind and version; the loader gets everything
        // else from the request and the bodies, without going to the queue.
        PackageEntry entry{};
        entry.kind = ENTRY_DATASET;
        entry.version = e->version;
        std::map<int32_t, std::string> bySequence;
        for (auto& m : browse(path))
            if (isType(m, qmsg::kDataSet)) bySequence[sequenceOf(m.correlation)] = m.body;
        SectionPrograms programs(entry.version, spec);
        SenderMessages sender;
        // Sequence 0 is the count message and not a section, hence one less than the number of
        // messages.
        const int32_t n = static_cast<int32_t>(bySequence.size()) - 1;
        // Ascending order is required: each call of next depends on the section reached by the one
        // before.
        for (int32_t seq = 1; seq <= n; ++seq) {
            const std::string& body = bySequence.at(seq);
            sender.bodies.push_back(toSender(conv, inst->allocator, programs.next(seq, body).data(), body));
            if (seq == 1) {
                EXPECT_NE(sender.bodies.back(), body);   // byte order changed
            }
        }
        // The count message converts there and back.
        const auto countProgram = programs.next(0, bySequence.at(0));
        const std::string there = toSender(conv, inst->allocator, countProgram.data(), bySequence.at(0));
        ConvBuffer back(inst->allocator);
        ASSERT_EQ(mgConvert(conv, countProgram.data(), std::span(reinterpret_cast<const uint8_t*>(there.data()), there.size()), back), 0u);
        qmsg::EntryCount counts;
        ASSERT_EQ(qmsg::readEntryCount(back.data(), true, entry.version, counts), 0u);
        EXPECT_EQ(counts.messages, n);

        // The loader is called directly with a body source, so the number of messages and rows,
        // which otherwise come from the count message, are passed in. The row count is the one
        // that went through the conversion both ways.
        SectionLoadRequest request{inst->session, inst->allocator, &entry, conv, "OUT     ", 0, nullptr, n,
                                   counts.observations, nullptr};
        ASSERT_EQ(mgLoadDataSetSections(request, nextSenderBody, &sender), 0u);
        data::DataSetSpec source, loaded;
        ASSERT_EQ(data::readDataSet("SRC", name, source), 0u);
        ASSERT_EQ(data::readDataSet("OUT", name, loaded), 0u);
        expectSame(loaded, source);
    }
    mgConverterFree(inst->allocator, conv);
}

INSTANTIATE_TEST_SUITE_P(Store, MsggetDataSetStoreTest, ::testing::Values(Backend::Store), backendName);

}  // namespace
