// The staged swap over a server held in memory whose every request can be refused, carried out
// with its answer lost, or be the last its writer makes (a stop), and whose publisher can be
// stopped before any step: whatever happens, no package is lost, a success means the new
// package stands at the target, a failure that is not "unknown" means the old one does, and a
// message never says a step failed that was carried out. The repair a later writer makes leaves
// exactly one package at the target and nothing beside it. Faults come in pairs: two in one
// swap, and a stopped swap whose repair meets another.
#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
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

// refuse: a move or removal not carried out, a probe not answered. lose: carried out and its
// answer lost. stop: the writer stops before the request (nothing of it reaches the server from
// then on). loseThenStop: carried out, and the writer stops before its answer. refuseAll: this
// request refused, and every move from then on (a server that answers each MOVE 500). dropped:
// not carried out and no answer (a connection the server had closed before the request came).
enum class Fault { none, refuse, lose, stop, loseThenStop, refuseAll, dropped };

// Another writer at work beside ours, just before one of our requests: it puts its package
// ("other") at the empty target with a move that never overwrites, or it removes the package
// moved aside.
enum class Other { putsAtTarget, removesAside };

const char* faultName(Fault f) {
    switch (f) {
        case Fault::none: return "none";
        case Fault::refuse: return "refused";
        case Fault::lose: return "answer lost";
        case Fault::stop: return "stopped before";
        case Fault::loseThenStop: return "stopped after";
        case Fault::refuseAll: return "refused from then on";
        case Fault::dropped: return "dropped unanswered";
    }
    return "?";
}

constexpr StatusCode kRefused = 0x80149001u;
constexpr StatusCode kTaken = 0x80149002u;
constexpr StatusCode kEventBase = 0x80149100u;
constexpr StatusCode kDropped = 0x80149003u;
// A token made long ago on no machine a process can be told on: its writer is gone.
constexpr const char* kDeadToken = "00000001000000000000000000000001";

Seen package(const std::string& identity) {
    Seen s;
    s.exists = true;
    s.whole = true;
    s.identity = identity;
    return s;
}

struct Said {
    Event event;
    std::vector<std::string> places;
};

class MemoryServer : public swapio::Transport {
public:
    std::map<std::string, Seen> places;
    std::map<int, Fault> faults;       // by the number of the request (probes too, from 0)
    std::map<int, Fault> stepFaults;   // by the number of the move or removal (from 0)
    std::map<int, Other> others;       // by the number of the request the other writer comes before
    std::set<std::string> refusedFrom; // every move from these places is refused
    std::set<std::string> unanswered;  // every probe of these places is refused
    bool otherPut = false, otherRemoved = false;   // what the other writer did
    int requests = 0, steps = 0;
    int stopAtCheck = -1;              // the stop check (from 0) that finds a stop signal
    int checks = 0;
    bool stopped = false;              // the writer stopped: nothing more of it reaches the server
    bool refusing = false;             // every move is refused
    std::vector<Said> said;
    int reported = 0;
    bool reportedDone = false;         // a refusal was reported of a request that was carried out

