// msgget called in-process over packages msgput wrote, on both queue backends: location and
// options, the packages a browse finds (CORRELATIONID, QUEUE_TIMEOUT), files, references and nested
// packages, removal of exactly one package, and damaged or unsafe messages answered by a status.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include "common/pub_alloc.h"
#include "host/datasets/dataset_api.h"
#include "host/publish/publish_routine.h"
#include "msgget/msgget_records.h"
#include "msgformat/queue_format.h"
#include "common/status.h"
#include "tests/msgget/msgget_fixture.h"
#include "tests/msgqueue/stomp_proxy.h"

using namespace qtest;
using namespace qelhost::publish;
namespace fs = std::filesystem;

namespace {


class MsggetTest : public MsggetFixture {};

TEST_P(MsggetTest, FilesReferencesAndNestedPackagesComeBack) {
    const std::string path = newQueue();
    std::string lines = "one\n\nthree " + std::string(20000, 'x') + "\n" + std::string(30000, 'y') + "\nfour\n";
    std::string bytes;
    for (int i = 0; i < 80000; ++i) bytes += static_cast<char>(i * 7 + i / 251);
    PackageSpec pkg;
    pkg.description = "several kinds";
    pkg.entries.push_back(file(ENTRY_TEXT_FILE, "lines.txt", lines));
    pkg.entries.push_back(file(ENTRY_BINARY_FILE, "data.bin", bytes));
    EntrySpec ref;
    ref.kind = ENTRY_REFERENCE;
    ref.referenceKind = REFERENCE_URL;
    ref.reference = std::string(70000, 'r');   // three messages
    pkg.entries.push_back(ref);
    EntrySpec nested;
    nested.kind = ENTRY_PACKAGE;
    nested.nested = std::make_shared<PackageSpec>();
    nested.nested->description = "inner";
    nested.nested->entries.push_back(file(ENTRY_BINARY_FILE, "inner.bin", "inside"));
    pkg.entries.push_back(nested);
    publish(path, pkg);

    auto packages = openAll(path);
    ASSERT_EQ(packages.size(), 1u);
    PackageHandle* p = packages[0];
    EXPECT_EQ(std::string(p->description, static_cast<size_t>(p->descriptionLength)), "several kinds");
    ASSERT_EQ(p->entryCount, 4);
    EXPECT_GT(p->creation, 0);
    EXPECT_EQ(p->expiration, 0);

    const fs::path out = fs::path(dir_) / "out";
    fs::create_directories(out);
    for (auto [k, name] : {std::pair{0, "lines.txt"}, std::pair{1, "data.bin"}}) {
        std::string target = (out / name).string();
        ASSERT_EQ(ops_.retrieveFile(ops_.instance, entry(p, k), static_cast<int32_t>(target.size()), target.data(),
                                    kTargetPath),
                  0u);
        EXPECT_EQ(std::string(entry(p, k)->area.file.storedName), name);
    }
    EXPECT_EQ(slurp(out / "lines.txt"), lines);
    EXPECT_EQ(slurp(out / "data.bin"), bytes);

    uint32_t kind = 0;
    char* text = nullptr;
    ASSERT_EQ(ops_.retrieveReference(ops_.instance, entry(p, 2), &kind, &text), 0u);
    EXPECT_EQ(kind, static_cast<uint32_t>(REFERENCE_URL));
    EXPECT_EQ(std::string(text), ref.reference);
    pubFree(control()->hostAllocator, text, static_cast<int64_t>(ref.reference.size()) + 1, 0);

    PackageHandle* inner = nullptr;
    ASSERT_EQ(ops_.openNestedPackage(ops_.instance, entry(p, 3), &inner), 0u);
    p->nestedPackages = inner;   // as the call routines keep it: freed with its parent
    EXPECT_EQ(std::string(inner->description, 5), "inner");
    std::string target = (out / "inner.bin").string();
    ASSERT_EQ(ops_.retrieveFile(ops_.instance, inner->entries, static_cast<int32_t>(target.size()), target.data(),
                                kTargetPath),
              0u);
    EXPECT_EQ(slurp(out / "inner.bin"), "inside");
}

TEST_P(MsggetTest, CorrelationSelectsOnePackageAndDeleteRemovesExactlyIt) {
    const std::string path = newQueue();
    PackageSpec mine;
    mine.description = "mine";
    mine.entries.push_back(file(ENTRY_TEXT_FILE, "m.txt", "mine\n"));
    EntrySpec nested;
    nested.kind = ENTRY_PACKAGE;
    nested.nested = std::make_shared<PackageSpec>();
    nested.nested->entries.push_back(file(ENTRY_BINARY_FILE, "n.bin", std::string(70000, 'n')));
    mine.entries.push_back(nested);
    PackageSpec theirs;
    theirs.description = "theirs";
    theirs.entries.push_back(file(ENTRY_TEXT_FILE, "t.txt", "theirs\n"));
    publish(path, theirs);
    const size_t before = messages(path);
    publish(path, mine, {{"CORRELATIONID", "mine5"}});
    publish(path, theirs);
    ASSERT_EQ(openAll(path).size(), 3u);

    void* slot = nullptr;
    ASSERT_EQ(option(&slot, "CORRELATIONID", "mine5"), 0u);
    // Options the transport does not know, or a bad timeout, leave the correlation id in place.
    EXPECT_EQ(option(&slot, "NO_SUCH_OPTION", "1"), VX_E_NOT_SUPPORTED);
    EXPECT_EQ(option(&slot, "queue_timeout", "soon"), PUB_E_BAD_OPTION_VALUE);
    EXPECT_EQ(qelhost::statusText(PUB_E_BAD_OPTION_VALUE),
              "The QUEUE_TIMEOUT value \"soon\" is not valid: it takes a whole number of seconds (a negative one waits as 0).");
    ASSERT_NE(slot, nullptr);
    auto only = openAll(path, slot);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(std::string(only[0]->description, 4), "mine");

    EXPECT_EQ(ops_.deletePackage(ops_.instance, unlink(only[0]), nullptr, nullptr), 0u);
    EXPECT_EQ(messages(path), 2 * before);
    auto rest = openAll(path);
    ASSERT_EQ(rest.size(), 2u);
    for (PackageHandle* p : rest) EXPECT_EQ(std::string(p->description, 6), "theirs");
    // A package another reader took: its end message is gone, and this reader removes nothing.
    PackageHandle* first = unlink(rest[0]);
    PackageHandle* second = unlink(rest[1]);
    EXPECT_EQ(ops_.deletePackage(ops_.instance, first, nullptr, nullptr), 0u);
    EXPECT_EQ(messages(path), before);
    auto last = openAll(path);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(ops_.deletePackage(ops_.instance, unlink(last[0]), nullptr, nullptr), 0u);
    EXPECT_EQ(messages(path), 0u);
    EXPECT_EQ(ops_.deletePackage(ops_.instance, second, nullptr, nullptr), PUB_E_QUEUE_TAKEN);
}

TEST_P(MsggetTest, ACsvDataSetLoadsBackThroughTheSharedLoader) {
    namespace data = qelhost::data;
    const std::string path = newQueue();
    ASSERT_EQ(data::assignLibrary("CLIB", dir_ + "/clib"), 0u);
    data::DataSetSpec ds;
    ds.variables = {data::VariableSpec("x"), data::VariableSpec("name", kVarCharacter, 12)};
    for (int i = 0; i < 3000; ++i) ds.rows.push_back({static_cast<double>(i) / 4, "n" + std::to_string(i)});
    ASSERT_EQ(data::createDataSet("CLIB", "D", ds), 0u);
    PackageSpec pkg;
    EntrySpec csv;
    csv.kind = ENTRY_DATASET;
    csv.libref = "CLIB";
    csv.member = "D";
    csv.asCsv = true;
    pkg.entries = {csv};
    publish(path, pkg);
    auto packages = openAll(path);
    ASSERT_EQ(packages.size(), 1u);
    PackageEntry* e = packages[0]->entries;
    ASSERT_EQ(e->kind, ENTRY_BINARY_FILE);
    ASSERT_EQ(data::assignLibrary("OUTLIB", dir_ + "/outlib"), 0u);
    ASSERT_EQ(ops_.retrieveDataSet(ops_.instance, e, "OUTLIB  ", 0, nullptr), 0u);
    data::DataSetSpec back;
    ASSERT_EQ(data::readDataSet("OUTLIB", "D", back), 0u);
    ASSERT_EQ(back.rows.size(), ds.rows.size());
    for (size_t r : {size_t{1}, size_t{2999}}) {
        EXPECT_EQ(std::get<double>(back.rows[r][0]), std::get<double>(ds.rows[r][0]));
        std::string text = std::get<std::string>(back.rows[r][1]);
        EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1), std::get<std::string>(ds.rows[r][1]));
    }
}

