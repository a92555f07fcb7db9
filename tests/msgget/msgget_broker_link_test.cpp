// Packages through a STOMP peer between the client and the test broker: a connection cut right
// after the package's end message or its commit leaves the outcome unknown (and the package is
// there), a cut after its header fails the publish and takes what it put off again; a package a
// removing reader took before the publish's check found it is never reported failed; a retrieval
// reads a package of many entries through a few subscriptions, and the first lost connection ends
// it at once.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include "common/status.h"
#include "host/publish/publish_routine.h"
#include "tests/msgget/msgget_fixture.h"
#include "tests/msgqueue/stomp_proxy.h"

using namespace qtest;
using namespace qelhost::publish;

namespace {

class MsggetBrokerLinkTest : public MsggetFixture {
protected:
    void SetUp() override {
        MsggetFixture::SetUp();
        if (HasFatalFailure()) return;
        proxy_ = std::make_unique<StompProxy>(brokerPort());
        qelhost::setConfigValue(qelqueue::kBrokerConfig, proxy_->url());
    }
    void TearDown() override {
        MsggetFixture::TearDown();
        proxy_.reset();
    }
    // A reader in a process of its own, straight on the broker: it reads every whole package as
    // soon as it is there and deletes it, polling tightly, until stopFd is closed (then once more).
    // A line "NAME STATUS" for each package it read whole and tried to delete.
    [[noreturn]] void removeAsTheyCome(const std::string& path, int stopFd, const fs::path& report) {
        qelhost::setConfigValue(qelqueue::kBrokerConfig, "stomp://127.0.0.1:" + std::to_string(brokerPort()));
        std::ofstream out(report);
        RetrieveOps ops{};
        const std::string url = "mqseries://" + path;
        if (msggetInstantiate(control()->hostAllocator, &ops, nullptr, nullptr) != 0 ||
            ops.openLocation(ops.instance, nullptr, url.data(), static_cast<int32_t>(url.size())) != 0)
            ::_exit(2);
        const std::string target = (fs::path(dir_) / "taken.txt").string();
        for (bool last = false; !last;) {
            pollfd stop{stopFd, POLLIN, 0};
            last = ::poll(&stop, 1, 0) > 0;
            PackageHandle* all = nullptr;
            const StatusCode st = ops.openPackage(ops.instance, nullptr, nullptr, &all);
            if (st != 0 && st != PUB_W_QUEUE_HEADERS_SKIPPED) ::_exit(3);
            while (PackageHandle* p = all) {
                all = p->next;
                p->next = nullptr;
                const std::string name(p->description, static_cast<size_t>(p->descriptionLength));
                if (ops.retrieveFile(ops.instance, p->entries, static_cast<int32_t>(target.size()), target.data(),
                                     kTargetPath) != 0 ||
                    slurp(target) != name + "\n") {
                    ops.closePackage(ops.instance, p, nullptr, nullptr);
                    continue;
                }
                out << name << " " << ops.deletePackage(ops.instance, p, nullptr, nullptr) << std::endl;
            }
        }
        ops.terminate(ops.instance);
        ::_exit(0);
    }
    std::unique_ptr<StompProxy> proxy_;
};

// Whether the report holds the line, waiting for it up to 20 s.
bool waitForLine(const fs::path& report, const std::string& line) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        std::istringstream lines(slurp(report));
        for (std::string l; std::getline(lines, l);)
            if (l == line) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool sends(const qelqueue::stomp::Frame& f, const char* type) {
    const std::string* t = f.header("QEL_MSGTYPE");
    return f.command == "SEND" && t && *t == type;
}

// A publish whose answer the cut lost: the end message's or the COMMIT's receipt is looked up on
// a fresh connection (rc 0, the package there; the broker gone, unknown); an end message inside a
// transaction that was never committed, or a header, the broker cannot have: a plain failure,
// nothing left. A COMMIT that never reached the broker: once the broker has closed the connection,
// no publish mark shows, so the publish fails for certain, with nothing left. A COMMIT held on a
// connection the broker keeps open past its receipt's wait is waited for, and found committed.
TEST_P(MsggetBrokerLinkTest, APublishCutLooksUpWhatItsLostAnswerDid) {
    struct Case {
        const char* what;
        bool transactional;
        StompProxy::Rule rule;
        bool gone;   // later connections refused
        StatusCode status;
        bool there;
        bool dropped = false;   // the frame never reaches the broker
        int heldMs = 0;         // the frame reaches the broker this late instead
        const char* wait = "2";   // QEL_QUEUE_BROKER_WAIT, seconds
    } cases[] = {
        {"commit receipt", true, [](const auto& f) { return f.command == "COMMIT"; }, false, 0, true},
        {"end receipt", false, [](const auto& f) { return sends(f, "100200"); }, false, 0, true},
        {"commit receipt, broker gone", true, [](const auto& f) { return f.command == "COMMIT"; }, true,
         PUB_E_QUEUE_OUTCOME_UNKNOWN, true},
        {"end receipt, broker gone", false, [](const auto& f) { return sends(f, "100200"); }, true,
         PUB_E_QUEUE_OUTCOME_UNKNOWN, true},
        {"end inside an uncommitted transaction", true, [](const auto& f) { return sends(f, "100200"); }, false,
         VX_E_QUEUE_BROKER, false},
        {"header", false, [](const auto& f) { return sends(f, "100100"); }, false, VX_E_QUEUE_BROKER, false},
        {"commit never carried", true, [](const auto& f) { return f.command == "COMMIT"; }, false, PUB_E_QUEUE_COMMIT,
         false, true},
        {"commit held past its receipt's wait", true, [](const auto& f) { return f.command == "COMMIT"; }, false, 0,
         true, false, 3000},
        // Past the receipt's wait and the 2 s a reconnect asks for its client id again.
        {"commit held past the reconnect", true, [](const auto& f) { return f.command == "COMMIT"; }, false, 0, true,
         false, 8500, "5"},
    };
    PackageSpec pkg;
    pkg.entries.push_back(file(ENTRY_BINARY_FILE, "b.bin", std::string(100000, 'b')));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, c.wait);
        const std::string path = newQueue(c.transactional);
        host().clearIssuedMessages();
        if (c.dropped) proxy_->dropAt(c.rule);
        else if (c.heldMs) proxy_->delayFrom(c.rule, c.heldMs);
        else proxy_->cutAfter(c.rule, c.gone);
        EXPECT_EQ(publishStatus(path, pkg), c.status);
        if (!c.heldMs) EXPECT_TRUE(c.dropped ? proxy_->dropped() : proxy_->cut());
        proxy_->delayFrom(nullptr, 0);
        const auto issued = host().issuedMessages();
        EXPECT_EQ(std::any_of(issued.begin(), issued.end(),
                              [](const std::string& m) { return m.find("may be on the queue") != std::string::npos; }),
                  c.status == PUB_E_QUEUE_OUTCOME_UNKNOWN);
        proxy_->cutAfter(nullptr);
        auto packages = openAll(path);
        if (!c.there) {
            EXPECT_EQ(settledMessages(path), 0u);
            continue;
        }
        ASSERT_EQ(packages.size(), 1u);
        const std::string target = (fs::path(dir_) / "b.bin").string();
        ASSERT_EQ(ops_.retrieveFile(ops_.instance, packages[0]->entries, static_cast<int32_t>(target.size()),
                                    target.data(), kTargetPath),
                  0u);
        EXPECT_EQ(slurp(target), std::string(100000, 'b'));
    }
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "");
}

