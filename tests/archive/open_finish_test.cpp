// Opening archives at local locations, finishing them, and the clean-up of a failed publish.
#include <filesystem>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "tests/support/archive_state_sample.h"
#include "tests/archive/archive_test_support.h"

using namespace archtest;

namespace {

class ArchiveOpenTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        char buf[260];
        int32_t n = 0;
        if (vxWorkDirGet(buf, sizeof buf, &n) == VX_E_NOT_SUPPORTED) GTEST_SKIP() << "host file services not built yet";
        ASSERT_EQ(arcGetShared(host().session(), &block_), 0u);
    }
    ArchiveState* newState(int32_t mode) {
        auto* s = qeltest::newArchiveState(host(), block_, mode, engine_);
        return s;
    }
    StatusCode option(ArchiveState* s, const std::string& n, const std::string& v, uint8_t publish = 1) {
        return arcSetOption(s, publish, n.data(), static_cast<int32_t>(n.size()), v.data(), static_cast<int32_t>(v.size()));
    }
    // Writes one member into the state's open archive.
    StatusCode writeOne(ArchiveState* s, const std::string& name, const std::string& data) {
        MemberSpec m;
        m.name = name;
        m.data = data;
        return addMember(s->archive, m);
    }
    static std::string text(const ArcText& t) { return t.data ? std::string(t.data, static_cast<size_t>(t.length)) : ""; }

    ArchiveShared* block_ = nullptr;
};

TEST_F(ArchiveOpenTest, PublishToDirectoryWritesNameDotQpk) {
    ArchiveState* s = newState(kArcModeWrite);
    ASSERT_EQ(option(s, "ARCHIVE_PATH", dir_), 0u);
    ASSERT_EQ(option(s, "ARCHIVE_NAME", "weekly.qpk"), 0u);
    ASSERT_EQ(arcOpen(s, nullptr), 0u);
    EXPECT_EQ(text(s->physicalPath), dir_ + "/weekly.qpk");
    EXPECT_EQ(s->locationKind, kArcLocationLocal);
    EXPECT_EQ(text(s->locationUrl), text(s->physicalPath));
    ASSERT_NE(s->archive, nullptr);
    ASSERT_EQ(writeOne(s, "a.txt", "alpha"), 0u);
    ASSERT_EQ(engine_->closeArchive(s->archive), 0u);
    s->archive = nullptr;
    EXPECT_EQ(arcFinish(s, nullptr), 0u);
    EXPECT_EQ(run("unzip -t " + shellQuote(dir_ + "/weekly.qpk")).exitCode, 0);
    arcFreeState(s);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/weekly.qpk"));
}

TEST_F(ArchiveOpenTest, GeneratedNameIsNewAndAnnounced) {
    ArchiveState* s = newState(kArcModeWrite);
    ASSERT_EQ(option(s, "PATH", dir_), 0u);
    host().clearIssuedMessages();
    ASSERT_EQ(arcOpen(s, nullptr), 0u);
    std::string name = text(s->fileName);
    EXPECT_EQ(name.size(), 8u);
    EXPECT_EQ(text(s->physicalPath), dir_ + "/" + name + ".qpk");
    bool announced = false;
    for (const auto& m : host().issuedMessages()) announced |= m.find(name) != std::string::npos;
    EXPECT_TRUE(announced);
    ASSERT_EQ(engine_->closeArchive(s->archive), 0u);
    s->archive = nullptr;
    arcFreeState(s);
}

