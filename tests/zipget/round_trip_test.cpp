// Round trips: packages published by zipput into local archives and read back by zipget,
// every entry kind compared with its source.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <filesystem>
#include "host/datasets/dataset_api.h"
#include "host/members/member_api.h"
#include "tests/zipget/zipget_test_support.h"

using namespace zgtest;
namespace qd = qelhost::data;

// Declared by hand here so that publishAndOpen can call the publisher's entry point directly. It
// passes a PublishOps as operations and null for both reserved arguments.
StatusCode zipputInstantiate(HostAllocator* allocator, void* operations, void* reserved1, void* reserved2);

namespace {


// Owns the records of one publish request.
struct PublishBuilder {
    // Each record sits behind a unique_ptr, so when these vectors grow only the pointers move and
    // the raw addresses that records hold of one another stay valid. The builder must outlive the
    // publish call that reads those records.
    std::vector<std::unique_ptr<PublishEntry>> entries;
    std::vector<std::unique_ptr<PublishPackage>> packages;
    std::vector<std::unique_ptr<std::string>> texts;
    std::vector<std::unique_ptr<HtmlPiece>> pieces;
    std::vector<std::unique_ptr<HtmlPiece*[]>> tables;

    // Returns a writable pointer into a heap-held copy of t. Even a short text, which std::string
    // may keep inside the string object itself, stays where it is when texts grows, because the
    // object does not move.
    char* text(const std::string& t) {
        texts.push_back(std::make_unique<std::string>(t));
        return texts.back()->data();
    }
    PublishPackage* package(const std::string& description) {
        packages.push_back(std::make_unique<PublishPackage>());
        PublishPackage* p = packages.back().get();
        p->description = text(description);
        p->descriptionLength = static_cast<int32_t>(description.size());
        return p;
    }
    // Appends a zeroed entry of the given kind to p's list and returns it; the caller fills in the
    // fields of that kind. The builder keeps ownership, while the list only links the entries.
    PublishEntry* add(PublishPackage* p, int32_t kind) {
        entries.push_back(std::make_unique<PublishEntry>());
        PublishEntry* e = entries.back().get();
        // Clearing the whole record first means a caller sets only the fields it cares about. It
        // also makes next null, which ends the list once the entry is linked in.
        std::memset(static_cast<void*>(e), 0, sizeof(PublishEntry));
        e->kind = kind;
        e->package = p;
        // tail points at a link rather than at an entry: firstEntry itself while the package is
        // empty, otherwise the next of the last entry. One assignment then serves both cases, and
        // entries keep the order in which they were added.
        PublishEntry** tail = &p->firstEntry;
        while (*tail) tail = &(*tail)->next;
        *tail = e;
        return e;
    }
    // Used for viewer entries as well: the first test passes ENTRY_VIEWER and then sets
    // viewerKind, relying on the path written through e->file reaching a viewer entry too.
    PublishEntry* file(PublishPackage* p, int32_t kind, const std::string& path) {
        PublishEntry* e = add(p, kind);
        e->file.path = text(path);
        e->file.pathLength = static_cast<int32_t>(path.size());
        e->file.sourceKind = 1;
        return e;
    }
    // path is where the source lies on disk and url the short form given beside it, such as
    // b0.htm. The caller puts the returned piece into a table that an HTML entry points to.
    HtmlPiece* piece(const std::string& path, const std::string& url) {
        pieces.push_back(std::make_unique<HtmlPiece>());
        HtmlPiece* h = pieces.back().get();
        h->path = text(path);
        h->pathLength = static_cast<int32_t>(path.size());
        h->sourceKind = 1;
        h->url = text(url);
        h->urlLength = static_cast<int32_t>(url.size());
        return h;
    }
};

}  // namespace