// The broker confirmed the package's end message, and the connection is cut as the check after
// it browses for the package: the check looks again on a fresh connection (success), or, the
// broker gone, says the outcome is unknown; never a plain failure, while the package is whole on
// the queue and reads back byte for byte.
TEST_P(MsggetBrokerLinkTest, APublishWhoseCheckIsCutIsNoPlainFailureWhileThePackageIsThere) {
    PackageSpec pkg;
    pkg.entries.push_back(file(ENTRY_BINARY_FILE, "b.bin", std::string(50000, 'c')));
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "2");
    for (auto [gone, cuts] : {std::pair{false, 1}, std::pair{false, 2}, std::pair{true, 1}}) {
        SCOPED_TRACE(gone ? "the broker gone" : cuts > 1 ? "the broker back after the first look is cut too" : "the broker back");
        const std::string path = newQueue();
        host().clearIssuedMessages();
        proxy_->cutAfter(
            [](const qelqueue::stomp::Frame& f) {
                const std::string* id = f.header("id");
                return f.command == "SUBSCRIBE" && id && id->rfind('c', 0) == 0;
            },
            gone, cuts);
        const StatusCode st = publishStatus(path, pkg);
        EXPECT_TRUE(proxy_->cut());
        proxy_->cutAfter(nullptr);
        EXPECT_EQ(st, gone ? PUB_E_QUEUE_OUTCOME_UNKNOWN : 0u) << std::hex << st;
        const auto issued = host().issuedMessages();
        EXPECT_EQ(std::any_of(issued.begin(), issued.end(),
                              [](const std::string& m) { return m.find("may be on the queue") != std::string::npos; }),
                  gone);
        auto packages = openAll(path);
        ASSERT_EQ(packages.size(), 1u);
        const std::string target = (fs::path(dir_) / "b.out").string();
        ASSERT_EQ(ops_.retrieveFile(ops_.instance, packages[0]->entries, static_cast<int32_t>(target.size()),
                                    target.data(), kTargetPath),
                  0u);
        EXPECT_EQ(slurp(target), std::string(50000, 'c'));
    }
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "");
}

