// Packages in a SharePoint list are written and read whole, through qelhost against the
// SharePoint test peer: a publish that fails leaves the list as it was (the peer's store
// compared item by item, byte for byte), a replace keeps the old package until the new one is
// complete, an update that stops part-way reads as incomplete, two publishers at once never
// leave a package that reads as whole and is not, and a document replaced while a retrieve
// reads the package is refused instead of written as if whole.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "tests/peers/sharepoint_peer.h"
#include "tests/support/shell_run.h"

namespace fs = std::filesystem;

namespace {

using shelltest::Outcome;
using shelltest::quoteShell;
using shelltest::readFile;
using shelltest::run;

// One peer for the tests here, its site set up once; each test has folders of its own.
std::unique_ptr<peers::SharePointPeer> g_wholePeer;
bool g_siteReady = false;

class WholePeerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_wholePeer = std::make_unique<peers::SharePointPeer>();
        g_wholePeer->rowLimit = 3;
        if (!g_wholePeer->start()) g_wholePeer.reset();
    }
    void TearDown() override { g_wholePeer.reset(); }
};
const auto* g_wholeEnv = ::testing::AddGlobalTestEnvironment(new WholePeerEnvironment);

class SiteWhole : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_wholePeer) GTEST_FAIL() << "the SharePoint peer did not start";
        dir = peers::tempDir("qel-sitewhole");
        if (!g_siteReady) {
            Outcome init = publish("setup", entries("setup", 1), "--option INITIALIZE_SITE=");
            ASSERT_EQ(init.rc, 0) << init.out;
            g_siteReady = true;
        }
    }
    void TearDown() override {
        peer.reset();
        fs::remove_all(dir);
    }

    static std::string login() { return "--option HTTP_USER='QELDOM\\alice' --option HTTP_PASSWORD=pw-of-alice "; }
    // n files f1.bin ... fn.bin holding "<tag> i", with the package's description the tag.
    std::string entries(const std::string& tag, int n, size_t size = 0) {
        fs::create_directories(dir / tag);
        std::string out = "--description " + quoteShell(tag);
        for (int i = 1; i <= n; ++i) {
            fs::path f = dir / tag / ("f" + std::to_string(i) + ".bin");
            std::string content = tag + " " + std::to_string(i);
            if (size > content.size()) content.resize(size, static_cast<char>('a' + i));
            std::ofstream(f, std::ios::binary) << content;
            out += " --file " + f.string();
        }
        return out;
    }
    Outcome publish(const std::string& folder, const std::string& what, const std::string& extra = {}) {
        return run(kQelhost + " publish --to SHAREPOINT --option SITE_URL=" + peer.siteUrl() +
                   " --option LIST_NAME=Documents --option COLLECTION_FOLDER=" + folder + " " + login() + extra + " " +
                   what);
    }
    Outcome retrieve(const std::string& folder, const fs::path& into) {
        fs::remove_all(into);
        return run(kQelhost + " retrieve --from FROM_SHAREPOINT --location " + quoteShell(peer.siteUrl()) +
                   " --option LIST_NAME=Documents " + login() + " --option COLLECTION_FOLDER=" + quoteShell(folder) +
                   " --into " + quoteShell(into.string()));
    }
    // The tag whose n files a retrieve gave, all of them and nothing else; "" when mixed.
    std::string packageIn(const fs::path& into, int n) {
        std::string tag;
        int files = 0;
        for (const auto& f : fs::directory_iterator(into)) {
            if (!f.is_regular_file()) continue;
            std::string content = readFile(f.path());
            std::string name = f.path().filename().string();
            ++files;
            std::string owner = content.substr(0, content.find(' '));
            if (tag.empty()) tag = owner;
            if (owner != tag || content.rfind(owner + " " + name.substr(1, name.find('.') - 1), 0) != 0) return "";
        }
        return files == n ? tag : "";
    }
    std::string store() { return peer.store(); }
    std::string url(const std::string& folder) { return peer.siteUrl() + "/Shared%20Documents/" + folder; }
    // Whether anything is left beside a target (a staging folder or document, an old one set aside).
    bool leftovers() {
        std::string all = store();
        return all.find("qelstage-") != std::string::npos || all.find("qelold-") != std::string::npos;
    }
    // Runs `writer` while the peer holds back a call of the reader's (pause injected before).
    void whilePaused(const std::string& method, const std::function<void()>& writer) {
        for (int i = 0; i < 400 && peer.paused() != "[\"" + method + "\"]"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        writer();
        peer.reset();   // the held call goes on
    }
    // Every file under a retrieved folder, by relative path, with its content.
    static std::string tree(const fs::path& into) {
        std::vector<std::string> out;
        for (const auto& f : fs::recursive_directory_iterator(into)) {
            std::string name = fs::relative(f.path(), into).string();
            if (f.is_regular_file() && name.rfind("library/", 0) != 0) out.push_back(name + "=" + readFile(f.path()));
        }
        std::sort(out.begin(), out.end());
        std::string all;
        for (const auto& o : out) all += o + "\n";
        return all;
    }
    void deleteItem(const std::string& suffix) {
        std::string id = peer.query("print([i['id'] for i in d['items'] if i['ref'].endswith('" + suffix + "')][0])");
        id.pop_back();
        peer.soap("Lists.asmx", "UpdateListItems",
                  "<listName>Documents</listName><updates><Batch><Method ID='1' Cmd='Delete'><Field Name='ID'>" + id +
                      "</Field></Method></Batch></updates>");
    }

    peers::SharePointPeer& peer = *g_wholePeer;
    fs::path dir;
};