// A damaged header before and after a good package: each is left out with a note naming it, the
// good package opens and reads back, and the queue keeps every message.
TEST_P(MsggetTest, DamagedHeadersAreLeftOutAndTheOtherPackagesOpen) {
    const std::string path = newQueue();
    int32_t q = open(path, kQueueOpenPut);
    std::string garbage;
    for (int i = 0; i < 300; ++i) garbage += static_cast<char>(i * 37 + 11);
    ASSERT_EQ(put(q, qmsg::kPackageHeader, "garbage", garbage), 0u);
    PackageSpec pkg;
    pkg.description = "good";
    pkg.entries = {file(ENTRY_TEXT_FILE, "a.txt", "alpha\nbeta\n")};
    publish(path, pkg);
    std::vector<qelqueue::Message> all;
    ASSERT_EQ(qelqueue::browseQueue(path, all), 0u);
    std::string good;
    for (const auto& m : all)
        if (m.type == static_cast<double>(qmsg::kPackageHeader) && m.correlation != "garbage") good = m.body;
    qmsg::PackageHeader h;
    ASSERT_EQ(qmsg::readHeader({reinterpret_cast<const uint8_t*>(good.data()), good.size()}, false, h), 0u);
    h.entries.clear();
    qmsg::GrowingBody copy;
    qmsg::writeHeader(h, copy);
    std::string impossible = copy.data();
    const int32_t huge = 0x7fffffff;
    std::memcpy(impossible.data() + impossible.size() - 4, &huge, 4);   // the entry count
    ASSERT_EQ(put(q, qmsg::kPackageHeader, "copy", impossible), 0u);
    EXPECT_EQ(vxQueueClose(q, 0), 0u);
    const size_t stored = messages(path);

    auto packages = openAll(path, nullptr, PUB_W_QUEUE_HEADERS_SKIPPED);
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(std::string(packages[0]->description, static_cast<size_t>(packages[0]->descriptionLength)), "good");
    const std::string target = (fs::path(dir_) / "a.txt").string();
    ASSERT_EQ(ops_.retrieveFile(ops_.instance, packages[0]->entries, static_cast<int32_t>(target.size()),
                                target.data(), kTargetPath),
              0u);
    EXPECT_EQ(slurp(target), "alpha\nbeta\n");
    int named = 0;
    for (const std::string& line : host().issuedMessages())
        if (line.find("is damaged") != std::string::npos)
            named += (line.find("garbage") != std::string::npos) + 2 * (line.find("copy") != std::string::npos);
    EXPECT_EQ(named, 3);
    EXPECT_EQ(messages(path), stored);
}