// A removal whose acknowledgement of a message the broker carried out, but whose answer the cut
// lost: of the claim (the end message), with the broker back, the removal looks, finds the
// package taken and finishes it (delivered); the broker gone, the outcome is unknown. A cut after
// the claim succeeded, at an entry, ends in the warning that the package was taken. Never the
// plain broker failure while the package is gone.
TEST_P(MsggetBrokerLinkTest, ARemovalWhoseAnswerWasLostSaysThePackageWasTaken) {
    const struct {
        const char* what;
        int take;    // the removal's take whose acknowledgement the cut follows
        bool gone;   // later connections refused
        StatusCode status;
        int cuts = 1;   // the looks cut too, but for the last
    } cases[] = {
        {"the claim, the broker back", 1, false, 0},
        {"the claim, the broker back after the first look is cut too", 1, false, 0, 2},
        {"the claim, the broker gone", 1, true, VX_E_QUEUE_OUTCOME_UNKNOWN},
        {"an entry after the claim, the broker gone", 2, true, PUB_W_QUEUE_DELETE},
    };
    PackageSpec pkg;
    pkg.entries = {file(ENTRY_TEXT_FILE, "a.txt", "alpha\n"), file(ENTRY_TEXT_FILE, "b.txt", "beta\n")};
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = newQueue();
        ASSERT_EQ(publishStatus(path, pkg), 0u);
        auto packages = openAll(path);
        ASSERT_EQ(packages.size(), 1u);
        // The commit of the claim, or the acknowledgement of a later take, counted from the
        // removal's first consumer ("t…"); a browser's of the publish's check may still be on
        // its way before it.
        auto takes = std::make_shared<int>(-1);
        proxy_->cutAfter(
            [takes, n = c.take](const qelqueue::stomp::Frame& f) {
                const std::string* id = f.header("id");
                if (f.command == "SUBSCRIBE" && id && id->rfind('t', 0) == 0 && *takes < 0) *takes = 0;
                const bool done = f.command == "COMMIT" || (f.command == "ACK" && !f.header("transaction"));
                return *takes >= 0 && done && ++*takes >= n;
            },
            c.gone, c.cuts);
        EXPECT_EQ(ops_.deletePackage(ops_.instance, unlink(packages[0]), nullptr, nullptr), c.status);
        EXPECT_TRUE(proxy_->cut());
        proxy_->cutAfter(nullptr);
        // Whatever became of the rest, the package is no longer handed out.
        EXPECT_TRUE(openAll(path, nullptr, c.status ? PUB_W_QUEUE_HEADERS_SKIPPED : 0).empty());
        if (c.status == 0) EXPECT_EQ(settledMessages(path), 0u);
    }
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "");
}