TEST_F(ArchiveOpenTest, FailedPublishLeavesTheEarlierArchiveUntouched) {
    std::string path = dir_ + "/keep.qpk";
    MemberSpec old;
    old.name = "old.txt";
    old.data = "earlier";
    ASSERT_EQ(writeArchive(path, {old}), 0u);
    std::string before = readFile(path);

    ArchiveState* s = newState(kArcModeWrite);
    ASSERT_EQ(option(s, "PATH", dir_), 0u);
    ASSERT_EQ(option(s, "NAME", "keep"), 0u);
    ASSERT_EQ(option(s, "ARCHIVE_FULLPATH", ""), 0u);
    ASSERT_EQ(arcOpen(s, nullptr), 0u);
    ASSERT_EQ(writeOne(s, "half.txt", std::string(10000, 'h')), 0u);
    // The publish fails here; its clean-up runs.
    EXPECT_EQ(arcDiscard(s, nullptr), 0u);
    EXPECT_EQ(s->mode, kArcModeDelete);
    EXPECT_EQ(s->modeBeforeCleanup, kArcModeWrite);
    EXPECT_EQ(s->archive, nullptr);
    EXPECT_EQ(readFile(path), before);
    arcFreeState(s);
    EXPECT_EQ(readFile(path), before);
}