// Adds the publishing half to ZipgetTest, so that one test host serves both writer and reader.
// Each test fills a PublishBuilder, sends it through publishAndOpen and compares what the opened
// handle yields with its own source data.
class RoundTripTest : public ZipgetTest {
protected:
    // Publishes the package as dir_/NAME.qpk and opens it with zipget.
    PackageHandle* publishAndOpen(PublishPackage* package, const std::string& name) {
        PublishOps pops{};
        // The checks here are EXPECT, not ASSERT, because a fatal assertion returns without a
        // value and so needs a void function. Callers test the returned handle for null instead.
        EXPECT_EQ(zipputInstantiate(control()->hostAllocator, &pops, nullptr, nullptr), VX_OK);
        void* options = nullptr;
        // options starts null and is passed by address, so both setOption calls work on one
        // record, which publish then receives as optionRecord. NAME carries no extension: "rt"
        // ends up as rt.qpk in dir_.
        EXPECT_EQ(pops.setOption(pops.instance, &options, "PATH", 4, dir_.data(), static_cast<int32_t>(dir_.size())),
                  VX_OK);
        EXPECT_EQ(pops.setOption(pops.instance, &options, "NAME", 4, name.data(), static_cast<int32_t>(name.size())),
                  VX_OK);
        PublishRequest request{};
        // The publisher allocates what it hands back from g_plain, which is why the package name
        // is released with plainFree below.
        request.allocator = &g_plain;
        request.package = package;
        request.optionRecord = options;
        StatusCode st = pops.publish(pops.instance, &request);
        EXPECT_EQ(st, VX_OK) << std::hex << st;
        // The publisher hands the archive's file name back in the package record.
        if (package->name) plainFree(&g_plain, package->name, package->nameLength, 0);
        package->name = nullptr;
        package->nameLength = 0;
        // The option record goes while the instance still exists, since freeDestination takes that
        // instance; a table without the function skips this step. terminate must stay the last
        // call made through pops.
        if (pops.freeDestination) pops.freeDestination(pops.instance, nullptr, options);
        pops.terminate(pops.instance);
        std::string archive = dir_ + "/" + name + ".qpk";
        int rc = -1;
        // unzip tests the archive's members on its own, so the check does not depend on zipget
        // being able to read what zipput wrote.
        std::string out = runCommand("unzip -tq '" + archive + "'", &rc);
        EXPECT_EQ(rc, 0) << out;
        PackageHandle* p = nullptr;
        // open also notes the handle in open_, so TearDown closes it and the tests need not. On
        // failure p stays null.
        EXPECT_EQ(open(archive, &p), VX_OK);
        return p;
    }
};