// The claim's acknowledgement in a cut connection: the broker gives the end message back, and a
// second reader, straight on the broker, claims the package before the first looks. Exactly one
// owner: the second's claim succeeds, the first is told the package was taken by another.
TEST_P(MsggetBrokerLinkTest, ALostClaimMetByASecondReaderLeavesOneOwner) {
    PackageSpec pkg;
    pkg.entries = {file(ENTRY_TEXT_FILE, "a.txt", "alpha\n")};
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "3");
    const std::string path = newQueue();
    ASSERT_EQ(publishStatus(path, pkg), 0u);
    auto packages = openAll(path);
    ASSERT_EQ(packages.size(), 1u);
    auto takes = std::make_shared<int>(0);
    proxy_->cutAfter([takes](const qelqueue::stomp::Frame& f) {
        const std::string* id = f.header("id");
        if (f.command == "SUBSCRIBE" && id && id->rfind('t', 0) == 0) ++*takes;
        return f.command == "ACK" && *takes >= 1;
    });
    qelqueue::QueueName name;
    ASSERT_TRUE(qelqueue::splitQueuePath(path, name));
    bool second = false, secondDone = false;
    StatusCode secondStatus = 0;
    proxy_->holdBefore([&](const qelqueue::stomp::Frame& f) {
        if (secondDone || !proxy_->cut() || f.command != "CONNECT") return;
        secondDone = true;
        std::unique_ptr<qelqueue::Backend> other;
        secondStatus = qelqueue::makeBrokerBackend("stomp://127.0.0.1:" + std::to_string(brokerPort()), "", "", other);
        if (secondStatus) return;
        qelqueue::Selection end;
        end.type = qelqueue::kPackageEndType;
        std::string cursor;
        qelqueue::Message m;
        // The broker gives the end message back once it has seen the cut connection go.
        for (int i = 0; i < 100 && !secondStatus && !second; ++i) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            cursor.clear();
            secondStatus = other->get(name, end, cursor, true, false, 0, m, second);
        }
    });
    const StatusCode first = ops_.deletePackage(ops_.instance, unlink(packages[0]), nullptr, nullptr);
    proxy_->holdBefore(nullptr);
    proxy_->cutAfter(nullptr);
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "");
    ASSERT_TRUE(secondDone);
    EXPECT_EQ(secondStatus, 0u);
    EXPECT_TRUE(second) << "the second reader did not get the package";
    EXPECT_EQ(first, PUB_E_QUEUE_TAKEN) << std::hex << first;
}

// The claim's frames reach the broker only after the reader's wait, on a connection the broker
// keeps meanwhile: the reader reports the package taken (and it is gone) or says the outcome is
// unknown, naming it; never a plain failure, which would leave a package no one delivered.
TEST_P(MsggetBrokerLinkTest, AClaimThatLandsAfterTheWaitIsTakenOrUnknown) {
    PackageSpec pkg;
    pkg.entries = {file(ENTRY_TEXT_FILE, "a.txt", "alpha\n")};
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "2");
    for (int delayMs : {2500, 6000}) {
        SCOPED_TRACE(delayMs);
        const std::string path = newQueue();
        ASSERT_EQ(publishStatus(path, pkg), 0u);
        auto packages = openAll(path);
        ASSERT_EQ(packages.size(), 1u);
        auto takes = std::make_shared<int>(0);
        proxy_->delayFrom(
            [takes](const qelqueue::stomp::Frame& f) {
                const std::string* id = f.header("id");
                if (f.command == "SUBSCRIBE" && id && id->rfind('t', 0) == 0) ++*takes;
                return f.command == "ACK" && *takes >= 1;
            },
            delayMs);
        host().clearIssuedMessages();
        const StatusCode st = ops_.deletePackage(ops_.instance, unlink(packages[0]), nullptr, nullptr);
        proxy_->delayFrom(nullptr, 0);
        EXPECT_TRUE(st == 0 || st == VX_E_QUEUE_OUTCOME_UNKNOWN) << std::hex << st;
        if (st == 0) EXPECT_EQ(settledMessages(path), 0u);
        if (st == VX_E_QUEUE_OUTCOME_UNKNOWN)
            EXPECT_NE(qelhost::statusText(st).find("whether the package was taken is unknown"), std::string::npos)
                << qelhost::statusText(st);
    }
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "");
}

