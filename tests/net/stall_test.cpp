// A server that accepts and never answers: every exchange of vxhttp, the SOAP call and the FTP
// engine ends with VX_E_NET_STALLED once nothing has moved for QEL_STALL_TIMEOUT seconds.
#include <chrono>
#include "common/http_wait.h"
#include "host/ftp/ftp_engine.h"
#include "host/net_shared/curl_transfer.h"
#include "host/ext_xml/soap_call.h"
#include "tests/net/net_test_support.h"
#include "tests/peers/script_peer.h"
#include "tests/peers/silent_peer.h"
#include "tests/peers/watchdog.h"
#include <filesystem>

using namespace nettest;

namespace {

// Gives each test the vxhttp extension and a stall limit of two seconds, short enough to run out
// for real. The journal is a member because requests are created with its address and must not
// outlive it.
class StallTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        qelhost::setConfigValue("QEL_STALL_TIMEOUT", "2");
        http = loadExtension<HttpExtension>(control(), u"vxhttp");
        ASSERT_NE(http, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when the assertion in SetUp failed, so http may still be null here.
        if (http) http->release(http);
        // An empty value counts as unset and brings the sixty seconds back, so the short limit
        // does not leak into later tests of the same process.
        qelhost::setConfigValue("QEL_STALL_TIMEOUT", "");
        HostTest::TearDown();
    }
    // Without a wait block the descriptor's wait is null; the tests run both ways. The caller
    // releases the request.
    HttpRequest* request(const std::string& url, NVXHttpWaitCB* wait = nullptr) {
        HttpRequestDesc d = requestDesc(url);
        d.wait = wait;
        return http->createRequest(http, &d, &journal, 0);
    }
    // Runs one exchange; its status, with the seconds it took.
    template <class F>
    StatusCode timed(F&& exchange, double* seconds) {
        // The steady clock is not moved by changes of the system time, so the bounds checked on
        // the duration hold.
        auto start = std::chrono::steady_clock::now();
        StatusCode st = exchange();
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return st;
    }

    HttpExtension* http = nullptr;
    LineJournal journal;
    // A stall watch that does not fire would otherwise wait for the connect timeout or for ever.
    peers::Watchdog dog_{90};
};

// Well below the 30 s connect timeout and the 60 s default: the setting is what ends them.
constexpr double kStallSeconds = 15.0;

TEST_F(StallTest, EveryHttpMethodEndsWithAStallStatus) {
    peers::SilentPeer peer;
    NVXHttpWaitCB wait{};
    ASSERT_EQ(pubHttpWaitCreate(&wait), 0u);
    // Two rounds of four methods, eight exchanges: first without a wait block, then all four
    // sharing one. The block is destroyed only after the last request using it has been released.
    for (NVXHttpWaitCB* w : {static_cast<NVXHttpWaitCB*>(nullptr), &wait}) {
        const char* methods[] = {"GET", "PUT", "PROPFIND", "MKCOL"};
        for (const char* method : methods) {
            HttpRequest* r = request(peer.url("/dav/x"), w);
            ASSERT_NE(r, nullptr);
            // Starts at -1 so that the check for 0 below proves that the call itself wrote the
            // status, although no answer came.
            int32_t status = -1;
            double seconds = 0;
            StatusCode st = timed([&] {
                std::string m = method;
                if (m == "GET") {
                    // Sink and producer live only inside the lambda, which is enough because the
                    // send calls return after the exchange has ended.
                    StringSink sink;
                    return r->sendGet(r, 0, 0, 0, &status, &sink);
                }
                if (m == "PUT") {
                    StringProducer body(std::string(100000, 'x'));
                    return r->sendPut(r, nullptr, 0, 0, 0, 0, 0, &status, &body);
                }
                if (m == "PROPFIND") {
                    XmlDocument* reply = nullptr;
                    return r->sendPropfind(r, 1, nullptr, &status, &reply);
                }
                return r->sendMkcol(r, 0, 0, &status);
            }, &seconds);
            r->release(r);
            EXPECT_EQ(st, VX_E_NET_STALLED) << method << (w ? " waiting" : "");
            // The lower bound is half a second under the setting of 2, so an exchange that fails
            // at once, such as a refused connection, does not pass for a stall.
            EXPECT_GE(seconds, 1.5) << method;
            EXPECT_LT(seconds, kStallSeconds) << method;
            EXPECT_EQ(status, 0) << method;
        }
    }
    pubHttpWaitDestroy(&wait);
    // The journal has gathered the lines of all eight exchanges, so one line naming the setting is
    // enough here.
    EXPECT_NE(journal.all().find("QEL_STALL_TIMEOUT"), std::string::npos) << journal.all();
}

