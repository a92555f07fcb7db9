// The staged swap, its read-backs after answers that did not come, and the repair of what a
// stopped publish left.
#include "webio/swap_machine.h"
#include <map>

namespace swapio {
namespace {

bool holds(const Seen& at, const Seen& package) { return at.exists && at.identity == package.identity; }

// Both places as they are now; false when either cannot be read.
bool readBack(Transport& t, const std::string& a, Seen* atA, const std::string& b, Seen* atB) {
    bool first = t.probe(a, atA) == 0;
    bool second = t.probe(b, atB) == 0;
    return first && second;
}

// Moves the old package back to the target, then the staging goes; the failure that led here
// stays the publish's status unless nothing could be put back.
StatusCode rollBack(Transport& t, const Places& p, const Seen& old, StatusCode cause) {
    Refusal why;
    if (t.move(p.aside, p.target, &why) != Answer::done) {
        Seen at;
        if (t.probe(p.target, &at) != 0 || !holds(at, old)) {
            StatusCode reported = t.report(why);
            return t.say(Event::notInPlace, {p.target, p.aside, p.staging}, cause ? cause : reported);
        }
    }
    dropStaging(t, p.staging);
    return cause;
}

// What a replace stopped before its first move leaves: the staging goes.
StatusCode stoppedBefore(Transport& t, const Places& p) {
    dropStaging(t, p.staging);
    return t.say(Event::stopped, {p.target}, 0);
}

StatusCode swapFirst(Transport& t, const Places& p, const Seen& fresh, const std::function<StatusCode()>& taken) {
    if (t.stopRequested()) return stoppedBefore(t, p);
    Refusal why;
    if (t.move(p.staging, p.target, &why) == Answer::done) return 0;
    Seen at, st;
    bool known = readBack(t, p.target, &at, p.staging, &st);
    if (holds(at, fresh)) return 0;   // done; its answer was lost
    if (!known || !holds(st, fresh)) return t.say(Event::unknown, {p.target, p.staging}, t.report(why));
    dropStaging(t, p.staging);
    return at.exists ? taken() : t.report(why);
}

// The old package is away from the target: the new one goes in, else the old one back.
StatusCode moveNewIn(Transport& t, const Places& p, const Seen& old, const Seen& fresh) {
    if (t.stopRequested()) return rollBack(t, p, old, t.say(Event::stopped, {p.target}, 0));
    Refusal why;
    if (t.move(p.staging, p.target, &why) != Answer::done) {
        Seen at, st;
        bool known = readBack(t, p.target, &at, p.staging, &st);
        if (!holds(at, fresh)) {
            if (known && holds(st, fresh)) return rollBack(t, p, old, t.report(why));
            return t.say(Event::unknown, {p.target, p.aside, p.staging}, t.report(why));
        }
    }
    // In place: the old package goes. A stop now waits for that step.
    if (t.remove(p.aside, &why) != Answer::done) {
        Seen as;
        if (t.probe(p.aside, &as) != 0 || as.exists) t.say(Event::asideLeft, {p.aside}, 0);
    }
    return 0;
}

StatusCode swapOver(Transport& t, const Places& p, const Seen& old, const Seen& fresh) {
    if (t.stopRequested()) return stoppedBefore(t, p);
    Refusal why;
    Seen at, as;
    bool known = true;
    if (t.move(p.target, p.aside, &why) == Answer::done) {
        known = t.probe(p.aside, &as) == 0;
    } else if ((known = readBack(t, p.target, &at, p.aside, &as)) && !as.exists) {
        // Not done: nothing of ours moved. The target holds the old package still (the move was
        // refused), or another writer's now.
        StatusCode st = holds(at, old) ? t.report(why) : t.say(Event::changed, {p.target}, 0);
        dropStaging(t, p.staging);
        return st;
    }
    if (!known || !as.exists) return t.say(Event::unknown, {p.target, p.aside, p.staging}, t.report(why));
    // What went aside must be the package this publish checked; another writer's goes back.
    if (!holds(as, old)) {
        Refusal back;
        if (t.move(p.aside, p.target, &back) != Answer::done) {
            Seen now;
            if (t.probe(p.target, &now) != 0 || !holds(now, as))
                return t.say(Event::notInPlace, {p.target, p.aside, p.staging}, t.report(back));
        }
        dropStaging(t, p.staging);
        return t.say(Event::changed, {p.target}, 0);
    }
    return moveNewIn(t, p, old, fresh);
}

}  // namespace

void dropStaging(Transport& t, const std::string& staging) {
    Refusal why;
    if (t.remove(staging, &why) == Answer::done) return;
    Seen now;
    if (t.probe(staging, &now) == 0 && !now.exists) return;
    t.say(Event::stagingLeft, {staging}, 0);
}

StatusCode swapIn(Transport& t, const Places& p, const Seen& old, const Seen& fresh,
                  const std::function<StatusCode()>& taken) {
    return old.exists ? swapOver(t, p, old, fresh) : swapFirst(t, p, fresh, taken);
}

namespace {

struct Pair {
    const Record* staging = nullptr;
    const Record* aside = nullptr;
};

std::map<std::string, Pair> byToken(const std::vector<Record>& records) {
    std::map<std::string, Pair> pairs;
    for (const Record& r : records) {
        if (r.role == swaprec::Role::staging && r.seen.exists) pairs[r.token].staging = &r;
        if (r.role == swaprec::Role::aside && r.seen.exists) pairs[r.token].aside = &r;
    }
    return pairs;
}

bool stagingAlive(const Pair& pair) {
    return pair.staging && swaprec::stagingAlive(pair.staging->seen.lease, pair.staging->token);
}

// The package moved aside goes back to the empty target.
void putBack(Transport& t, const std::string& target, Seen& targetNow, const Record& aside, Repair* out) {
    Refusal why;
    Seen now;
    bool back = t.move(aside.place, target, &why) == Answer::done;
    if (t.probe(target, &now) == 0) targetNow = now;
    else if (back) targetNow = aside.seen;
    if (holds(targetNow, aside.seen)) {
        out->restored = true;
        t.say(Event::restored, {target, aside.place}, 0);
        return;
    }
    // Something else took the target meanwhile: the package stays where it is, named.
    t.say(Event::orphan, {aside.place, target}, 0);
}

void removeAside(Transport& t, const Record& aside) {
    Refusal why;
    if (t.remove(aside.place, &why) == Answer::done) return;
    Seen now;
    if (t.probe(aside.place, &now) != 0 || now.exists) t.say(Event::asideLeft, {aside.place}, 0);
}

}  // namespace

StatusCode repair(Transport& t, const std::string& target, Seen& targetNow, const std::vector<Record>& records,
                  Repair* out) {
    *out = Repair{};
    for (const auto& [token, pair] : byToken(records)) {
        const bool alive = stagingAlive(pair);
        if (!pair.aside) {
            if (pair.staging && !alive) dropStaging(t, pair.staging->place);
            continue;
        }
        if (alive) {
            out->busy = true;
        } else if (!targetNow.exists) {
            putBack(t, target, targetNow, *pair.aside, out);
            if (pair.staging && holds(targetNow, pair.aside->seen)) dropStaging(t, pair.staging->place);
        } else if (!pair.staging) {
            removeAside(t, *pair.aside);   // its new package went in: the old one is no one's any more
        } else {
            // The target took a later package meanwhile: the new one was never in place and goes;
            // the old one is not removed on a guess.
            dropStaging(t, pair.staging->place);
            t.say(Event::orphan, {pair.aside->place, target}, 0);
        }
    }
    return 0;
}

Verdict readerVerdict(const std::vector<Record>& records, std::string* aside) {
    Verdict verdict = Verdict::none;
    for (const auto& [token, pair] : byToken(records)) {
        if (stagingAlive(pair)) return Verdict::busy;
        if (pair.aside) {
            verdict = Verdict::interrupted;
            *aside = pair.aside->place;
        }
    }
    return verdict;
}

}  // namespace swapio