// A publisher and a reader that removes each package as soon as it is whole. The check after a
// publish's last put is held back until the reader has taken that package whole: that publish
// says its outcome is unknown (never that it failed, which would have a user publish it twice),
// also when the connection breaks as the check takes off what is left. Every publish that failed
// delivered nothing; every package delivered was published with success or outcome unknown; none
// is delivered twice.
TEST_P(MsggetBrokerLinkTest, APackageAReaderTookIsNeverReportedFailed) {
    const std::string path = newQueue();
    const fs::path report = fs::path(dir_) / "taken";
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(stop[1]);
        removeAsTheyCome(path, stop[0], report);
    }
    ::close(stop[0]);
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "2");
    // The publishes whose check is held, with what the outcome names; at the second the
    // connection breaks as the look for other publishers' messages subscribes, at the third as the
    // take-off subscribes.
    const std::map<int, const char*> held = {
        {1, "a reader has taken the package"}, {2, "then lost the broker"}, {3, "the take-off failed"}};
    constexpr int kPackages = 5;
    std::map<std::string, StatusCode> published;
    for (int i = 0; i < kPackages; ++i) {
        const std::string name = "p" + std::to_string(i);
        auto subscribes = [](const qelqueue::stomp::Frame& f, char kind) {
            const std::string* id = f.header("id");
            return f.command == "SUBSCRIBE" && id && id->rfind(kind, 0) == 0;
        };
        if (held.count(i))
            proxy_->holdBefore([&](const qelqueue::stomp::Frame& f) {
                if (subscribes(f, 'c')) waitForLine(report, name + " 0");
            });
        if (i == 2) proxy_->cutAfter([&](const qelqueue::stomp::Frame& f) { return subscribes(f, 'o'); });
        if (i == 3) proxy_->cutAfter([&](const qelqueue::stomp::Frame& f) { return subscribes(f, 'd'); });
        PackageSpec pkg;
        pkg.description = name;
        pkg.entries = {file(ENTRY_TEXT_FILE, name + ".txt", name + "\n")};
        host().clearIssuedMessages();
        published[name] = publishStatus(path, pkg);
        proxy_->holdBefore(nullptr);
        proxy_->cutAfter(nullptr);
        if (held.count(i)) {
            SCOPED_TRACE(name);
            EXPECT_EQ(published[name], PUB_E_QUEUE_OUTCOME_UNKNOWN);
            const auto issued = host().issuedMessages();
            EXPECT_TRUE(std::any_of(issued.begin(), issued.end(), [&](const std::string& m) {
                return m.find(held.at(i)) != std::string::npos;
            }));
        }
    }
    qelhost::setConfigValue(qelqueue::kBrokerWaitConfig, "");
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::map<std::string, int> delivered;
    std::istringstream lines(slurp(report));
    for (std::string name, st; lines >> name >> st;)
        if (st == "0") ++delivered[name];
    for (const auto& [name, st] : published) {
        SCOPED_TRACE(name);
        EXPECT_LE(delivered[name], 1);
        if (delivered[name]) EXPECT_TRUE(st == 0 || st == PUB_E_QUEUE_OUTCOME_UNKNOWN) << std::hex << st;
        else EXPECT_NE(st, 0u) << "published but never delivered";
    }
    EXPECT_EQ(messages(path), 0u);
}

