// Queue tests' shared pieces: a host session whose queue service runs on the embedded store (in a
// scratch folder) or on the test broker, and small wrappers over the service's calls.
#pragma once
#include <sys/random.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "common/host_services.h"
#include "host/core/host.h"
#include "host/queue/queue_backend.h"
#include "tests/peers/peer_servers.h"
#include "tests/support/host_fixture.h"

namespace qtest {

enum class Backend { Store, Broker };
inline const char* backendName(const ::testing::TestParamInfo<Backend>& i) {
    return i.param == Backend::Store ? "Store" : "Broker";
}

inline int brokerPortIn(const std::string& envFile) {
    std::ifstream in(envFile);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("QEL_TEST_BROKER_PORT=", 0) == 0) return std::atoi(line.c_str() + 21);
    return 0;
}

// Run outside ctest, the broker tests start a broker of their own, once per process, stopped at
// exit; 0 when it does not start.
inline int ownBrokerPort() {
    static const std::string script = std::string(QEL_SOURCE_DIR) + "/tests/peers/activemq.sh";
    static const std::string dir = peers::tempDir("qel-broker");
    static const int port = [] {
        if (std::system((script + " start '" + dir + "'").c_str()) != 0) return 0;
        std::atexit([] {
            if (std::system((script + " stop '" + dir + "'").c_str()) == 0) std::filesystem::remove_all(dir);
        });
        return brokerPortIn(dir + "/broker.env");
    }();
    return port;
}

// The port of the broker the ctest fixture started (QEL_TEST_BROKER_ENV names its file), else
// of one started here; 0 when there is none: a broker test then fails.
inline int brokerPort() {
    if (const char* env = std::getenv("QEL_TEST_BROKER_ENV"); env && *env) return brokerPortIn(env);
    const int fixture = brokerPortIn(std::string(QEL_BINARY_DIR) + "/tests/msgqueue/broker/broker.env");
    return fixture ? fixture : ownBrokerPort();
}

inline std::string uniqueName(const std::string& stem) {
    uint32_t r = 0;
    ::getrandom(&r, sizeof r, 0);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", r);
    return stem + buf;
}

// A property record as the transports build them.
struct Prop {
    MessageProperty p{};
    std::string name, value;
    Prop(const char* n, double number) : name(n) {
        p.name = name.c_str();
        p.nameLength = static_cast<int32_t>(name.size());
        p.kind = kQueuePropNumber;
        p.number = number;
    }
    Prop(const char* n, std::string v, int32_t kind) : name(n), value(std::move(v)) {
        p.name = name.c_str();
        p.nameLength = static_cast<int32_t>(name.size());
        p.kind = kind;
        p.valueLength = static_cast<int32_t>(value.size());
        p.value = reinterpret_cast<const uint8_t*>(value.data());
    }
    void set(std::string v) {
        value = std::move(v);
        p.valueLength = static_cast<int32_t>(value.size());
        p.value = reinterpret_cast<const uint8_t*>(value.data());
    }
    std::string returnedBytes() const {
        return std::string(reinterpret_cast<const char*>(p.returned), static_cast<size_t>(p.returnedLength));
    }
};
// Links the records in the order given.
inline MessageProperty* chain(std::initializer_list<Prop*> props) {
    MessageProperty* prev = nullptr;
    MessageProperty* first = nullptr;
    for (Prop* x : props) {
        x->p.next = nullptr;
        if (prev) prev->next = &x->p;
        else first = &x->p;
        prev = &x->p;
    }
    return first;
}

// The sender-form body of a stored message (its type, its correlation id without trailing NULs,
// its body), or nullopt to leave the message as it is.
using SenderBody = std::function<std::optional<std::string>(double type, const std::string& correlation,
                                                            const std::string& body)>;
// Rewrites the committed messages of the queue at path, in queue order, through toSender: each
// message it answers gets that body and is marked as written in form. On the embedded store the
// rows change in place (ids and order kept); on the broker (when QEL_QUEUE_BROKER is set) every
// message is taken and sent again in order, so message ids change. The number rewritten, or -1.
int rewriteMessages(const std::string& path, const qelqueue::Representation& form, const SenderBody& toSender);

class QueueTest : public HostTest {
protected:
    void useBackend(Backend b) {
        dir_ = peers::tempDir("qel-queue");
        qelhost::setConfigValue(qelqueue::kStoreConfig, dir_);
        if (b == Backend::Broker) {
            int port = brokerPort();
            if (port == 0) GTEST_FAIL() << "no test broker: ActiveMQ did not start (tests/peers/activemq.sh)";
            qelhost::setConfigValue(qelqueue::kBrokerConfig, "stomp://127.0.0.1:" + std::to_string(port));
        } else {
            qelhost::setConfigValue(qelqueue::kBrokerConfig, "");
        }
    }
    void TearDown() override {
        qelhost::setConfigValue(qelqueue::kBrokerConfig, "");
        HostTest::TearDown();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // A defined queue of a fresh name on manager QM1.
    std::string newQueue(bool transactional = false, int64_t maxLength = qelqueue::kDefaultMaxLength,
                         bool conversion = false) {
        std::string path = uniqueName("QM1/Q");
        qelqueue::QueueAttributes a;
        a.transactional = transactional;
        a.conversion = conversion;
        a.maxLength = maxLength;
        EXPECT_EQ(qelqueue::defineQueue(path, a), 0u);
        return path;
    }
    int32_t open(const std::string& path, int32_t mode, int32_t connection = 0, int32_t wait = 0) {
        QueueOpenOptions o{};
        o.version = 2;
        o.waitSeconds = wait;
        int32_t q = 0;
        EXPECT_EQ(vxQueueOpen(&q, connection, path.data(), static_cast<int32_t>(path.size()), mode, &o), 0u);
        return q;
    }
    StatusCode put(int32_t q, double type, const std::string& correl, const std::string& body, int32_t txn = 0) {
        Prop t("MSGTYPE", type), c("CORRELATIONID", correl, kQueuePropBytes), p("PERSIST", "YES", kQueuePropString),
            x("TRANSACTION", txn);
        MessageProperty* props = txn ? chain({&t, &c, &p, &x}) : chain({&t, &c, &p});
        PutDescriptor d{};
        d.version = 5;
        d.bodyLength = static_cast<int32_t>(body.size());
        d.body = reinterpret_cast<const uint8_t*>(body.data());
        return vxQueuePut(q, &d, props);
    }
    // One get; the body, or "<none>" when no message matched.
    std::string get(int32_t q, MessageProperty* selectors) {
        int32_t result = 0, word = 0;
        QueueMessage* m = nullptr;
        StatusCode st = vxQueueGet(q, &result, &word, selectors, &m);
        EXPECT_EQ(st, 0u);
        if (result != kQueueGetMessage) {
            EXPECT_EQ(result, kQueueGetNone);
            EXPECT_EQ(m, nullptr);
            return "<none>";
        }
        std::string body = m->body ? std::string(reinterpret_cast<char*>(m->body), static_cast<size_t>(m->bodyLength))
                                   : std::string("<nobody>");
        vxQueueFreeMessage(m);
        return body;
    }
    std::string dir_;
};

}  // namespace qtest
