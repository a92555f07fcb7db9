// Archives published to and retrieved from HTTP(S) and FTP locations through the archive
// library, against a real Apache httpd and pyftpdlib.
#include <filesystem>
#include "archive/archive_access.h"
#include "common/host_services.h"
#include "tests/support/archive_state_sample.h"
#include "tests/archive/archive_test_support.h"
#include "tests/net/net_test_support.h"
#include "tests/peers/peer_servers.h"
#include "host/ftp/ftp_engine.h"
#include "host/metadata/metadata_store.h"
#include "common/contract/publish_records.h"

using namespace archtest;
using nettest::LineJournal;


namespace {

// Runs the archive library's open and finish calls against live HTTP and FTP servers and compares
// the bytes on both sides. The servers are started once for the suite, while each test gets a
// fresh journal put into the library's shared block. The helpers publish, retrieve and remove each
// build one ArchiveState, set its options, call arcOpen and, if that succeeds, arcFinish, then
// free the state. What a test needs from the state is copied into the fixture's strings before
// that, so the tests look at localCopy_, localBytes_ and lastUser_, at the servers' folders on
// disk and at the journal.
class TransferTest : public EngineTest {
protected:
    static peers::Apache* apache;
    static peers::FtpServer* ftp;
    // Both servers serve the whole suite, so files one test leaves in their folders are still
    // there for the next; the tests use different archive names for that reason.
    static void SetUpTestSuite() {
        peers::startPeer(apache);
        peers::startPeer(ftp);
    }
    static void TearDownTestSuite() {
        peers::stopPeer(apache);
        peers::stopPeer(ftp);
    }
    // Only apache is required here. The tests that talk to the FTP server check ftp themselves, so
    // the HTTP tests still run where that server did not start.
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_NE(apache, nullptr);
        // Every transfer needs the host's file services: a host without them fails here.
        ASSERT_TRUE(filesReady()) << "the host's file services answer NOT_SUPPORTED";
        ASSERT_EQ(arcGetShared(host().session(), &block_), 0u);
        // Every journal line of the library lands here, so the tests can read them.
        saved_ = block_->journal;
        // The block gets a pointer to a member of this fixture, so TearDown has to put the saved
        // journal back before the fixture goes.
        block_->journal = &journal_;
    }
    // GoogleTest calls this even after a failed assertion in SetUp, when block_ may still be null.
    // The CA file setting is cleared for every test, because HttpsAndProxy first needs a host
    // without one and later sets it.
    void TearDown() override {
        if (block_) block_->journal = saved_;
        qelhost::setConfigValue(kHttpCaFileConfig, "");
        EngineTest::TearDown();
    }
    ArchiveState* newState(int32_t mode) {
        auto* s = qeltest::newArchiveState(host(), block_, mode, engine_);
        return s;
    }
    // publish tells arcSetOption which side the option is for: the publish helper leaves it at 1,
    // retrieve and remove pass 0. Name and value go over with their lengths.
    StatusCode option(ArchiveState* s, const std::string& n, const std::string& v, uint8_t publish = 1) {
        return arcSetOption(s, publish, n.data(), static_cast<int32_t>(n.size()), v.data(), static_cast<int32_t>(v.size()));
    }
    // Copies by length and does not look for a terminator; a text without data gives "". The copy
    // stays valid after arcFreeState.
    static std::string text(const ArcText& t) { return t.data ? std::string(t.data, static_cast<size_t>(t.length)) : ""; }