// A publish cut off by a broker that goes away cannot take off what it put: its failure names
// queue clean, which counts those messages as kept while the last of them is young (a publish
// may still be writing) and removes them once it is old enough; the package before stays.
TEST_P(MsggetBrokerLinkTest, WhatACutPublishLeftQueueCleanRemoves) {
    const std::string path = newQueue();
    PackageSpec kept;
    kept.description = "kept";
    kept.entries = {file(ENTRY_TEXT_FILE, "k.txt", "kept\n")};
    ASSERT_EQ(publishStatus(path, kept), 0u);
    PackageSpec big;
    big.entries = {file(ENTRY_BINARY_FILE, "big.bin", std::string(400000, 'x'))};
    auto sends = std::make_shared<int>(0);
    proxy_->cutAfter([sends](const auto& f) { return f.command == "SEND" && ++*sends == 6; }, true);
    host().clearIssuedMessages();
    EXPECT_NE(publishStatus(path, big), 0u);
    const auto issued = host().issuedMessages();
    EXPECT_TRUE(std::any_of(issued.begin(), issued.end(), [&](const std::string& m) {
        return m.find("\"qelhost queue clean " + path + "\" removes the rest") != std::string::npos;
    }));
    qelhost::setConfigValue(qelqueue::kBrokerConfig, "stomp://127.0.0.1:" + std::to_string(brokerPort()));
    // The broker may still be storing the send it had when the connection was cut.
    const size_t left = settledMessages(path);
    ASSERT_GT(left, 4u);
    qelqueue::CleanResult young, old;
    ASSERT_EQ(qelqueue::cleanQueue(path, young), 0u);
    EXPECT_EQ(young.removed, 0);
    EXPECT_EQ(young.kept, static_cast<int64_t>(left - 4));
    qelhost::setConfigValue(qelqueue::kBrokerRemnantAgeConfig, "1");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(qelqueue::cleanQueue(path, old), 0u);
    qelhost::setConfigValue(qelqueue::kBrokerRemnantAgeConfig, "");
    EXPECT_EQ(old.removed, static_cast<int64_t>(left - 4));
    EXPECT_EQ(old.kept, 0);
    EXPECT_EQ(messages(path), 4u);
    auto packages = openAll(path);
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(std::string(packages[0]->description, 4), "kept");
}

TEST_P(MsggetBrokerLinkTest, ManyEntriesAreReadThroughAFewSubscriptionsAndAReadIsAskedAgainUntilTheBrokerIsGone) {
    const std::string path = newQueue();
    PackageSpec pkg;
    const int kEntries = 200;
    for (int i = 0; i < kEntries; ++i)
        pkg.entries.push_back(file(ENTRY_TEXT_FILE, "f" + std::to_string(i) + ".txt", "line " + std::to_string(i) + "\n"));
    ASSERT_EQ(publishStatus(path, pkg), 0u);
    const int before = proxy_->frames("SUBSCRIBE");
    auto packages = openAll(path);
    ASSERT_EQ(packages.size(), 1u);
    const std::string target = (fs::path(dir_) / "out.txt").string();
    auto read = [&](int k) {
        return ops_.retrieveFile(ops_.instance, entry(packages[0], k), static_cast<int32_t>(target.size()),
                                 target.data(), kTargetPath);
    };
    const int half = kEntries / 2;
    for (int k = 0; k < half; ++k) {
        ASSERT_EQ(read(k), 0u) << k;
        ASSERT_EQ(slurp(target), "line " + std::to_string(k) + "\n");
    }
    EXPECT_LT(proxy_->frames("SUBSCRIBE") - before, 12);

    // The connection goes at the next frame: the read is asked again on a fresh connection, and
    // every entry reads back byte for byte.
    proxy_->cutAfter([](const auto&) { return true; });
    const int more = half + 20;
    for (int k = half; k < more; ++k) {
        ASSERT_EQ(read(k), 0u) << k;
        ASSERT_EQ(slurp(target), "line " + std::to_string(k) + "\n");
    }
    EXPECT_TRUE(proxy_->cut());

    // The broker gone: the read fails after a few tries (an entry or two may still come from what
    // was read ahead), naming the broker; every entry after it answers at once, none connects again.
    proxy_->cutAfter([](const auto&) { return true; }, true);
    const int connects = proxy_->frames("CONNECT");
    int k = more;
    while (k < kEntries && read(k) == 0) ++k;
    ASSERT_LT(k, more + 10);
    EXPECT_NE(qelhost::statusText(VX_E_QUEUE_BROKER).find("broker stomp://"), std::string::npos)
        << qelhost::statusText(VX_E_QUEUE_BROKER);
    const auto start = std::chrono::steady_clock::now();
    for (++k; k < kEntries; ++k) EXPECT_EQ(read(k), VX_E_QUEUE_BROKER) << k;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(proxy_->frames("CONNECT"), connects);
}

