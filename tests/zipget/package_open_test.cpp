// Opening package archives made by Python's zipfile with hand-written property texts: the
// package header, the entry of every member, HTML sets gathered by collection number, readers,
// references, files copied out, nested packages, and closing.
#include <filesystem>
#include "tests/zipget/zipget_test_support.h"

using namespace zgtest;

namespace {

std::string bytesOf(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 7)) & 0xff);
    return s;
}

}  // namespace

TEST_F(ZipgetTest, HeaderAndEntriesOfAForeignArchive) {
    std::string ref(600, 'r');
    std::string path = makeArchive(
        "foreign.qpk", metadataV2("Ein Résumé", "Quarterly figures", 2000.5, 3000.25),
        {{"notes.txt", "", "line one\nline two\n"},
         {"blob.bin", "__type__=binfile __version__=1 __mime__='application/octet-stream' __desc__='raw data'",
          bytesOf(5000, 1)},
         {"link.ref", "__type__=referen __version__=1 __refType__=url", ref + "\n"},
         {"odd.xyz", "__type__=strange", "?"},
         {"report.qpk", "__type__=package", "not opened here"}});
    PackageHandle* p = nullptr;
    ASSERT_EQ(open(path, &p), VX_OK);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->formatVersion, 2);
    EXPECT_DOUBLE_EQ(p->creation, 2000.5);
    EXPECT_DOUBLE_EQ(p->expiration, 3000.25);
    EXPECT_EQ(std::string(p->abstract, static_cast<size_t>(p->abstractLength)), "Ein Résumé");
    EXPECT_EQ(std::string(p->description, static_cast<size_t>(p->descriptionLength)), "Quarterly figures");
    EXPECT_EQ(p->entryCount, 5);
    EXPECT_EQ(p->entryList, p->entries);
    EXPECT_EQ(p->forward, nullptr);

    PackageEntry* txt = entryNamed(p, "notes.txt");
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(txt->kind, ENTRY_TEXT_FILE);   // no property text: a text file
    PackageEntry* bin = entryNamed(p, "blob.bin");
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(bin->kind, ENTRY_BINARY_FILE);
    EXPECT_EQ(bin->version, 1);
    EXPECT_EQ(std::string(bin->mimeType, static_cast<size_t>(bin->mimeTypeLength)), "application/octet-stream");
    EXPECT_EQ(std::string(bin->description, static_cast<size_t>(bin->descriptionLength)), "raw data");
    EXPECT_EQ(std::string(bin->area.file.storedName, static_cast<size_t>(bin->area.file.storedNameLength)), "blob.bin");
    PackageEntry* link = entryNamed(p, "link.ref");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->kind, ENTRY_REFERENCE);
    EXPECT_EQ(link->area.reference.referenceKind, static_cast<uint32_t>(REFERENCE_URL));
    ASSERT_NE(link->area.reference.text, nullptr);   // read at open with growing capacity
    EXPECT_EQ(std::string(link->area.reference.text), ref);
    EXPECT_EQ(entryNamed(p, "odd.xyz")->kind, 0);   // unknown type word keeps kind 0
    EXPECT_EQ(entryNamed(p, "report.qpk")->kind, ENTRY_PACKAGE);

    uint32_t kind = 0;
    char* text = nullptr;
    ASSERT_EQ(ops_.retrieveReference(inst_, link, &kind, &text), VX_OK);
    EXPECT_EQ(kind, static_cast<uint32_t>(REFERENCE_URL));
    EXPECT_EQ(std::string(text), ref);
    control()->hostAllocator->free(control()->hostAllocator, text, static_cast<int64_t>(ref.size()) + 1, 0);
}

TEST_F(ZipgetTest, EmptyArchiveAndMissingMetadata) {
    PackageHandle* p = nullptr;
    ASSERT_EQ(open(makeArchive("empty.qpk", metadataV2(), {}), &p), VX_OK);
    EXPECT_EQ(p->entries, nullptr);
    EXPECT_EQ(p->entryCount, 0);

    host().clearIssuedMessages();
    PackageHandle* with = nullptr;
    ASSERT_EQ(open(makeArchive("withmeta.qpk", metadataV2(), {{"a.txt", "", "x\n"}}), &with), VX_OK);
    size_t base = host().issuedMessages().size();
    host().clearIssuedMessages();
    PackageHandle* q = nullptr;
    ASSERT_EQ(open(makeArchive("nometa.qpk", "null", {{"a.txt", "", "x\n"}}), &q), VX_OK);
    EXPECT_EQ(q->creation, 0);
    EXPECT_EQ(q->abstract, nullptr);
    EXPECT_EQ(q->entryCount, 1);
    EXPECT_EQ(host().issuedMessages().size(), base + 1);   // the failed open of PackageMetaData, once
}

