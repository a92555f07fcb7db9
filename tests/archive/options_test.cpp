// Every option of the archive transports and every status arcSetOption answers, as one table.
#include <cstring>
#include "archive/archive_access.h"
#include "archive/archive_options.h"
#include "common/host_services.h"
#include "common/module_globals.h"
#include "tests/support/host_fixture.h"
#include "tests/support/option_samples.h"

namespace {

// Checks arcSetOption by giving it a name and a value and then reading the field of ArchiveState
// that should have changed. One test runs a table of cases on a fresh state per row, one applies
// several options in turn to a single state, and one walks the option tables of the code itself.
// SetUp fetches the shared block that newState puts into the states it makes, and arcFreeState
// ends each of them. Because fieldValue turns flags, texts and the UUID into strings, a single
// comparison serves whatever the field's type.
enum class Field { none, fullPath, debug, ftpUser, ftpPassword, metaUser, metaPass, httpUser, httpPassword, httpProxy,
                   name, location, uuid };

// The publish value goes to arcSetOption as it stands: 1 for publishing, 0 for retrieving. Name
// and value are owned strings, since some rows build theirs from temporaries such as
// encoded(secret).
struct OptionCase {
    const char* label;
    uint8_t publish;
    std::string name;
    std::string value;
    StatusCode want;
    Field field;
    std::string stored;   // what the field holds afterwards ("" = unset)
};

// Encodes a password the way the host does, for rows that need an encoded value. The kernel comes
// from qelControl(), so this can run only once the fixture's SetUp has brought up the host. Rows
// that compare encoded("x") with a second encoded("x") rest on the same input giving the same
// text.
std::string encoded(const std::string& plain) {
    HostKernel* k = qelControl()->kernel;
    PoolAttributes attrs{0, 0, nullptr, "test"};
    MemPool* pool = nullptr;
    k->createPool(k, &attrs, &pool);
    char* text = nullptr;
    int32_t length = 0;
    vxPasswordEncode(pool, plain.data(), static_cast<int32_t>(plain.size()), &text, &length);
    // The text is copied out by its length before the pool is destroyed, because the encoder was
    // handed that pool to work with.
    std::string out(text, static_cast<size_t>(length));
    pool->destroy(pool);
    return out;
}

class ArchiveOptionsTest : public HostTest {
protected:
    // The base class goes first, because the session passed to arcGetShared belongs to the host it
    // sets up.
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(arcGetShared(host().session(), &block_), 0u);
    }
    // Makes a state from raw host memory; no constructor runs. Just three fields are assigned
    // here, so the tests count on the allocation flags to leave the others empty: a refused option
    // is checked by its field still reading as "". The caller ends the state with arcFreeState.
    ArchiveState* newState() {
        HostAllocator* a = control()->hostAllocator;
        auto* s = static_cast<ArchiveState*>(a->alloc(a, sizeof(ArchiveState), kArcStateAllocFlags));
        s->allocator = a;
        s->block = block_;
        s->session = host().session();
        return s;
    }
    // Null data and a length of zero both come out as "", so the table cannot tell an unset text
    // from an empty one.
    static std::string text(const ArcText& t) { return t.data ? std::string(t.data, static_cast<size_t>(t.length)) : ""; }
    // A flag that is set reads as "1" and a clear one as "", which keeps "" as the mark of an
    // unset field for all kinds.
    static std::string fieldValue(const ArchiveState* s, Field f) {
        switch (f) {
            case Field::none: return "";
            case Field::fullPath: return s->fullPath ? "1" : "";
            case Field::debug: return s->debug ? "1" : "";
            case Field::ftpUser: return text(s->ftpUser);
            case Field::ftpPassword: return text(s->ftpPassword);
            case Field::metaUser: return text(s->metaUser);
            case Field::metaPass: return text(s->metaPass);
            case Field::httpUser: return text(s->httpUser);
            case Field::httpPassword: return text(s->httpPassword);
            case Field::httpProxy: return text(s->httpProxyUrl);
            case Field::name: return text(s->name);
            case Field::location: return text(s->location);
            // A first character of zero means no UUID. Otherwise exactly 36 characters are taken,
            // 32 hex digits and 4 dashes, without relying on a terminator.
            case Field::uuid: return s->uuid[0] ? std::string(s->uuid, 36) : "";
        }
        // The switch has no default, so compiler warnings can point at an enumerator added without
        // a case; this return covers values outside the enum.
        return "";
    }
    ArchiveShared* block_ = nullptr;
};