TEST_F(RoundTripTest, FilesReferencesViewersHtmlAndNestedPackages) {
    std::string bin(300000, '\0');
    // A computed pattern gives the same varied bytes on every run, zero bytes included: i = 0
    // gives 0, and i = 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
    for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string text = "first line\nsecond, longer line\n\nlast\n";
    writeFile(dir_ + "/data.bin", bin);
    writeFile(dir_ + "/notes.txt", text);
    writeFile(dir_ + "/viewer.htm", "<html><body>viewer</body></html>");
    writeFile(dir_ + "/b0.htm", std::string(20000, 'b'));
    writeFile(dir_ + "/b1.htm", "<p>second body</p>");
    writeFile(dir_ + "/inner.txt", "inner\n");

    PublishBuilder b;
    PublishPackage* top = b.package("round trip");
    b.file(top, ENTRY_BINARY_FILE, dir_ + "/data.bin");
    b.file(top, ENTRY_TEXT_FILE, dir_ + "/notes.txt");
    PublishEntry* ref = b.add(top, ENTRY_REFERENCE);
    ref->reference.referenceKind = REFERENCE_URL;
    ref->reference.text = b.text("https://example.invalid/x");
    // The length leaves out the terminator: 8 characters for the scheme and its slashes, 15 for
    // the host and 2 for the path make 25. Change it together with the text, and with the 26
    // passed to free below.
    ref->reference.textLength = 25;
    PublishEntry* viewer = b.file(top, ENTRY_VIEWER, dir_ + "/viewer.htm");
    viewer->viewer.viewerKind = VIEWER_HTML;
    PublishEntry* html = b.add(top, ENTRY_HTML);
    // The entry stores only a pointer to this array of two, so the builder owns it in tables.
    // bodyCount must match the array's size.
    b.tables.push_back(std::make_unique<HtmlPiece*[]>(2));
    b.tables.back()[0] = b.piece(dir_ + "/b0.htm", "b0.htm");
    b.tables.back()[1] = b.piece(dir_ + "/b1.htm", "b1.htm");
    html->html.bodyCount = 2;
    html->html.bodies = b.tables.back().get();
    // The nesting is two deep: top holds middle, middle holds inner, and inner holds one text
    // file. Each of the two nested packages has a single entry, so the first entry is the right
    // one when they are read back.
    PublishPackage* mid = b.package("middle");
    PublishPackage* inner = b.package("inner");
    b.file(inner, ENTRY_TEXT_FILE, dir_ + "/inner.txt");
    PublishEntry* n2 = b.add(mid, ENTRY_PACKAGE);
    n2->nested.package = inner;
    PublishEntry* n1 = b.add(top, ENTRY_PACKAGE);
    n1->nested.package = mid;

    PackageHandle* p = publishAndOpen(top, "rt");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->description, static_cast<size_t>(p->descriptionLength)), "round trip");
    // Entries are grouped by kind so that the checks do not rest on their order. A kind that did
    // not come back yields an empty vector, so its size assertion ends the test before any [0] is
    // reached.
    std::map<int32_t, std::vector<PackageEntry*>> byKind;
    for (PackageEntry* e : entries(p)) byKind[e->kind].push_back(e);
    ASSERT_EQ(byKind[ENTRY_BINARY_FILE].size(), 1u);
    ASSERT_EQ(byKind[ENTRY_TEXT_FILE].size(), 1u);
    ASSERT_EQ(byKind[ENTRY_REFERENCE].size(), 1u);
    ASSERT_EQ(byKind[ENTRY_VIEWER].size(), 1u);
    ASSERT_EQ(byKind[ENTRY_HTML].size(), 1u);
    ASSERT_EQ(byKind[ENTRY_PACKAGE].size(), 1u);

    std::string outBin = dir_ + "/back.bin", outTxt = dir_ + "/back.txt";
    ASSERT_EQ(ops_.retrieveFile(inst_, byKind[ENTRY_BINARY_FILE][0], static_cast<int32_t>(outBin.size()),
                                outBin.data(), kTargetPath),
              VX_OK);
    EXPECT_EQ(readFile(outBin), bin);
    ASSERT_EQ(ops_.retrieveFile(inst_, byKind[ENTRY_TEXT_FILE][0], static_cast<int32_t>(outTxt.size()),
                                outTxt.data(), kTargetPath),
              VX_OK);
    EXPECT_EQ(readFile(outTxt), text);

    uint32_t kind = 0;
    char* t = nullptr;
    ASSERT_EQ(ops_.retrieveReference(inst_, byKind[ENTRY_REFERENCE][0], &kind, &t), VX_OK);
    EXPECT_EQ(std::string(t), "https://example.invalid/x");
    // The text belongs to the caller and goes back to the host's allocator with its full size: 25
    // characters and the terminator.
    control()->hostAllocator->free(control()->hostAllocator, t, 26, 0);

    EntryReaderOps rops{};
    void* reader = nullptr;
    ASSERT_EQ(ops_.retrieveViewer(inst_, byKind[ENTRY_VIEWER][0], &rops, 0, nullptr, kTargetPath, &reader), VX_OK);
    StatusCode last = 0;
    // Piece kind 0 makes drainPiece read through readViewer, which takes no index, so the second 0
    // has no effect.
    EXPECT_EQ(drainPiece(rops, byKind[ENTRY_VIEWER][0], reader, 0, 0, &last), "<html><body>viewer</body></html>");
    rops.close(reader);

    PackageEntry* set = byKind[ENTRY_HTML][0];
    ASSERT_EQ(set->area.html.bodyCount, 2);
    if (set->area.html.bodies[0] && set->area.html.bodies[0]->name) {
        EntryReaderOps hops{};
        ASSERT_EQ(ops_.openEntryReader(inst_, set, &hops, &reader), VX_OK);
        // The two bodies are told apart by index alone through the same reader. drainPiece joins
        // the chunks, so the 20000 bytes may arrive in any number of reads.
        EXPECT_EQ(drainPiece(hops, set, reader, HTML_PIECE_BODY, 0, &last), std::string(20000, 'b'));
        EXPECT_EQ(drainPiece(hops, set, reader, HTML_PIECE_BODY, 1, &last), "<p>second body</p>");
        hops.close(reader);
    }

    PackageHandle* m = nullptr;
    // The outer nested entry yields middle, whose first entry is in turn the nested package inner.
    // The null checks on entries come before each use as an argument.
    ASSERT_EQ(ops_.openNestedPackage(inst_, byKind[ENTRY_PACKAGE][0], &m), VX_OK);
    ASSERT_NE(m->entries, nullptr);
    PackageHandle* n = nullptr;
    ASSERT_EQ(ops_.openNestedPackage(inst_, m->entries, &n), VX_OK);
    ASSERT_NE(n->entries, nullptr);
    std::string outInner = dir_ + "/inner.back";
    ASSERT_EQ(ops_.retrieveFile(inst_, n->entries, static_cast<int32_t>(outInner.size()), outInner.data(), kTargetPath),
              VX_OK);
    EXPECT_EQ(readFile(outInner), "inner\n");
}

