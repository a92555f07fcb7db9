// The staged swap over a server held in memory whose every move and removal can be refused,
// carried out with its answer lost, or carried out while the server then stops answering, and
// whose publisher can be stopped before any step: whatever happens, no package is lost, a
// success means the new package stands at the target, a failure that is not "unknown" means
// the old one does, and a message never says a step failed that was carried out. The repair a
// later writer makes leaves exactly one package at the target and nothing beside it.
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "tests/support/host_fixture.h"
#include "webio/swap_machine.h"

namespace {

using swapio::Answer;
using swapio::Event;
using swapio::Refusal;
using swapio::Seen;

enum class Fault { none, refuse, lose, loseThenDark };

constexpr StatusCode kRefused = 0x80149001u;
constexpr StatusCode kTaken = 0x80149002u;
constexpr StatusCode kEventBase = 0x80149100u;

class MemoryServer : public swapio::Transport {
public:
    std::map<std::string, Seen> places;
    std::map<int, Fault> faults;   // by the number of the move or removal (from 0)
    int steps = 0;
    int stopAtCheck = -1;          // the stop check (from 0) that finds a stop signal
    int checks = 0;
    bool dark = false;             // the server no longer answers
    std::vector<Event> said;
    int reported = 0;

    StatusCode probe(const std::string& place, Seen* out) override {
        if (dark) return kRefused;
        auto it = places.find(place);
        *out = it == places.end() ? Seen{} : it->second;
        return 0;
    }
    Answer move(const std::string& from, const std::string& to, Refusal* why) override {
        return act([&] {
            if (!places.count(from) || places.count(to)) return false;
            places[to] = places[from];
            places.erase(from);
            return true;
        }, why);
    }
    Answer remove(const std::string& place, Refusal* why) override {
        return act([&] { return places.erase(place) > 0; }, why);
    }
    StatusCode report(const Refusal&) override {
        ++reported;
        return kRefused;
    }
    StatusCode say(Event event, const std::vector<std::string>&, StatusCode) override {
        said.push_back(event);
        bool warning = event == Event::asideLeft || event == Event::stagingLeft || event == Event::restored ||
                       event == Event::orphan;
        return warning ? 0 : kEventBase + static_cast<StatusCode>(event);
    }
    bool stopRequested() override { return checks++ == stopAtCheck; }

private:
    template <class F>
    Answer act(F&& carryOut, Refusal* why) {
        if (dark) return Answer::notDone;
        Fault f = faults.count(steps) ? faults[steps] : Fault::none;
        ++steps;
        if (f == Fault::refuse) return Answer::notDone;
        bool done = carryOut();
        if (f == Fault::loseThenDark) dark = true;
        if (f != Fault::none) return Answer::notDone;
        why->httpStatus = done ? 0 : 412;
        return done ? Answer::done : Answer::notDone;
    }
};

Seen package(const std::string& identity) {
    Seen s;
    s.exists = true;
    s.whole = true;
    s.identity = identity;
    return s;
}

const swapio::Places kPlaces{"T", "S", "A"};

class SwapMachine : public HostTest {};

// Every step of a replace, in turn refused, carried out with its answer lost, or carried out as
// the server goes dark; and a stop before each step.
TEST_F(SwapMachine, NoStepLosesAPackageOrSaysWhatDidNotHappen) {
    for (int step = 0; step < 4; ++step)
        for (Fault fault : {Fault::refuse, Fault::lose, Fault::loseThenDark}) {
            SCOPED_TRACE("step " + std::to_string(step) + " fault " + std::to_string(static_cast<int>(fault)));
            MemoryServer server;
            server.places = {{"T", package("old")}, {"S", package("new")}};
            server.faults[step] = fault;
            StatusCode st = swapio::swapIn(server, kPlaces, package("old"), package("new"), [] { return kTaken; });
            std::set<std::string> ids;
            for (const auto& [place, seen] : server.places) ids.insert(seen.identity);
            EXPECT_TRUE(ids.count("old") || (st == 0 && server.places["T"].identity == "new"));
            bool unknown = !server.said.empty() && (server.said.back() == Event::unknown || server.said.back() == Event::notInPlace);
            if (st == 0) {
                EXPECT_EQ(server.places["T"].identity, "new");
                EXPECT_EQ(server.reported, 0) << "a step that was carried out was reported as failed";
            } else if (!unknown) {
                EXPECT_EQ(server.places["T"].identity, "old");
                EXPECT_EQ(server.places.count("S"), server.dark ? server.places.count("S") : 0u);
                EXPECT_EQ(server.places.count("A"), 0u);
            } else {
                EXPECT_TRUE(server.dark);   // only a server that stopped answering leaves it open
                EXPECT_TRUE(ids.count("new"));
            }
            // A lost answer of a step that was carried out is no failure.
            if (fault == Fault::lose) {
                EXPECT_EQ(st, 0u);
            }
        }
    for (int check = 0; check < 2; ++check) {
        MemoryServer server;
        server.places = {{"T", package("old")}, {"S", package("new")}};
        server.stopAtCheck = check;
        StatusCode st = swapio::swapIn(server, kPlaces, package("old"), package("new"), [] { return kTaken; });
        EXPECT_EQ(st, kEventBase + static_cast<StatusCode>(Event::stopped));
        EXPECT_EQ(server.places.size(), 1u);
        EXPECT_EQ(server.places["T"].identity, "old");
    }
}

// The package moved aside is another writer's: it goes back and the publish fails as changed.
TEST_F(SwapMachine, APackageThatChangedMeanwhileGoesBack) {
    MemoryServer server;
    server.places = {{"T", package("other")}, {"S", package("new")}};
    StatusCode st = swapio::swapIn(server, kPlaces, package("old"), package("new"), [] { return kTaken; });
    EXPECT_EQ(st, kEventBase + static_cast<StatusCode>(Event::changed));
    EXPECT_EQ(server.places.size(), 1u);
    EXPECT_EQ(server.places["T"].identity, "other");
    // A server that refuses the move because the item changed (SharePoint names it by ID): the
    // same, with nothing moved.
    MemoryServer refusing;
    refusing.places = {{"T", package("other")}, {"S", package("new")}};
    refusing.faults[0] = Fault::refuse;
    st = swapio::swapIn(refusing, kPlaces, package("old"), package("new"), [] { return kTaken; });
    EXPECT_EQ(st, kEventBase + static_cast<StatusCode>(Event::changed));
    EXPECT_EQ(refusing.places.size(), 1u);
    EXPECT_EQ(refusing.reported, 0);
}

// A first publish: taken meanwhile, or its answer lost after the server moved it in.
TEST_F(SwapMachine, AFirstPublishTakenOrAnsweredLate) {
    MemoryServer taken;
    taken.places = {{"T", package("other")}, {"S", package("new")}};
    EXPECT_EQ(swapio::swapIn(taken, kPlaces, Seen{}, package("new"), [] { return kTaken; }), kTaken);
    EXPECT_EQ(taken.places.size(), 1u);
    EXPECT_EQ(taken.reported, 0);
    MemoryServer late;
    late.places = {{"S", package("new")}};
    late.faults[0] = Fault::lose;
    EXPECT_EQ(swapio::swapIn(late, kPlaces, Seen{}, package("new"), [] { return kTaken; }), 0u);
    EXPECT_EQ(late.places["T"].identity, "new");
    EXPECT_EQ(late.reported, 0);
}

swapio::Record record(swaprec::Role role, const std::string& place, const Seen& seen) {
    swapio::Record r;
    r.role = role;
    r.token = "0123456789abcdef";
    r.place = place;
    r.seen = seen;
    return r;
}

// What a publish stopped after each of its steps leaves, put right by the next writer: the old
// package back when the new one never stood at the target, the new one kept when it did; no
// record of ours stays. A live writer's records are left to it.
TEST_F(SwapMachine, TheNextWriterFinishesOrUndoesAnInterruptedSwap) {
    Seen dead = package("new");   // a staging without a lease: its writer is gone
    struct Case {
        const char* label;
        std::map<std::string, Seen> places;
        const char* atTarget;
    } cases[] = {
        {"stopped before its first move", {{"T", package("old")}, {"S", dead}}, "old"},
        {"stopped between the moves", {{"A", package("old")}, {"S", dead}}, "old"},
        {"stopped after the new one went in", {{"T", dead}, {"A", package("old")}}, "new"},
        {"its staging lost by an old publisher", {{"A", package("old")}}, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MemoryServer server;
        server.places = c.places;
        std::vector<swapio::Record> records;
        if (server.places.count("S")) records.push_back(record(swaprec::Role::staging, "S", server.places["S"]));
        if (server.places.count("A")) records.push_back(record(swaprec::Role::aside, "A", server.places["A"]));
        Seen target = server.places.count("T") ? server.places["T"] : Seen{};
        swapio::Repair outcome;
        EXPECT_EQ(swapio::repair(server, "T", target, records, &outcome), 0u);
        EXPECT_FALSE(outcome.busy);
        EXPECT_EQ(server.places.size(), 1u);
        EXPECT_EQ(server.places["T"].identity, c.atTarget);
        EXPECT_EQ(target.identity, c.atTarget);
        std::string aside;
        EXPECT_EQ(swapio::readerVerdict(records, &aside),
                  server.places.count("A") || c.places.count("A") ? swapio::Verdict::interrupted : swapio::Verdict::none);
    }
    // A writer at work (its lease runs) between its moves: nothing is touched.
    MemoryServer busy;
    Seen live = package("new");
    live.lease = swaprec::newLease("0123456789abcdef");
    busy.places = {{"A", package("old")}, {"S", live}};
    std::vector<swapio::Record> records{record(swaprec::Role::staging, "S", live),
                                        record(swaprec::Role::aside, "A", package("old"))};
    Seen target;
    swapio::Repair outcome;
    swapio::repair(busy, "T", target, records, &outcome);
    EXPECT_TRUE(outcome.busy);
    EXPECT_EQ(busy.places.size(), 2u);
    std::string aside;
    EXPECT_EQ(swapio::readerVerdict(records, &aside), swapio::Verdict::busy);
}

// Own names: found for their target only, long names hashed; leases read back as written.
TEST_F(SwapMachine, OwnNamesAndLeases) {
    std::string token;
    std::string name = swaprec::ownName(".qelstage-", "0123456789abcdef", "pkg");
    EXPECT_EQ(name, ".qelstage-0123456789abcdef-pkg");
    EXPECT_EQ(swaprec::readOwnName(swaprec::kDavWords, name, "pkg", &token), swaprec::Role::staging);
    EXPECT_EQ(token, "0123456789abcdef");
    EXPECT_EQ(swaprec::readOwnName(swaprec::kDavWords, name, "pkg2", &token), swaprec::Role::none);
    EXPECT_EQ(swaprec::readOwnName(swaprec::kDavWords, ".qeltrash-0123456789abcdef-pkg2", "pkg", &token),
              swaprec::Role::none);
    std::string longName(300, 'x');
    std::string hashed = swaprec::ownName("qelold-", "0123456789abcdef", longName);
    EXPECT_LE(hashed.size(), 200u);
    EXPECT_EQ(swaprec::readOwnName(swaprec::kSiteWords, hashed, longName, &token), swaprec::Role::aside);
    EXPECT_EQ(swaprec::readOwnName(swaprec::kSiteWords, hashed, longName + "y", &token), swaprec::Role::none);

    swaprec::Lease lease = swaprec::newLease("0123456789abcdef", "<opaquelocktoken:abc>");
    swaprec::Lease back = swaprec::readLease(swaprec::leaseText(lease));
    EXPECT_TRUE(back.present && back.lock == "<opaquelocktoken:abc>" && back.until == lease.until);
    EXPECT_TRUE(swaprec::leaseAlive(back));
    back.process = lease.process.substr(0, lease.process.rfind(':')) + ":999999999";
    EXPECT_FALSE(swaprec::leaseAlive(back));   // its process has ended
    back.process = "elsewhere:1";
    back.until = swaprec::nowSeconds() - 3600;
    EXPECT_FALSE(swaprec::leaseAlive(back));   // another machine's, run out
    EXPECT_FALSE(swaprec::readLease("not a lease").present);
    EXPECT_FALSE(swaprec::readLease("a666666666666666 -666  ").present);   // no process named
    // A staging without a lease yet is its writer's for a lease time after its token was made.
    EXPECT_TRUE(swaprec::stagingAlive(swaprec::Lease{}, swaprec::newToken()));
    EXPECT_FALSE(swaprec::stagingAlive(swaprec::Lease{}, "0123456789abcdef"));
}

}  // namespace