TEST_F(ArchiveOptionsTest, EveryOptionAndStatus) {
    // The two differ only in the case of their letters. Dropping the first character gives the
    // 35-character row and adding a "0" the 37-character one.
    const std::string uuidLower = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
    const std::string uuidUpper = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
    const std::string secret = "s3cret pass";
    // A refused option normally leaves its field unset; the malformed password is the exception,
    // failing with a status while the field keeps the text as given. FTP_PASSWORD and METAPASS
    // keep the encoded form, whereas HTTP_PASSWORD is decoded. A name of just ".qpk" keeps it, as
    // cutting the extension would leave nothing. The row with the misplaced dash still has 36
    // characters, so it fails on position and not on length.
    const std::vector<OptionCase> cases = {
        {"full path, value ignored", 1, "ARCHIVE_FULLPATH", "whatever", 0, Field::fullPath, "1"},
        {"full path refused when retrieving", 0, "ARCHIVE_FULLPATH", "", VX_E_NOT_SUPPORTED, Field::fullPath, ""},
        {"debug both ways", 0, "debug", "", 0, Field::debug, "1"},
        {"ftp user", 0, "FTP_USER", "anon", 0, Field::ftpUser, "anon"},
        {"ftp password kept as given", 1, "FTP_PASSWORD", encoded("x"), 0, Field::ftpPassword, encoded("x")},
        {"metauser", 1, "METAUSER", "meta", 0, Field::metaUser, "meta"},
        {"metapass kept as given", 0, "METAPASS", encoded("y"), 0, Field::metaPass, encoded("y")},
        {"http user, any case", 1, "Http_User", "alice", 0, Field::httpUser, "alice"},
        {"http password decoded", 1, "HTTP_PASSWORD", encoded(secret), 0, Field::httpPassword, secret},
        {"plain http password unchanged", 0, "HTTP_PASSWORD", "plain", 0, Field::httpPassword, "plain"},
        {"malformed encoded password", 1, "HTTP_PASSWORD", "{qel1}@@@@", VX_E_PASSWORD_DECODE, Field::httpPassword,
         "{qel1}@@@@"},
        {"https proxy", 1, "HTTP_PROXY_URL", "https://proxy.example:8443/", 0, Field::httpProxy,
         "https://proxy.example:8443/"},
        {"http proxy", 0, "HTTP_PROXY_URL", "http://proxy:3128", 0, Field::httpProxy, "http://proxy:3128"},
        {"ftp proxy refused", 1, "HTTP_PROXY_URL", "ftp://proxy/", VX_E_NOT_SUPPORTED, Field::httpProxy, ""},
        {"proxy that is no URL", 1, "HTTP_PROXY_URL", "proxy", VX_E_NOT_SUPPORTED, Field::httpProxy, ""},
        {"generated name ignored", 0, "GENERATED_NAME", "x", 0, Field::none, ""},
        {"name without extension", 1, "NAME", "pkg", 0, Field::name, "pkg"},
        {"name loses .QPK", 1, "ARCHIVE_NAME", "report.QPK", 0, Field::name, "report"},
        {"name of exactly .qpk kept", 1, "NAME", ".qpk", 0, Field::name, ".qpk"},
        {"name refused when retrieving", 0, "NAME", "pkg", VX_E_NOT_SUPPORTED, Field::name, ""},
        {"path", 1, "PATH", "/tmp/out", 0, Field::location, "/tmp/out"},
        {"archive path", 1, "ARCHIVE_PATH", "/tmp/out2", 0, Field::location, "/tmp/out2"},
        {"path refused when retrieving", 0, "ARCHIVE_PATH", "/x", VX_E_NOT_SUPPORTED, Field::location, ""},
        {"uuid upper-cased", 1, "UUID", uuidLower, 0, Field::uuid, uuidUpper},
        {"uuid of 35", 1, "UUID", uuidLower.substr(1), PUB_E_BAD_UUID, Field::uuid, ""},
        {"uuid of 37", 1, "UUID", uuidLower + "0", PUB_E_BAD_UUID, Field::uuid, ""},
        {"uuid dash out of place", 1, "UUID", "0a1b2c3d4-e5f-6a7b-8c9d-0e1f2a3b4c5d", PUB_E_BAD_UUID, Field::uuid, ""},
        {"uuid not hex", 1, "UUID", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5g", PUB_E_BAD_UUID, Field::uuid, ""},
        {"uuid refused when retrieving", 0, "UUID", uuidLower, VX_E_NOT_SUPPORTED, Field::uuid, ""},
        {"unknown name", 1, "ARCHIVE_COLOUR", "red", VX_E_NOT_SUPPORTED, Field::none, ""},
        {"prefix of a name", 1, "NAM", "x", VX_E_NOT_SUPPORTED, Field::none, ""},
        {"empty value leaves unset", 1, "HTTP_USER", "", 0, Field::httpUser, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new state per row keeps a value set by one row from satisfying the next.
        ArchiveState* s = newState();
        EXPECT_EQ(arcSetOption(s, c.publish, c.name.data(), static_cast<int32_t>(c.name.size()), c.value.data(),
                               static_cast<int32_t>(c.value.size())),
                  c.want);
        // Checked after refusals too, so a status that is right does not hide a field that was
        // changed.
        EXPECT_EQ(fieldValue(s, c.field), c.stored);
        arcFreeState(s);
    }
}

TEST_F(ArchiveOptionsTest, LaterValueWinsAndEmptyValueClears) {
    ArchiveState* s = newState();
    // Publishing is fixed at 1 because the path, name and UUID options used below are refused when
    // retrieving.
    auto set = [&](const std::string& n, const std::string& v) {
        return arcSetOption(s, 1, n.data(), static_cast<int32_t>(n.size()), v.data(), static_cast<int32_t>(v.size()));
    };
    ASSERT_EQ(set("PATH", "/first"), 0u);
    ASSERT_EQ(set("ARCHIVE_PATH", "/second"), 0u);
    // Building the string from the bare pointer also requires the stored text to end in a zero
    // byte.
    EXPECT_EQ(std::string(s->location.data), "/second");
    ASSERT_EQ(set("ARCHIVE_NAME", "one.qpk"), 0u);
    ASSERT_EQ(set("NAME", "two"), 0u);
    EXPECT_EQ(std::string(s->name.data), "two");
    ASSERT_EQ(set("NAME", ""), 0u);
    // Clearing must bring back the null pointer itself, not a text of length zero; fieldValue
    // would show both alike.
    EXPECT_EQ(s->name.data, nullptr);
    // A refused UUID leaves the one set before.
    ASSERT_EQ(set("UUID", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"), 0u);
    EXPECT_EQ(set("UUID", "bad"), PUB_E_BAD_UUID);
    EXPECT_EQ(std::string(s->uuid, 36), "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    arcFreeState(s);
}

// Every row of both tables: each name taken whatever its case, its value in the state; the
// publisher's own rows refused when retrieving.
TEST_F(ArchiveOptionsTest, EveryRowLandsInTheState) {
    // Both functions must return the same type, or the braced list of pairs would not compile.
    for (auto [rows, publishOnly] : {std::pair{arcSharedOptionRows(), false}, std::pair{arcPublishOptionRows(), true}}) {
        for (const ArcOptionRow& row : rows) {
            for (std::string_view name : {row.name, row.alias}) {
                // A row without a second name has an empty alias, which is no option to try.
                if (name.empty()) continue;
                SCOPED_TRACE(std::string(name));
                // Both strings are locals that outlive the calls below, which receive plain
                // pointers into them. The value is picked by the row's kind and words so that the
                // row accepts it.
                std::string lower = optionLowerCase(name), value = optionSampleValue(row.kind, row.words);
                for (uint8_t publish : {uint8_t{0}, uint8_t{1}}) {
                    ArchiveState* s = newState();
                    StatusCode st = arcSetOption(s, publish, lower.data(), static_cast<int32_t>(lower.size()), value.data(),
                                                 static_cast<int32_t>(value.size()));
                    // Of the four combinations only a publisher's row with publish 0 is refused; a
                    // shared row is taken both ways.
                    bool taken = publish == 1 || !publishOnly;
                    EXPECT_EQ(st, taken ? 0u : VX_E_NOT_SUPPORTED);
                    // Some rows may have no such check, and then the status alone is tested. Where
                    // there is one, it must also report false after a refusal.
                    if (row.given) {
                        EXPECT_EQ(row.given(*s), taken);
                    }
                    arcFreeState(s);
                }
            }
        }
    }
}

}  // namespace