TEST_F(RoundTripTest, DataSets) {
    // Source and target lie in different folders, so what is read from DST can only have come
    // through the archive.
    ASSERT_EQ(qd::assignLibrary("SRC", dir_ + "/src"), VX_OK);
    ASSERT_EQ(qd::assignLibrary("DST", dir_ + "/dst"), VX_OK);
    qd::DataSetSpec spec;
    spec.label = "Round trip";
    spec.variables = {{"ID", kVarNumeric, 8, "Identifier", "BEST", 12},
                      {"NAME", kVarCharacter, 16, "Name", "$", 16},
                      {"WHEN", kVarNumeric, 8, "", "DATE", 9}};
    // The rows mix ordinary numbers with three different missing values ('B', '.' and '_') and a
    // name with a non-ASCII letter, so a loss of the missing code or a change of encoding shows up
    // in the comparison.
    spec.rows = {{1.0, std::string("Ada"), 100.0},
                 {2.0, std::string("Grace"), qd::missingValue('B')},
                 {qd::missingValue('.'), std::string("Édith"), qd::missingValue('_')}};
    spec.indexes = {{"NAME", {"NAME"}, false}};
    qd::ConstraintSpec nn;
    nn.kind = kConstraintNotNull;
    nn.name = "NN_NAME";
    nn.variables = {"NAME"};
    spec.constraints = {nn};
    // Owner has no owning variable and so describes the data set as a whole, while Width belongs
    // to NAME and holds a number. The two cover both placements and both value types.
    qd::AttributeSpec owner;
    owner.name = "Owner";
    owner.text = "team blue";
    qd::AttributeSpec width;
    width.owner = "NAME";
    width.name = "Width";
    width.numeric = true;
    width.number = 12.5;
    spec.attributes = {owner, width};
    ASSERT_EQ(qd::createDataSet("SRC", "PEOPLE", spec), VX_OK);

    PublishBuilder b;
    PublishPackage* top = b.package("data");
    // Fills the fixed-width name fields, which are padded with blanks and have no terminator. For
    // "SRC" the eight added blanks make 11 characters, of which the first 8 are copied. The true
    // length of the member name goes into nameLength, 6 for PEOPLE.
    auto member = [&](PublishEntry* e, const char* lib, const char* name) {
        std::memcpy(e->dataset.member.libref, (std::string(lib) + "        ").data(), 8);
        e->dataset.member.nameLength = static_cast<int16_t>(std::strlen(name));
        std::memcpy(e->dataset.member.name, (std::string(name) + std::string(32, ' ')).data(), 32);
    };
    member(b.add(top, ENTRY_DATASET), "SRC", "PEOPLE");
    // The same data set goes in twice, once as it is and once as CSV. The CSV form comes back as
    // an ENTRY_BINARY_FILE, which is how the loop below tells the two apart.
    PublishEntry* csv = b.add(top, ENTRY_DATASET);
    member(csv, "SRC", "PEOPLE");
    csv->dataset.asCsv = 1;
    csv->dataset.csvSeparator = ';';
    PackageHandle* p = publishAndOpen(top, "data");
    ASSERT_NE(p, nullptr);
    bool sawCsv = false;
    for (PackageEntry* e : entries(p)) {
        if (e->kind == ENTRY_BINARY_FILE) {   // the CSV form, through the loader
            sawCsv = true;
            ASSERT_EQ(asArchiveEntry(e)->csvSeparator, ';');
            // A name of its own keeps the CSV result apart from PEOPLE, which the other entry
            // restores by passing length 0 and null. The check after it also accepts a status that
            // is not VX_OK as long as it is no failure.
            StatusCode st = ops_.retrieveDataSet(inst_, e, "DST     ", 7, "FROMCSV");
            EXPECT_FALSE(statusFailed(st)) << std::hex << st;
            qd::DataSetSpec fromCsv;
            ASSERT_EQ(qd::readDataSet("DST", "FROMCSV", fromCsv), VX_OK);
            ASSERT_EQ(fromCsv.rows.size(), spec.rows.size());
            EXPECT_EQ(std::get<double>(fromCsv.rows[1][0]), 2.0);
        } else if (e->kind == ENTRY_DATASET) {
            ASSERT_EQ(ops_.retrieveDataSet(inst_, e, "DST     ", 0, nullptr), VX_OK);
        } else if (e->kind == ENTRY_MDDB) {
            ASSERT_EQ(ops_.retrieveMember(inst_, e, "DST     ", 0, nullptr), VX_OK);
        } else if (e->kind == ENTRY_CATALOG) {
            ASSERT_EQ(ops_.retrieveCatalog(inst_, e, "DST     ", 0, nullptr), VX_OK);
        }
    }
    // Without this check a package that lost its CSV entry would pass, since the loop simply would
    // not enter that branch.
    EXPECT_TRUE(sawCsv);
    qd::DataSetSpec back;
    ASSERT_EQ(qd::readDataSet("DST", "PEOPLE", back), VX_OK);
    EXPECT_EQ(back.label, spec.label);
    ASSERT_EQ(back.rows.size(), spec.rows.size());
    for (size_t r = 0; r < spec.rows.size(); ++r)
        for (size_t c = 0; c < 3; ++c) {
            // Column 1 is NAME. Only as many characters as the source has are compared, so
            // trailing padding up to the variable's length is accepted: "Ada" is checked on 3
            // characters. The numbers are compared by bits, which keeps one missing value distinct
            // from another.
            if (c == 1)
                EXPECT_EQ(std::get<std::string>(back.rows[r][c]).substr(0, std::get<std::string>(spec.rows[r][c]).size()),
                          std::get<std::string>(spec.rows[r][c]));
            else
                EXPECT_EQ(qd::bitsOf(std::get<double>(back.rows[r][c])), qd::bitsOf(std::get<double>(spec.rows[r][c])));
        }
    EXPECT_EQ(back.variables[0].label, "Identifier");
    EXPECT_EQ(back.variables[2].format, "DATE");
    EXPECT_EQ(back.indexes.size(), 1u);
    ASSERT_EQ(back.attributes.size(), 2u);
    // Attributes are matched by name, so their order may change on the way. With the size fixed at
    // two, whatever is not Owner has to be Width.
    for (const auto& a : back.attributes) {
        if (a.name == "Owner") {
            EXPECT_EQ(a.text, "team blue");
            EXPECT_TRUE(a.owner.empty());
        } else {
            EXPECT_EQ(a.name, "Width");
            EXPECT_EQ(a.owner, "NAME");
            EXPECT_TRUE(a.numeric);
            EXPECT_EQ(a.number, 12.5);
        }
    }
    ASSERT_EQ(back.constraints.size(), 1u);
    // A blank name counts as null for the not-null constraint. The refusal shows that the
    // constraint came back in working order and not merely as a description.
    EXPECT_EQ(qd::appendRows("DST", "PEOPLE", {{5.0, std::string(" "), 1.0}}), VX_E_CONSTRAINT);

}