TEST_F(StallTest, ASoapCallEndsWithAStallStatus) {
    peers::SilentPeer peer;
    std::string url = peer.url("/_vti_bin/Lists.asmx"), action = "http://example.org/GetList";
    SoapCallDesc call = soapCall(url, action);
    XmlHandlers handlers{};
    double seconds = 0;
    // This call takes no request from the extension but goes straight to soapInvoke, so the stall
    // limit has to hold on that path too.
    StatusCode st = timed([&] { return qelnet::soapInvoke("<Envelope/>", &call, kEncodingUtf8, &handlers, &journal); },
                          &seconds);
    EXPECT_EQ(st, VX_E_NET_STALLED);
    EXPECT_LT(seconds, kStallSeconds);
}

// Opens `name` for reading on the FTP server at 127.0.0.1:port as u/p.
StatusCode openFtp(int port, const char* name, HostFile** f) {
    qelftp::FtpSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.user = "u";
    s.password = "p";
    // Fields not set here stay zero. On success the caller owns the file and ends it with
    // closeFile.
    FileOpenBlock block{};
    block.mode = 1;
    block.dataForm = kFileFormBinary;
    block.recordLength = 4096;
    return qelftp::openFile(s, name, &block, f);
}

TEST_F(StallTest, AnFtpServerThatGreetsAndFallsSilentEndsWithAStallStatus) {
    // The peer sends its greeting first, so the client gets past the connect and falls silent only
    // in the dialogue that follows.
    peers::SilentPeer peer("220 ready\r\n");
    HostFile* f = nullptr;
    double seconds = 0;
    StatusCode st = timed([&] { return openFtp(peer.port(), "a.qpk", &f); }, &seconds);
    EXPECT_EQ(st, VX_E_NET_STALLED);
    EXPECT_EQ(f, nullptr);
    EXPECT_LT(seconds, kStallSeconds);
}

TEST_F(StallTest, AnUnsetOrUnusableSettingMeansSixtySeconds) {
    // A number with trailing characters is refused as a whole: "12x" means 60, not 12. Zero and
    // negative values do not switch the limit off either.
    for (const char* value : {"", "0", "-3", "12x"}) {
        qelhost::setConfigValue("QEL_STALL_TIMEOUT", value);
        EXPECT_EQ(qelnet::stallSeconds(), 60) << value;
    }
    // The changed value must show at the next call, so stallSeconds may not keep an earlier
    // result.
    qelhost::setConfigValue("QEL_STALL_TIMEOUT", "7");
    EXPECT_EQ(qelnet::stallSeconds(), 7);
}

}  // namespace