TEST_F(ZipgetTest, MetadataVersionsTrailerAndByReference) {
    // Version 3: reported, members still read.
    PackageHandle* p = nullptr;
    host().clearIssuedMessages();
    ASSERT_EQ(open(makeArchive("v3.qpk", "{\"version\":3}", {{"a.txt", "", "x"}}), &p), VX_OK);
    EXPECT_EQ(p->entryCount, 1);
    EXPECT_TRUE(messagesContain(host(), "format version"));

    // An abstract longer than its member holds is damage, found before any of it is taken.
    PackageHandle* d = nullptr;
    const std::string longAbstract = "00000002" + std::string(32, '0') + "7ffffff0" + "616263" + "00";
    EXPECT_TRUE(statusIs(open(makeArchive("long.qpk", "{\"raw_hex\":\"" + longAbstract + "\"}", {}), &d),
                         PUB_E_IMAGE_DAMAGED));
    EXPECT_EQ(d, nullptr);

    // A non-zero trailer byte that is no location kind fails the open.
    PackageHandle* q = nullptr;
    EXPECT_TRUE(statusIs(open(makeArchive("trailer.qpk", "{\"version\":2,\"trailer\":9}", {}), &q),
                         PUB_E_METADATA_TRAILER));
    EXPECT_EQ(q, nullptr);

    // Package data written by reference is no package: refused once, naming the main archive.
    PackageHandle* r = nullptr;
    host().clearIssuedMessages();
    StatusCode byRef = open(makeArchive("byref.qpk",
                                        "{\"version\":2,\"abstract\":\"abs\",\"byref\":{\"kind\":2,\"location\":"
                                        "\"ftp://example.invalid/pkgs/a.qpk\"}}",
                                        {{"a.txt", "", "x"}}),
                            &r);
    EXPECT_TRUE(statusIs(byRef, PUB_E_METADATA_TRAILER));
    EXPECT_TRUE(byRef & kStatusIssuedBit);
    EXPECT_EQ(r, nullptr);
    ASSERT_EQ(host().issuedMessages().size(), 1u);
    EXPECT_NE(host().issuedMessages()[0].find("ftp://example.invalid/pkgs/a.qpk"), std::string::npos);

    // A header cut short fails cleanly.
    PackageHandle* s = nullptr;
    EXPECT_TRUE(statusIs(open(makeArchive("short.qpk", "{\"raw_hex\":\"00000002000000\"}", {}), &s), PUB_E_IMAGE_DAMAGED));
}

TEST_F(ZipgetTest, AFaultyMemberIsReportedOnceByNameAndTheRestOpens) {
    // Keys on the wrong entry kind, and a property text that does not parse.
    const char* faulty[] = {"__type__=txtfile __viewer__=html", "__type__=binfile __bodyCount__=2",
                            "__type__=binfile __desc__='open"};
    for (const char* props : faulty) {
        SCOPED_TRACE(props);
        host().clearIssuedMessages();
        PackageHandle* p = nullptr;
        StatusCode st = open(makeArchive("faulty.qpk", metadataV2(),
                                         {{"good1.txt", "", "a\n"}, {"bad.bin", props, "b"}, {"good2.txt", "", "c\n"}}),
                             &p);
        EXPECT_EQ(st, PUB_W_ENTRIES_SKIPPED);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->entryCount, 2);
        EXPECT_NE(entryNamed(p, "good1.txt"), nullptr);
        EXPECT_NE(entryNamed(p, "good2.txt"), nullptr);
        EXPECT_EQ(entryNamed(p, "bad.bin"), nullptr);
        int naming = 0;
        for (const auto& m : host().issuedMessages())
            if (m.find("bad.bin") != std::string::npos) ++naming;
        EXPECT_EQ(naming, 1);
        EXPECT_EQ(host().issuedMessages().size(), 1u);
    }
    // A member name that is not UTF-8 in a UTF-8 package: left out the same way.
    host().clearIssuedMessages();
    PackageHandle* p = nullptr;
    StatusCode st = open(makeArchive("badname.qpk", metadataV2(),
                                     {{"good1.txt", "", "a\n"},
                                      {"badXY.bin", "__type__=binfile", "b", std::string("bad\xff\xc0.bin")}}),
                         &p);
    EXPECT_EQ(st, PUB_W_ENTRIES_SKIPPED);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->entryCount, 1);
    ASSERT_EQ(host().issuedMessages().size(), 1u);
    EXPECT_NE(host().issuedMessages()[0].find("bad??.bin"), std::string::npos);
}