    // Publishes a two-member archive to `location` under `name`; returns arcFinish's status.
    StatusCode publish(const std::string& location, const std::string& name, std::string* url = nullptr,
                       const std::vector<std::pair<std::string, std::string>>& opts = {},
                       const std::vector<std::pair<std::string, std::string>>& logins = {},
                       PublishRequest* request = nullptr, std::string* registered = nullptr) {
        ArchiveState* s = newState(kArcModeWrite);
        EXPECT_EQ(option(s, "ARCHIVE_PATH", location), 0u);
        EXPECT_EQ(option(s, "ARCHIVE_NAME", name), 0u);
        for (const auto& [n, v] : opts) EXPECT_EQ(option(s, n, v), 0u);
        addLogins(s, logins);
        // When the open fails, everything up to arcFreeState is skipped: url and registered stay
        // as the caller set them, and localCopy_, localBytes_ and lastUser_ keep the values of an
        // earlier publish or retrieve.
        StatusCode st = arcOpen(s, request);
        if (st == 0) {
            MemberSpec a;
            a.name = "a.txt";
            a.data = "alpha";
            MemberSpec b;
            b.name = "b.bin";
            b.data = nettest::patternBytes(100000);
            EXPECT_EQ(addMember(s->archive, a), 0u);
            EXPECT_EQ(addMember(s->archive, b), 0u);
            // The archive must be closed before its file is read below, or localBytes_ could miss
            // what is written at the close. The pointer is then cleared, so that neither arcFinish
            // nor arcFreeState meets a closed archive in the state.
            EXPECT_EQ(engine_->closeArchive(s->archive), 0u);
            s->archive = nullptr;
            localCopy_ = text(s->physicalPath);
            // Read before arcFinish, since after an upload the local copy is gone. These bytes are
            // what the tests compare with the server's file.
            localBytes_ = nettest::readFileOrMissing(localCopy_);
            st = arcFinish(s, request);
            // Taken whether arcFinish succeeded or not, and before arcFreeState, as the texts
            // belong to the state.
            if (url) *url = text(s->locationUrl);
            if (registered) *registered = text(s->registeredUrl);
            lastUser_ = text(s->httpUser);
        }
        arcFreeState(s);
        return st;
    }
    // Fills the state's two parallel arrays: entry i of loginUsers goes with entry i of
    // loginPasswords, in the order given, which is the order the logins are to be tried in. With
    // no logins the state is left untouched.
    void addLogins(ArchiveState* s, const std::vector<std::pair<std::string, std::string>>& logins) {
        if (logins.empty()) return;
        HostAllocator* a = s->allocator;
        auto n = static_cast<int64_t>(logins.size());
        // Arrays and strings come from the state's own allocator, as the state holds them from
        // here on. The size counts 8 bytes for each pointer.
        s->loginUsers = static_cast<char**>(a->alloc(a, n * 8, kArcArrayAllocFlags));
        s->loginPasswords = static_cast<char**>(a->alloc(a, n * 8, kArcArrayAllocFlags));
        for (size_t i = 0; i < logins.size(); ++i) {
            // k is 0 for the user and 1 for the password; it picks the source string, the
            // allocation flags and the target array alike.
            for (int k = 0; k < 2; ++k) {
                const std::string& v = k ? logins[i].second : logins[i].first;
                // One byte more than the text, for the terminator that the memcpy below takes
                // along from c_str().
                auto* t = static_cast<char*>(a->alloc(a, static_cast<int64_t>(v.size()) + 1, k ? 0x2004 : 0x2000));
                std::memcpy(t, v.c_str(), v.size() + 1);
                (k ? s->loginPasswords : s->loginUsers)[i] = t;
            }
        }
        s->loginCount = static_cast<int32_t>(n);
    }
    // Retrieves into a local copy; returns arcOpen's status and the bytes of the copy.
    StatusCode retrieve(const std::string& location, std::string& bytes,
                        const std::vector<std::pair<std::string, std::string>>& opts = {}) {
        // Unlike publish, which gives ARCHIVE_PATH and ARCHIVE_NAME as options, this sets the
        // state's location directly, and the whole URL goes into it.
        ArchiveState* s = newState(kArcModeRead);
        EXPECT_EQ(option(s, "DEBUG", "1", 0), 0u);
        for (const auto& [n, v] : opts) EXPECT_EQ(option(s, n, v, 0), 0u);
        s->location = ArcText{};
        arcSetText(s->allocator, &s->location, location.data(), static_cast<int32_t>(location.size()));
        StatusCode st = arcOpen(s, nullptr);
        // Noted before the status is looked at, so that a test can check after a failed retrieval
        // that no partial file is left at this path. bytes, on the other hand, changes only on
        // success.
        localCopy_ = text(s->physicalPath);
        if (st == 0) {
            bytes = nettest::readFileOrMissing(localCopy_);
            // unzip tests the checksums of the members, so the copy must be a whole archive and
            // not just a file of the right name.
            EXPECT_EQ(run("unzip -t " + shellQuote(localCopy_)).exitCode, 0);
            EXPECT_EQ(arcFinish(s, nullptr), 0u);
        }
        arcFreeState(s);
        return st;
    }
    // Returns the first status that is not 0: arcOpen's if it fails, or else arcFinish's.
    StatusCode remove(const std::string& location, const std::vector<std::pair<std::string, std::string>>& opts = {}) {
        ArchiveState* s = newState(kArcModeDelete);
        for (const auto& [n, v] : opts) EXPECT_EQ(option(s, n, v, 0), 0u);
        arcSetText(s->allocator, &s->location, location.data(), static_cast<int32_t>(location.size()));
        StatusCode st = arcOpen(s, nullptr);
        if (st == 0) st = arcFinish(s, nullptr);
        arcFreeState(s);
        return st;
    }
    // A probe only: the folder name itself is not used. Any status other than VX_E_NOT_SUPPORTED
    // counts as ready, even another failure.
    static bool filesReady() {
        char buf[260];
        int32_t n = 0;
        return vxWorkDirGet(buf, sizeof buf, &n) != VX_E_NOT_SUPPORTED;
    }