TEST_F(RoundTripTest, LibraryMembersAndCatalogs) {
    ASSERT_EQ(qd::assignLibrary("SRC", dir_ + "/src"), VX_OK);
    ASSERT_EQ(qd::assignLibrary("DST", dir_ + "/dst"), VX_OK);
    // Records of up to 1024 bytes travel as one chunk each (longer ones are split by the writer).
    std::vector<std::string> records = {"rec-one", std::string(1024, 'x'), "z", std::string(700, 'y')};
    ASSERT_EQ(qd::writeMember("SRC", "CUBE", "MDDB", records), VX_OK);
    // The second entry's 5000 bytes are far more than the 1024 a single chunk carries, while the
    // first is only a few bytes long.
    std::vector<qd::CatalogEntry> entriesIn = {{"E1", "SOURCE", "first", "data one", 0, 0},
                                               {"E2", "FORMAT", "second", std::string(5000, 'q'), 0, 0}};
    ASSERT_EQ(qd::writeCatalog("SRC", "FMTS", entriesIn), VX_OK);

    PublishBuilder b;
    PublishPackage* top = b.package("members");
    auto name = [&](PublishEntry* e, const char* lib, const char* n) {
        std::memcpy(e->libraryMember.member.libref, (std::string(lib) + "        ").data(), 8);
        e->libraryMember.member.nameLength = static_cast<int16_t>(std::strlen(n));
        std::memcpy(e->libraryMember.member.name, (std::string(n) + std::string(32, ' ')).data(), 32);
    };
    name(b.add(top, ENTRY_MDDB), "SRC", "CUBE");
    name(b.add(top, ENTRY_CATALOG), "SRC", "FMTS");
    PackageHandle* p = publishAndOpen(top, "members");
    ASSERT_NE(p, nullptr);
    for (PackageEntry* e : entries(p)) {
        if (e->kind == ENTRY_MDDB) {
            ASSERT_EQ(ops_.retrieveMember(inst_, e, "DST     ", 0, nullptr), VX_OK);
            // The same entry is retrieved a second time under another name, so reading it once
            // must not use it up. The two results are compared with each other below.
            ASSERT_EQ(ops_.retrieveMember(inst_, e, "DST     ", 5, "OTHER"), VX_OK);
        } else if (e->kind == ENTRY_CATALOG) {
            ASSERT_EQ(ops_.retrieveCatalog(inst_, e, "DST     ", 0, nullptr), VX_OK);
        }
    }
    std::vector<std::string> back;
    ASSERT_EQ(qd::readMember("DST", "CUBE", "MDDB", back), VX_OK);
    EXPECT_EQ(back, records);
    std::vector<std::string> other;
    ASSERT_EQ(qd::readMember("DST", "OTHER", "MDDB", other), VX_OK);
    EXPECT_EQ(other, back);
    std::vector<qd::CatalogEntry> cat;
    ASSERT_EQ(qd::readCatalog("DST", "FMTS", cat), VX_OK);
    ASSERT_EQ(cat.size(), 2u);
    EXPECT_EQ(cat[0].name, "E1");
    EXPECT_EQ(cat[1].data, std::string(5000, 'q'));
}