TEST_F(ZipgetTest, HtmlSetGatheredByCollectionAndViewerStaysApart) {
    std::string body0 = bytesOf(20000, 2), body1 = "<html>one</html>", frame = "<frameset/>";
    std::string path = makeArchive(
        "html.qpk", metadataV2(),
        {{"h/b0.htm", "__type__=html __coll__=7 __bodyCount__=2 __body__ __url__=b0.htm __version__=1", body0},
         {"h/b1.htm", "__type__=html __coll__=7 __bodyCount__=2 __body__ __url__=b1.htm __version__=1", body1},
         {"h/f.htm", "__type__=html __coll__=7 __frame__ __url__=f.htm __encodingOffset__=3 __encoding__=utf-8",
          frame},
         {"v.htm", "__type__=viewer __coll__=7 __viewer__=html __version__=1", "<p>viewer</p>"}});
    PackageHandle* p = nullptr;
    ASSERT_EQ(open(path, &p), VX_OK);
    ASSERT_EQ(p->entryCount, 2);   // one HTML set, one viewer with the same collection number
    PackageEntry* set = entryNamed(p, "h/b0.htm");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->kind, ENTRY_HTML);
    ASSERT_EQ(set->area.html.bodyCount, 2);
    EXPECT_EQ(std::string(set->area.html.bodies[1]->url), "b1.htm");
    EXPECT_EQ(std::string(set->area.html.frame.url), "f.htm");
    EXPECT_EQ(std::string(set->area.html.frame.encoding), "utf-8");
    EXPECT_EQ(set->area.html.frame.encodingOffset, 3);
    PackageEntry* viewer = entryNamed(p, "v.htm");
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->kind, ENTRY_VIEWER);
    EXPECT_EQ(viewer->area.viewer.viewerKind, VIEWER_HTML);

    // The viewer is handed out as a reader and read piece by piece.
    EntryReaderOps rops{};
    void* reader = nullptr;
    ASSERT_EQ(ops_.retrieveViewer(inst_, viewer, &rops, 0, nullptr, kTargetPath, &reader), VX_OK);
    StatusCode last = 0;
    EXPECT_EQ(drainPiece(rops, viewer, reader, 0, 0, &last), "<p>viewer</p>");
    EXPECT_TRUE(readerAtEnd(last));
    EXPECT_EQ(rops.close(reader), VX_OK);

    // Slots 6 and 7 are one routine; an index outside the body table is refused.
    EntryReaderOps hops{};
    void* hr = nullptr;
    EXPECT_EQ(ops_.openEntryReader, ops_.openEntryReaderAlt);
    ASSERT_EQ(ops_.openEntryReaderAlt(inst_, set, &hops, &hr), VX_OK);
    int32_t n = 0;
    const void* data = nullptr;
    EXPECT_TRUE(statusIs(hops.readPiece(inst_, set, HTML_PIECE_BODY, 5, hr, &n, &data), PUB_E_PIECE_INDEX));
    if (set->area.html.bodies[0]->name) {   // the host gave the pieces their filerefs
        EXPECT_EQ(drainPiece(hops, set, hr, HTML_PIECE_BODY, 0, &last), body0);
        EXPECT_TRUE(readerAtEnd(last));
        EXPECT_EQ(drainPiece(hops, set, hr, HTML_PIECE_BODY, 1, &last), body1);
        EXPECT_EQ(drainPiece(hops, set, hr, HTML_PIECE_FRAME, 0, &last), frame);
    }
    EXPECT_EQ(hops.close(hr), VX_OK);
}