    ArchiveShared* block_ = nullptr;
    Journal* saved_ = nullptr;
    // Nothing empties it during a test, so a check that a password is absent covers all transfers
    // made up to that point.
    LineJournal journal_;
    // localCopy_ is set by publish and retrieve, the other two by publish alone, so localBytes_
    // still holds the published archive after a retrieval.
    std::string localCopy_, localBytes_, lastUser_;
};
peers::Apache* TransferTest::apache = nullptr;
peers::FtpServer* TransferTest::ftp = nullptr;

TEST_F(TransferTest, HttpPublishRetrieveDeleteRoundTrip) {
    std::string url;
    ASSERT_EQ(publish(apache->url("/dav"), "round", &url), 0u) << journal_.all();
    // The library puts the name and ".qpk" behind the location: "/dav" and "round" give
    // "/dav/round.qpk".
    EXPECT_EQ(url, apache->url("/dav/round.qpk"));
    EXPECT_FALSE(std::filesystem::exists(localCopy_)) << "local copy of an upload stays behind";
    std::string published = localBytes_;
    ASSERT_FALSE(published.empty());
    EXPECT_TRUE(nettest::readFileOrMissing(apache->davDir + "/round.qpk") == published);
    std::string got;
    // Without ".qpk" it is appended; with ".QPK" the URL is used as it is.
    ASSERT_EQ(retrieve(apache->url("/dav/round"), got), 0u) << journal_.all();
    EXPECT_TRUE(got == published);
    // The copy exists only under the upper-case ending. Had ".qpk" been appended, the request
    // would go to "UP.QPK.qpk", which is not there, and the retrieval would fail.
    std::filesystem::copy_file(apache->davDir + "/round.qpk", apache->davDir + "/UP.QPK");
    ASSERT_EQ(retrieve(apache->url("/dav/UP.QPK"), got), 0u) << journal_.all();
    EXPECT_TRUE(got == published);
    ASSERT_EQ(remove(apache->url("/dav/round.qpk")), 0u) << journal_.all();
    EXPECT_FALSE(std::filesystem::exists(apache->davDir + "/round.qpk"));
}

TEST_F(TransferTest, HttpFailuresAnswerTheirStatus) {
    std::string got;
    // A missing archive: 404, and no half-downloaded copy stays behind.
    EXPECT_EQ(retrieve(apache->url("/dav/absent"), got), PUB_E_HTTP_REQUEST);
    // Without this the next check would prove nothing, since an empty path does not exist either.
    EXPECT_FALSE(localCopy_.empty());
    EXPECT_FALSE(std::filesystem::exists(localCopy_));
    EXPECT_NE(journal_.all().find("HTTP GET"), std::string::npos) << journal_.all();
    EXPECT_NE(journal_.all().find("404 Not Found"), std::string::npos) << journal_.all();
    // A refused DELETE is a failure, and the archive stays.
    ASSERT_EQ(publish(apache->url("/dav"), "kept"), 0u);
    // The archive was published through "/dav" and is deleted through "/readonly", where the
    // server answers 403. The file is then looked up on disk, not through the library.
    EXPECT_EQ(remove(apache->url("/readonly/kept.qpk")), PUB_E_HTTP_REQUEST);
    EXPECT_TRUE(std::filesystem::exists(apache->davDir + "/kept.qpk"));
    EXPECT_NE(journal_.all().find("403"), std::string::npos);
    // A wrong password.
    EXPECT_EQ(publish(apache->url("/basic"), "denied", nullptr, {{"HTTP_USER", "alice"}, {"HTTP_PASSWORD", "wrong-one"}}),
              PUB_E_HTTP_REQUEST);
    EXPECT_FALSE(std::filesystem::exists(apache->davDir + "/denied.qpk"));
    // The failure is journalled, but the password that caused it must not be.
    EXPECT_EQ(journal_.all().find("wrong-one"), std::string::npos);
}