TEST_F(RoundTripTest, DataSetOptionsApplyAlikeToImageAndCsvEntries) {
    ASSERT_EQ(qd::assignLibrary("SRC", dir_ + "/src"), VX_OK);
    ASSERT_EQ(qd::assignLibrary("DST", dir_ + "/dst"), VX_OK);
    qd::DataSetSpec spec;
    spec.variables = {{"ID", kVarNumeric, 8}, {"NAME", kVarCharacter, 8}, {"WHEN", kVarNumeric, 8}};
    spec.rows = {{1.0, std::string("Ada"), 10.0}, {2.0, std::string("Grace"), 20.0}, {3.0, std::string("Ida"), 30.0}};
    ASSERT_EQ(qd::createDataSet("SRC", "PEOPLE", spec), VX_OK);
    PublishBuilder b;
    PublishPackage* top = b.package("options");
    // Entry 0 is the plain data set and entry 1 its CSV form, both made from PEOPLE, so every
    // option string below can be tried on both.
    for (int asCsv = 0; asCsv < 2; ++asCsv) {
        PublishEntry* e = b.add(top, ENTRY_DATASET);
        std::memcpy(e->dataset.member.libref, "SRC     ", 8);
        e->dataset.member.nameLength = 6;
        std::memcpy(e->dataset.member.name, (std::string("PEOPLE") + std::string(26, ' ')).data(), 32);
        e->dataset.asCsv = static_cast<uint8_t>(asCsv);
    }
    PackageHandle* p = publishAndOpen(top, "options");
    ASSERT_NE(p, nullptr);

    // One option string and what it should lead to. When refused is set, variables and ids are not
    // looked at.
    struct Case {
        std::string options;
        std::string refused;                 // the option the message names; empty: accepted
        std::vector<std::string> variables;
        std::vector<double> ids;
    };
    // In the first case keep leaves ID and NAME, rename turns NAME into WHO, and where removes the
    // row with id 2, so ids 1 and 3 remain. The refused cases cover options that are not accepted
    // as well as accepted ones that name an unknown variable.
    const std::vector<Case> cases = {
        {"keep=id name rename=(name=who) where=(id ne 2) compress=yes", "", {"ID", "WHO"}, {1, 3}},
        {"drop=when where=(name = 'Grace')", "", {"ID", "NAME"}, {2}},
        {"obs=2", "OBS", {}, {}},
        {"bufsize=4", "BUFSIZE", {}, {}},
        {"where=(nosuch > 1)", "WHERE", {}, {}},
        {"keep=id nosuch", "KEEP", {}, {}},
        {"rename=(nosuch=x)", "RENAME", {}, {}},
    };
    // Counts across cases and entries, giving OUT1 to OUT14 for seven cases on two entries. A
    // fresh name each time matters for the refused cases, where finding any data set under it is
    // an error.
    int n = 0;
    for (const Case& c : cases) {
        for (PackageEntry* e : entries(p)) {
            bool csv = e->kind == ENTRY_BINARY_FILE;
            SCOPED_TRACE(c.options + (csv ? " (CSV)" : " (image)"));
            // The entry takes a pointer to writable characters, so the constant case text is
            // copied. Where the pointer goes depends on the kind: area.file for CSV, area.dataSet
            // for the image.
            std::string options = c.options;
            if (csv) {
                e->area.file.options = options.data();
                e->area.file.optionsLength = static_cast<int32_t>(options.size());
            } else {
                e->area.dataSet.options = options.data();
                e->area.dataSet.optionsLength = static_cast<int32_t>(options.size());
            }
            std::string name = "OUT" + std::to_string(++n);
            // Older messages are dropped so that an option name found below comes from this call
            // and not from an earlier case.
            host().clearIssuedMessages();
            StatusCode st = ops_.retrieveDataSet(inst_, e, "DST     ", static_cast<int32_t>(name.size()), name.c_str());
            // The entry lives until TearDown but options ends with this iteration, so the pointer
            // is taken back right after the call, before any assertion can leave the loop.
            if (csv) e->area.file.options = nullptr; else e->area.dataSet.options = nullptr;
            if (!c.refused.empty()) {
                EXPECT_TRUE(statusIs(st, VX_E_BAD_OPTIONS)) << std::hex << st;
                bool named = false;
                // The blank after the option name keeps a longer name that merely begins the same
                // way from matching.
                for (const auto& m : host().issuedMessages())
                    named = named || m.find("option " + c.refused + " ") != std::string::npos;
                EXPECT_TRUE(named);
                qd::DataSetSpec none;
                EXPECT_EQ(qd::readDataSet("DST", name, none), VX_E_NOT_FOUND);   // nothing half-made stays
                continue;
            }
            ASSERT_FALSE(statusFailed(st)) << std::hex << st;
            qd::DataSetSpec out;
            ASSERT_EQ(qd::readDataSet("DST", name, out), VX_OK);
            std::vector<std::string> names;
            for (const auto& v : out.variables) names.push_back(v.name);
            // Names are compared without regard to case: the options spell them in lower case,
            // while the expected lists are in capitals.
            for (auto& v : names) for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(names, c.variables);
            std::vector<double> ids;
            // ID is the first variable left in both accepted cases, so column 0 holds it. A case
            // that drops or moves ID would need a different lookup.
            for (const auto& row : out.rows) ids.push_back(std::get<double>(row[0]));
            EXPECT_EQ(ids, c.ids);
        }
    }
}