// A removal killed part-way: the package it was removing is left out with a note naming it, the
// packages before and after it open and read back; queue clean removes what the removal left.
TEST_P(MsggetTest, AKilledRemovalLeavesItsPackageOutAndCleanRemovesTheRest) {
    const std::string path = newQueue();
    auto one = [&](const std::string& name) {
        PackageSpec p;
        p.description = name;
        p.entries.push_back(file(ENTRY_TEXT_FILE, name + ".txt", name + "\n"));
        return p;
    };
    PackageSpec going;
    going.description = "going";
    // Enough messages that the kill lands part-way even on a loaded machine.
    for (int i = 0; i < 1000; ++i) going.entries.push_back(file(ENTRY_TEXT_FILE, "g" + std::to_string(i), "g\n"));
    publish(path, one("before"));
    const size_t small = messages(path);
    publish(path, going);
    publish(path, one("after"));
    const size_t total = messages(path);

    // On the broker the reader goes through a STOMP peer that holds its twentieth acknowledgement
    // after the claim's commit until the reader is killed: the kill lands there however loaded the
    // machine is. The store is watched instead, its removal slowed to the lowest priority.
    const bool broker = GetParam() == Backend::Broker;
    int link[2];
    ASSERT_EQ(::pipe(link), 0);
    // Forked before the peer's thread starts: a thread starting at the fork can leave the
    // allocator's lock held in the child.
    pid_t child = ::fork();
    if (child == 0) {
        // Its own instance and connection: nothing of the parent's is used. It waits for the
        // peer's address (empty: straight on).
        ::close(link[1]);
        char url[128] = {};
        if (::read(link[0], url, sizeof url - 1) < 0) ::_exit(1);
        if (broker) qelhost::setConfigValue(qelqueue::kBrokerConfig, url);
        RetrieveOps ops{};
        PackageHandle* all = nullptr;
        const std::string location = "mqseries://" + path;
        if (msggetInstantiate(control()->hostAllocator, &ops, nullptr, nullptr) != 0 ||
            ops.openLocation(ops.instance, nullptr, location.data(), static_cast<int32_t>(location.size())) != 0 ||
            ops.openPackage(ops.instance, nullptr, nullptr, &all) != 0 || !all || !all->next)
            ::_exit(1);
        PackageHandle* victim = all->next;
        all->next = victim->next;
        victim->next = nullptr;
        if (!broker) (void)::nice(19);   // only the removal is slowed: the listing before it is long
        ops.deletePackage(ops.instance, victim, nullptr, nullptr);
        ::_exit(0);
    }
    ::close(link[0]);
    std::unique_ptr<StompProxy> proxy;
    std::mutex holding;
    std::condition_variable changed;
    bool held = false, released = false, committed = false;   // the peer copies its hold for each frame
    int acks = 0;
    if (broker) {
        proxy = std::make_unique<StompProxy>(brokerPort());
        proxy->holdBefore([&](const qelqueue::stomp::Frame& f) {
            const std::string* txn = f.header("transaction");
            if (f.command == "COMMIT" && txn && txn->rfind("qel-claim-", 0) == 0) committed = true;
            if (!committed || f.command != "ACK" || txn || ++acks != 20) return;
            std::unique_lock lock(holding);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        });
    }
    const std::string url = broker ? proxy->url() : std::string();
    ASSERT_EQ(::write(link[1], url.data(), url.size()), static_cast<ssize_t>(url.size()));
    ::close(link[1]);
    // Killed once its claim is done (the end message gone) and part of the rest is taken.
    auto claimed = [&] {
        if (broker) {
            std::unique_lock lock(holding);
            return changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return held; });
        }
        std::vector<qelqueue::Message> all;
        return qelqueue::browseQueue(path, all) == 0 && all.size() <= total - 20 &&
               std::count_if(all.begin(), all.end(),
                             [](const qelqueue::Message& m) { return m.type == qelqueue::kPackageEndType; }) < 3;
    };
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    bool ended = false;
    // Looked at every 50 ms: a tighter watch of the whole queue starves the reader it waits for. The
    // reader lists a 1,000-entry package first: on a loaded machine that takes long.
    while (!claimed() && !(ended = ::waitpid(child, &status, WNOHANG) == child) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(240))
        if (!broker) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    bool reached = !broker;
    if (broker) {
        std::lock_guard lock(holding);
        reached = held;
        released = true;
        changed.notify_all();
    }
    ASSERT_FALSE(ended) << "the removal ended before it was killed, status " << status;
    ASSERT_TRUE(reached) << "the removal never came to its twentieth acknowledgement after its claim";
    // The broker may still act on acknowledgements the killed reader sent last.
    const size_t left = settledMessages(path);
    ASSERT_GT(left, 2 * small + 2) << "the removal ran to its end before it was killed";

    host().clearIssuedMessages();
    auto packages = openAll(path, nullptr, PUB_W_QUEUE_HEADERS_SKIPPED);
    ASSERT_EQ(packages.size(), 2u);
    for (PackageHandle* p : packages) {
        const std::string name(p->description, static_cast<size_t>(p->descriptionLength));
        const std::string target = (fs::path(dir_) / (name + ".out")).string();
        ASSERT_EQ(ops_.retrieveFile(ops_.instance, p->entries, static_cast<int32_t>(target.size()), target.data(),
                                    kTargetPath),
                  0u);
        EXPECT_EQ(slurp(target), name + "\n");
    }
    EXPECT_EQ(std::string(packages[0]->description, 6), "before");
    const auto issued = host().issuedMessages();
    EXPECT_TRUE(std::any_of(issued.begin(), issued.end(),
                            [](const std::string& m) { return m.find("end message is missing") != std::string::npos; }));

    // At once, young as the package is: on the broker the killed reader's claim mark names it, and
    // that reader's connection is closed.
    int64_t removed = -1;
    ASSERT_EQ(qelqueue::cleanQueue(path, removed), 0u);
    EXPECT_EQ(removed, static_cast<int64_t>(left - 2 * small));
    EXPECT_EQ(openAll(path).size(), 2u);
    EXPECT_EQ(messages(path), 2 * small);
}