TEST_F(TransferTest, ABodyCutShortIsAFailureAtHttpLevel) {
    // A server that answers 200 and closes the connection after a part of the promised body.
    int port = peers::freePort();
    // The header promises 100000 bytes, but the body is "PK", two control bytes and " cut", 2 + 2
    // + 4 = 8 bytes, the number the journal line below has to name. The loop serves one connection
    // after another, so a further request gets the same answer.
    std::string script =
        "import socket\n"
        "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(4)\n"
        "while True:\n"
        "    c, _ = s.accept(); c.recv(65536)\n"
        "    c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 100000\\r\\n\\r\\nPK\\x03\\x04 cut'); c.close()\n";
    std::string dir = peers::tempDir("qel-cut");
    pid_t pid = peers::spawn({"/usr/bin/python3", "-c", script}, dir + "/server.log");
    ASSERT_TRUE(peers::waitPorts({port}, pid));
    std::string got;
    StatusCode st = retrieve("http://127.0.0.1:" + std::to_string(port) + "/a.qpk", got);
    peers::stop(pid);
    std::filesystem::remove_all(dir);
    // Named as what it is: the reply to the GET was cut short, after how many bytes.
    EXPECT_EQ(st, VX_E_HTTP_CUT_SHORT);
    EXPECT_NE(journal_.all().find("HTTP GET"), std::string::npos) << journal_.all();
    EXPECT_NE(journal_.all().find("200 OK, then the reply ended after 8 bytes"), std::string::npos) << journal_.all();
    EXPECT_FALSE(std::filesystem::exists(localCopy_));   // nothing half-downloaded stays
}

TEST_F(TransferTest, DomainLoginsAreTriedInOrder) {
    for (const char* scheme : {"/basic", "/digest"}) {
        SCOPED_TRACE(scheme);
        // scheme + 1 skips the slash, so the archives are named "loginsbasic" and "loginsdigest"
        // and the two rounds do not overwrite each other.
        std::string name = std::string("logins") + (scheme + 1);
        ASSERT_EQ(publish(apache->url(scheme), name, nullptr, {},
                          {{"carol", "nope"}, {"alice", "also-wrong"}, {"bob", "pw-of-bob"}}),
                  0u)
            << journal_.all();
        // The first two logins are wrong, so the publish can only succeed with the third, and the
        // state must name that user.
        EXPECT_EQ(lastUser_, "bob");
        EXPECT_TRUE(nettest::readFileOrMissing(apache->davDir + "/" + name + ".qpk") == localBytes_);
        // The same wrong logins without the good one: the list runs out and the publish fails. The
        // new name keeps this apart from the archive just uploaded.
        EXPECT_EQ(publish(apache->url(scheme), name + "x", nullptr, {}, {{"carol", "nope"}, {"alice", "also-wrong"}}),
                  PUB_E_HTTP_REQUEST);
        EXPECT_NE(journal_.all().find("HTTP HEAD"), std::string::npos);
    }
    for (const char* secret : {"nope", "also-wrong", "pw-of-bob"}) EXPECT_EQ(journal_.all().find(secret), std::string::npos);
}

