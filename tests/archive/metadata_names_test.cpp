// Names the metadata server gives for an archive (its Name, a relative directory's
// DirectoryName) never reach outside the registered directory: hostile ones are refused with the
// archive name status before any request, for reading and for removal, as the Apache access log
// and the local file system show; well-formed ones are read and removed where they belong.
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "archive/archive_access.h"
#include "archive/archive_remote.h"
#include "common/status.h"
#include "host/metadata/metadata_store.h"
#include "tests/peers/peer_servers.h"
#include "tests/support/archive_state_sample.h"
#include "tests/support/host_fixture.h"

namespace fs = std::filesystem;

namespace {

// An engine that only records the path it was asked to open.
struct RecordingEngine : ArchiveEngine {
    std::string opened;
    RecordingEngine() : ArchiveEngine{} {
        openArchive = [](ArchiveEngine* self, const char* path, int32_t length, char*, HostSession*,
                         const ArchiveOpenOptions*, ArchiveHandle**) -> StatusCode {
            static_cast<RecordingEngine*>(self)->opened.assign(path, static_cast<size_t>(length));
            return ARC_E_BAD_ARCHIVE;
        };
    }
};

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class MetadataNames : public HostTest {
protected:
    static peers::Apache* apache;
    static void SetUpTestSuite() { peers::startPeer(apache); }
    static void TearDownTestSuite() { peers::stopPeer(apache); }

    void SetUp() override {
        HostTest::SetUp();
        ASSERT_NE(apache, nullptr) << "apache did not start";
        dir_ = host().workDir() + "/meta-names";
        fs::create_directories(dir_ + "/local/dir");
        fs::create_directories(dir_ + "/local/arc");
        // Decoys outside the registered directories, on the server and on this machine.
        for (const std::string& f : {dir_ + "/local/arc/other.qpk", dir_ + "/local/good.qpk", dir_ + "/local/dir/mine.qpk"})
            std::ofstream(f) << "decoy";
        fs::create_directories(apache->davDir + "/sub/deeper");
        for (const char* f : {"/good.qpk", "/sub/good.qpk", "/sub/deeper/fine.qpk", "/sub/deeper/100%.qpk"})
            std::ofstream(apache->davDir + f) << "decoy";
        peers::sh("chown -R www-data:www-data " + apache->davDir + " >/dev/null 2>&1");

        qelhost::setConfigValue(qelmeta::kStoreConfig, dir_ + "/store.sqlite");
        store_ = std::make_unique<qelmeta::Store>();
        ASSERT_TRUE(store_->ok());
        repos_ = store_->repository("Foundation");
        std::string conn = store_->addObject(repos_, "TCPIPConnection",
                                             {{"Name", "web"}, {"ApplicationProtocol", "http"}, {"HostName", "127.0.0.1"},
                                              {"Port", std::to_string(apache->httpPort)}});
        std::string component = store_->addObject(repos_, "DeployedComponent", {{"Name", "web server"}});
        store_->associate(component, "SourceConnections", conn);
        webDir_ = store_->addObject(repos_, "Directory", {{"Name", "deeper"}, {"DirectoryName", "/dav/sub/deeper"}});
        store_->associate(webDir_, "DeployedComponents", component);
        webBase_ = store_->addObject(repos_, "Directory", {{"Name", "sub"}, {"DirectoryName", "/dav/sub"}});
        store_->associate(webBase_, "DeployedComponents", component);
        localDir_ = store_->addObject(repos_, "Directory", {{"Name", "local"}, {"DirectoryName", dir_ + "/local/dir"}});
        ASSERT_EQ(arcGetShared(host().session(), &block_), 0u);
    }
    void TearDown() override {
        store_.reset();
        qelhost::setConfigValue(qelmeta::kStoreConfig, "");
        HostTest::TearDown();
    }

    std::string archiveFile(const std::string& name, const std::string& directory) {
        std::string af = store_->addObject(repos_, "ArchiveFile", {{"Name", name}, {"FileName", name}});
        store_->associate(af, "Directories", directory);
        return af;
    }
    std::string relativeDirectory(const std::string& name) {
        std::string d = store_->addObject(repos_, "Directory", {{"Name", "rel"}, {"DirectoryName", name}, {"IsRelative", "1"}});
        store_->associate(d, "Parent", webBase_);
        return d;
    }
    // Opens the archive file's location in the mode (and, for removal, finishes it as the
    // transports' delete does); the status of the first step that failed.
    StatusCode open(const std::string& af, int32_t mode, RecordingEngine& engine) {
        auto* s = qeltest::newArchiveState(host(), block_, mode, &engine);
        HostAllocator* a = s->allocator;
        std::string location = "meta://localhost/Foundation/ArchiveFile/" + af;
        arcSetText(a, &s->location, location.data(), static_cast<int32_t>(location.size()));
        StatusCode st = arcOpen(s, nullptr);
        if (st == 0 && mode == kArcModeDelete) st = arcFinish(s, nullptr);
        arcFreeState(s);
        return st;
    }
    std::vector<std::string> requests() { return lines(apache->dir + "/access.log"); }
    // Apache writes a request's line after its answer: the log once it holds `count` lines, or
    // as it is after a few seconds.
    std::vector<std::string> requestsOnceThere(size_t count) {
        std::vector<std::string> log = requests();
        for (int i = 0; i < 100 && log.size() < count; ++i) {
            ::usleep(50000);
            log = requests();
        }
        return log;
    }

    std::string dir_, repos_, webDir_, webBase_, localDir_;
    std::unique_ptr<qelmeta::Store> store_;
    ArchiveShared* block_ = nullptr;
};
peers::Apache* MetadataNames::apache = nullptr;

TEST_F(MetadataNames, HostileNamesAreRefusedBeforeAnyRequest) {
    const size_t atStart = requests().size();
    const std::vector<std::string> names = {"../../good", "..", "..qpk", "", "..\\..\\good", "good\r\nDELETE /dav/good.qpk",
                                            "../arc/other", "%2e%2e%2fgood", "%00"};
    for (const std::string& name : names)
        for (const std::string& directory : {webDir_, localDir_})
            for (int32_t mode : {kArcModeRead, kArcModeDelete}) {
                SCOPED_TRACE("name '" + name + "' mode " + std::to_string(mode) + (directory == webDir_ ? " web" : " local"));
                std::string af = archiveFile(name, directory);
                size_t before = requests().size();
                RecordingEngine engine;
                EXPECT_EQ(open(af, mode, engine), PUB_E_ARCHIVE_NAME);
                EXPECT_EQ(engine.opened, "");
                EXPECT_EQ(requests().size(), before);
                EXPECT_TRUE(store_->exists(af));   // the refused removal leaves the registration
            }
    // A relative directory that climbs out of its base is refused the same way.
    for (std::string rel : {"deeper/../..", "deeper\\..\\..", "dee\nper", "deeper/%2e%2e/%2E%2E"}) {
        SCOPED_TRACE("relative '" + rel + "'");
        std::string af = archiveFile("fine", relativeDirectory(rel));
        size_t before = requests().size();
        RecordingEngine engine;
        EXPECT_EQ(open(af, kArcModeRead, engine), PUB_E_ARCHIVE_NAME);
        EXPECT_EQ(open(af, kArcModeDelete, engine), PUB_E_ARCHIVE_NAME);
        EXPECT_EQ(requests().size(), before);
    }
    // A line that comes late would still be counted here.
    ::usleep(300000);
    EXPECT_EQ(requests().size(), atStart);
    for (const char* f : {"/good.qpk", "/sub/good.qpk", "/sub/deeper/fine.qpk"}) EXPECT_TRUE(fs::exists(apache->davDir + f)) << f;
    for (const char* f : {"/local/arc/other.qpk", "/local/good.qpk", "/local/dir/mine.qpk"})
        EXPECT_TRUE(fs::exists(dir_ + f)) << f;
}

// Names of one segment are read and removed in their directory, and only there.
TEST_F(MetadataNames, PlainNamesStayInTheirDirectory) {
    RecordingEngine engine;
    size_t before = requests().size();
    EXPECT_EQ(open(archiveFile("fine", webDir_), kArcModeRead, engine), PUB_E_REMOTE_NOT_ARCHIVE);
    EXPECT_EQ(open(archiveFile("fine", relativeDirectory("deeper")), kArcModeRead, engine), PUB_E_REMOTE_NOT_ARCHIVE);
    EXPECT_EQ(open(archiveFile("100%", webDir_), kArcModeRead, engine), PUB_E_REMOTE_NOT_ARCHIVE);
    std::string removed = archiveFile("fine.qpk", webDir_);
    EXPECT_EQ(open(removed, kArcModeDelete, engine), 0u);
    EXPECT_FALSE(store_->exists(removed));
    std::vector<std::string> log = requestsOnceThere(before + 4);
    ASSERT_GE(log.size(), before + 4);
    for (size_t i = before; i < log.size(); ++i) {
        // "port keep-alive-number method path status ..."
        std::istringstream fields(log[i]);
        std::string port, number, method, path;
        fields >> port >> number >> method >> path;
        EXPECT_EQ(path.rfind("/dav/sub/deeper/", 0), 0u) << log[i];
        EXPECT_EQ(path.find("/../"), std::string::npos) << log[i];
    }
    EXPECT_FALSE(fs::exists(apache->davDir + "/sub/deeper/fine.qpk"));
    for (const char* f : {"/good.qpk", "/sub/good.qpk"}) EXPECT_TRUE(fs::exists(apache->davDir + f)) << f;

    EXPECT_EQ(open(archiveFile("mine", localDir_), kArcModeRead, engine), ARC_E_BAD_ARCHIVE);
    EXPECT_EQ(engine.opened, dir_ + "/local/dir/mine.qpk");
}

}  // namespace