    StatusCode probe(const std::string& place, Seen* out) override {
        Fault f = next(false);
        if (f != Fault::none || unanswered.count(place)) return kRefused;
        auto it = places.find(place);
        *out = it == places.end() ? Seen{} : it->second;
        return 0;
    }
    Answer move(const std::string& from, const std::string& to, Refusal* why) override {
        if ((refusing || refusedFrom.count(from)) && !stopped) {
            next(true);
            return Answer::notDone;
        }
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
    StatusCode report(const Refusal& why) override {
        ++reported;
        if (why.code == "carried out") reportedDone = true;
        return kRefused;
    }
    StatusCode say(Event event, const std::vector<std::string>& named, StatusCode) override {
        said.push_back({event, named});
        bool warning = event == Event::asideLeft || event == Event::stagingLeft || event == Event::restored ||
                       event == Event::orphan || event == Event::leaseDoubted;
        return warning ? 0 : kEventBase + static_cast<StatusCode>(event);
    }
    bool stopRequested() override { return checks++ == stopAtCheck; }
    void pause(int) override {}

    bool saidAny(Event e) const {
        for (const Said& s : said)
            if (s.event == e) return true;
        return false;
    }
    bool named(const std::string& place) const {
        for (const Said& s : said)
            for (const std::string& p : s.places)
                if (p == place) return true;
        return false;
    }
    std::string at(const std::string& place) const {
        auto it = places.find(place);
        return it == places.end() ? std::string() : it->second.identity;
    }

private:
    Fault next(bool step) {
        if (stopped) return Fault::stop;
        if (auto other = others.find(requests); other != others.end()) {
            if (other->second == Other::putsAtTarget && !places.count("T")) {
                places["T"] = package("other");
                otherPut = true;
            }
            if (other->second == Other::removesAside) otherRemoved = places.erase("A") > 0;
        }
        Fault f = faults.count(requests) ? faults[requests] : Fault::none;
        ++requests;
        if (step) {
            if (stepFaults.count(steps)) f = stepFaults[steps];
            ++steps;
        }
        if (f == Fault::stop) stopped = true;
        return f;
    }
    template <class F>
    Answer act(F&& carryOut, Refusal* why) {
        Fault f = next(true);
        why->code.clear();
        if (f == Fault::refuseAll) refusing = true;
        if (f == Fault::stop || f == Fault::refuse || f == Fault::refuseAll) return Answer::notDone;
        if (f == Fault::dropped) {
            why->httpStatus = 0;
            why->sendStatus = kDropped;
            return Answer::notDone;
        }
        bool done = carryOut();
        if (f == Fault::loseThenStop) stopped = true;
        if (f != Fault::none) {
            why->code = done ? "carried out" : "";
            return Answer::notDone;
        }
        why->httpStatus = done ? 0 : 412;
        return done ? Answer::done : Answer::notDone;
    }
};

const swapio::Places kPlaces{"T", "S", "A"};

swapio::Record record(swaprec::Role role, const std::string& place, const Seen& seen,
                      const std::string& token = kDeadToken) {
    swapio::Record r;
    r.role = role;
    r.token = token;
    r.place = place;
    r.seen = seen;
    return r;
}

// The records a later writer finds beside T: the staging and the package moved aside that are
// there.
std::vector<swapio::Record> recordsOf(const MemoryServer& server) {
    std::vector<swapio::Record> records;
    if (server.places.count("S")) records.push_back(record(swaprec::Role::staging, "S", server.places.at("S")));
    if (server.places.count("A")) records.push_back(record(swaprec::Role::aside, "A", server.places.at("A")));
    return records;
}

// The old package is somewhere, or the new one stands at the target.
bool nothingLost(const MemoryServer& server) {
    for (const auto& [place, seen] : server.places)
        if (seen.identity == "old") return true;
    return server.at("T") == "new";
}

swapio::Repair repairOf(MemoryServer& server) {
    Seen target = server.places.count("T") ? server.places["T"] : Seen{};
    return swapio::repair(server, "T", target, recordsOf(server));
}

// A writer after a fault: its repair leaves one package at the target and nothing beside it.
void expectRepaired(MemoryServer state, const std::string& expected) {
    MemoryServer next;
    next.places = state.places;
    swapio::Repair outcome = repairOf(next);
    EXPECT_EQ(outcome.status, 0u);
    EXPECT_EQ(next.places.size(), 1u);
    EXPECT_FALSE(next.at("T").empty());
    if (!expected.empty()) {
        EXPECT_EQ(next.at("T"), expected);
    }
}

bool failedKnown(const MemoryServer& server, StatusCode st) {
    return st != 0 && !server.saidAny(Event::unknown) && !server.saidAny(Event::notInPlace);
}

class SwapMachine : public HostTest {};

// Every step of a replace, in turn refused, carried out with its answer lost, or carried out as
// the server goes dark; and a stop before each step.
TEST_F(SwapMachine, NoStepLosesAPackageOrSaysWhatDidNotHappen) {
    for (int step = 0; step < 4; ++step)
        for (Fault fault : {Fault::refuse, Fault::lose, Fault::loseThenStop}) {
            SCOPED_TRACE("step " + std::to_string(step) + " " + faultName(fault));
            MemoryServer server;
            server.places = {{"T", package("old")}, {"S", package("new")}};
            server.stepFaults[step] = fault;
            StatusCode st = swapio::swapIn(server, kPlaces, package("old"), package("new"), [] { return kTaken; });
            std::set<std::string> ids;
            for (const auto& [place, seen] : server.places) ids.insert(seen.identity);
            EXPECT_TRUE(ids.count("old") || (st == 0 && server.places["T"].identity == "new"));
            bool unknown = !server.said.empty() && (server.said.back().event == Event::unknown ||
                                                    server.said.back().event == Event::notInPlace);
            if (st == 0) {
                EXPECT_EQ(server.places["T"].identity, "new");
                EXPECT_EQ(server.reported, 0) << "a step that was carried out was reported as failed";
            } else if (!unknown) {
                EXPECT_EQ(server.places["T"].identity, "old");
                EXPECT_EQ(server.places.count("S"), server.stopped ? server.places.count("S") : 0u);
                EXPECT_EQ(server.places.count("A"), 0u);
            } else {
                EXPECT_TRUE(server.stopped);   // only a server that stopped answering leaves it open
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

const Fault kFaults[] = {Fault::refuse, Fault::lose, Fault::stop, Fault::loseThenStop, Fault::refuseAll};

// Two faults in one replace (request i, then request j; or a stop signal, then request j): no
// package lost, no step carried out said to have failed, no change by another writer imagined,
// everything of ours left named; and the next writer puts it right.
TEST_F(SwapMachine, PairsOfFaultsInAReplace) {
    MemoryServer clean;
    clean.places = {{"T", package("old")}, {"S", package("new")}};
    ASSERT_EQ(swapio::swapIn(clean, kPlaces, package("old"), package("new"), [] { return kTaken; }), 0u);
    const int n = clean.requests + 4;   // retries after a fault add requests
    int rows = 0;
    for (int i = -2; i < n; ++i)
        for (int j = std::max(i + 1, 0); j < n; ++j)
            for (Fault fi : kFaults)
                for (Fault fj : kFaults) {
                    if (i < 0 && fi != Fault::refuse) continue;   // i < 0: a stop signal at check -i-1
                    SCOPED_TRACE((i < 0 ? "stop signal at check " + std::to_string(-i - 1)
                                        : "request " + std::to_string(i) + " " + faultName(fi)) +
                                 ", request " + std::to_string(j) + " " + faultName(fj));
                    MemoryServer server;
                    server.places = {{"T", package("old")}, {"S", package("new")}};
                    if (i < 0) server.stopAtCheck = -i - 1;
                    else server.faults[i] = fi;
                    server.faults[j] = fj;
                    StatusCode st = swapio::swapIn(server, kPlaces, package("old"), package("new"), [] { return kTaken; });
                    ++rows;
                    ASSERT_TRUE(nothingLost(server));
                    // Only a writer that cannot read back says an answer it lost, with "unknown".
                    EXPECT_TRUE(!server.reportedDone || server.stopped || server.saidAny(Event::unknown))
                        << "a step that was carried out was reported as failed";
                    EXPECT_FALSE(server.saidAny(Event::changed)) << "no other writer was at work";
                    EXPECT_TRUE(st != 0 || server.at("T") == "new");
                    if (!server.stopped) {
                        EXPECT_TRUE(!failedKnown(server, st) || server.at("T") == "old");
                        for (const char* ours : {"S", "A"})
                            EXPECT_TRUE(!server.places.count(ours) || server.named(ours)) << ours << " left unnamed";
                    }
                    const bool newIn = st == 0 || (server.at("T") == "new");
                    expectRepaired(server, newIn ? "new" : failedKnown(server, st) && !server.stopped ? "old" : "");
                }
    EXPECT_GT(rows, 700);
}

// A replace stopped at request i (before it, or right after the server carried it out), then
// the next writer's repair meets a fault at its request j: the repair never leaves the target
// empty without failing (nothing may then be written there), removes a staging only once the
// old package is back or nothing was moved aside, and says a package is back only when it is;
// a third writer then puts everything right.
TEST_F(SwapMachine, PairsOfFaultsAStopAndItsRepair) {
    MemoryServer clean;
    clean.places = {{"T", package("old")}, {"S", package("new")}};
    ASSERT_EQ(swapio::swapIn(clean, kPlaces, package("old"), package("new"), [] { return kTaken; }), 0u);
    int rows = 0;
    for (int i = 0; i < clean.requests; ++i)
        for (Fault stop : {Fault::stop, Fault::loseThenStop}) {
            MemoryServer first;
            first.places = {{"T", package("old")}, {"S", package("new")}};
            first.faults[i] = stop;
            swapio::swapIn(first, kPlaces, package("old"), package("new"), [] { return kTaken; });
            for (int j = 0; j < 10; ++j)
                for (Fault fj : kFaults) {
                    SCOPED_TRACE(std::string("replace ") + faultName(stop) + " request " + std::to_string(i) +
                                 ", its repair: request " + std::to_string(j) + " " + faultName(fj));
                    MemoryServer second;
                    second.places = first.places;
                    second.faults[j] = fj;
                    const bool hadStaging = second.places.count("S") > 0;
                    swapio::Repair outcome = repairOf(second);
                    ++rows;
                    ASSERT_TRUE(nothingLost(second));
                    EXPECT_TRUE(!second.reportedDone || second.stopped || second.saidAny(Event::unknown));
                    EXPECT_FALSE(second.saidAny(Event::changed));
                    if (!second.stopped) {
                        EXPECT_TRUE(!second.at("T").empty() || outcome.status != 0)
                            << "the target is empty, yet a writer may go on";
                        EXPECT_TRUE(!hadStaging || second.places.count("S") || !second.places.count("A") ||
                                    second.at("T") == "old")
                            << "the staging went while the old package stays aside";
                        EXPECT_TRUE(!outcome.restored || second.at("T") == "old");
                    }
                    expectRepaired(second, "");
                }
        }
    EXPECT_GT(rows, 300);
}

// The package moved aside cannot go back (the server refuses every move): the repair fails
// naming where it is, and leaves it and its staging where they are.
TEST_F(SwapMachine, AnOldPackageThatCannotGoBackKeepsTheTargetEmpty) {
    MemoryServer server;
    server.places = {{"A", package("old")}, {"S", package("new")}};
    server.refusing = true;
    swapio::Repair outcome = repairOf(server);
    EXPECT_EQ(outcome.status, kEventBase + static_cast<StatusCode>(Event::setAside));
    EXPECT_EQ(server.places.size(), 2u);
    ASSERT_FALSE(server.said.empty());
    EXPECT_EQ(server.said.back().places, (std::vector<std::string>{"T", "A"}));
    EXPECT_EQ(server.reported, 1);   // the refusal, once the read-back shows it stands
}

// The move back refused once: read back, it is tried again and the old package is back.
TEST_F(SwapMachine, AMoveBackRefusedOnceIsTriedAgain) {
    MemoryServer server;
    server.places = {{"A", package("old")}, {"S", package("new")}};
    server.stepFaults[0] = Fault::refuse;
    swapio::Repair outcome = repairOf(server);
    EXPECT_EQ(outcome.status, 0u);
    EXPECT_TRUE(outcome.restored);
    EXPECT_EQ(server.places.count("A"), 0u);
    ASSERT_EQ(server.places.count("T"), 1u);
    EXPECT_EQ(server.places["T"].identity, "old");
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
    refusing.stepFaults[0] = Fault::refuse;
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
    late.stepFaults[0] = Fault::lose;
    EXPECT_EQ(swapio::swapIn(late, kPlaces, Seen{}, package("new"), [] { return kTaken; }), 0u);
    EXPECT_EQ(late.places["T"].identity, "new");
    EXPECT_EQ(late.reported, 0);
}

// A move into the target that never reached the server (no answer, nothing moved) goes again;
// dropped at each try, the publish fails on it and nothing of it stays.
TEST_F(SwapMachine, AMoveInDroppedUnansweredGoesAgain) {
    struct Row {
        const char* name;
        bool first;        // a first publish, else a replace (the move in is its second step)
        int drops;         // the move in dropped this many times in a row
        bool published;
    };
    const Row rows[] = {
        {"first publish, dropped once", true, 1, true},
        {"first publish, dropped at each of its tries", true, 3, false},
        {"replace, dropped twice", false, 2, true},
        {"replace, dropped at each of its tries", false, 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryServer server;
        server.places = {{"S", package("new")}};
        if (!row.first) server.places["T"] = package("old");
        const int moveIn = row.first ? 0 : 1;
        for (int d = 0; d < row.drops; ++d) server.stepFaults[moveIn + d] = Fault::dropped;
        const Seen old = row.first ? Seen{} : package("old");
        StatusCode st = swapio::swapIn(server, kPlaces, old, package("new"), [] { return kTaken; });
        if (row.published) {
            EXPECT_EQ(st, 0u);
            EXPECT_EQ(server.places.size(), 1u);
            EXPECT_EQ(server.at("T"), "new");
        } else {
            EXPECT_TRUE(failedKnown(server, st)) << std::hex << st;
            EXPECT_EQ(server.at("T"), row.first ? "" : "old");
            EXPECT_EQ(server.places.size(), row.first ? 0u : 1u);
        }
    }
}

// What a publish stopped after each of its steps leaves, put right by the next writer: the old
// package back when the new one never stood at the target, the new one kept when it did; no
// record of ours stays. A live writer's records are left to it.
TEST_F(SwapMachine, TheNextWriterFinishesOrUndoesAnInterruptedSwap) {
    Seen dead = package("new");   // a staging without a lease whose token is old: its writer is gone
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
        std::vector<swapio::Record> records = recordsOf(server);
        Seen target = server.places.count("T") ? server.places["T"] : Seen{};
        swapio::Repair outcome = swapio::repair(server, "T", target, records);
        EXPECT_EQ(outcome.status, 0u);
        EXPECT_EQ(server.places.size(), 1u);
        EXPECT_EQ(server.places["T"].identity, c.atTarget);
        EXPECT_EQ(target.identity, c.atTarget);
        std::string aside;
        EXPECT_EQ(swapio::readerVerdict(records, &aside),
                  c.places.count("A") ? swapio::Verdict::interrupted : swapio::Verdict::none);
    }
    // A writer at work (its lease runs) between its moves: nothing is touched, and the refusal
    // names where the old package is.
    MemoryServer busy;
    Seen live = package("new");
    live.lease = swaprec::newLease(kDeadToken);
    busy.places = {{"A", package("old")}, {"S", live}};
    std::vector<swapio::Record> records = recordsOf(busy);
    Seen target;
    swapio::Repair outcome = swapio::repair(busy, "T", target, records);
    EXPECT_EQ(outcome.status, kEventBase + static_cast<StatusCode>(Event::busy));
    ASSERT_FALSE(busy.said.empty());
    EXPECT_EQ(busy.said.back().places, (std::vector<std::string>{"T", "A"}));
    EXPECT_EQ(busy.places.size(), 2u);
    std::string aside;
    EXPECT_EQ(swapio::readerVerdict(records, &aside), swapio::Verdict::busy);
    EXPECT_EQ(aside, "A");
}

StatusCode eventStatus(Event e) { return kEventBase + static_cast<StatusCode>(e); }

// Another writer fills the target, or removes the package moved aside, before any one request
// of a replace (alone, or with a refusal besides) or of the repair of a stopped one: its package
// is never moved away for good nor removed, ours is lost only by its own hand, a success means
// the new package stands at the target, a staging stays while the old package is not back, and
// the target is never left empty without a failure.
TEST_F(SwapMachine, AnotherWriterBeforeAnyRequest) {
    MemoryServer clean;
    clean.places = {{"T", package("old")}, {"S", package("new")}};
    ASSERT_EQ(swapio::swapIn(clean, kPlaces, package("old"), package("new"), [] { return kTaken; }), 0u);
    auto holdsOther = [](const MemoryServer& s) {
        for (const auto& [place, seen] : s.places)
            if (seen.identity == "other") return true;
        return false;
    };
    auto otherName = [](Other o) { return o == Other::putsAtTarget ? "another writer puts at T" : "another writer removes A"; };
    int rows = 0;
    for (Other other : {Other::putsAtTarget, Other::removesAside})
        for (int i = -1; i < clean.requests; ++i)   // -1: no refusal besides
            for (int j = 0; j < clean.requests + 6; ++j) {
                SCOPED_TRACE(std::string(otherName(other)) + " before request " + std::to_string(j) +
                             (i < 0 ? "" : ", request " + std::to_string(i) + " refused"));
                MemoryServer server;
                server.places = {{"T", package("old")}, {"S", package("new")}};
                if (i >= 0) server.faults[i] = Fault::refuse;
                server.others[j] = other;
                StatusCode st = swapio::swapIn(server, kPlaces, package("old"), package("new"), [] { return kTaken; });
                ++rows;
                EXPECT_TRUE(st != 0 || server.at("T") == "new");
                EXPECT_EQ(holdsOther(server), server.otherPut);
                EXPECT_TRUE(other == Other::removesAside || nothingLost(server));
                EXPECT_TRUE(server.places.count("S") || server.at("T") == "old" || server.at("T") == "new" ||
                            !server.otherRemoved)
                    << "the staging went while the old package is not back";
                for (const char* ours : {"S", "A"})
                    EXPECT_TRUE(!server.places.count(ours) || server.named(ours)) << ours << " left unnamed";
            }
    // The repair of every state a stopped replace leaves, met by the other writer.
    for (int i = 0; i < clean.requests; ++i)
        for (Fault stop : {Fault::stop, Fault::loseThenStop}) {
            MemoryServer first;
            first.places = {{"T", package("old")}, {"S", package("new")}};
            first.faults[i] = stop;
            swapio::swapIn(first, kPlaces, package("old"), package("new"), [] { return kTaken; });
            const bool between = !first.places.count("T") && first.places.count("A") && first.places.count("S");
            for (Other other : {Other::putsAtTarget, Other::removesAside})
                for (int j = 0; j < 10; ++j) {
                    SCOPED_TRACE(std::string("replace ") + faultName(stop) + " request " + std::to_string(i) + ", then " +
                                 otherName(other) + " before repair request " + std::to_string(j));
                    MemoryServer second;
                    second.places = first.places;
                    second.others[j] = other;
                    swapio::Repair outcome = repairOf(second);
                    ++rows;
                    EXPECT_TRUE(!second.at("T").empty() || outcome.status != 0)
                        << "the target is empty, yet a writer may go on";
                    EXPECT_TRUE(!outcome.restored || second.at("T") == "old");
                    EXPECT_EQ(holdsOther(second), second.otherPut);
                    EXPECT_TRUE(other == Other::removesAside || nothingLost(second));
                    // The staging goes only once the target holds a package again, the old one kept.
                    EXPECT_TRUE(!between || second.places.count("S") ||
                                (!second.at("T").empty() && (second.at("T") == "old" || second.places.count("A"))))
                        << "the staging went while the old package is not back";
                }
        }
    EXPECT_GT(rows, 250);
}

// The move back of the package an interrupted replace moved aside, decided by what is there
// after each try: another writer's package at the target is left there and the old one is not
// removed; an aside removed by another writer is no refusal and nothing is guessed; a read-back
// that fails is asked again on the next try, and a last one that fails says the outcome is not
// known.
TEST_F(SwapMachine, AMoveBackIsDecidedByWhatIsThere) {
    struct Case {
        const char* label;
        std::function<void(MemoryServer&)> fault;
        StatusCode status;
        std::map<std::string, std::string> after;   // place: identity
        Event said;
        int reported;
    } cases[] = {
        {"another writer's package at the target already when the repair looks",
         [](MemoryServer& s) { s.places["T"] = package("other"); }, 0, {{"T", "other"}, {"A", "old"}}, Event::orphan, 0},
        {"another writer fills the target before the move back",
         [](MemoryServer& s) { s.others[0] = Other::putsAtTarget; }, 0, {{"T", "other"}, {"A", "old"}}, Event::orphan, 0},
        {"the move back refused, another writer fills the target before it is tried again",
         [](MemoryServer& s) { s.stepFaults[0] = Fault::refuse, s.others[3] = Other::putsAtTarget; }, 0,
         {{"T", "other"}, {"A", "old"}}, Event::orphan, 0},
        {"another writer removes the aside before the move back",
         [](MemoryServer& s) { s.others[0] = Other::removesAside; }, eventStatus(Event::unknown), {{"S", "new"}},
         Event::unknown, 0},
        {"the move back carried out, its answer lost: read back, the package is back",
         [](MemoryServer& s) { s.stepFaults[0] = Fault::lose; }, 0, {{"T", "old"}}, Event::restored, 0},
        {"the move back refused, the aside's read-back not answered: tried again",
         [](MemoryServer& s) { s.stepFaults[0] = Fault::refuse, s.faults[2] = Fault::refuse; }, 0, {{"T", "old"}},
         Event::restored, 0},
        {"every move back refused, the last read-back of the aside not answered",
         [](MemoryServer& s) { s.refusedFrom = {"A"}, s.faults[8] = Fault::refuse; }, eventStatus(Event::unknown),
         {{"A", "old"}, {"S", "new"}}, Event::unknown, 0},
        {"every move back refused, the aside seen there", [](MemoryServer& s) { s.refusedFrom = {"A"}; },
         eventStatus(Event::setAside), {{"A", "old"}, {"S", "new"}}, Event::setAside, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MemoryServer server;
        server.places = {{"A", package("old")}, {"S", package("new")}};
        c.fault(server);
        Seen target = server.places.count("T") ? server.places["T"] : Seen{};
        swapio::Repair outcome = swapio::repair(server, "T", target, recordsOf(server));
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.restored, c.after.count("T") && c.after.at("T") == "old");
        std::map<std::string, std::string> after;
        for (const auto& [place, seen] : server.places) after[place] = seen.identity;
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(target.identity, server.at("T"));
        ASSERT_FALSE(server.said.empty());
        EXPECT_EQ(server.said.back().event, c.said);
        EXPECT_EQ(server.reported, c.reported);
    }
    // The same two meddlers during a replace's own move back, after its new package was refused.
    for (Other other : {Other::putsAtTarget, Other::removesAside}) {
        MemoryServer server;
        server.places = {{"T", package("old")}, {"S", package("new")}};
        server.stepFaults[1] = Fault::refuse;   // S -> T
        server.others[5] = other;               // before the move back A -> T
        StatusCode st = swapio::swapIn(server, kPlaces, package("old"), package("new"), [] { return kTaken; });
        EXPECT_NE(st, 0u);
        EXPECT_EQ(server.at("S"), "new");
        EXPECT_EQ(server.at("A"), other == Other::putsAtTarget ? "old" : "");
        EXPECT_EQ(server.at("T"), other == Other::putsAtTarget ? "other" : "");
        ASSERT_FALSE(server.said.empty());
        EXPECT_EQ(server.said.back().event, other == Other::putsAtTarget ? Event::notInPlace : Event::unknown);
        EXPECT_EQ(server.reported, 1);   // the refused move in, only
    }
}

const std::string kNewerDeadToken = "00000002000000000000000000000001";

// Two replaces stopped between their moves (the newer one's repair failed too): the newer one's
// package cannot go back, so the target stays empty and the older one's records wait; nothing is
// put at the target while a newer package is set aside.
TEST_F(SwapMachine, TwoInterruptedReplacesOnlyTheNewerOnesMoveBackRefused) {
    MemoryServer server;
    server.places = {{"A1", package("old1")}, {"S1", package("new1")}, {"A2", package("old2")}, {"S2", package("new2")}};
    server.refusedFrom = {"A2"};
    std::vector<swapio::Record> records{
        record(swaprec::Role::aside, "A1", server.places["A1"]), record(swaprec::Role::staging, "S1", server.places["S1"]),
        record(swaprec::Role::aside, "A2", server.places["A2"], kNewerDeadToken),
        record(swaprec::Role::staging, "S2", server.places["S2"], kNewerDeadToken)};
    Seen target;
    swapio::Repair outcome = swapio::repair(server, "T", target, records);
    EXPECT_EQ(outcome.status, eventStatus(Event::setAside));
    EXPECT_FALSE(outcome.restored);
    EXPECT_EQ(server.places.size(), 4u);
    EXPECT_FALSE(target.exists);
    ASSERT_FALSE(server.said.empty());
    EXPECT_EQ(server.said.back().places, (std::vector<std::string>{"T", "A2"}));
    std::string aside;
    EXPECT_EQ(swapio::readerVerdict(records, &aside), swapio::Verdict::interrupted);
    EXPECT_EQ(aside, "A2");
}

// A reader that finds the target empty names an interrupted update as one only by its staging's
// mark of that update's own token: a mark copied along from an earlier update, or a staging gone
// or without the mark (a replace, or an older writer), leave it "a replace or an update".
TEST_F(SwapMachine, AnInterruptedUpdateIsToldByItsStagingsMark) {
    struct Case {
        const char* label;
        const char* mark;        // the staging's stagedUpdate; nullptr: no staging left
        swapio::Verdict verdict;
    };
    const Case cases[] = {
        {"its own token", kDeadToken, swapio::Verdict::interruptedUpdate},
        {"an earlier update's token", kNewerDeadToken.c_str(), swapio::Verdict::interrupted},
        {"no mark", "", swapio::Verdict::interrupted},
        {"no staging", nullptr, swapio::Verdict::interrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<swapio::Record> records{record(swaprec::Role::aside, "A", package("old"))};
        Seen staged = package("new");
        if (c.mark) {
            staged.stagedUpdate = c.mark;
            records.push_back(record(swaprec::Role::staging, "S", staged));
        }
        std::string aside;
        EXPECT_EQ(swapio::readerVerdict(records, &aside), c.verdict);
        EXPECT_EQ(aside, "A");
    }
}

// A newer writer at work (its staging's lease runs, nothing moved aside yet) beside an older
// stopped replace's pair: a reader is told a writer is at work and where the old package is; a
// repair leaves the live staging alone and undoes the stopped replace.
TEST_F(SwapMachine, ANewerLiveStagingBesideAnOlderStoppedPair) {
    Seen live = package("newer");
    live.lease = swaprec::newLease(kNewerDeadToken);
    MemoryServer server;
    server.places = {{"A", package("old")}, {"S", package("new")}, {"S2", live}};
    std::vector<swapio::Record> records{record(swaprec::Role::aside, "A", server.places["A"]),
                                        record(swaprec::Role::staging, "S", server.places["S"]),
                                        record(swaprec::Role::staging, "S2", live, kNewerDeadToken)};
    std::string aside;
    EXPECT_EQ(swapio::readerVerdict(records, &aside), swapio::Verdict::busy);
    EXPECT_EQ(aside, "A");
    Seen target;
    swapio::Repair outcome = swapio::repair(server, "T", target, records);
    EXPECT_EQ(outcome.status, 0u);
    EXPECT_TRUE(outcome.restored);
    EXPECT_EQ(server.at("T"), "old");
    EXPECT_EQ(server.at("S2"), "newer");
    EXPECT_EQ(server.places.size(), 2u);
}

// Another repairer put the old package back after this writer listed the records: the package
// it listed aside is not named as left (the target holds it, or it is gone from where it was);
// the dead staging goes. One still aside while the target holds a later package is named.
TEST_F(SwapMachine, AnAsideAnotherRepairerPutBackIsNotNamedAsLeft) {
    struct Row {
        const char* label;
        std::map<std::string, Seen> places;
        bool orphan;
        bool asideUnanswered = false;   // a probe of the aside is not answered
    } rows[] = {
        {"the target holds it again", {{"T", package("old")}, {"S", package("new")}}, false},
        {"the target holds it again, the aside not seen", {{"T", package("old")}, {"S", package("new")}}, false, true},
        {"gone from aside, the target holds a later one", {{"T", package("later")}, {"S", package("new")}}, false},
        {"still aside, the target holds a later one",
         {{"T", package("later")}, {"S", package("new")}, {"A", package("old")}}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        MemoryServer server;
        server.places = row.places;
        if (row.asideUnanswered) server.unanswered.insert("A");
        std::vector<swapio::Record> records = {record(swaprec::Role::staging, "S", package("new")),
                                               record(swaprec::Role::aside, "A", package("old"))};
        Seen target = server.places["T"];
        swapio::Repair outcome = swapio::repair(server, "T", target, records);
        EXPECT_EQ(outcome.status, 0u);
        EXPECT_EQ(server.saidAny(Event::orphan), row.orphan);
        EXPECT_EQ(server.places.count("S"), 0u);
        if (row.places.count("A")) EXPECT_EQ(server.at("A"), "old");   // never removed on a guess
    }
}

// A token of this machine's writer (time, machine, process, serial), with another process and
// time.
std::string tokenOf(int64_t made, unsigned pid, bool thisMachine = true) {
    std::string mine = swaprec::newToken();
    char text[33];
    std::snprintf(text, sizeof text, "%08x%s%08x%08x", static_cast<unsigned>(made),
                  thisMachine ? mine.substr(8, 8).c_str() : "0badf00d", pid, 7u);
    return text;
}

// Whether a writer is still at work, told from its lease's end (a margin for clocks that differ;
// an end further ahead than any lease is not believed) or, before it wrote one, from its token.
TEST_F(SwapMachine, LeaseEndsAndTokensTellALiveWriterFromAStoppedOne) {
    const int64_t now = swaprec::nowSeconds(), margin = swaprec::clockMargin();
    struct LeaseRow {
        const char* label;
        int64_t untilFromNow;
        bool alive, doubted;
    } leases[] = {
        {"ends in a lease time", swaprec::leaseSeconds(), true, false},
        {"ended 10 s ago (its clock runs behind)", -10, true, false},
        {"ended longer ago than the margin", -margin - 1, false, false},
        {"ends 4000 s from now", 4000, false, true},
    };
    for (const LeaseRow& row : leases) {
        SCOPED_TRACE(row.label);
        Seen staging = package("new");
        staging.lease = swaprec::newLease(kDeadToken);
        staging.lease.process = "elsewhere:1";
        staging.lease.until = now + row.untilFromNow;
        EXPECT_EQ(swaprec::leaseAlive(staging.lease), row.alive);
        EXPECT_EQ(swaprec::leaseDoubted(staging.lease), row.doubted);
        // Between its moves: a live writer is left to it; a stopped one's replace is undone.
        MemoryServer server;
        server.places = {{"A", package("old")}, {"S", staging}};
        swapio::Repair outcome = repairOf(server);
        EXPECT_EQ(outcome.status != 0, row.alive);
        EXPECT_EQ(server.at("T"), row.alive ? "" : "old");
        EXPECT_EQ(server.saidAny(Event::leaseDoubted), row.doubted);
    }
    struct TokenRow {
        const char* label;
        std::string token;
        bool alive;
    } tokens[] = {
        {"this machine, its process at work", swaprec::newToken(), true},
        {"this machine, its process ended", tokenOf(now, 999999999u), false},
        {"another machine, made now", tokenOf(now, 999999999u, false), true},
        {"made longer ago than a lease and the margin", tokenOf(now - swaprec::leaseSeconds() - margin - 1, 1u, false),
         false},
        {"made further ahead than a lease can end", tokenOf(now + 4000, 1u, false), false},
    };
    for (const TokenRow& row : tokens) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(swaprec::stagingAlive(swaprec::Lease{}, row.token), row.alive);
    }
    // A running lease's writer is looked up by its process number only when its identity is of
    // this machine and PID namespace ("HOST:PID@BOOT.PIDNS"); any other is taken at its lease.
    const std::string self = swaprec::newLease(kDeadToken).process;
    const size_t colon = self.rfind(':', self.find('@')), at = self.find('@'), dot = self.rfind('.');
    ASSERT_TRUE(colon != std::string::npos && at != std::string::npos && dot > at) << self;
    const std::string host = self.substr(0, colon), boot = self.substr(at + 1, dot - at - 1);
    const std::string pidns = self.substr(dot + 1), gone = "999999999";
    struct WriterRow {
        const char* label;
        std::string process;
        bool alive;
    } writers[] = {
        {"this process", self, true},
        {"this machine and PID namespace, its process ended", host + ":" + gone + "@" + boot + "." + pidns, false},
        {"same host name, another PID namespace", host + ":" + gone + "@" + boot + "." + pidns + "1", true},
        {"same host name, another boot", host + ":" + gone + "@" + std::string(boot.size(), 'f') + "." + pidns, true},
        {"same host name, an older build's HOST:PID", host + ":" + gone, true},
    };
    for (const WriterRow& row : writers) {
        SCOPED_TRACE(row.label);
        swaprec::Lease lease = swaprec::newLease(kDeadToken);
        lease.process = row.process;
        EXPECT_EQ(swaprec::leaseAlive(lease), row.alive);
    }
}

// Own names: found for their target only, long names hashed; leases read back as written.
TEST_F(SwapMachine, OwnNamesAndLeases) {
    const std::string t = "0123456789abcdef0123456789abcdef";
    std::string token;
    std::string name = swaprec::ownName(".qelstage-", t, "pkg");
    EXPECT_EQ(name, ".qelstage-" + t + "-pkg");
    EXPECT_EQ(swaprec::readOwnName(swaprec::kDavWords, name, "pkg", &token), swaprec::Role::staging);
    EXPECT_EQ(token, t);
    EXPECT_EQ(swaprec::readOwnName(swaprec::kDavWords, name, "pkg2", &token), swaprec::Role::none);
    EXPECT_EQ(swaprec::readOwnName(swaprec::kDavWords, ".qeltrash-" + t + "-pkg2", "pkg", &token), swaprec::Role::none);
    EXPECT_EQ(swaprec::readOwnName(swaprec::kDavWords, ".qeltrash-0123456789abcdef-pkg", "pkg", &token),
              swaprec::Role::none);
    std::string longName(300, 'x');
    std::string hashed = swaprec::ownName("qelold-", t, longName);
    EXPECT_LE(hashed.size(), 200u);
    EXPECT_EQ(swaprec::readOwnName(swaprec::kSiteWords, hashed, longName, &token), swaprec::Role::aside);
    EXPECT_EQ(swaprec::readOwnName(swaprec::kSiteWords, hashed, longName + "y", &token), swaprec::Role::none);
    EXPECT_NE(swaprec::newToken(), swaprec::newToken());

    swaprec::Lease lease = swaprec::newLease(t, "<opaquelocktoken:abc>");
    swaprec::Lease back = swaprec::readLease(swaprec::leaseText(lease));
    EXPECT_TRUE(back.present && back.lock == "<opaquelocktoken:abc>" && back.until == lease.until);
    EXPECT_TRUE(swaprec::leaseAlive(back));
    const size_t at = lease.process.find('@');
    back.process = lease.process.substr(0, lease.process.rfind(':', at)) + ":999999999" + lease.process.substr(at);
    EXPECT_FALSE(swaprec::leaseAlive(back));   // its process has ended
    back.process = "elsewhere:1";
    back.until = swaprec::nowSeconds() - 3600;
    EXPECT_FALSE(swaprec::leaseAlive(back));   // another machine's, run out
    EXPECT_FALSE(swaprec::readLease("not a lease").present);
    EXPECT_FALSE(swaprec::readLease(t + " -666  ").present);   // no process named
}

}  // namespace