// The open looks at every message, walks the headers and looks for every message of every
// package through a few browsers. A connection cut as one of them starts, or midway (twice in a
// row for the data browser: the first reconnection is cut too), is met by a fresh connection:
// the open lists every package, each entry reads back byte for byte, and the browsers are taken
// up again on the new connection, not replaced by a browse from the queue's start for each get.
TEST_P(MsggetBrokerLinkTest, AnOpenCutAtAnyOfItsBrowsersReadsAgainOnAFreshConnection) {
    const std::string path = newQueue();
    constexpr int kPackages = 6, kEntries = 3;
    auto content = [](int p, int e) { return "p" + std::to_string(p) + "e" + std::to_string(e) + "\n"; };
    for (int p = 0; p < kPackages; ++p) {
        PackageSpec pkg;
        pkg.description = "p" + std::to_string(p);
        for (int e = 0; e < kEntries; ++e)
            pkg.entries.push_back(file(ENTRY_TEXT_FILE, "p" + std::to_string(p) + "e" + std::to_string(e), content(p, e)));
        publish(path, pkg);
    }
    // The nth SUBSCRIBE of a browser of the kind (its id's first letter; a package browser's
    // selector tells closing messages, "NOT (", from data), or the nth frame after it.
    auto subscribe = [](char kind, int nth, int framesAfter = 0, int closing = -1) -> StompProxy::Rule {
        auto seen = std::make_shared<int>(0), after = std::make_shared<int>(-1);
        return [=](const qelqueue::stomp::Frame& f) {
            if (*after >= 0) return ++*after > framesAfter;
            const std::string* id = f.header("id");
            const std::string* selector = f.header("selector");
            const bool isClosing = selector && selector->find("NOT (") != std::string::npos;
            if (f.command != "SUBSCRIBE" || !id || (*id)[0] != kind || (closing >= 0 && isClosing != (closing == 1)))
                return false;
            if (++*seen < nth) return false;
            *after = 0;
            return framesAfter == 0;
        };
    };
    const struct {
        const char* what;
        StompProxy::Rule rule;
        int cuts = 1;
    } cases[] = {
        {"the look over every message", subscribe('h', 1)},
        {"the look over every message, midway", subscribe('h', 1, 30)},
        {"the walk over the headers", subscribe('h', 2)},
        {"the browser of closing messages", subscribe('s', 1, 0, 1)},
        {"the data browser", subscribe('s', 1, 0, 0)},
        {"the data browser, midway, and the connection after it", subscribe('s', 1, 10, 0), 2},
    };
    const std::string target = (fs::path(dir_) / "out.txt").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = proxy_->frames("SUBSCRIBE");
        proxy_->cutAfter(c.rule, false, c.cuts);
        auto packages = openAll(path);
        EXPECT_TRUE(proxy_->cut());
        proxy_->cutAfter(nullptr);
        EXPECT_LT(proxy_->frames("SUBSCRIBE") - before, 10);
        ASSERT_EQ(packages.size(), static_cast<size_t>(kPackages));
        for (int p = 0; p < kPackages; ++p)
            for (int e = 0; e < kEntries; ++e) {
                ASSERT_EQ(ops_.retrieveFile(ops_.instance, entry(packages[p], e), static_cast<int32_t>(target.size()),
                                            target.data(), kTargetPath),
                          0u);
                EXPECT_EQ(slurp(target), content(p, e));
            }
    }
}