TEST_F(TransferTest, HttpsAndProxy) {
    std::string got;
    EXPECT_EQ(publish(apache->url("/dav", true), "tls"), VX_E_HTTP_TLS);   // no CA configured: refused
    // The refused publish above has to come first, as from here on the server's certificate can be
    // verified. TearDown clears the setting.
    qelhost::setConfigValue(kHttpCaFileConfig, apache->caFile);
    std::string url;
    ASSERT_EQ(publish(apache->url("/dav", true), "tls", &url), 0u) << journal_.all();
    EXPECT_EQ(url, apache->url("/dav/tls.qpk", true));
    // Goes to the HTTPS location again, this time through the proxy, whose password must not show
    // up in the journal either.
    ASSERT_EQ(retrieve(apache->url("/dav/tls.qpk", true), got, {{"HTTP_PROXY_URL", apache->proxyUrl(true)}}), 0u)
        << journal_.all();
    EXPECT_TRUE(got == localBytes_ || got == nettest::readFileOrMissing(apache->davDir + "/tls.qpk"));
    EXPECT_EQ(journal_.all().find("proxy-pw"), std::string::npos);
}

TEST_F(TransferTest, FtpPublishRetrieveDelete) {
    ASSERT_NE(ftp, nullptr);
    std::filesystem::create_directories(ftp->root + "/pub");
    std::vector<std::pair<std::string, std::string>> creds{{"FTP_USER", ftp->user}, {"FTP_PASSWORD", ftp->password}};
    std::string url;
    ASSERT_EQ(publish(ftp->url("/pub"), "viaftp", &url, creds), 0u) << journal_.all();
    EXPECT_EQ(url, ftp->url("/pub/viaftp.qpk"));
    EXPECT_TRUE(nettest::readFileOrMissing(ftp->root + "/pub/viaftp.qpk") == localBytes_);
    std::string got;
    ASSERT_EQ(retrieve(ftp->url("/pub/viaftp"), got, creds), 0u) << journal_.all();
    EXPECT_TRUE(got == localBytes_);
    // A missing file has its own status over FTP, while over HTTP it is the general
    // PUB_E_HTTP_REQUEST.
    EXPECT_EQ(retrieve(ftp->url("/pub/absent"), got, creds), VX_E_NOT_FOUND);
    EXPECT_EQ(retrieve(ftp->url("/pub/viaftp"), got, {{"FTP_USER", ftp->user}, {"FTP_PASSWORD", "bad"}}),
              VX_E_FTP_LOGIN);
    ASSERT_EQ(remove(ftp->url("/pub/viaftp.qpk"), creds), 0u) << journal_.all();
    EXPECT_FALSE(std::filesystem::exists(ftp->root + "/pub/viaftp.qpk"));
    // Without FTP_USER the domain logins are tried in turn (a listing checks each); the
    // first that works publishes.
    ASSERT_EQ(publish(ftp->url("/pub"), "bylogin", &url, {}, {{"nobody", "wrong"}, {ftp->user, ftp->password}}), 0u)
        << journal_.all();
    EXPECT_TRUE(nettest::readFileOrMissing(ftp->root + "/pub/bylogin.qpk") == localBytes_);
    // No login works, so the status is the one of a wrong FTP_PASSWORD, and nothing may have
    // reached the server's folder.
    EXPECT_EQ(publish(ftp->url("/pub"), "nologin", &url, {}, {{"nobody", "wrong"}}), VX_E_FTP_LOGIN);
    EXPECT_FALSE(std::filesystem::exists(ftp->root + "/pub/nologin.qpk"));
    EXPECT_EQ(journal_.all().find(ftp->password), std::string::npos);
}

// Folder names with a blank or beyond ASCII are taken as written, as their %XX forms are.
TEST_F(TransferTest, FtpPathsWithBlanksAndNonAsciiAreTakenAsWritten) {
    ASSERT_NE(ftp, nullptr);
    std::vector<std::pair<std::string, std::string>> creds{{"FTP_USER", ftp->user}, {"FTP_PASSWORD", ftp->password}};
    // The bytes c3 a9 are an e with acute accent in UTF-8. The publish takes the folder as these
    // raw bytes with plain blanks, the retrieval below as %20 and %C3%A9, and both must reach the
    // same folder on disk.
    std::string folder = "/pub/a b \xc3\xa9t\xc3\xa9";
    std::filesystem::create_directories(ftp->root + folder);
    std::string url;
    ASSERT_EQ(publish(ftp->url(folder), "written", &url, creds), 0u) << journal_.all();
    EXPECT_TRUE(nettest::readFileOrMissing(ftp->root + folder + "/written.qpk") == localBytes_);
    std::string got;
    ASSERT_EQ(retrieve(ftp->url("/pub/a%20b%20%C3%A9t%C3%A9/written"), got, creds), 0u) << journal_.all();
    EXPECT_TRUE(got == localBytes_);
}