// A replace that fails anywhere leaves the package that was there, byte for byte, and its
// staging folder gone; what it says names what failed. A clean-up that is refused too names
// what it leaves, which never reads as a package.
TEST_F(SiteWhole, AFailedReplaceLeavesTheOldPackage) {
    ASSERT_EQ(publish("p", entries("old", 3)).rc, 0);
    peer.plainFolder("holder");
    ASSERT_EQ(publish("holder", "--archive-mode --archive-name arc " + entries("old", 2)).rc, 0);
    const std::string before = store();
    const std::string update = R"("match":"Cmd=\"Update\"")";
    struct Case {
        const char* what;
        std::string inject, folder, extra, said;
    } cases[] = {
        {"the second document refused",
         R"({"method":"CopyIntoItems","nth":2,"kind":"error","code":"DestinationCheckedOut","text":"held"})", "p", "",
         "The document " + url("p/f2.bin") + " could not be uploaded: DestinationCheckedOut held"},
        {"a SOAP fault on the first document", R"({"method":"CopyIntoItems","kind":"fault","text":"no room"})", "p", "",
         url("p/f1.bin")},
        // Before the server took the document (a lost answer to an upload it took is looked up).
        {"the connection dropped", R"({"method":"CopyIntoItems","nth":3,"kind":"cut","times":3})", "p", "",
         "qelhost publish: failed: SHAREPOINT "},
        {"the old package cannot be moved aside",
         R"({"method":"UpdateListItems","kind":"error","code":"0x80070005","text":"denied",)" + update + "}", "p", "",
         "The item " + url("p") + " could not be changed: 0x80070005 denied"},
        {"the new package cannot take its place",
         R"({"method":"UpdateListItems","nth":2,"kind":"error","code":"0x80070005","text":"denied",)" + update + "}", "p",
         "", "The item " + url("p") + " could not be changed"},
        // SharePoint's codes of another writer's doing are told as such, wherever they come.
        {"the old package changed meanwhile",
         R"({"method":"UpdateListItems","kind":"error","code":"0x81020015","text":"Save Conflict",)" + update + "}", "p",
         "", url("p") + " was changed by another publisher while this publish ran (0x81020015: Save Conflict)"},
        {"its name taken meanwhile",
         R"({"method":"UpdateListItems","nth":2,"kind":"error","code":"0x8107090D","text":"taken",)" + update + "}", "p",
         "", url("p") + " was changed by another publisher while this publish ran (0x8107090D: taken)"},
        {"a fresh package refused", R"({"method":"CopyIntoItems","nth":2,"kind":"fault"})", "fresh", "",
         url("fresh/f2.bin")},
        {"the archive refused", R"({"method":"CopyIntoItems","kind":"error","code":"Unknown","text":"full"})", "holder",
         "--archive-mode --archive-name arc", url("holder/arc.qpk") + " could not be uploaded"},
        {"the archive cannot take its place",
         R"({"method":"UpdateListItems","nth":2,"kind":"fault","text":"busy",)" + update + "}", "holder",
         "--archive-mode --archive-name arc", "qelhost publish: failed: SHAREPOINT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.inject(c.inject);
        Outcome pub = publish(c.folder, c.extra + " " + entries("new", 3));
        EXPECT_NE(pub.rc, 0) << pub.out;
        EXPECT_NE(pub.out.find(c.said), std::string::npos) << pub.out;
        peer.reset();
        EXPECT_EQ(store(), before);
    }
    Outcome got = retrieve("holder/arc.qpk", dir / "arc");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(packageIn(dir / "arc", 2), "old");
    // The clean-up refused as well: the staging folder stays, named, and reads as incomplete.
    peer.inject(R"({"method":"CopyIntoItems","nth":2,"kind":"error","code":"Unknown","text":"full"})");
    peer.inject(R"({"method":"UpdateListItems","kind":"fault","text":"locked","match":"Cmd=\"Delete\""})");
    Outcome pub = publish("p", entries("new", 3));
    EXPECT_NE(pub.rc, 0) << pub.out;
    std::string staged = peer.query("print([i['ref'].split('Shared Documents/')[1] for i in d['items'] if i['folder'] "
                                    "and 'qelstage' in i['ref']][0])");
    staged.pop_back();
    EXPECT_NE(pub.out.find(url(staged) + " could not be removed and is left behind"), std::string::npos) << pub.out;
    EXPECT_NE(pub.out.find(url("p/f2.bin") + " could not be uploaded"), std::string::npos) << pub.out;
    got = retrieve(staged, dir / "staged");
    EXPECT_NE(got.rc, 0) << got.out;
    EXPECT_NE(got.out.find("The package at " + url(staged) + " is incomplete or still being written"), std::string::npos)
        << got.out;
    deleteItem(staged);
    got = retrieve("p", dir / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(packageIn(dir / "got", 3), "old");
    // The replace that works puts the new package in the old one's place and leaves nothing else.
    ASSERT_EQ(publish("p", entries("new", 2)).rc, 0);
    got = retrieve("p", dir / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(packageIn(dir / "got", 2), "new");
    EXPECT_FALSE(leftovers());
}

// An update whose change of the package (its rename aside) SharePoint refuses for another
// writer's change says so, and leaves the package as it was.
TEST_F(SiteWhole, AnUpdateRefusedForAnotherWritersChangeSaysSo) {
    ASSERT_EQ(publish("c", entries("old", 1)).rc, 0);
    const std::string before = store();
    peer.inject(R"({"method":"UpdateListItems","kind":"error","code":"0x81020016","text":"gone","match":"qelold-"})");
    Outcome pub = publish("c", entries("new", 1), "--option IF_EXISTS=UPDATE");
    EXPECT_NE(pub.rc, 0);
    EXPECT_NE(pub.out.find(url("c") + " was changed by another publisher while this publish ran (0x81020016: gone)"),
              std::string::npos)
        << pub.out;
    peer.reset();
    EXPECT_EQ(store(), before);
}

// Replace refuses a folder that is not one of our packages and changes nothing; so does
// UPDATE, while UPDATEANY takes it.
TEST_F(SiteWhole, AFolderOfSomeoneElseIsLeftAsItIs) {
    peer.soap("Lists.asmx", "UpdateListItems",
              "<listName>Documents</listName><updates><Batch><Method ID='1' Cmd='New'><Field Name='FSObjType'>1"
              "</Field><Field Name='BaseName'>plain</Field></Method></Batch></updates>");
    peer.soap("Copy.asmx", "CopyIntoItems",
              "<SourceUrl>x</SourceUrl><DestinationUrls><string>" + url("plain/theirs.txt") +
                  "</string></DestinationUrls><Fields/><Stream>QUJD</Stream>");
    const std::string before = store();
    Outcome pub = publish("plain", entries("new", 2));
    EXPECT_NE(pub.rc, 0);
    EXPECT_NE(pub.out.find(": " + url("plain") + " exists and is not a package published here (it carries no package "
                           "properties): it is left as it is. (status 0x80149a42)"),
              std::string::npos)
        << pub.out;
    pub = publish("plain", entries("new", 2), "--option IF_EXISTS=UPDATE");
    EXPECT_NE(pub.out.find(url("plain") + " holds no package properties."), std::string::npos) << pub.out;
    EXPECT_EQ(store(), before);
}

// A package reads as whole only when its mark says so and its items match it: an update that
// fails part-way leaves the package as it was (it changed only its copy); a folder whose mark
// says "writing" (an older build's update in place, stopped) reads as incomplete and a later
// update is refused (it would seal whatever the stopped one left), a replace makes it whole
// again; an item gone makes the package incomplete.
TEST_F(SiteWhole, APackageReadsWholeOnlyWhenItsMarkSaysSo) {
    ASSERT_EQ(publish("u", entries("old", 2)).rc, 0);
    const std::string whole = store();
    peer.inject(R"({"method":"CopyIntoItems","nth":2,"kind":"error","code":"Unknown","text":"full"})");
    std::string more = "--file " + (dir / "old" / "f1.bin").string();
    fs::create_directories(dir / "add");
    for (const char* n : {"g1.bin", "g2.bin"}) std::ofstream(dir / "add" / n) << "old " << n;
    more += " --file " + (dir / "add" / "g1.bin").string() + " --file " + (dir / "add" / "g2.bin").string();
    Outcome pub = publish("u", more, "--option IF_EXISTS=UPDATE");
    EXPECT_NE(pub.rc, 0);
    EXPECT_EQ(pub.out.find("partly updated"), std::string::npos) << pub.out;
    EXPECT_NE(pub.out.find(url("u/g1.bin") + " could not be uploaded"), std::string::npos) << pub.out;
    peer.reset();
    EXPECT_EQ(store(), whole);
    Outcome got = retrieve("u", dir / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(packageIn(dir / "got", 2), "old");
    std::string id = peer.query("print([i['id'] for i in d['items'] if i['ref'].endswith('/u')][0])");
    id.pop_back();
    peer.soap("Lists.asmx", "UpdateListItems",
              "<listName>Documents</listName><updates><Batch><Method ID='1' Cmd='Update'><Field Name='ID'>" + id +
                  "</Field><Field Name='QELsubType'>writing</Field></Method></Batch></updates>");
    got = retrieve("u", dir / "got");
    EXPECT_NE(got.rc, 0);
    EXPECT_NE(got.out.find("The package at " + url("u") + " is incomplete or still being written"), std::string::npos)
        << got.out;
    EXPECT_FALSE(fs::exists(dir / "got" / "f1.bin"));
    const std::string before = store();
    pub = publish("u", more, "--option IF_EXISTS=UPDATE");
    EXPECT_NE(pub.rc, 0);
    EXPECT_NE(pub.out.find(url("u") + " is not updated: it was left incomplete by the writer "), std::string::npos)
        << pub.out;
    EXPECT_NE(pub.out.find("Publish it without IF_EXISTS to replace it, or remove it."), std::string::npos) << pub.out;
    EXPECT_EQ(store(), before);
    ASSERT_EQ(publish("u", more + " --file " + (dir / "old" / "f2.bin").string()).rc, 0);
    got = retrieve("u", dir / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(readFile(dir / "got" / "g2.bin"), "old g2.bin");
    EXPECT_EQ(readFile(dir / "got" / "f2.bin"), "old 2");
    deleteItem("/u/f2.bin");
    got = retrieve("u", dir / "got");
    EXPECT_NE(got.rc, 0);
    EXPECT_NE(got.out.find("The package at " + url("u") +
                           " is incomplete or still being written: it holds 3 entries where its completion mark says 4"),
              std::string::npos)
        << got.out;
}

// A retrieve overlapped by a writer (one of its calls held back by the peer meanwhile) is
// refused, never written as if whole: a document replaced after the listing by an update with
// another size or the same size, or by a replace of the whole package; a package replaced
// between the query of its folder item and the listing of its items.
TEST_F(SiteWhole, AReadOverlappedByAWriterIsRefused) {
    struct Case {
        const char* folder;
        std::string pause;   // the reader's call held back
        size_t size;         // of the writer's f1.bin
        std::string options, said;
        const char* first = "f1.bin";   // the name of the writer's first document
    } cases[] = {
        {"t1", R"("method":"GetItem")", 2000, "--option IF_EXISTS=UPDATE",
         "The document " + url("t1/f1.bin") +
             " is incomplete or still being written: it holds 2000 bytes where the package's listing says 3000"},
        {"t2", R"("method":"GetItem")", 3000, "--option IF_EXISTS=UPDATE",
         "The document " + url("t2/f1.bin") +
             " is incomplete or still being written: it is another item than the package's listing saw"},
        {"t3", R"("method":"GetItem")", 3000, "",
         "The document " + url("t3/f1.bin") +
             " is incomplete or still being written: it is another item than the package's listing saw"},
        {"t4", R"("method":"GetListItems","match":"QELmaximumLength")", 3000, "",
         "The package at " + url("t4") + " is incomplete or still being written: it changed while it was read"},
        {"t5", R"("method":"GetItem")", 3000, "",
         "The document " + url("t5/f1.bin") +
             " is incomplete or still being written: it is gone since the package's listing saw it",
         "g1.bin"},
    };
    fs::create_directories(dir / "newer");
    // The writer stores as many documents as there were: only what this case checks tells.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        ASSERT_EQ(publish(c.folder, entries("old", 2, 3000)).rc, 0);
        peer.inject("{" + c.pause + R"(,"kind":"pause","seconds":20})");
        Outcome got;
        std::thread reader([&] { got = retrieve(c.folder, dir / "got"); });
        whilePaused(c.pause.substr(10, c.pause.find('"', 10) - 10), [&] {
            std::ofstream(dir / "newer" / "f1.bin") << "new 1" << std::string(c.size - 5, 'n');
            std::ofstream(dir / "newer" / "f2.bin") << "new 2" << std::string(c.size - 5, 'n');
            Outcome pub = publish(c.folder, "--file " + (dir / "newer" / "f1.bin").string() + " --dest-name " +
                                                c.first + " --file " + (dir / "newer" / "f2.bin").string(), c.options);
            EXPECT_EQ(pub.rc, 0) << pub.out;
        });
        reader.join();
        EXPECT_NE(got.rc, 0) << got.out;
        EXPECT_NE(got.out.find(c.said), std::string::npos) << got.out;
        EXPECT_FALSE(fs::exists(dir / "got" / "f1.bin"));
        Outcome again = retrieve(c.folder, dir / "again");
        ASSERT_EQ(again.rc, 0) << again.out;
        EXPECT_EQ(readFile(dir / "again" / "f2.bin").substr(0, 5), "new 2");
    }
}

// A publish that another publish overlaps (the first one held back at its first upload while
// the second one runs whole) fails when it would change the folder: the second one's package
// stays, and what the first one stored after it never reads as whole.
TEST_F(SiteWhole, APublishOverlappedByAnotherFails) {
    fs::create_directories(dir / "h");
    std::ofstream(dir / "h" / "h1.bin") << "h 1";
    const std::string first = "--file " + (dir / "h" / "h1.bin").string();
    // An update (o2) is staged as a replace is: the second one's rename comes first, and the
    // first one finds the package changed.
    struct Case {
        const char* folder;
        std::string firstOptions, said;
        bool firstWins;
    } cases[] = {
        {"o1", "", "was changed by another publisher while this publish ran", false},
        {"o2", "--option IF_EXISTS=UPDATE", "was changed by another publisher while this publish ran", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        ASSERT_EQ(publish(c.folder, entries("old", 2)).rc, 0);
        peer.inject(R"({"method":"CopyIntoItems","kind":"pause","seconds":20})");
        Outcome one;
        std::thread writer([&] { one = publish(c.folder, first, c.firstOptions); });
        Outcome two;
        whilePaused("CopyIntoItems", [&] {
            two = publish(c.folder, "--file " + (dir / "old" / "f1.bin").string(), "--option IF_EXISTS=UPDATE");
        });
        writer.join();
        const Outcome& lost = c.firstWins ? two : one;
        EXPECT_EQ((c.firstWins ? one : two).rc, 0) << one.out << two.out;
        EXPECT_NE(lost.rc, 0) << lost.out;
        EXPECT_NE(lost.out.find(c.said), std::string::npos) << lost.out;
        Outcome got = retrieve(c.folder, dir / "got");
        EXPECT_EQ(got.rc, 0) << got.out;
        if (!c.firstWins) EXPECT_EQ(packageIn(dir / "got", 2), "old");
        else EXPECT_EQ(readFile(dir / "got" / "h1.bin"), "h 1");
    }
    EXPECT_FALSE(leftovers());
}

// Two publishers replace one package again and again while retrieves read it: a retrieve
// that answers 0 has one publisher's package whole, a publisher that answers 0 left its
// package (unless the other one replaced it after), and after every round the package is
// one that a publisher reported, or the one before.
TEST_F(SiteWhole, TwoPublishersAndReadersAtOnce) {
#if defined(QEL_SANITIZED)
    int rounds = 1;
#else
    int rounds = 5;
#endif
    if (const char* more = std::getenv("QEL_SITE_ROUNDS")) rounds = std::atoi(more);   // a longer proof by hand
    const int files = 4;
    ASSERT_EQ(publish("c", entries("P0", files)).rc, 0);
    for (const char* t : {"A", "B"}) entries(t, files);
    peer.config(R"({"delay": 0.004})");   // every call a little slow, so the publishers overlap
    std::string current = "P0";
    int wholeReads = 0, refusedReads = 0, failedPublishes = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Outcome a, b;
        std::thread ta([&] { a = publish("c", entries("A", files)); });
        std::thread tb([&] { b = publish("c", entries("B", files)); });
        for (int r = 0; r < 2; ++r) {
            Outcome got = retrieve("c", dir / "read");
            if (got.rc != 0) {
                ++refusedReads;
                continue;
            }
            ++wholeReads;
            std::string tag = packageIn(dir / "read", files);
            EXPECT_TRUE(tag == "A" || tag == "B" || tag == current) << got.out;
            EXPECT_NE(got.out.find("package record 1: " + tag + "\n"), std::string::npos) << got.out;
        }
        ta.join();
        tb.join();
        failedPublishes += (a.rc != 0) + (b.rc != 0);
        if (leftovers()) ADD_FAILURE() << a.out << b.out;
        Outcome final = retrieve("c", dir / "final");
        ASSERT_EQ(final.rc, 0) << final.out << a.out << b.out;
        std::string tag = packageIn(dir / "final", files);
        if (a.rc != 0 && b.rc != 0) EXPECT_EQ(tag, current);
        else if (a.rc == 0 && b.rc != 0) EXPECT_EQ(tag, "A");
        else if (b.rc == 0 && a.rc != 0) EXPECT_EQ(tag, "B");
        else EXPECT_TRUE(tag == "A" || tag == "B");
        current = tag;
    }
    peer.config(R"({"delay": 0})");
    EXPECT_FALSE(leftovers()) << store();
    std::cout << "[ SiteWhole ] retrieves whole " << wholeReads << ", refused " << refusedReads
              << "; publishes refused " << failedPublishes << " of " << 2 * rounds << "\n";
}

// A first publish of an archive whose document another writer creates while the staging upload
// arrives (the peer holds that call back meanwhile): the staging never takes the name; with
// IF_EXISTS=NOREPLACE the publish says the package exists, without it that another publisher
// changed it. The other writer's document stays as it wrote it, and nothing of ours is left.
TEST_F(SiteWhole, ADocumentCreatedWhileTheStagingArrivesIsNeitherReplacedNorHidden) {
    struct Case {
        const char* folder;
        const char* options;
        std::string said;
    } cases[] = {
        {"n1", "--option IF_EXISTS=NOREPLACE", "The package exists already and IF_EXISTS=NOREPLACE was given."},
        {"n2", "", url("n2/arc.qpk") + " was changed by another publisher while this publish ran"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        peer.plainFolder(c.folder);
        peer.inject(R"({"method":"CopyIntoItems","kind":"pause","seconds":20,"match":"qelstage-"})");
        Outcome ours;
        std::thread writer([&] { ours = publish(c.folder, "--archive-mode --archive-name arc " + entries("ours", 2), c.options); });
        whilePaused("CopyIntoItems", [&] {
            Outcome theirs = publish(c.folder, "--archive-mode --archive-name arc " + entries("theirs", 2));
            EXPECT_EQ(theirs.rc, 0) << theirs.out;
        });
        writer.join();
        EXPECT_NE(ours.rc, 0) << ours.out;
        EXPECT_NE(ours.out.find(c.said), std::string::npos) << ours.out;
        const fs::path back = dir / (std::string(c.folder) + ".qpk");
        std::ofstream(back, std::ios::binary) << peer.file(peer.listRoot() + "/" + c.folder + "/arc.qpk");
        EXPECT_EQ(run("unzip -p " + quoteShell(back.string()) + " f1.bin").out, "theirs 1");
        EXPECT_FALSE(leftovers()) << store();
    }
}


// Archive mode stores its document in a folder that is there and in no package of ours: a
// package given as the folder (by COLLECTION_FOLDER, PARENT_FOLDER or COLLECTION_URL, or a
// folder inside one) is refused before any change, named; the package reads as it was. A
// folder that is not there is named as such.
TEST_F(SiteWhole, ArchiveModeNeverWritesIntoAPackage) {
    ASSERT_EQ(publish("ap", entries("old", 2) + " --nested inner " + entries("inner", 1) + " --end-nested").rc, 0);
    const std::string before = store();
    const std::string common = kQelhost + " publish --to SHAREPOINT " + login() + "--archive-mode --archive-name arc " +
                               entries("new", 1) + " ";
    const std::string site = "--option SITE_URL=" + peer.siteUrl() + " --option LIST_NAME=Documents ";
    struct Case {
        const char* what;
        std::string options, said;
    } cases[] = {
        {"COLLECTION_FOLDER", site + "--option COLLECTION_FOLDER=ap", url("ap") + " is a package (or a part of one): archive mode never"},
        {"PARENT_FOLDER", site + "--option PARENT_FOLDER=ap", url("ap") + " is a package"},
        {"COLLECTION_URL", "--option COLLECTION_URL=" + url("ap"), url("ap") + " is a package"},
        {"a nested package", site + "--option COLLECTION_FOLDER=ap/inner", url("ap") + " is a package"},
        {"a folder not there", site + "--option COLLECTION_FOLDER=nothere",
         "The folder " + url("nothere") + " does not exist in the list: archive mode stores the archive in a folder "
         "that is there and makes none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome pub = run(common + c.options);
        EXPECT_NE(pub.rc, 0) << pub.out;
        EXPECT_NE(pub.out.find(c.said), std::string::npos) << pub.out;
        EXPECT_EQ(pub.out.find("Unknown"), std::string::npos) << pub.out;
        EXPECT_EQ(store(), before);
    }
    Outcome got = retrieve("ap", dir / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(tree(dir / "got"), "f1.bin=old 1\nf2.bin=old 2\ninner/f1.bin=inner 1\n");
}

// No publish writes inside one of our packages but that package's own: a folder given by any
// option that lies in a package (the package itself as a parent, a folder below it, a nested
// package by its own folder, replaced or updated) is refused before any change, naming the
// package, which reads back as it was.
TEST_F(SiteWhole, NoPublishWritesInsideAPackage) {
    fs::create_directories(dir / "h");
    std::ofstream(dir / "h" / "page.html") << "<p>page</p>";
    ASSERT_EQ(publish("hp", entries("old", 2) + " --nested inner " + entries("inner", 1) + " --end-nested --html " +
                                (dir / "h" / "page.html").string() + " --folder pages").rc, 0);
    Outcome first = retrieve("hp", dir / "first");
    ASSERT_EQ(first.rc, 0) << first.out;
    const std::string before = store();
    const std::string common = kQelhost + " publish --to SHAREPOINT " + login() + entries("new", 1) + " ";
    const std::string site = "--option SITE_URL=" + peer.siteUrl() + " --option LIST_NAME=Documents ";
    const std::string said = url("hp") + " is a package (or a part of one): a publish never writes inside";
    const char* cases[][2] = {
        {"a folder below it", "--option COLLECTION_FOLDER=hp/sub"},
        {"it as the parent", "--option PARENT_FOLDER=hp"},
        {"its HTML set's folder as the parent", "--option PARENT_FOLDER=hp/pages"},
        {"a folder below its nested package", "--option COLLECTION_FOLDER=hp/inner/sub"},
        {"its nested package replaced", "--option COLLECTION_FOLDER=hp/inner"},
        {"its nested package updated", "--option COLLECTION_FOLDER=hp/inner --option IF_EXISTS=UPDATE"},
        {"its nested package updated, any", "--option COLLECTION_FOLDER=hp/inner --option IF_EXISTS=UPDATEANY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        Outcome pub = run(common + site + c[1]);
        EXPECT_NE(pub.rc, 0) << pub.out;
        EXPECT_NE(pub.out.find(said), std::string::npos) << pub.out;
        EXPECT_EQ(store(), before);
    }
    for (const std::string& by : {"--option COLLECTION_URL=" + url("hp/sub"), "--option PARENT_URL=" + url("hp")}) {
        SCOPED_TRACE(by);
        Outcome pub = run(common + by);
        EXPECT_NE(pub.rc, 0) << pub.out;
        EXPECT_NE(pub.out.find(said), std::string::npos) << pub.out;
        EXPECT_EQ(store(), before);
    }
    Outcome got = retrieve("hp", dir / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(tree(dir / "got"), tree(dir / "first"));
    // The package itself is replaced by its own folder, and a folder beside it takes a package.
    EXPECT_EQ(publish("hp", entries("next", 1)).rc, 0);
    EXPECT_EQ(run(common + site + "--option COLLECTION_FOLDER=beside-hp").rc, 0);
}

// Names a SharePoint list does not take (its characters, a leading or trailing period, two in a
// row, more than 128 characters; a package folder's name leaves room for the name written
// beside it) are refused before anything is sent, naming the name and why.
TEST_F(SiteWhole, NamesTheListDoesNotTakeAreRefusedBeforeAnythingIsSent) {
    const std::string longest(128, 'n');
    fs::create_directories(dir / "names");
    auto file = [&](const std::string& name) {
        std::ofstream(dir / "names" / name) << name;
        return "--file " + quoteShell((dir / "names" / name).string());
    };
    const std::string ok = file("ok.txt");
    struct Case {
        std::string folder, what, name, why;
    } cases[] = {
        {"names", file(".hidden"), ".hidden", "it begins with '.'"},
        {"names", file("a%b.txt"), "a%b.txt", "it holds '%'"},
        {"names", file("a#b.txt"), "a#b.txt", "it holds '#'"},
        {"names", file("a{b.txt"), "a{b.txt", "it holds '{'"},
        {"names", file("a&b.txt"), "a&b.txt", "it holds '&'"},
        {"names", file("a?b.txt"), "a?b.txt", "it holds '?'"},
        {"names", file("a..b.txt"), "a..b.txt", "it holds two periods in a row"},
        {"names", file(longest + "x"), longest + "x", "it is longer than 128 characters"},
        {"names", ok + " --dest-name 'x~y.txt'", "x~y.txt", "it holds '~'"},
        {"names", ok + " --nested 'in&ner' " + ok + " --end-nested", "in&ner", "it holds '&'"},
        {std::string(87, 'f'), ok, std::string(87, 'f'), "it is longer than 86 characters"},
        {"names", "--archive-mode --archive-name " + std::string(84, 'a') + " " + ok, std::string(84, 'a') + ".qpk",
         "it is longer than 86 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        peer.reset();
        Outcome pub = publish(c.folder, c.what);
        EXPECT_NE(pub.rc, 0) << pub.out;
        EXPECT_NE(pub.out.find("The name " + c.name + " cannot be stored in a SharePoint list: " + c.why), std::string::npos)
            << pub.out;
        EXPECT_EQ(peer.query("print(len(d['log']))"), "0\n") << pub.out;
    }
    // The longest package folder name goes (its staging's name is as long as the list takes).
    Outcome pub = publish(std::string(86, 'f'), ok);
    ASSERT_EQ(pub.rc, 0) << pub.out;
    Outcome got = retrieve(std::string(86, 'f'), dir / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(readFile(dir / "got" / "ok.txt"), "ok.txt");
}

// An answer lost in this publish's own staging (the server carried the change out, the
// connection closed before its answer) is looked up: the staging folder or a folder in it
// read back, a copied document copied again, and the publish goes on. The package is whole.
TEST_F(SiteWhole, ALostAnswerInOurOwnStagingIsLookedUp) {
    const std::string fresh = entries("new", 1) + " --nested sub " + entries("sub", 1) + " --end-nested";
    const fs::path added = dir / "added.bin";
    std::ofstream(added) << "added";
    struct Case {
        const char* what;
        std::string inject, options, tree;
    } cases[] = {
        {"the staging folder made", R"({"method":"UpdateListItems","kind":"drop","match":"Cmd=\"New\""})", "",
         "f1.bin=new 1\nsub/f1.bin=sub 1\n"},
        {"a nested folder made", R"({"method":"UpdateListItems","kind":"drop","nth":2,"match":"Cmd=\"New\""})", "",
         "f1.bin=new 1\nsub/f1.bin=sub 1\n"},
        {"an update's staging folder made", R"({"method":"UpdateListItems","kind":"drop","match":"Cmd=\"New\""})",
         "--option IF_EXISTS=UPDATE", "f1.bin=new 1\nf2.bin=old 2\nsub/f1.bin=sub 1\n"},
        {"a folder of an update's copy made",
         R"({"method":"UpdateListItems","kind":"drop","nth":2,"match":"Cmd=\"New\""})", "--option IF_EXISTS=UPDATE",
         "f1.bin=new 1\nf2.bin=old 2\nsub/f1.bin=sub 1\n"},
        {"a document of an update's copy", R"({"method":"CopyIntoItemsLocal","kind":"drop","nth":2})",
         "--option IF_EXISTS=UPDATE", "f1.bin=new 1\nf2.bin=old 2\nsub/f1.bin=sub 1\n"},
        // Carried out every time, the answer never coming: the copy looked up, never sent again
        // into a lost answer once more.
        {"a document of an update's copy and every resend of it",
         R"({"method":"CopyIntoItemsLocal","kind":"drop","nth":2,"times":4})", "--option IF_EXISTS=UPDATE",
         "f1.bin=new 1\nf2.bin=old 2\nsub/f1.bin=sub 1\n"},
        {"a document of an update's copy, in another way (a 503 after the change)",
         R"({"method":"CopyIntoItemsLocal","kind":"status","status":503})", "--option IF_EXISTS=UPDATE",
         "f1.bin=new 1\nf2.bin=old 2\nsub/f1.bin=sub 1\n"},
        {"a document uploaded into the staging", R"({"method":"CopyIntoItems","kind":"drop","times":2})", "",
         "f1.bin=new 1\nsub/f1.bin=sub 1\n"},
        {"a document new to the package uploaded into an update's staging",
         R"({"method":"CopyIntoItems","kind":"status","status":503,"match":"added.bin"})",
         "--option IF_EXISTS=UPDATE --file " + added.string(),
         "added.bin=added\nf1.bin=new 1\nf2.bin=old 2\nsub/f1.bin=sub 1\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "lost" + std::to_string(++n);
        ASSERT_EQ(publish(folder, entries("old", 2) + " --nested sub " + entries("old", 1) + " --end-nested").rc, 0);
        peer.inject(c.inject);
        Outcome pub = publish(folder, fresh, c.options);
        EXPECT_EQ(pub.rc, 0) << pub.out;
        EXPECT_EQ(pub.out.find("ERROR"), std::string::npos) << pub.out;   // nothing failed in the end
        EXPECT_EQ(peer.query("print(len(d['paused']))"), "0\n");
        peer.reset();
        Outcome got = retrieve(folder, dir / "got");
        ASSERT_EQ(got.rc, 0) << got.out;
        EXPECT_EQ(tree(dir / "got"), c.tree);
        EXPECT_FALSE(leftovers()) << store();
    }
}

// An update of a package with a nested package and an HTML set in a folder copies all of it
// (the nested folders with what they hold, the folder's type kept) and reads back whole; a
// copy of one document refused (a reply's error or a SOAP fault) fails the update and leaves
// the package as it was; so does a staging that vanished before the swap. A server without
// CopyIntoItemsLocal is named as such.
TEST_F(SiteWhole, AnUpdateCopiesEveryFolderOrFailsHonestly) {
    fs::create_directories(dir / "h");
    std::ofstream(dir / "h" / "page.html") << "<p>page</p>";
    const std::string package = entries("old", 2) + " --nested sub " + entries("sub", 1) + " --end-nested --html " +
                                (dir / "h" / "page.html").string() + " --folder pages";
    ASSERT_EQ(publish("w", package).rc, 0);
    Outcome got = retrieve("w", dir / "first");
    ASSERT_EQ(got.rc, 0) << got.out;
    const std::string first = tree(dir / "first");
    ASSERT_NE(first.find("sub/f1.bin=sub 1\n"), std::string::npos) << first;
    ASSERT_NE(first.find("<p>page</p>"), std::string::npos) << first;
    const std::string before = store();
    fs::create_directories(dir / "add");
    std::ofstream(dir / "add" / "g.bin") << "added";
    const std::string more = "--file " + (dir / "add" / "g.bin").string();
    struct Case {
        const char* what;
        std::string inject, said;
    } cases[] = {
        {"one copy of several refused", R"({"method":"CopyIntoItemsLocal","nth":3,"kind":"error","code":"DestinationCheckedOut","text":"held"})",
         "could not be uploaded: DestinationCheckedOut held"},
        {"one copy answered with a fault", R"({"method":"CopyIntoItemsLocal","nth":2,"kind":"fault","text":"no room","code":"0x80070070"})",
         "could not be uploaded"},
        {"a server without CopyIntoItemsLocal", "",
         "The server does not offer the CopyIntoItemsLocal method of its Copy service, which an update of " + url("w") +
             " needs"},
        // Lost before the server saw them (with a silent resend of the HTTP client's own on a
        // kept connection): the copy looked up, sent again, looked up again, and not there.
        {"a copy and its resend both lost", R"({"method":"CopyIntoItemsLocal","nth":2,"kind":"cut","times":4})",
         "The HTTP exchange broke off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.inject.empty()) peer.config(R"({"without": ["CopyIntoItemsLocal"]})");
        else peer.inject(c.inject);
        Outcome pub = publish("w", more, "--option IF_EXISTS=UPDATE");
        peer.config(R"({"without": []})");
        EXPECT_NE(pub.rc, 0) << pub.out;
        EXPECT_NE(pub.out.find(c.said), std::string::npos) << pub.out;
        peer.reset();
        EXPECT_EQ(store(), before);
    }
    // The staging removed by someone while the update reads it back before the swap (the first
    // read of it by its path).
    peer.inject(R"({"method":"GetListItems","kind":"pause","seconds":20,"match":"/sites/qel/Shared Documents/qelstage-"})");
    Outcome pub;
    std::thread writer([&] { pub = publish("w", more, "--option IF_EXISTS=UPDATE"); });
    whilePaused("GetListItems", [&] {
        std::string staged = peer.query("print([i['ref'] for i in d['items'] if i['folder'] and 'qelstage-' in "
                                        "i['ref'].rsplit('/', 1)[-1]][0])");
        staged.pop_back();
        deleteItem(staged);
    });
    writer.join();
    EXPECT_NE(pub.rc, 0) << pub.out;
    got = retrieve("w", dir / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(tree(dir / "got"), first);
    // The update that works: everything there, and the new entry.
    ASSERT_EQ(publish("w", more, "--option IF_EXISTS=UPDATE").rc, 0);
    got = retrieve("w", dir / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    std::string now = tree(dir / "got");
    EXPECT_EQ(now.substr(0, now.find("g.bin")), first.substr(0, now.find("g.bin")));
    EXPECT_NE(now.find("g.bin=added\n"), std::string::npos) << now;
    EXPECT_EQ(now.size(), first.size() + std::string("g.bin=added\n").size()) << now;
    EXPECT_EQ(peer.query("print([i['fields'].get('QELtype') for i in d['items'] if i['ref'].endswith('/w')])"),
              "['package']\n");
    EXPECT_FALSE(leftovers()) << store();
}

// An update whose package another publish replaces while the update copies it (the peer holds
// the copy back meanwhile) finds a document of it gone: the update says the package was moved
// away, removes its staging, and the replace stands.
TEST_F(SiteWhole, AnUpdateThatLosesItsPackageToAReplaceSaysSo) {
    ASSERT_EQ(publish("race", entries("old", 2)).rc, 0);
    peer.inject(R"({"method":"CopyIntoItemsLocal","kind":"pause","seconds":20})");
    Outcome update;
    std::thread writer([&] { update = publish("race", entries("add", 1), "--option IF_EXISTS=UPDATE"); });
    whilePaused("CopyIntoItemsLocal", [&] {
        fs::create_directories(dir / "g");
        std::ofstream(dir / "g" / "g1.bin") << "theirs";
        Outcome replace = publish("race", "--file " + (dir / "g" / "g1.bin").string());
        EXPECT_EQ(replace.rc, 0) << replace.out;
    });
    writer.join();
    EXPECT_NE(update.rc, 0) << update.out;
    EXPECT_NE(update.out.find(url("race") + " is being replaced by another writer right now (the package was moved "
                                            "away while this update copied it)"),
              std::string::npos)
        << update.out;
    EXPECT_EQ(update.out.find("SourceInvalid"), std::string::npos) << update.out;
    Outcome got = retrieve("race", dir / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_EQ(tree(dir / "got"), "g1.bin=theirs\n");
    EXPECT_FALSE(leftovers()) << store();
}

// The viewer a publish renders for the package (VIEWER_NAME) is stored in its folder, and a
// retrieve leaves it out with a warning, as the WebDAV reader does: the entries and their ids
// are the package's own.
TEST_F(SiteWhole, TheRenderedViewerIsNoEntry) {
    Outcome pub = publish("vw", entries("vw", 2), "--option VIEWER_NAME=FILENAME:" QEL_SOURCE_DIR "/samples/viewer.html");
    ASSERT_EQ(pub.rc, 0) << pub.out;
    ASSERT_FALSE(peer.file(peer.listRoot() + "/vw/index.html").empty());
    Outcome got = retrieve("vw", dir / "got");
    ASSERT_EQ(got.rc, 0) << got.out;
    EXPECT_NE(got.out.find("The package's rendered viewer index.html is no entry of the package and was left out."),
              std::string::npos) << got.out;
    EXPECT_EQ(tree(dir / "got"), "f1.bin=vw 1\nf2.bin=vw 2\n");
    EXPECT_NE(got.out.find("   2  binfile  f1.bin"), std::string::npos) << got.out;   // the package is 1
}

// A COLLECTION_URL publish to a server whose root web does not answer WebUrlFromPageUrl takes
// the URL's parts as written: it succeeds, and says what it did instead in a note, with no
// ERROR or WARNING line for the step it recovered from.
TEST_F(SiteWhole, AWebTheServerDoesNotTellIsTakenFromTheUrlWithANote) {
    peers::SharePointPeer root;   // a site at the server's root: the URL as written splits right
    root.sitePath = "";
    ASSERT_TRUE(root.start());
    const std::string rootUrl = root.base() + "/Shared%20Documents/byurl";
    const std::string opts = kQelhost + " publish --to SHAREPOINT " + login();
    ASSERT_EQ(run(opts + "--option SITE_URL=" + root.base() + " --option LIST_NAME=Documents --option "
                  "COLLECTION_FOLDER=setup --option INITIALIZE_SITE= " + entries("setup", 1)).rc, 0);
    root.inject(R"({"method":"WebUrlFromPageUrl","kind":"fault","text":"Value does not fall within the expected range."})");
    Outcome pub = run(opts + "--option COLLECTION_URL=" + rootUrl + " " + entries("url", 1));
    EXPECT_EQ(pub.rc, 0) << pub.out;
    EXPECT_NE(pub.out.find("NOTE: The server did not say which web " + rootUrl + " lies in"), std::string::npos)
        << pub.out;
    EXPECT_EQ(pub.out.find("ERROR"), std::string::npos) << pub.out;
    EXPECT_EQ(pub.out.find("WARNING"), std::string::npos) << pub.out;
    EXPECT_NE(root.store().find("Shared Documents/byurl/f1.bin"), std::string::npos) << root.store();
}

}  // namespace