TEST_F(ZipgetTest, BadPropertyTextsSkipTheirMemberWithAWarning) {
    struct Case {
        const char* name;
        const char* comment;
    } cases[] = {
        {"unclosed.txt", "__type__=txtfile __desc__='never closed"},
        {"bodies.htm", "__type__=html __coll__=3 __bodyCount__=1 __body__ __bodyCount__=1 __body__"},
        {"hugecount.htm", "__type__=html __bodyCount__=99999999 __body__"},
        {"pieceonfile.txt", "__type__=txtfile __body__"},
        {"viewerkey.ref", "__type__=referen __viewer__=html"},
    };
    for (const auto& c : cases) {
        PackageHandle* p = nullptr;
        StatusCode st = open(makeArchive(std::string("bad-") + c.name + ".qpk", metadataV2(),
                                         {{"fine.txt", "", "ok"}, {c.name, c.comment, "data"}}),
                             &p);
        // The member is reported under its name and left out; the rest of the package opens.
        EXPECT_EQ(st, PUB_W_ENTRIES_SKIPPED) << c.name << " " << std::hex << st;
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->entryCount, 1) << c.name;
    }
    // An HTML entry cannot be retargeted onto an entry of another kind through __coll__.
    PackageHandle* p = nullptr;
    ASSERT_EQ(open(makeArchive("retarget.qpk", metadataV2(),
                               {{"v.htm", "__type__=viewer __coll__=4 __viewer__=text", "text"},
                                {"h.htm", "__type__=html __coll__=4 __bodyCount__=1 __body__", "<b/>"}}),
                   &p),
              VX_OK);
    EXPECT_EQ(p->entryCount, 2);
    EXPECT_EQ(entryNamed(p, "v.htm")->kind, ENTRY_VIEWER);
    EXPECT_EQ(entryNamed(p, "h.htm")->kind, ENTRY_HTML);
}

TEST_F(ZipgetTest, MemberCommentsOfOtherWritersLeavePlainFilesInOneNote) {
    // What zip -c and Python's ZipInfo.comment store: no property text of ours, whatever it holds.
    const char* comments[] = {"checked by J. Doe", "  notes, \"quoted\" = 1", "__init__ of nothing", "status = 'draft"};
    std::vector<MemberSpec> members{{"ours.txt", "__type__=binfile", "b"}};
    for (size_t i = 0; i < std::size(comments); ++i)
        members.push_back({"c" + std::to_string(i) + ".txt", comments[i], "line\r\n" + std::to_string(i)});
    for (const char* meta : {"null", "{\"version\":2}"}) {   // another writer's zip, and one of ours
        SCOPED_TRACE(meta);
        host().clearIssuedMessages();
        PackageHandle* p = nullptr;
        ASSERT_EQ(open(makeArchive("comments.qpk", meta, members), &p), VX_OK);
        EXPECT_EQ(p->entryCount, 5);
        EXPECT_EQ(entryNamed(p, "ours.txt")->kind, ENTRY_BINARY_FILE);
        for (size_t i = 0; i < std::size(comments); ++i) {
            PackageEntry* e = entryNamed(p, "c" + std::to_string(i) + ".txt");
            ASSERT_NE(e, nullptr) << comments[i];
            EXPECT_EQ(e->kind, ENTRY_TEXT_FILE) << comments[i];
            EXPECT_EQ(asArchiveEntry(e)->plainMember, 1) << comments[i];
        }
        EXPECT_TRUE(messagesContain(host(), "Archive member c0.txt carries a comment that is not a package property text (4 such"));
    }
}