TEST_P(MsggetTest, LocationFormsAndOptions) {
    struct Case {
        std::string text;
        StatusCode status;
        std::string system, queue;
    } cases[] = {
        {"mqseries://QM1/Q1", 0, "MQSERIES", "QM1/Q1"},
        {"msmq://host/private$/q", 0, "MSMQ", ""},
        {"  MYSYS ://  QM2/Q2  ", 0, "MYSYS", "QM2/Q2"},
        {"  QM3/Q3 ", 0, "", "QM3/Q3"},
        {"", PUB_E_NO_QUEUE, "", ""},
    };
    auto* inst = static_cast<MsgGetInstance*>(ops_.instance);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(location(c.text), c.status);
        if (c.status) continue;
        EXPECT_EQ(std::string(inst->queueSystem ? inst->queueSystem : ""), c.system);
        if (!c.queue.empty()) {
            EXPECT_EQ(std::string(inst->queueName ? inst->queueName : ""), c.queue);
        }
    }
    void* slot = nullptr;
    EXPECT_EQ(option(&slot, "queue_timeout", "30"), 0u);
    EXPECT_EQ(inst->timeout, 30);
    EXPECT_EQ(option(&slot, "QUEUE_TIMEOUTS", "30"), VX_E_NOT_SUPPORTED);
    EXPECT_EQ(option(&slot, "CORRELATIONID", std::string(257, 'c')), PUB_E_QUEUE_CORRELATION_LONG);
    EXPECT_EQ(slot, nullptr);
    // Any whole number is handed on; the service waits a negative time as none.
    ASSERT_EQ(option(&slot, "QUEUE_TIMEOUT", "-1"), 0u);
    EXPECT_EQ(inst->timeout, -1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(openAll(newQueue()).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(option(&slot, "QUEUE_TIMEOUT", "0"), 0u);
    // An unknown queue of the store answers the service's status (a broker makes queues on use);
    // an empty queue answers no packages.
    if (GetParam() == Backend::Store) {
        PackageHandle* none = nullptr;
        ASSERT_EQ(location("mqseries://QM9/NOSUCH"), 0u);
        EXPECT_EQ(ops_.openPackage(ops_.instance, nullptr, nullptr, &none), VX_E_QUEUE_UNKNOWN);
    }
    EXPECT_TRUE(openAll(newQueue()).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, MsggetTest, ::testing::Values(Backend::Store, Backend::Broker), backendName);

class MsggetStoreTest : public MsggetTest {};

TEST_P(MsggetStoreTest, QueueTimeoutSeesAPackagePublishedLaterByAnotherProcess) {
    const std::string path = newQueue();
    PackageSpec pkg;
    pkg.entries.push_back(file(ENTRY_TEXT_FILE, "late.txt", "late\n"));
    pid_t child = fork();
    if (child == 0) {
        ::usleep(1500 * 1000);
        PublishSpec spec;
        spec.to = "QUEUE";
        DestinationSpec d;
        d.location = "mqseries://" + path;
        spec.destinations = {d};
        _exit(publishPackage(host(), pkg, spec, nullptr) == 0 ? 0 : 1);
    }
    void* slot = nullptr;
    ASSERT_EQ(option(&slot, "QUEUE_TIMEOUT", "20"), 0u);
    auto found = openAll(path);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(found.size(), 1u);
}

// The package a waiting reader wakes for is whole only when its end message comes: a publish whose
// end message comes a second after its header is waited for, not left out as incomplete.
TEST_P(MsggetStoreTest, QueueTimeoutWaitsForTheEndOfThePackageItWokeFor) {
    const std::string path = newQueue();
    pid_t child = fork();
    if (child == 0) {
        ::usleep(500 * 1000);
        qmsg::PackageHeader h;
        h.creation.year = 2026;
        h.creation.month = h.creation.day = 1;
        qmsg::GrowingBody body;
        qmsg::writeHeader(h, body);
        int32_t q = open(path, kQueueOpenPut);
        bool ok = q && put(q, qmsg::kPackageHeader, std::string(20, 'W'), body.data()) == 0;
        ::usleep(1000 * 1000);
        ok = ok && putEnd(q) == 0 && vxQueueClose(q, 0) == 0;
        _exit(ok ? 0 : 1);
    }
    void* slot = nullptr;
    ASSERT_EQ(option(&slot, "QUEUE_TIMEOUT", "20"), 0u);
    auto found = openAll(path);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(found.size(), 1u);
}

// Messages made by hand: damaged headers and entry bodies, and a stored name that leaves the folder.
TEST_P(MsggetStoreTest, DamagedAndUnsafeMessagesAnswerAStatusAndLeaveTheQueue) {
    const std::string path = newQueue();
    int32_t q = open(path, kQueueOpenPut);
    std::string id(16, 'E');
    std::string entryId = id + std::string(4, '\0');
    qmsg::PackageHeader h;
    qmsg::HeaderEntry e;
    e.wireType = qmsg::wireTypeOfKind(ENTRY_TEXT_FILE);
    std::memcpy(e.id, entryId.data(), 20);
    e.version = 1;
    e.partCodes = {qmsg::kTextFile};
    h.entries = {e, e};
    std::memset(h.entries[1].id, 'F', 16);
    h.creation.year = 2026;
    h.creation.month = h.creation.day = 1;
    qmsg::GrowingBody body;
    qmsg::writeHeader(h, body);
    ASSERT_EQ(put(q, qmsg::kPackageHeader, std::string(20, 'P'), body.data()), 0u);
    ASSERT_EQ(putEnd(q), 0u);
    auto seq = [](std::string base, int32_t s) {
        qmsg::setSequence(reinterpret_cast<uint8_t*>(base.data()), s);
        return base;
    };
    // Entry 1: its stored name climbs out; entry 2: a line count past the body's end.
    ASSERT_EQ(put(q, qmsg::kTextFile, seq(entryId, 0), i32(1)), 0u);
    ASSERT_EQ(put(q, qmsg::kTextFile, seq(entryId, 1), i32(5) + counted("../up.txt") + i32(80) + counted("ok")), 0u);
    std::string other(16, 'F');
    other += std::string(4, '\0');
    ASSERT_EQ(put(q, qmsg::kTextFile, seq(other, 0), i32(1)), 0u);
    ASSERT_EQ(put(q, qmsg::kTextFile, seq(other, 1), i32(5) + counted("f.txt") + i32(80) + i32(9000) + "ab"), 0u);
    const size_t stored = messages(path);

    auto packages = openAll(path);
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(ops_.retrieveFile(ops_.instance, entry(packages[0], 0), 0, "", kTargetPath), PUB_E_QUEUE_UNSAFE_NAME);
    EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "up.txt"));
    std::string target = (fs::path(dir_) / "f.txt").string();
    EXPECT_EQ(ops_.retrieveFile(ops_.instance, entry(packages[0], 1), static_cast<int32_t>(target.size()), target.data(),
                                kTargetPath),
              PUB_E_QUEUE_MSG_BAD);

    // A header cut short: left out, and the queue keeps every message.
    std::string cut = body.data().substr(0, body.data().size() - 7);
    ASSERT_EQ(put(q, qmsg::kPackageHeader, std::string(20, 'Q'), cut), 0u);
    EXPECT_EQ(openAll(path, nullptr, PUB_W_QUEUE_HEADERS_SKIPPED).size(), 1u);
    EXPECT_EQ(messages(path), stored + 1);
    EXPECT_EQ(vxQueueClose(q, 0), 0u);
}