namespace {

// Slow peers that keep moving: the stall limit is no limit on the whole exchange.
class SlowPeerTest : public StallTest {
protected:
    void SetUp() override {
        StallTest::SetUp();
        // Has to follow the base SetUp, which sets 2 and would overwrite this value. kSetting
        // repeats the number for the time bounds, so the two must change together.
        qelhost::setConfigValue("QEL_STALL_TIMEOUT", "1");
    }
    static constexpr double kSetting = 1.0;
};

TEST_F(SlowPeerTest, ADripOfOneByteEveryFewSecondsEndsWithinTwiceTheSetting) {
    peers::ScriptPeer peer(QEL_SOURCE_DIR "/tests/peers/hostile_http.py", {"HOSTILE_DRIP=0.8"});
    ASSERT_GT(peer.port(), 0);
    HttpRequest* r = request(peer.url("/drip/a.qpk"));
    StringSink sink;
    int32_t status = 0;
    double seconds = 0;
    StatusCode st = timed([&] { return r->sendGet(r, 0, 0, 0, &status, &sink); }, &seconds);
    r->release(r);
    EXPECT_EQ(st, VX_E_NET_STALLED);
    EXPECT_GE(seconds, kSetting - 0.5);
    // With the setting of 1 the exchange must end between 0.5 and 3.5 seconds. Single bytes still
    // trickling in must not keep it alive, and fewer than ten may have reached the sink.
    EXPECT_LT(seconds, 2 * kSetting + 1.5);
    EXPECT_LT(sink.data.size(), 10u);
}

TEST_F(SlowPeerTest, ADownloadAndAnUploadLongerThanTheSettingSucceedWhileTheyMove) {
    // The size is chosen to outlast the setting: 9000 over a rate of 6000 is 1.5, against a limit
    // of 1. The upload below keeps the same ratio with 90000 over 60000.
    peers::ScriptPeer peer(QEL_SOURCE_DIR "/tests/peers/hostile_http.py",
                           {"HOSTILE_RATE=6000", "HOSTILE_SLOW_BYTES=9000"});
    ASSERT_GT(peer.port(), 0);
    HttpRequest* r = request(peer.url("/slow/a.bin"));
    StringSink sink;
    int32_t status = 0;
    double seconds = 0;
    StatusCode st = timed([&] { return r->sendGet(r, 0, 0, 0, &status, &sink); }, &seconds);
    r->release(r);
    EXPECT_EQ(st, 0u) << journal.all();
    EXPECT_EQ(status, 200);
    ASSERT_EQ(sink.data.size(), 9000u);
    // The expected byte is its index modulo 251, so byte 250 is 250 and byte 251 is 0 again. As
    // 251 is prime, the pattern does not line up with power-of-two blocks, and a lost or repeated
    // block shows. The cast matters where char is signed, since values above 127 would compare as
    // negative.
    for (size_t i = 0; i < sink.data.size(); ++i)
        if (static_cast<unsigned char>(sink.data[i]) != i % 251) FAIL() << "byte " << i;
    EXPECT_GT(seconds, kSetting);

    peers::ScriptPeer reader(QEL_SOURCE_DIR "/tests/peers/hostile_http.py", {"HOSTILE_RATE=60000"});
    std::string body = patternBytes(90000);
    r = request(reader.url("/slow/up.bin"));
    StringProducer producer(body, 5000);
    st = timed([&] { return r->sendPut(r, nullptr, 0, 0, static_cast<int64_t>(body.size()), 0, 0, &status, &producer); },
               &seconds);
    r->release(r);
    EXPECT_EQ(st, 0u) << journal.all();
    EXPECT_EQ(status, 201);
    // The offset moves only when a block is handed out, so this shows that all 18 blocks of 5000
    // bytes were taken.
    EXPECT_EQ(producer.offset, body.size());
    EXPECT_GT(seconds, kSetting);
}

TEST_F(SlowPeerTest, TheFtpEngineReadsASlowServerToTheEnd) {
    std::string root = peers::tempDir("qel-slow-ftp");
    std::string data = patternBytes(16000);
    nettest::writeFile(root + "/slow.qpk", data);
    peers::ScriptPeer peer(QEL_SOURCE_DIR "/tests/peers/throttled_ftp.py",
                           {"FTP_RATE=6000", "ROOT=" + root, "USER=u", "PASSWORD=p"});
    ASSERT_GT(peer.port(), 0);
    HostFile* f = nullptr;
    double seconds = 0;
    StatusCode st = timed([&] { return openFtp(peer.port(), "slow.qpk", &f); }, &seconds);
    ASSERT_EQ(st, 0u);
    // The open alone already lasts longer than the setting, so the limit must not cut it off while
    // data moves.
    EXPECT_GT(seconds, kSetting);
    std::string got;
    char buffer[4096];
    // The loop stops at any status other than 0, the end and an error alike; only the comparison
    // with data below tells a full read from a broken one.
    int32_t n = 0;
    while (f->read(f, buffer, sizeof buffer, &n) == 0) got.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(qelftp::closeFile(f), 0u);
    // Compared inside EXPECT_TRUE so that a failure prints the size received instead of 16000
    // binary bytes.
    EXPECT_TRUE(got == data) << got.size();
    std::filesystem::remove_all(root);
}

}  // namespace
