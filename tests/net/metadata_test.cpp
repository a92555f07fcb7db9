// The metadata server (our SQLite store behind REPOCLI's service) and the archive library's
// metadata-server locations: domain logins, registration of a published archive, and removal.
#include <filesystem>
#include <fstream>
#include "archive/archive_access.h"
#include "archive/metadata_location.h"
#include "archive/archive_remote.h"
#include "common/host_services.h"
#include "host/metadata/metadata_store.h"
#include "tests/support/archive_state_sample.h"
#include "tests/net/net_test_support.h"
#include "tests/peers/peer_servers.h"
#include "common/contract/publish_records.h"

using namespace nettest;

namespace {

bool wellFormed(const std::string& doc, const std::string& dir) {
    std::string path = dir + "/request.xml";
    std::ofstream(path, std::ios::binary) << doc;
    return std::system(("xmllint --noout --nonet '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

class MetadataTest : public HostTest {
protected:
    static peers::Apache* apache;
    static void SetUpTestSuite() {
        peers::startPeer(apache);
    }
    static void TearDownTestSuite() {
        peers::stopPeer(apache);
    }
    void SetUp() override {
        HostTest::SetUp();
        dir_ = host().workDir() + "/meta-test";
        std::filesystem::create_directories(dir_);
        qelhost::setConfigValue(qelmeta::kStoreConfig, dir_ + "/store.sqlite");
        store_ = std::make_unique<qelmeta::Store>();
        ASSERT_TRUE(store_->ok());
        repos_ = store_->repository("Foundation");
        qelmeta::setRequestObserver([this](const std::string& r) { requests_.push_back(r); });
        ASSERT_EQ(arcGetShared(host().session(), &block_), 0u);
        ASSERT_EQ(arcLoadNetExtensions(block_), 0u);
        saved_ = block_->journal;
        block_->journal = &journal_;
    }
    void TearDown() override {
        qelmeta::setRequestObserver({});
        if (block_) block_->journal = saved_;
        store_.reset();
        qelhost::setConfigValue(qelmeta::kStoreConfig, "");
        HostTest::TearDown();
    }
    ArchiveState* newState(int32_t mode) {
        auto* s = qeltest::newArchiveState(host(), block_, mode, nullptr);
        return s;
    }
    // A state connected to the server as arcOpenMetadataLocation leaves it, for a directory.
    ArchiveState* connectedState(int32_t mode, const std::string& directoryId, const std::string& object = "") {
        ArchiveState* s = newState(mode);
        HostAllocator* a = s->allocator;
        auto* loc = static_cast<MetadataLocation*>(a->alloc(a, sizeof(MetadataLocation), kArcArrayAllocFlags));
        s->metadataLocation = loc;
        std::memcpy(loc->connect.protocol, "BRIDGE  ", 8);
        EXPECT_EQ(vxServerConnect(s->session, &loc->connect, &loc->connect.connection, 0), 0u);
        arcSetText(a, &loc->repositoryId, repos_.data(), 17);
        arcSetText(a, &loc->directoryId, directoryId.data(), static_cast<int32_t>(directoryId.size()));
        std::string url = "meta://localhost/Foundation/" + (object.empty() ? "Directory/" + directoryId : object);
        Uri* uri = nullptr;
        int32_t kind = 0;
        EXPECT_EQ(arcUriParse(block_, url.data(), static_cast<int32_t>(url.size()), &uri, &kind), 0u);
        EXPECT_EQ(kind, kUriKindMetadata);
        s->metadataUri = uri;
        s->metadata = 1;
        return s;
    }
    std::string answer(const std::string& request, int32_t& rc) {
        std::string reply;
        qelmeta::answerRequest(*store_, request, reply, rc);
        return reply;
    }
    int64_t objectCount() {
        int64_t n = 0;
        for (const char* type : {"ArchiveFile", "Property", "Timestamp", "TextStore", "Directory"})
            n += static_cast<int64_t>(store_->objectsOfType(repos_, type).size());
        return n;
    }
    void checkRequestsWellFormed() {
        ASSERT_FALSE(requests_.empty());
        for (const auto& r : requests_) EXPECT_TRUE(wellFormed(r, dir_)) << r;
    }

    std::string dir_, repos_;
    std::unique_ptr<qelmeta::Store> store_;
    std::vector<std::string> requests_;
    ArchiveShared* block_ = nullptr;
    Journal* saved_ = nullptr;
    LineJournal journal_;
};
peers::Apache* MetadataTest::apache = nullptr;

TEST_F(MetadataTest, MalformedRequestsGetAFaultAndChangeNothing) {
    std::string dirId = store_->addObject(repos_, "Directory", {{"DirectoryName", "/tmp"}});
    std::string add = "<AddMetadata><Metadata><ArchiveFile Id=\"$A\" Name=\"x\"><Directories><Directory ObjRef=\"" +
                      dirId + "\"/></Directories></ArchiveFile></Metadata><ReposId>" + repos_ + "</ReposId></AddMetadata>";
    int32_t rc = -1;
    answer(add, rc);
    ASSERT_EQ(rc, 0);
    int64_t before = objectCount();
    using namespace qelmeta;
    const std::vector<std::pair<std::string, int32_t>> bad = {
        {"", kFaultMalformed},
        {"<GetMetadata", kFaultMalformed},
        {"<!DOCTYPE r [<!ENTITY e \"boom\">]><GetMetadata><Metadata><ArchiveFile Id=\"&e;\"/></Metadata></GetMetadata>",
         kFaultMalformed},
        {"<Unknown/>", kFaultUnknownRequest},
        {"<GetMetadataObjects><ReposId>not-an-id</ReposId><Type>AuthenticationDomain</Type></GetMetadataObjects>",
         kFaultBadArgument},
        {"<GetMetadataObjects><ReposId>" + repos_ + "</ReposId><Type>AuthenticationDomain</Type><Options>"
         "<XMLSelect search=\"*[@Id='x' or '1'='1']\"/></Options></GetMetadataObjects>",
         kFaultBadArgument},
        // a reference to nothing: the whole request is undone
        {"<AddMetadata><Metadata><ArchiveFile Id=\"$B\" Name=\"y\"><Directories><Directory ObjRef=\"ZZZZZZZZ.ZZZZZZZZ\"/>"
         "</Directories></ArchiveFile></Metadata><ReposId>" + repos_ + "</ReposId></AddMetadata>",
         kFaultNotFound},
        {"<DeleteMetadata><Metadata><ArchiveFile Id=\"ZZZZZZZZ.ZZZZZZZZ\"/></Metadata></DeleteMetadata>", kFaultNotFound},
        {"<DeleteMetadata><Metadata><ArchiveFile Id=\"'; DROP TABLE objects; --\"/></Metadata></DeleteMetadata>",
         kFaultBadArgument},
        {"<GetMetadata><Metadata/></GetMetadata>", kFaultBadArgument},
    };
    for (const auto& [r, code] : bad) {
        rc = 0;
        std::string reply = answer(r, rc);
        EXPECT_EQ(rc, code) << r;
        EXPECT_NE(reply.find("<Fault>"), std::string::npos) << r;
    }
    EXPECT_EQ(objectCount(), before);
    EXPECT_EQ(store_->objectsOfType(repos_, "ArchiveFile").size(), 1u);
}

TEST_F(MetadataTest, DomainLoginsAreReadInOrderAndTheIdIsChecked) {
    std::string domain = store_->addObject(repos_, "AuthenticationDomain", {{"Name", "WebDomain"}});
    for (const auto& [u, p] : std::vector<std::pair<std::string, std::string>>{{"carol", "c-pw"}, {"alice", "a-pw"}, {"bob", "b-pw"}}) {
        std::string login = store_->addObject(repos_, "Login", {{"Name", u}, {"UserID", u}, {"Password", p}});
        store_->associate(domain, "Logins", login);
    }
    // A login without a user id is not counted.
    store_->associate(domain, "Logins", store_->addObject(repos_, "Login", {{"Name", "nobody"}}));
    std::string dirId = store_->addObject(repos_, "Directory", {{"DirectoryName", "/x"}});
    ArchiveState* s = connectedState(kArcModeRead, dirId);
    ASSERT_EQ(arcGetDomainLogins(s, domain.data(), 17), 0u) << journal_.all();
    ASSERT_EQ(s->loginCount, 3);
    EXPECT_STREQ(s->loginUsers[0], "carol");
    EXPECT_STREQ(s->loginUsers[2], "bob");
    EXPECT_STREQ(s->loginPasswords[1], "a-pw");
    checkRequestsWellFormed();
    EXPECT_NE(requests_.back().find("*[@Id='" + domain + "']"), std::string::npos);
    size_t sent = requests_.size();
    arcFreeState(s);

    ArchiveState* t = connectedState(kArcModeRead, dirId);
    std::string evil = "x']|//Login[@UserID!='";
    EXPECT_EQ(arcGetDomainLogins(t, evil.data(), static_cast<int32_t>(evil.size())), PUB_E_META_ATTRIBUTE);
    EXPECT_EQ(requests_.size(), sent) << "a request went out with an unchecked id";
    EXPECT_EQ(t->loginCount, 0);
    arcFreeState(t);
}

TEST_F(MetadataTest, PublishRegistersTheArchiveFileAndCleanUpRemovesIt) {
    std::string dirId = store_->addObject(repos_, "Directory", {{"DirectoryName", "/srv/packages"}});
    std::string person = store_->addObject(repos_, "Person", {{"Name", "Pat"}});
    std::string channel = store_->addObject(repos_, "PXChannel", {{"Name", "News"}});
    ArchiveState* s = connectedState(kArcModeWrite, dirId);
    arcSetText(s->allocator, &s->fileName, "weekly", 6);
    std::memcpy(s->uuid, "0A1B2C3D-0000-4000-8000-00000000ABCD", 36);

    PublishPackage pkg{};
    std::string description = "Weekly <figures> & notes", abstract = "All the \"numbers\"";
    std::string props = "region=(north south east) owner=Pat";
    pkg.description = description.data();
    pkg.descriptionLength = static_cast<int32_t>(description.size());
    pkg.abstract = abstract.data();
    pkg.abstractLength = static_cast<int32_t>(abstract.size());
    pkg.nameValue = props.data();
    pkg.nameValueLength = static_cast<int32_t>(props.size());
    pkg.creation = 2000000000.0;
    pkg.expiration = 2100000000.0;
    PublisherRecord who{};
    std::string identity = "pat@example";
    who.channelId = channel.data();
    who.channelIdLength = 17;
    who.personId = person.data();
    who.personIdLength = 17;
    who.identityName = identity.data();
    who.identityNameLength = static_cast<int32_t>(identity.size());
    PublishRequest request{};
    request.package = &pkg;
    request.publisher = &who;

    ASSERT_EQ(arcFinishMetadata(s, &request), 0u) << journal_.all();
    checkRequestsWellFormed();
    auto files = store_->objectsOfType(repos_, "ArchiveFile");
    ASSERT_EQ(files.size(), 1u);
    std::string af = files[0];
    std::string v;
    EXPECT_TRUE(store_->attribute(af, "Desc", v) && v == description);
    EXPECT_TRUE(store_->attribute(af, "FileName", v) && v == "weekly");
    EXPECT_EQ(store_->associated(af, "Directories"), std::vector<std::string>{dirId});
    auto ids = store_->associated(af, "ExternalIdentities");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(store_->attribute(ids[0], "Identifier", v) && v == "0A1B2C3D-0000-4000-8000-00000000ABCD");
    auto notes = store_->associated(af, "Notes");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(store_->attribute(notes[0], "StoredText", v) && v == abstract);
    auto properties = store_->associated(af, "Properties");
    ASSERT_EQ(properties.size(), 4u);   // three values of REGION, one of OWNER
    int regions = 0;
    for (const auto& p : properties) regions += store_->attribute(p, "Name", v) && (v == "REGION" || v == "region");
    EXPECT_EQ(regions, 3);
    auto stamps = store_->associated(af, "Timestamps");
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_TRUE(store_->attribute(stamps[0], "DateandTime", v) && v == "2000000000");
    EXPECT_EQ(store_->associated(af, "OwningChannel"), std::vector<std::string>{channel});
    auto parties = store_->associated(af, "ResponsibleParties");
    ASSERT_EQ(parties.size(), 1u);
    EXPECT_EQ(store_->associated(parties[0], "Persons"), std::vector<std::string>{person});
    std::string url(s->registeredUrl.data, static_cast<size_t>(s->registeredUrl.length));
    EXPECT_NE(url.find("/ArchiveFile/" + af), std::string::npos) << url;

    EXPECT_EQ(s->metadataLocation, nullptr);   // released after the registration
    arcFreeState(s);

    // Deleting through a retrieval location removes the ArchiveFile and what hangs from it.
    requests_.clear();
    ArchiveState* d = connectedState(kArcModeDelete, dirId, "ArchiveFile/" + af);
    ASSERT_EQ(arcFinishMetadata(d, nullptr), 0u) << journal_.all();
    arcFreeState(d);
    checkRequestsWellFormed();
    EXPECT_TRUE(store_->objectsOfType(repos_, "ArchiveFile").empty());
    EXPECT_TRUE(store_->objectsOfType(repos_, "Property").empty());
    EXPECT_TRUE(store_->objectsOfType(repos_, "Timestamp").empty());
    EXPECT_TRUE(store_->objectsOfType(repos_, "TextStore").empty());
    EXPECT_TRUE(store_->exists(dirId));
    EXPECT_TRUE(store_->exists(person));
}

TEST_F(MetadataTest, ResponsiblePartyOfSeventeenCharactersIsReferenced) {
    std::string dirId = store_->addObject(repos_, "Directory", {{"DirectoryName", "/d"}});
    std::string person = store_->addObject(repos_, "Person", {{"Name", "Pat"}});
    std::string tree = store_->addObject(repos_, "Tree", {{"IdentityName", "pat@example"}, {"Responsibility", "publisher"}});
    ArchiveState* s = connectedState(kArcModeWrite, dirId);
    arcSetText(s->allocator, &s->fileName, "bare", 4);
    PublishPackage pkg{};
    PublisherRecord who{};
    std::string identity = "pat@example";
    who.personId = person.data();
    who.personIdLength = 17;
    who.identityName = identity.data();
    who.identityNameLength = static_cast<int32_t>(identity.size());
    PublishRequest request{};
    request.package = &pkg;
    request.publisher = &who;
    ASSERT_EQ(arcFinishMetadata(s, &request), 0u) << journal_.all();
    arcFreeState(s);
    auto files = store_->objectsOfType(repos_, "ArchiveFile");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(store_->associated(files[0], "ResponsibleParties"), std::vector<std::string>{tree});
    // No abstract, no properties: only directory, identity, party and timestamps.
    EXPECT_TRUE(store_->associated(files[0], "Notes").empty());
    EXPECT_TRUE(store_->associated(files[0], "Properties").empty());
    EXPECT_EQ(store_->associated(files[0], "Timestamps").size(), 2u);
    std::string uuid;
    auto ids = store_->associated(files[0], "ExternalIdentities");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(store_->attribute(ids[0], "Identifier", uuid));
    EXPECT_EQ(uuid.size(), 36u);
}

TEST_F(MetadataTest, DeletingAnUnknownArchiveFileFails) {
    std::string dirId = store_->addObject(repos_, "Directory", {{"DirectoryName", "/d"}});
    ArchiveState* d = connectedState(kArcModeDelete, dirId, "ArchiveFile/ZZZZZZZZ.00000000");
    EXPECT_EQ(arcFinishMetadata(d, nullptr), PUB_E_META_REQUEST);
    arcFreeState(d);
    // A location naming another kind of object deletes nothing.
    ArchiveState* e = connectedState(kArcModeDelete, dirId, "Directory/" + dirId);
    EXPECT_EQ(arcFinishMetadata(e, nullptr), VX_E_NOT_SUPPORTED);
    arcFreeState(e);
    EXPECT_TRUE(store_->exists(dirId));
}

}  // namespace

namespace {

// A metadata location that resolves to an HTTP directory behind Basic auth whose domain holds
// the logins; deleting through it removes the registration and the archive on the server.
TEST_F(MetadataTest, LocationResolvesToItsServerAndDeleteRemovesBoth) {
    ASSERT_NE(apache, nullptr);
    std::string domain = store_->addObject(repos_, "AuthenticationDomain", {{"Name", "Web"}});
    for (const auto& [u, p] : std::vector<std::pair<std::string, std::string>>{{"carol", "nope"}, {"bob", "pw-of-bob"}}) {
        std::string login = store_->addObject(repos_, "Login", {{"Name", u}, {"UserID", u}, {"Password", p}});
        store_->associate(domain, "Logins", login);
    }
    std::string conn = store_->addObject(repos_, "TCPIPConnection",
                                         {{"Name", "web"}, {"ApplicationProtocol", "HTTP"}, {"HostName", "127.0.0.1"},
                                          {"Port", std::to_string(apache->httpPort)}});
    store_->associate(conn, "Domain", domain);
    std::string component = store_->addObject(repos_, "DeployedComponent", {{"Name", "web server"}});
    store_->associate(component, "SourceConnections", conn);
    std::string base = store_->addObject(repos_, "Directory", {{"Name", "root"}, {"DirectoryName", "/basic"}});
    store_->associate(base, "DeployedComponents", component);
    std::string sub = store_->addObject(repos_, "Directory", {{"Name", "sub"}, {"DirectoryName", "reports"}, {"IsRelative", "1"}});
    store_->associate(sub, "Parent", base);
    std::string af = store_->addObject(repos_, "ArchiveFile", {{"Name", "monthly"}, {"FileName", "monthly"}});
    store_->associate(af, "Directories", sub);
    std::string stamp = store_->addObject(repos_, "Timestamp", {{"Name", "Creation"}});
    store_->associate(af, "Timestamps", stamp);
    std::filesystem::create_directories(apache->davDir + "/reports");
    std::ofstream(apache->davDir + "/reports/monthly.qpk") << "archive bytes";
    peers::sh("chown -R www-data:www-data " + apache->davDir + " >/dev/null 2>&1");

    ArchiveEngine engine{};
    ArchiveState* s = newState(kArcModeDelete);
    s->engine = &engine;
    std::string location = "meta://localhost/Foundation/ArchiveFile/" + af;
    arcSetText(s->allocator, &s->location, location.data(), static_cast<int32_t>(location.size()));
    ASSERT_EQ(arcOpen(s, nullptr), 0u) << journal_.all();
    EXPECT_EQ(std::string(s->locationUrl.data, static_cast<size_t>(s->locationUrl.length)),
              apache->url("/basic/reports/monthly.qpk"));
    EXPECT_EQ(s->loginCount, 2);
    ASSERT_EQ(arcFinish(s, nullptr), 0u) << journal_.all();
    EXPECT_EQ(std::string(s->httpUser.data ? s->httpUser.data : ""), "bob");
    arcFreeState(s);
    EXPECT_FALSE(std::filesystem::exists(apache->davDir + "/reports/monthly.qpk"));
    EXPECT_FALSE(store_->exists(af));
    EXPECT_FALSE(store_->exists(stamp));
    EXPECT_TRUE(store_->exists(sub));
    checkRequestsWellFormed();
    for (const char* secret : {"nope", "pw-of-bob"}) EXPECT_EQ(journal_.all().find(secret), std::string::npos);
}

TEST_F(MetadataTest, LocationErrors) {
    ArchiveEngine engine{};
    std::string noParent = store_->addObject(repos_, "Directory", {{"Name", "orphan"}, {"DirectoryName", "x"}, {"IsRelative", "1"}});
    std::string af = store_->addObject(repos_, "ArchiveFile", {{"Name", "a"}});
    store_->associate(af, "Directories", noParent);
    std::string gopher = store_->addObject(repos_, "TCPIPConnection", {{"ApplicationProtocol", "gopher"}, {"HostName", "h"}});
    std::string comp = store_->addObject(repos_, "DeployedComponent");
    store_->associate(comp, "SourceConnections", gopher);
    std::string odd = store_->addObject(repos_, "Directory", {{"DirectoryName", "/odd"}});
    store_->associate(odd, "DeployedComponents", comp);
    struct Case {
        std::string location;
        int32_t mode;
        StatusCode want;
    };
    std::vector<Case> cases{
        {"meta://localhost/Foundation/ArchiveFile/" + af, kArcModeDelete, PUB_E_META_ASSOCIATION},   // no Parent
        {"meta://localhost/Foundation/ArchiveFile/ZZZZZZZZ.ZZZZZZZZ", kArcModeDelete, PUB_E_META_OBJECT_PATH},
        {"meta://localhost/Nowhere/Directory/" + odd, kArcModeDelete, PUB_E_META_REPOSITORY},
        {"meta://localhost/Foundation/Directory/" + odd, kArcModeWrite, PUB_E_BAD_URL_SCHEME},
    };
    for (const auto& c : cases) {
        ArchiveState* s = newState(c.mode);
        s->engine = &engine;
        arcSetText(s->allocator, &s->location, c.location.data(), static_cast<int32_t>(c.location.size()));
        EXPECT_EQ(arcOpen(s, nullptr), c.want) << c.location;
        arcFreeState(s);
    }
}

}  // namespace
