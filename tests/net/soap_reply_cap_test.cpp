// The SOAP reply reader refuses a reply larger than any legal one (the limit lowered through
// QEL_SOAP_REPLY_LIMIT), whether the server announces its length or streams without one,
// and stops reading instead of keeping what comes.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include "host/ext_xml/soap_call.h"
#include "tests/net/net_test_support.h"
#include "tests/peers/loopback_socket.h"
#include "tests/peers/script_peer.h"
#include "tests/peers/watchdog.h"
#include <chrono>

using namespace nettest;

namespace {

constexpr int64_t kLimit = 1 << 20;
constexpr int64_t kOffered = int64_t{512} << 20;   // what the peer would send if read on

// Answers one request with 200 and a SOAP envelope whose text goes on for kOffered bytes,
// with a Content-Length or chunked; counts what the client took before it closed.
class FloodPeer {
public:
    explicit FloodPeer(bool chunked) : chunked_(chunked) {
        listener_ = peers::listenOnLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodPeer() {
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/_vti_bin/Copy.asmx"; }
    int64_t sent() const { return sent_; }

private:
    bool put(int fd, const std::string& s) {
        for (size_t at = 0; at < s.size();) {
            ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
            sent_ += n;
        }
        return true;
    }
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char buffer[4096];
        // The request's headers and its Content-Length of body.
        size_t end = std::string::npos, length = 0;
        while (end == std::string::npos || request.size() < end + 4 + length) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
            if (end == std::string::npos && (end = request.find("\r\n\r\n")) != std::string::npos) {
                size_t at = request.find("Content-Length:");
                if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 15));
            }
        }
        std::string head = "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                           "<soap:Body><GetItemResponse xmlns=\"http://schemas.microsoft.com/sharepoint/soap/\"><Stream>";
        std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n";
        headers += chunked_ ? "Transfer-Encoding: chunked\r\n\r\n"
                            : "Content-Length: " + std::to_string(kOffered) + "\r\n\r\n";
        std::string block(1 << 16, 'A');
        auto piece = [&](const std::string& data) {
            if (!chunked_) return put(fd, data);
            char size[20];
            std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            return put(fd, size + data + "\r\n");
        };
        bool ok = put(fd, headers) && piece(head);
        for (int64_t body = static_cast<int64_t>(head.size()); ok && body < kOffered; body += static_cast<int64_t>(block.size()))
            ok = piece(block);
        ::close(fd);
    }

    bool chunked_;
    int listener_ = -1, port_ = 0;
    std::atomic<int64_t> sent_{0};
    std::thread thread_;
};

class SoapReplyCapTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        qelhost::setConfigValue("QEL_SOAP_REPLY_LIMIT", std::to_string(kLimit));
        qelhost::setConfigValue("QEL_STALL_TIMEOUT", "5");   // a reader that waits fails soon
    }
    void TearDown() override {
        qelhost::setConfigValue("QEL_SOAP_REPLY_LIMIT", "");
        qelhost::setConfigValue("QEL_STALL_TIMEOUT", "");
        HostTest::TearDown();
    }
    LineJournal journal;
    peers::Watchdog dog_{60};   // a reader that reads on fails here, not at the run's timeout
};

long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

TEST_F(SoapReplyCapTest, AReplyOverTheLimitIsRefusedWithoutBeingRead) {
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        long before = peakRssKiB();
        FloodPeer peer(chunked);
        std::string url = peer.url(), action = "http://schemas.microsoft.com/sharepoint/soap/GetItem";
        SoapCallDesc call = soapCall(url, action);
        XmlHandlers handlers{};
        StatusCode st = qelnet::soapInvoke("<Envelope/>", &call, kEncodingUtf8, &handlers, &journal);
        EXPECT_EQ(st, VX_E_SOAP_REPLY_TOO_LARGE);
        EXPECT_NE(journal.all().find("larger than any reply"), std::string::npos) << journal.all();
        // Stopped near the limit (plus what the sockets buffer), not at the offered 512 MiB.
        EXPECT_LT(peer.sent(), int64_t{64} << 20);
        EXPECT_LT(peakRssKiB() - before, 64 * 1024);
    }
}

}  // namespace

namespace {

// A failure page or a fault without end is read a little, and its status is the outcome.
TEST_F(HostTest, AnEndlessFailureBodyEndsTheCallWithItsStatus) {
    peers::Watchdog dog(30);
    peers::ScriptPeer peer(QEL_SOURCE_DIR "/tests/peers/hostile_http.py", {});
    ASSERT_GT(peer.port(), 0);
    LineJournal journal;
    std::string url = peer.url("/endless/_vti_bin/Lists.asmx"), action = "http://example.org/GetList";
    SoapCallDesc call = soapCall(url, action);
    XmlHandlers handlers{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qelnet::soapInvoke("<Envelope/>", &call, kEncodingUtf8, &handlers, &journal), VX_E_SOAP_HTTP);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(journal.all().find("500"), std::string::npos) << journal.all();
}

}  // namespace