TEST_F(ZipgetTest, FilesCopiedToPathsAndUnsafeNamesRefused) {
    std::string binary = bytesOf(100000, 3), text = "alpha\nbeta\n\ngamma\n";
    std::string path = makeArchive("files.qpk", metadataV2(),
                                   {{"data/blob.bin", "__type__=binfile __version__=1", binary},
                                    {"plain.txt", "__type__=txtfile  __maxl__=256 __version__=1", text},
                                    {"empty.bin", "__type__=binfile", ""}});
    PackageHandle* p = nullptr;
    ASSERT_EQ(open(path, &p), VX_OK);
    std::string outBin = dir_ + "/out.bin", outTxt = dir_ + "/out.txt", outEmpty = dir_ + "/empty.out";
    ASSERT_EQ(ops_.retrieveFile(inst_, entryNamed(p, "data/blob.bin"), static_cast<int32_t>(outBin.size()),
                                outBin.data(), kTargetPath),
              VX_OK);
    EXPECT_EQ(readFile(outBin), binary);
    StatusCode st = ops_.retrieveFile(inst_, entryNamed(p, "plain.txt"), static_cast<int32_t>(outTxt.size()),
                                      outTxt.data(), kTargetPath);
    ASSERT_EQ(st, VX_OK);
    EXPECT_EQ(readFile(outTxt), text);
    ASSERT_EQ(ops_.retrieveFile(inst_, entryNamed(p, "empty.bin"), static_cast<int32_t>(outEmpty.size()),
                                outEmpty.data(), kTargetPath),
              VX_OK);
    EXPECT_TRUE(std::filesystem::exists(outEmpty));
    EXPECT_EQ(readFile(outEmpty), "");

    // Names another writer stored that are no safe relative path (leaving the current folder,
    // or read two ways): the package opens, the copy to the stored name is refused.
    const std::vector<std::string> unsafe{"../escape.txt", "/abs/escape.txt", "a/../../escape.txt", "./escape.txt",
                                          "a//escape.txt", "a\\escape.txt", "C:escape.txt", "a/" + std::string(256, 'n')};
    for (const std::string& bad : unsafe) {
        PackageHandle* q = nullptr;
        std::string archive = makeArchive("unsafe.qpk", metadataV2(), {{bad, "__type__=binfile", "x"}});
        ASSERT_EQ(open(archive, &q), VX_OK) << bad;   // the reader keeps the name; the copy refuses it
        PackageEntry* e = q->entries;
        ASSERT_NE(e, nullptr);
        std::error_code ec;
        auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        EXPECT_TRUE(statusIs(ops_.retrieveFile(inst_, e, 0, nullptr, kTargetPath), PUB_E_UNSAFE_NAME)) << bad;
        std::filesystem::current_path(cwd);
        EXPECT_FALSE(std::filesystem::exists(host().workDir() + "/escape.txt"));
        close(q);
    }
}

TEST_F(ZipgetTest, EntryVersionsAboveTheLimitsAreRefused) {
    PackageHandle* p = nullptr;
    ASSERT_EQ(open(makeArchive("versions.qpk", metadataV2(),
                               {{"new.bin", "__type__=binfile __version__=16", "x"},
                                {"new.htm", "__type__=html __version__=33 __bodyCount__=1 __body__", "x"},
                                {"ok.htm", "__type__=html __version__=32 __bodyCount__=1 __body__", "x"}}),
                   &p),
              VX_OK);
    std::string out = dir_ + "/v.out";
    EXPECT_TRUE(statusIs(ops_.retrieveFile(inst_, entryNamed(p, "new.bin"), static_cast<int32_t>(out.size()),
                                           out.data(), kTargetPath),
                         PUB_E_ENTRY_VERSION));
    EXPECT_FALSE(std::filesystem::exists(out));
    EntryReaderOps r{};
    void* reader = nullptr;
    EXPECT_TRUE(statusIs(ops_.openEntryReader(inst_, entryNamed(p, "new.htm"), &r, &reader), PUB_E_ENTRY_VERSION));
    ASSERT_EQ(ops_.openEntryReader(inst_, entryNamed(p, "ok.htm"), &r, &reader), VX_OK);
    r.close(reader);

    // A reference of version 16 fails the whole open.
    PackageHandle* q = nullptr;
    EXPECT_TRUE(statusIs(open(makeArchive("refv16.qpk", metadataV2(),
                                          {{"r.ref", "__type__=referen __version__=16 __refType__=url", "u\n"}}),
                              &q),
                         PUB_E_ENTRY_VERSION));
}