// A store file damaged under a message, whichever way: a damaged header, a header the walk
// cannot see, a column that says whose a row is, a message gone (a data message, a closing
// message, every message of an entry, header and end) or a message whose body no longer matches
// its checksum leaves its package out of the open with a note naming it, before any entry of it
// is written; a message damaged under its row is named by a line of its own with the store file,
// the queue and the package. The other package reads back whole (and, for a removing reader, is
// then removed), and `queue clean` then removes exactly the damaged package: the next open finds
// the whole one alone (or nothing, after a removal), with nothing to say.
TEST_P(MsggetStoreTest, AStoreDamagedUnderAMessageIsRefusedByName) {
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 97);
    const std::string marker = "DAMAGE-HERE-" + std::string(200, 'm');
    bytes.replace(50000, marker.size(), marker);   // inside the second data message
    const std::string store = dir_ + "/QM1.qdb";
    auto sql = [&](const std::string& text) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        char* why = nullptr;
        EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &why), SQLITE_OK) << (why ? why : "");
        if (text.rfind("PRAGMA", 0) != 0) EXPECT_GT(sqlite3_changes(db), 0) << text;   // the damage took
        sqlite3_free(why);
        sqlite3_close(db);
    };
    // Random bytes over the marker in the file itself, away from the page's own header.
    auto overwrite = [&](const std::string&) {
        sql("PRAGMA wal_checkpoint(TRUNCATE)");
        std::string image = slurp(store);
        const size_t at = image.find(marker);
        ASSERT_NE(at, std::string::npos);
        std::fstream f(store, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at + 4));
        for (int i = 0; i < 150; ++i) f.put(static_cast<char>(i * 151 + 89));
    };
    const std::string dataMessage = "msgtype = 100109 AND hex(substr(correl, 17)) = '00000002'";
    auto rows = [&](const std::string& q) {
        sqlite3* db = nullptr;
        int64_t n = -1;
        EXPECT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, ("SELECT count(*) FROM messages WHERE queue = '" + q + "'").c_str(), -1, &s, nullptr);
        if (s && sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
        return n;
    };
    // A change to the rows of the damaged package (its header's correlation id is "dmg").
    const std::string dmgHeader = "msgtype = 100100 AND correl = CAST('dmg' AS BLOB)";
    auto change = [&](const std::string& statement, const std::string& where) {
        return [&, statement, where](const std::string& q) { sql(statement + " WHERE queue = '" + q + "' AND " + where); };
    };
    auto header = [&](const std::string& set) { return change("UPDATE messages SET " + set, dmgHeader); };
    auto remove = [&](const std::string& where) { return change("DELETE FROM messages", where); };
    // Rows of each kind of the damaged package, and the other package's row of the same kind.
    const std::string dmgWriter =
        "writer = (SELECT writer FROM messages h WHERE h.queue = messages.queue AND h." + dmgHeader + ")";
    const std::string closing = "length(correl) <= 16 AND msgtype NOT IN (100100, 100200)";
    const std::map<std::string, std::string> kinds = {{"header", "msgtype = 100100"},
                                                      {"end message", "msgtype = 100200"},
                                                      {"closing message", closing},
                                                      {"data message", "hex(substr(correl, 17)) = '00000001'"}};
    auto dmgRow = [&](const std::string& kind) { return kinds.at(kind) + " AND " + dmgWriter; };
    auto otherRow = [&](const std::string& kind, const std::string& column) {
        std::string k = kinds.at(kind);
        for (const char* c : {"correl", "msgtype"})
            for (size_t at = 0; (at = k.find(c, at)) != std::string::npos; at += 2 + std::strlen(c)) k.insert(at, "o.");
        return "(SELECT o." + column + " FROM messages o WHERE o.queue = messages.queue AND o.writer <> messages.writer AND " +
               k + " LIMIT 1)";
    };
    const std::string hidden = "but not its header", damagedHeader = "does not match",
                      lineAbove = " is damaged (the line above names it)", damagedBody = "message 2 of the 4 of its entry 1" + lineAbove;
    const struct {
        const char* what;
        bool transactional;
        std::function<void(const std::string& queue)> damage;
        std::string note;   // a line issued at the open that names the package
        bool byEnd = false;    // its header's correlation id is gone: the store names it by its end message
        bool mended = false;   // clean takes off the copy and keeps the package, whole again
    } cases[] = {
        {"the header's type", false, header("msgtype = 100101"), hidden},
        {"the header's transaction", false, header("txn = 12345"), hidden},
        {"the header's queue", false, header("queue = queue || 'X'"), hidden},
        {"the header's writer", false, header("writer = writer + 1"), damagedHeader},
        {"random bytes in a message's page", false, overwrite, damagedBody},
        {"random bytes in a transaction's body", true, overwrite, damagedBody},
        {"a message cut short", false, change("UPDATE messages SET body = substr(body, 1, 100)", dataMessage),
         damagedBody},
        {"a header changed", false, header("body = body || x'00'"), damagedHeader},
        // (A row of a store older than checksums: the header's own count gives it away.)
        {"a header cut short", false, header("body = substr(body, 1, 60), checksum = NULL"),
         "is damaged; the package was left out"},
        {"an entry's data message deleted", false, remove(dataMessage), "message 2 of the"},
        {"an entry's closing message deleted", false, remove("msgtype = 100109 AND length(correl) <= 16"),
         "the closing message of its entry 1 is missing"},
        {"every message of an entry deleted", false, remove("msgtype = 100109"),
         "the closing message of its entry 1 is missing"},
        {"an entry's closing message changed", false,
         change("UPDATE messages SET body = body || x'00'", "msgtype = 100109 AND length(correl) <= 16"),
         "the closing message of its entry 1" + lineAbove},
        {"the end message changed", false,
         change("UPDATE messages SET body = x'00'",
                "msgtype = 100200 AND writer = (SELECT writer FROM messages h WHERE h.queue = messages.queue AND h." +
                    dmgHeader + ")"),
         "its end message" + lineAbove},
        {"the header and end messages deleted", false,
         remove("msgtype IN (100100, 100200) AND writer = (SELECT writer FROM messages h WHERE h.queue = messages.queue"
                " AND h." + dmgHeader + ")"),
         "no package header names the entry"},
        // A sealed row whose writer became 0 is no row of an older store: damaged, and clean removes it.
        {"the header's writer 0", false, header("writer = 0"), damagedHeader},
        {"the end message's writer 0", false, change("UPDATE messages SET writer = 0", dmgRow("end message")),
         "its end message" + lineAbove},
        {"a closing message's writer 0", false, change("UPDATE messages SET writer = 0", dmgRow("closing message")),
         "the closing message of its entry 1" + lineAbove},
        {"a data message's writer 0", false, change("UPDATE messages SET writer = 0", dmgRow("data message")),
         "message 1 of the 4 of its entry 1" + lineAbove},
        // A row moved into the other package: judged by its seal, it takes nothing of that one with it.
        {"a data message's writer the other package's", false,
         change("UPDATE messages SET writer = " + otherRow("data message", "writer"), dmgRow("data message")),
         "message 1 of the 4 of its entry 1" + lineAbove},
        // The other package's correlation id copied onto a row: its checksum fails, and the row is
        // judged by its seal (its own package's), never hiding the other package.
        {"the header holding the other's correlation id", false,
         change("UPDATE messages SET correl = " + otherRow("header", "correl"), dmgRow("header")), damagedHeader,
         true},
        {"the end message holding the other's correlation id", false,
         change("UPDATE messages SET correl = " + otherRow("end message", "correl"), dmgRow("end message")),
         "its end message is missing"},
        {"a closing message holding the other's correlation id and type", false,
         change("UPDATE messages SET correl = " + otherRow("closing message", "correl") +
                    ", msgtype = " + otherRow("closing message", "msgtype"),
                dmgRow("closing message")),
         "the closing message of its entry 1 is missing"},
        {"a data message holding the other's correlation id and type", false,
         change("UPDATE messages SET correl = " + otherRow("data message", "correl") +
                    ", msgtype = " + otherRow("data message", "msgtype"),
                dmgRow("data message")),
         "message 1 of the"},
        // Two rows of one message id: refused, and clean keeps one.
        {"the header's row twice", false,
         change("INSERT INTO messages(queue, msgid, correl, msgtype, representation, txn, writer, checksum, body, "
                "seal) SELECT queue, msgid, correl, msgtype, representation, txn, writer, checksum, body, seal FROM "
                "messages",
                dmgHeader),
         "two rows", false, true},
    };
    for (const auto& c : cases)
        for (const bool removing : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (removing ? ", removing reader" : ", browsing reader"));
            const std::string path = newQueue(c.transactional);
            const std::string queue = path.substr(path.find('/') + 1);
            PackageSpec pkg;
            pkg.description = "damaged";
            pkg.entries = {file(ENTRY_BINARY_FILE, "b.bin", bytes)};
            publish(path, pkg, {{"CORRELATIONID", "dmg"}});
            const size_t damagedMessages = messages(path);
            PackageSpec other;
            other.description = "whole";
            other.entries = {file(ENTRY_TEXT_FILE, "w.txt", "whole\n")};
            publish(path, other);
            const size_t wholeMessages = messages(path) - damagedMessages;
            c.damage(queue);
            host().clearIssuedMessages();
            auto packages = openAll(path, nullptr, PUB_W_QUEUE_HEADERS_SKIPPED);
            ASSERT_EQ(packages.size(), 1u);
            std::string named, storeLine;
            for (const std::string& line : host().issuedMessages()) {
                if (line.find(c.note) != std::string::npos) named = line;
                if (line.find("queue store " + store) != std::string::npos) storeLine = line;
            }
            EXPECT_FALSE(named.empty()) << c.note;
            if (c.note == damagedHeader || c.note.ends_with(lineAbove) || c.mended) {
                EXPECT_NE(storeLine.find("queue " + queue), std::string::npos) << storeLine;
                EXPECT_NE(storeLine.find(c.byEnd ? "package whose end message has correlation id"
                                                 : "package whose header has correlation id dmg"),
                          std::string::npos)
                    << storeLine;
            }
            if (c.note != hidden && c.note != damagedHeader && c.note != "no package header names the entry" && !c.mended)
                EXPECT_NE(named.find("correlation id dmg"), std::string::npos) << named;
            // The other package reads back whole.
            auto readsWhole = [&](PackageHandle* whole) {
                EXPECT_EQ(std::string(whole->description, static_cast<size_t>(whole->descriptionLength)), "whole");
                const std::string target = (fs::path(dir_) / "w.out").string();
                fs::remove(target);
                ASSERT_EQ(ops_.retrieveFile(ops_.instance, whole->entries, static_cast<int32_t>(target.size()),
                                            target.data(), kTargetPath),
                          0u);
                EXPECT_EQ(slurp(target), "whole\n");
            };
            readsWhole(packages[0]);
            const size_t kept = removing ? 0 : wholeMessages;
            if (removing) EXPECT_EQ(ops_.deletePackage(ops_.instance, unlink(packages[0]), nullptr, nullptr), 0u);
            // Clean removes what is left of the damaged package (of a copied row, the copy alone), and
            // nothing of the whole one; nothing it leaves is named damaged.
            int64_t removed = -1;
            const int64_t left = rows(queue);
            ASSERT_EQ(qelqueue::cleanQueue(path, removed), 0u);
            const int64_t stays = static_cast<int64_t>(kept + (c.mended ? damagedMessages : 0));
            EXPECT_EQ(removed, left - stays);
            EXPECT_EQ(rows(queue), stays);
            host().clearIssuedMessages();
            packages = openAll(path);
            EXPECT_TRUE(host().issuedMessages().empty());
            ASSERT_EQ(packages.size(), (removing ? 0u : 1u) + (c.mended ? 1u : 0u));
            if (!removing) readsWhole(packages[c.mended ? 1 : 0]);
            if (c.mended) {
                const std::string target = (fs::path(dir_) / "b.out").string();
                ASSERT_EQ(ops_.retrieveFile(ops_.instance, packages[0]->entries, static_cast<int32_t>(target.size()),
                                            target.data(), kTargetPath),
                          0u);
                EXPECT_EQ(slurp(target), bytes);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Store, MsggetStoreTest, ::testing::Values(Backend::Store), backendName);

}  // namespace