// The path is harmless as long as it is encoded: %0D%0A has to be decoded before the check, as
// "DELE x.qpk" would then stand on a command line of its own.
TEST_F(TransferTest, FtpPathsRefusedBeforeAnyConnection) {
    std::string got;
    // A line break would end the server command: PUB_E_FTP without a connection.
    EXPECT_EQ(remove("ftp://127.0.0.1:1/dir/a%0D%0ADELE%20x.qpk"), PUB_E_FTP);
}

}  // namespace

namespace {

// A package published to a metadata-server directory served over HTTP is uploaded there and
// registered; retrieving through the registered ArchiveFile gives the same bytes back, and
// deleting through it removes both.
TEST_F(TransferTest, MetadataLocationPublishRetrieveDelete) {
    // The store lies in the test's work folder. The Store objects below are built without a path
    // and follow the setting, so the setting must come before the first of them.
    std::string storeFile = host().workDir() + "/transfer-store.sqlite";
    qelhost::setConfigValue(qelmeta::kStoreConfig, storeFile);
    std::string dirId, af;
    {
        // The inner block closes this Store before the library works with the same file.
        qelmeta::Store st;
        std::string repos = st.repository("Foundation");
        // The upload address is spread over linked objects: the Directory has the path "/dav", its
        // DeployedComponent leads to this connection, and the connection gives protocol, host and
        // port. Together they name apache's "/dav" folder.
        std::string conn = st.addObject(repos, "TCPIPConnection",
                                        {{"Name", "web"}, {"ApplicationProtocol", "http"}, {"HostName", "127.0.0.1"},
                                         {"Port", std::to_string(apache->httpPort)}});
        std::string comp = st.addObject(repos, "DeployedComponent");
        st.associate(comp, "SourceConnections", conn);
        dirId = st.addObject(repos, "Directory", {{"Name", "packages"}, {"DirectoryName", "/dav"}});
        st.associate(dirId, "DeployedComponents", comp);
    }
    PublishPackage pkg{};
    std::string description = "published through the server";
    // The package points into description and does not copy it, so the string has to live until
    // publish returns.
    pkg.description = description.data();
    pkg.descriptionLength = static_cast<int32_t>(description.size());
    PublishRequest request{};
    request.package = &pkg;
    std::string url, registered;
    ASSERT_EQ(publish("meta://localhost/Foundation/Directory/" + dirId, "registered", &url, {}, {}, &request, &registered),
              0u)
        << journal_.all();
    EXPECT_TRUE(nettest::readFileOrMissing(apache->davDir + "/registered.qpk") == localBytes_);
    EXPECT_NE(registered.find("/ArchiveFile/"), std::string::npos) << registered;
    {
        qelmeta::Store st;
        auto files = st.objectsOfType(st.repositoryId("Foundation"), "ArchiveFile");
        // The store began empty, so the one ArchiveFile in it must come from this publish. Its id
        // is kept to check after the removal that the object is gone.
        ASSERT_EQ(files.size(), 1u);
        af = files[0];
        std::string v;
        EXPECT_TRUE(st.attribute(af, "Desc", v) && v == description);
        EXPECT_EQ(st.associated(af, "Directories"), std::vector<std::string>{dirId});
    }
    std::string got;
    ASSERT_EQ(retrieve(registered, got), 0u) << journal_.all();
    EXPECT_TRUE(got == localBytes_);
    ASSERT_EQ(remove(registered), 0u) << journal_.all();
    EXPECT_FALSE(std::filesystem::exists(apache->davDir + "/registered.qpk"));
    {
        qelmeta::Store st;
        EXPECT_FALSE(st.exists(af));
    }
    // TearDown resets only the CA file, so the test takes back its own store setting.
    qelhost::setConfigValue(qelmeta::kStoreConfig, "");
}

}  // namespace