TEST_F(ArchiveOpenTest, FailedPublishRemovesWhatItCompleted) {
    std::string path = dir_ + "/gone.qpk";
    ArchiveState* s = newState(kArcModeWrite);
    ASSERT_EQ(option(s, "PATH", dir_), 0u);
    ASSERT_EQ(option(s, "NAME", "gone"), 0u);
    ASSERT_EQ(arcOpen(s, nullptr), 0u);
    ASSERT_EQ(writeOne(s, "x.txt", "x"), 0u);
    ASSERT_EQ(engine_->closeArchive(s->archive), 0u);
    s->archive = nullptr;
    ASSERT_EQ(arcFinish(s, nullptr), 0u);
    ASSERT_TRUE(std::filesystem::exists(path));
    // A later step of the publish fails: the archive it wrote goes again.
    EXPECT_EQ(arcDiscard(s, nullptr), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
    arcFreeState(s);
}

TEST_F(ArchiveOpenTest, RetrieveAndDeleteFindTheSameFileWithOrWithoutExtension) {
    std::string path = dir_ + "/pkg.qpk";
    MemberSpec m;
    m.name = "m.txt";
    m.data = "m";
    ASSERT_EQ(writeArchive(path, {m}), 0u);
    for (std::string location : {dir_ + "/pkg.QPK", dir_ + "/pkg"}) {
        SCOPED_TRACE(location);
        ArchiveState* s = newState(kArcModeRead);
        ASSERT_EQ(arcSetText(s->allocator, &s->location, location.data(), static_cast<int32_t>(location.size())), 0u);
        ASSERT_EQ(arcOpen(s, nullptr), 0u);
        EXPECT_EQ(text(s->physicalPath), path);
        ASSERT_NE(s->archive, nullptr);
        ArchiveMember* member = nullptr;
        EXPECT_EQ(engine_->openMember(s->archive, "m.txt", 5, &member), 0u);
        engine_->closeMember(member);
        EXPECT_EQ(arcFinish(s, nullptr), 0u);
        arcFreeState(s);
    }
    ArchiveState* d = newState(kArcModeDelete);
    ASSERT_EQ(arcSetText(d->allocator, &d->location, path.data(), static_cast<int32_t>(path.size())), 0u);
    ASSERT_EQ(arcOpen(d, nullptr), 0u);
    EXPECT_EQ(d->archive, nullptr);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(arcFinish(d, nullptr), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
    arcFreeState(d);
}

TEST_F(ArchiveOpenTest, TemporaryPackageFileAndLocationKinds) {
    struct Case {
        std::string location;
        StatusCode want;
        bool temporary;
    };
    const std::vector<Case> cases = {
        {"", 0, true},
        {"tempfile", 0, true},
        {"TEMPFILE", 0, true},
        {"gopher://host/x", PUB_E_BAD_URL_SCHEME, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        ArchiveState* s = newState(kArcModeWrite);
        if (!c.location.empty()) {
            ASSERT_EQ(arcSetText(s->allocator, &s->location, c.location.data(), static_cast<int32_t>(c.location.size())), 0u);
        }
        EXPECT_EQ(arcOpen(s, nullptr), c.want);
        EXPECT_EQ(s->temporary, c.temporary ? 1 : 0);
        if (c.temporary) {
            EXPECT_EQ(text(s->locationUrl), text(s->physicalPath));
            EXPECT_NE(s->archive, nullptr);
            EXPECT_EQ(s->locationKind, kArcLocationLocal);
        }
        arcFreeState(s);
    }
}

TEST_F(ArchiveOpenTest, TemporaryPackageFileKeepsAGivenName) {
    ArchiveState* s = newState(kArcModeWrite);
    ASSERT_EQ(option(s, "NAME", "given.qpk"), 0u);
    ASSERT_EQ(arcOpen(s, nullptr), 0u);
    EXPECT_EQ(s->temporary, 1);
    EXPECT_EQ(std::filesystem::path(text(s->physicalPath)).filename().string(), "given.qpk");
    ASSERT_EQ(writeOne(s, "t.txt", "t"), 0u);
    ASSERT_EQ(engine_->closeArchive(s->archive), 0u);
    s->archive = nullptr;
    EXPECT_EQ(run("unzip -t " + shellQuote(text(s->physicalPath))).exitCode, 0);
    arcFreeState(s);
}

TEST_F(ArchiveOpenTest, FileOptionTexts) {
    struct Case {
        std::string text;
        StatusCode want;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"", 0, {}},
        {"TEMPFILE", 0, {"TEMPFILE"}},
        {"tempfile RECFM=V", 0, {"TEMPFILE", "RECFM"}},
        {"=x", VX_E_BAD_ARGUMENT, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FileOptionList* list = nullptr;
        EXPECT_EQ(arcParseFileOptions(host().session(), c.text.data(), static_cast<int32_t>(c.text.size()), &list), c.want);
        std::vector<std::string> names;
        for (const FileOption* o = vxFileOptionsFirst(list); o; o = o->next)
            names.emplace_back(o->name, static_cast<size_t>(o->nameLength));
        EXPECT_EQ(names, c.names);
        vxFileOptionsFree(list);
    }
}

TEST_F(ArchiveOpenTest, TemporaryPackageFileGoesWithItsFileref) {
    // Neither a temporary archive nor a temporary package file outlives its fileref.
    ArchiveState* s = newState(kArcModeWrite);
    ASSERT_EQ(arcOpen(s, nullptr), 0u);
    ASSERT_EQ(engine_->closeArchive(s->archive), 0u);
    s->archive = nullptr;
    std::string path = text(s->physicalPath);
    ASSERT_TRUE(std::filesystem::exists(path));
    arcFreeState(s);
    EXPECT_FALSE(std::filesystem::exists(path));

    char fileref[8] = {};
    HostFile* file = nullptr;
    ASSERT_EQ(arcOpenTempPackageFile(fileref, &file, host().session(), nullptr, 0, 1, 0), 0u);
    FileInfoText info{};
    ASSERT_EQ(vxFileInfoGet(file, nullptr, host().session(), kFileInfoPath, 0, &info), 0u);
    std::string temp(info.text, static_cast<size_t>(info.length));
    vxFileClose(file);
    ASSERT_TRUE(std::filesystem::exists(temp));
    vxFilerefClear(fileref, host().session());
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(ArchiveOpenTest, FileUrlOfThisMachine) {
    ArchiveState* s = newState(kArcModeWrite);
    std::string url = "file://" + dir_;
    ASSERT_EQ(option(s, "PATH", url), 0u);
    ASSERT_EQ(option(s, "NAME", "viaurl"), 0u);
    ASSERT_EQ(arcOpen(s, nullptr), 0u);
    EXPECT_EQ(text(s->physicalPath), dir_ + "/viaurl.qpk");
    EXPECT_EQ(text(s->locationUrl).rfind("file://", 0), 0u);
    ASSERT_EQ(engine_->closeArchive(s->archive), 0u);
    s->archive = nullptr;
    arcFreeState(s);
}

}  // namespace
