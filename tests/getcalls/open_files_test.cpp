// Packages held open in one session cost one descriptor each for their archive: a nested
// package's copy holds one only while it is read. Running out of descriptors is its own status,
// whose message counts the package archives open and names the limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <filesystem>
#include <fstream>
#include "common/contract/archive_engine.h"
#include "common/contract/publish_records.h"
#include "common/contract/retrieval_session.h"
#include "host/core/host_services_impl.h"
#include "host/publish/publish_routine.h"
#include "tests/getcalls/call_support.h"
#include "tests/support/host_fixture.h"

using namespace calltest;
namespace fs = std::filesystem;
namespace pub = qelhost::publish;

namespace {

// Opening /proc/self/fd takes a descriptor of its own, which the listing shows too, so the result
// is one higher than what stays open after the return. The difference of two results is exact,
// since the extra one cancels out.
int openDescriptors() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().filename() != "." ? 1 : 0;
    return n;
}

class OpenFilesTest : public HostTest {
protected:
    // One text file is published twice, as an entry of the outer package and as the sole entry of
    // the nested one. A failed publish ends the setup before archive_ is set, and the test body is
    // then skipped.
    void SetUp() override {
        HostTest::SetUp();
        dir_ = fs::path(host().workDir()) / "open-files";
        fs::create_directories(dir_ / "archive");
        std::ofstream(dir_ / "inner.txt") << "inner\n";
        pub::EntrySpec text;
        text.kind = ENTRY_TEXT_FILE;
        text.path = (dir_ / "inner.txt").string();
        auto inner = std::make_shared<pub::PackageSpec>();
        inner->entries = {text};
        pub::EntrySpec nested;
        nested.kind = ENTRY_PACKAGE;
        nested.nested = inner;
        nested.nestedName = "inner";
        pub::PackageSpec package;
        package.entries = {text, nested};
        pub::PublishSpec spec;
        spec.to = "ARCHIVE";
        spec.options = {{"ARCHIVE_PATH", (dir_ / "archive").string()}, {"ARCHIVE_NAME", "p"}};
        pub::PublishOutcome outcome;
        ASSERT_EQ(pub::publishPackage(host(), package, spec, &outcome), 0u) << outcome.message;
        archive_ = (dir_ / "archive" / "p.qpk").string();
    }

    // Each call opens the same archive again and nothing here closes it. The call's own return
    // must be 0 even when the retrieval fails; the retrieval's status comes back in argument 5.
    StatusCode retrieve(double* id = nullptr) {
        Call c;
        c.n().c("FROM_ARCHIVE").c(archive_, 1024).n().n();
        EXPECT_EQ(c.run("RETRIEVE_PACKAGE"), 0u);
        if (id) *id = c.num(1);
        return c.status(5);
    }

    // The id of the entry of that kind in a package: one RETRIEVE_PACKAGE gave (retrieved), or
    // a package record of that id.
    double entryOf(double id, int32_t kind, bool retrieved) {
        // The session block is read without a null check, so a package must have been retrieved
        // before. With retrieved set, the id is matched against the retrieval's record and just
        // its first package is searched; otherwise each package on the sessionNext chain is
        // matched by its own id. 0 means no such entry.
        void* block = nullptr;
        hostsvc::vxNameGet(host().session(), kNameScopeOwn, "_GCB_ZOVA", 9, &block, 0);
        for (RetrievedPackage* r = static_cast<RetrievalSession*>(block)->packages; r; r = r->next)
            for (PackageHandle* p = r->first; p; p = retrieved ? nullptr : p->sessionNext)
                if ((retrieved ? r->id : p->id) == static_cast<int32_t>(id))
                    for (PackageEntry* e = p->entries; e; e = e->next)
                        if (e->kind == kind) return e->id;
        return 0;
    }

    fs::path dir_;
    std::string archive_;
};

TEST_F(OpenFilesTest, EachOpenPackageHoldsOneDescriptorAndRunningOutSaysSo) {
    const int before = openDescriptors();
    const int packages = 5;
    for (int i = 0; i < packages; ++i) {
        double id = 0;
        ASSERT_EQ(retrieve(&id), 0u) << qelhost::callrt::lastMessage();
        // Its nested package opened and its file read: the copy lets its descriptor go after.
        Call n;
        // Argument 2 returns the nested package's own id, so the lookup for RETRIEVE_FILE below
        // passes false.
        n.n(entryOf(id, ENTRY_PACKAGE, true)).n().n().c("", 200).n().c("", 200).n();
        ASSERT_EQ(n.run("RETRIEVE_NESTED"), 0u);
        ASSERT_EQ(n.status(7), 0u) << qelhost::callrt::lastMessage();
        Call f;
        f.n(entryOf(n.num(2), ENTRY_TEXT_FILE, false)).c("FILENAME:" + (dir_ / ("inner" + std::to_string(i))).string(), 1024).n();
        ASSERT_EQ(f.run("RETRIEVE_FILE"), 0u);
        ASSERT_EQ(f.status(3), 0u) << qelhost::callrt::lastMessage();
        ASSERT_EQ(readFile(dir_ / ("inner" + std::to_string(i))), "inner\n");
    }
    // Five retrievals and five nested opens add 5 descriptors; nested copies that kept theirs
    // would make it 10.
    EXPECT_EQ(openDescriptors() - before, packages);

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    // Just the soft limit is lowered, so it can be raised again without privileges. With 20
    // descriptors open the count gives 21 and the limit becomes 27, which leaves a few for further
    // packages.
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 6);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    StatusCode st = 0;
    int opened = 0;
    std::string message;
    while (opened < 50 && (st = retrieve()) == 0) ++opened;
    // Taken right after the failing call, before the last retrieval below runs.
    message = qelhost::callrt::lastMessage();
    // Restored ahead of the checks, so that a failing one does not leave the process short of
    // descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_TRUE(statusIs(st, ARC_E_TOO_MANY_OPEN)) << std::hex << st << " " << message;
    // At least one success under the low limit shows that the failure came from using descriptors
    // up; reaching 50 would mean that the limit never took effect.
    EXPECT_GT(opened, 0);
    EXPECT_LT(opened, 50);
    EXPECT_NE(message.find("Too many open files"), std::string::npos) << message;
    // The failed open is not counted: with 3 opened in the loop the message must say 8.
    EXPECT_NE(message.find(std::to_string(packages + opened) + " package archives are open in this session"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("at most " + std::to_string(low.rlim_cur) + " files open"), std::string::npos) << message;
    // With descriptors again, the next package opens.
    EXPECT_EQ(retrieve(), 0u) << qelhost::callrt::lastMessage();
}

}  // namespace