// A removal takes its package's messages from the queue's head, where the broker hands it the
// messages that follow too: what it does not take goes back untouched when its removal ends. An
// unfinished package of another publisher before the packages stays whole and in order; a second
// reader removes the package the first was handed while it removed its own, the first still
// connected; a package beyond the head's window, and one larger than it, are removed all the same.
TEST_P(MsggetBrokerLinkTest, ARemovalFromTheQueuesHeadLeavesWhatItDoesNotTake) {
    const std::string path = newQueue();
    const int32_t foreign = open(path, kQueueOpenPut);
    for (int k = 0; k < 5; ++k)
        ASSERT_EQ(put(foreign, 1, "foreign" + std::to_string(k), "body " + std::to_string(k)), 0u);
    std::vector<qelqueue::Message> before;
    ASSERT_EQ(qelqueue::browseQueue(path, before), 0u);
    auto package = [&](const std::string& name, int entries) {
        PackageSpec pkg;
        pkg.description = name;
        for (int k = 0; k < entries; ++k)
            pkg.entries.push_back(file(ENTRY_TEXT_FILE, name + "e" + std::to_string(k), "line " + std::to_string(k) + "\n"));
        return pkg;
    };
    publish(path, package("p1", 1));
    publish(path, package("p2", 1));
    publish(path, package("p3", 40));   // 82 messages: more than the head's window
    publish(path, package("p4", 1));
    auto packages = openAll(path);
    ASSERT_EQ(packages.size(), 4u);
    EXPECT_EQ(ops_.deletePackage(ops_.instance, unlink(packages[0]), nullptr, nullptr), 0u);
    RetrieveOps second{};
    ASSERT_EQ(msggetInstantiate(control()->hostAllocator, &second, nullptr, nullptr), 0u);
    const std::string url = "mqseries://" + path;
    PackageHandle* rest = nullptr;
    EXPECT_EQ(second.openLocation(second.instance, nullptr, url.data(), static_cast<int32_t>(url.size())), 0u);
    EXPECT_EQ(second.openPackage(second.instance, nullptr, nullptr, &rest), 0u);
    ASSERT_TRUE(rest);
    PackageHandle* p2 = rest;
    rest = rest->next;
    p2->next = nullptr;
    EXPECT_EQ(std::string(p2->description, static_cast<size_t>(p2->descriptionLength)), "p2");
    EXPECT_EQ(second.deletePackage(second.instance, p2, nullptr, nullptr), 0u);
    second.closePackage(second.instance, rest, nullptr, nullptr);
    EXPECT_EQ(second.terminate(second.instance), 0u);
    EXPECT_EQ(ops_.deletePackage(ops_.instance, unlink(packages[3]), nullptr, nullptr), 0u);
    EXPECT_EQ(ops_.deletePackage(ops_.instance, unlink(packages[2]), nullptr, nullptr), 0u);
    std::vector<qelqueue::Message> after;
    ASSERT_EQ(qelqueue::browseQueue(path, after), 0u);
    ASSERT_EQ(after.size(), before.size());
    for (size_t k = 0; k < after.size(); ++k) {
        EXPECT_EQ(after[k].id, before[k].id);
        EXPECT_EQ(after[k].correlation, before[k].correlation);
        EXPECT_EQ(after[k].body, before[k].body);
    }
    EXPECT_EQ(vxQueueClose(foreign, kQueueCloseDiscard), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, MsggetBrokerLinkTest, ::testing::Values(Backend::Broker), backendName);

}  // namespace
