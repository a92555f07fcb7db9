// What a removal from the queue's head holds and does not take. ActiveMQ fills a client-individual
// consumer with as many messages as its prefetch allows and keeps every one it sent, unacknowledged,
// with that consumer while the consumer and its connection live: no other consumer is sent them,
// whatever its selector, until the consumer is unsubscribed or its connection closes. A reader
// keeps its connection open between removals, so what its head consumer holds must go back to
// the queue when the removal's handle closes.
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>
#include "tests/msgget/msgget_fixture.h"
#include "tests/msgqueue/stomp_proxy.h"

using namespace qtest;

namespace {

class MsggetHeadRemovalTest : public MsggetFixture {
protected:
    // Takes every message off the queue from its head, in a process of its own on a connection of
    // its own; the ids it took, in the order it took them, or "failed" lines.
    std::vector<std::string> takeAllInAnotherProcess(const std::string& path) {
        const fs::path report = fs::path(dir_) / "taken.txt";
        const std::string url = "stomp://127.0.0.1:" + std::to_string(brokerPort());
        const pid_t child = ::fork();
        if (child == 0) {
            std::ofstream out(report);
            std::unique_ptr<qelqueue::Backend> b;
            qelqueue::QueueName name;
            if (!qelqueue::splitQueuePath(path, name) || qelqueue::makeBrokerBackend(url, "", "", b) != 0) ::_exit(2);
            for (;;) {
                std::string cursor;
                qelqueue::Message m;
                bool found = false;
                if (b->get(name, qelqueue::Selection{}, cursor, true, false, 0, m, found) != 0) {
                    out << "failed" << std::endl;
                    ::_exit(3);
                }
                if (!found) break;
                out << m.id << std::endl;
            }
            b->endRemoval();
            ::_exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::vector<std::string> ids;
        std::istringstream lines(slurp(report));
        for (std::string l; std::getline(lines, l);) ids.push_back(l);
        return ids;
    }
};

std::string nameOf(const PackageHandle* p) { return std::string(p->description, static_cast<size_t>(p->descriptionLength)); }

// A reader removes the first package; its head consumer was sent every message behind it as well
// (another publisher's unfinished messages, two more packages). The reader stays connected. A
// second reader in this process, on its own connection, finds the packages behind and removes
// one; a third, in a process of its own, takes every message left at once (no get of either
// waits for a message) and in queue order.
TEST_P(MsggetHeadRemovalTest, WhatARemovalHeldGoesBackToTheQueueWhenItsHandleCloses) {
    const std::string path = newQueue();
    auto package = [&](const std::string& name) {
        PackageSpec pkg;
        pkg.description = name;
        pkg.entries = {file(ENTRY_TEXT_FILE, name + ".txt", name + "\n")};
        return pkg;
    };
    publish(path, package("p1"));
    const int32_t foreign = open(path, kQueueOpenPut);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(put(foreign, 1, "foreign" + std::to_string(k), "body"), 0u);
    ASSERT_EQ(vxQueueClose(foreign, 0), 0u);
    publish(path, package("p2"));
    publish(path, package("p3"));
    std::vector<qelqueue::Message> before;
    ASSERT_EQ(qelqueue::browseQueue(path, before), 0u);

    auto packages = openAll(path);
    ASSERT_EQ(packages.size(), 3u);
    ASSERT_EQ(nameOf(packages[0]), "p1");
    ASSERT_EQ(ops_.deletePackage(ops_.instance, unlink(packages[0]), nullptr, nullptr), 0u);

    RetrieveOps second{};
    ASSERT_EQ(msggetInstantiate(control()->hostAllocator, &second, nullptr, nullptr), 0u);
    const std::string url = "mqseries://" + path;
    PackageHandle* rest = nullptr;
    EXPECT_EQ(second.openLocation(second.instance, nullptr, url.data(), static_cast<int32_t>(url.size())), 0u);
    EXPECT_EQ(second.openPackage(second.instance, nullptr, nullptr, &rest), 0u);
    std::vector<std::string> names;
    for (PackageHandle* p = rest; p; p = p->next) names.push_back(nameOf(p));
    EXPECT_EQ(names, (std::vector<std::string>{"p2", "p3"}));
    if (rest) {
        PackageHandle* p2 = rest;
        rest = rest->next;
        p2->next = nullptr;
        EXPECT_EQ(second.deletePackage(second.instance, p2, nullptr, nullptr), 0u);
    }
    if (rest) second.closePackage(second.instance, rest, nullptr, nullptr);

    // Both readers still connected: what the third takes is the foreign messages and p3's, in the
    // order they were put.
    std::vector<std::string> want;
    for (const qelqueue::Message& m : before)
        if (m.type == 1 || m.writer == before.back().writer) want.push_back(m.id);
    ASSERT_EQ(want.size(), before.size() / 4 * 2);
    EXPECT_EQ(takeAllInAnotherProcess(path), want);
    EXPECT_EQ(second.terminate(second.instance), 0u);
}

// A package of 40 entries (82 messages, more than the head's first window), with 40 messages of
// another publisher put among its own while it was published: its removal takes it whole (from
// the head, whose window grows to show its end message, giving back what it held at each step),
// and the other publisher's messages stay, untouched and in order.
TEST_P(MsggetHeadRemovalTest, ALargePackageInterleavedWithAnothersIsRemovedWholeAndTheOthersStayInOrder) {
    StompProxy proxy(brokerPort());
    qelhost::setConfigValue(qelqueue::kBrokerConfig, proxy.url());
    const std::string path = newQueue();
    qelqueue::QueueName name;
    ASSERT_TRUE(qelqueue::splitQueuePath(path, name));
    const std::string direct = "stomp://127.0.0.1:" + std::to_string(brokerPort());
    std::unique_ptr<qelqueue::Backend> other;
    ASSERT_EQ(qelqueue::makeBrokerBackend(direct, "", "", other), 0u);
    // At the package's 20th message the publisher waits while the other one puts its 40.
    int sends = 0;
    proxy.holdBefore([&](const qelqueue::stomp::Frame& f) {
        if (f.command != "SEND" || ++sends != 20) return;
        for (int k = 0; k < 40; ++k) {
            qelqueue::Message m;
            m.type = 1;
            m.body = "other " + std::to_string(k);
            EXPECT_EQ(other->put(name, m, 0), 0u);
        }
    });
    PackageSpec pkg;
    pkg.description = "large";
    for (int k = 0; k < 40; ++k)
        pkg.entries.push_back(file(ENTRY_TEXT_FILE, "e" + std::to_string(k), "line " + std::to_string(k) + "\n"));
    publish(path, pkg);
    std::vector<qelqueue::Message> before;
    ASSERT_EQ(qelqueue::browseQueue(path, before), 0u);
    ASSERT_EQ(before.size(), 82u + 40u);
    auto packages = openAll(path);
    ASSERT_EQ(packages.size(), 1u);
    proxy.holdBefore(nullptr);
    EXPECT_EQ(ops_.deletePackage(ops_.instance, unlink(packages[0]), nullptr, nullptr), 0u);
    std::vector<qelqueue::Message> after;
    ASSERT_EQ(qelqueue::browseQueue(path, after), 0u);
    ASSERT_EQ(after.size(), 40u);
    for (int k = 0; k < 40; ++k) EXPECT_EQ(after[static_cast<size_t>(k)].body, "other " + std::to_string(k));
}

INSTANTIATE_TEST_SUITE_P(Backends, MsggetHeadRemovalTest, ::testing::Values(Backend::Broker), backendName);

}  // namespace