TEST_F(ZipgetTest, NestedPackagesTwoLevelsDeep) {
    std::string inner = makeArchive("inner.qpk", metadataV2("", "inner"),
                                    {{"deep.txt", "__type__=txtfile __version__=1", "deep text\n"}});
    std::string middle = makeArchive("middle.qpk", metadataV2("", "middle"),
                                     {{"inner.qpk", "__type__=package", readFile(inner)},
                                      {"mid.bin", "__type__=binfile", "mid"}});
    std::string top = makeArchive("top.qpk", metadataV2("", "top"),
                                  {{"Middle.QPK", "__type__=package", readFile(middle)}});
    PackageHandle* p = nullptr;
    ASSERT_EQ(open(top, &p), VX_OK);
    PackageEntry* e1 = p->entries;
    ASSERT_NE(e1, nullptr);
    PackageHandle* m = nullptr;
    ASSERT_EQ(ops_.openNestedPackage(inst_, e1, &m), VX_OK);
    EXPECT_EQ(std::string(e1->area.nested.name), "Middle");   // extension dropped whatever its case
    EXPECT_EQ(std::string(m->description, static_cast<size_t>(m->descriptionLength)), "middle");
    EXPECT_EQ(std::string(asArchivePackage(m)->namePrefix), "Middle.QPK");
    PackageEntry* e2 = entryNamed(m, "inner.qpk");
    ASSERT_NE(e2, nullptr);
    PackageHandle* n = nullptr;
    ASSERT_EQ(ops_.openNestedPackage(inst_, e2, &n), VX_OK);
    EXPECT_EQ(std::string(asArchivePackage(n)->namePrefix), "Middle.QPK:inner.qpk");
    PackageEntry* deep = entryNamed(n, "deep.txt");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(std::string(n->description, static_cast<size_t>(n->descriptionLength)), "inner");
    EXPECT_EQ(deep->package, n);

    // Opening the same entry again gives a new package and keeps the first usable.
    PackageHandle* again = nullptr;
    ASSERT_EQ(ops_.openNestedPackage(inst_, e1, &again), VX_OK);
    EXPECT_NE(again, m);
    EXPECT_EQ(again->next, nullptr);
    EXPECT_EQ(std::string(m->description, static_cast<size_t>(m->descriptionLength)), "middle");

    // A nested package cannot be deleted by itself.
    EXPECT_TRUE(statusIs(ops_.deletePackage(inst_, n, nullptr, nullptr), PUB_E_PACKAGE_NESTED));
    std::string out = dir_ + "/deep.txt";
    EXPECT_EQ(ops_.retrieveFile(inst_, deep, static_cast<int32_t>(out.size()), out.data(), kTargetPath), VX_OK);
    EXPECT_EQ(readFile(out), "deep text\n");
    // Closing the top releases everything below (the fixture checks for leaks).
}

TEST_F(ZipgetTest, LocationsDeleteAndTerminate) {
    std::string path = makeArchive("del.qpk", metadataV2(), {{"a.txt", "", "x"}});
    // delete at location removes the file without opening a package
    EXPECT_EQ(ops_.deleteAtLocation(inst_, path.data(), static_cast<int32_t>(path.size()), nullptr), VX_OK);
    EXPECT_FALSE(std::filesystem::exists(path));

    std::string path2 = makeArchive("del2.qpk", metadataV2(), {{"a.txt", "", "x"}});
    PackageHandle* p = nullptr;
    ASSERT_EQ(open(path2, &p), VX_OK);
    std::erase(open_, p);
    EXPECT_EQ(ops_.deletePackage(inst_, p, nullptr, nullptr), VX_OK);
    EXPECT_FALSE(std::filesystem::exists(path2));

    // Unknown options are refused, the option state stays created and is consumed by the open.
    void* state = nullptr;
    EXPECT_EQ(ops_.setOption(inst_, &state, "NO_SUCH_OPTION", 14, "1", 1), VX_E_NOT_SUPPORTED);
    ASSERT_NE(state, nullptr);
    std::string path3 = makeArchive("opt.qpk", metadataV2(), {});
    void* loc = nullptr;
    ASSERT_EQ(ops_.openLocation(inst_, &loc, path3.data(), static_cast<int32_t>(path3.size())), VX_OK);
    PackageHandle* q = nullptr;
    ASSERT_EQ(ops_.openPackage(inst_, loc, state, &q), VX_OK);
    close(q);

    // A file that holds no package.
    std::string junk = dir_ + "/junk.qpk";
    writeFile(junk, "this is not a zip archive at all");
    PackageHandle* j = nullptr;
    StatusCode st = open(junk, &j);
    EXPECT_TRUE(statusIs(st, ARC_E_BAD_ARCHIVE)) << std::hex << st;
    EXPECT_EQ(j, nullptr);

    EXPECT_EQ(pkgReadBe64(reinterpret_cast<const uint8_t*>("\0\0\0\0\0\0\x01\x02")), 258u);
}
