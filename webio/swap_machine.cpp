// The staged swap, its read-backs after answers that did not come, and the repair of what a
// stopped publish left.
#include "webio/swap_machine.h"
#include <map>
#include "common/host_services.h"
#include "common/journal_message.h"

namespace swapio {

void Transport::pause(int attempt) { vxSleep(50 << attempt, 0, 0); }

StatusCode saySwapStatus(Journal* journal, StatusCode status, const std::vector<std::string>& texts) {
    std::vector<Insertion> ins;
    for (const std::string& t : texts) ins.push_back(insText(t.data(), static_cast<int64_t>(t.size())));
    if (status & 0x80000000u) pubJournalMessage(journal, 4, status, ins);
    else vxMessageIssue(status, ins.data(), static_cast<int32_t>(ins.size()));
    return status;
}

std::string busyDetail(std::string_view shownAside) {
    if (shownAside.empty()) return "it held no package before";
    return "the package that was there is at " + std::string(shownAside) + " until then";
}

namespace {

constexpr int kMoveBackTries = 3;

bool holds(const Seen& at, const Seen& package) { return at.exists && at.identity == package.identity; }

// Both places as they are now; false when either cannot be read.
bool readBack(Transport& t, const std::string& a, Seen* atA, const std::string& b, Seen* atB) {
    bool first = t.probe(a, atA) == 0;
    bool second = t.probe(b, atB) == 0;
    return first && second;
}

// What became of a move back to the target: the package is there; the target holds another
// one; the package stays where it was (refused each time); or neither can be told.
enum class Back { back, taken, left, unknown };

// Moves `package` from `from` back to the empty target. A move refused or unanswered is read
// back and tried again: the package is back only when the target is seen holding it, or the
// move was answered done and the target cannot be read. *why: the last refusal.
Back moveBack(Transport& t, const std::string& from, const std::string& target, const Seen& package, Seen* targetNow,
              Refusal* why) {
    for (int attempt = 0;; ++attempt) {
        const bool moved = t.move(from, target, why) == Answer::done;
        Seen atTarget, atFrom;
        const bool readTarget = t.probe(target, &atTarget) == 0;
        if (readTarget ? holds(atTarget, package) : moved) {
            *targetNow = readTarget ? atTarget : package;
            return Back::back;
        }
        const bool known = readTarget && t.probe(from, &atFrom) == 0;
        if (known && atTarget.exists) {
            *targetNow = atTarget;
            return Back::taken;
        }
        if (known && !atFrom.exists) return Back::unknown;   // gone from both places: not ours to guess
        // Refused, and nothing moved: tried again. A move answered done that the places do not
        // show is no refusal to report.
        if (attempt + 1 == kMoveBackTries) return known && !moved ? Back::left : Back::unknown;
        t.pause(attempt);
    }
}

// Moves the old package back to the target, then the staging goes; the failure that led here
// stays the publish's status unless nothing could be put back.
StatusCode rollBack(Transport& t, const Places& p, const Seen& old, StatusCode cause) {
    Refusal why;
    Seen now;
    const Back back = moveBack(t, p.aside, p.target, old, &now, &why);
    if (back == Back::back) {
        dropStaging(t, p.staging);
        return cause;
    }
    StatusCode reported = back == Back::left ? t.report(why) : 0;
    return t.say(back == Back::unknown ? Event::unknown : Event::notInPlace, {p.target, p.aside, p.staging},
                 cause ? cause : reported);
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
    if (t.move(p.target, p.aside, &why) == Answer::done) {
        // Moved: what went aside cannot be told from the package checked unless it is read. Not
        // read (the probe asked again already), it goes back before the failure is said.
        if (StatusCode st = t.probe(p.aside, &as)) return rollBack(t, p, old, st);
        if (!as.exists) return t.say(Event::unknown, {p.target, p.aside, p.staging}, 0);
    } else if (!readBack(t, p.target, &at, p.aside, &as)) {
        return t.say(Event::unknown, {p.target, p.aside, p.staging}, t.report(why));
    } else if (!as.exists) {
        // Not done: nothing of ours moved. The target holds the old package still (the move was
        // refused), or another writer's now.
        StatusCode st = holds(at, old) ? t.report(why) : t.say(Event::changed, {p.target}, 0);
        dropStaging(t, p.staging);
        return st;
    }
    // What went aside must be the package this publish checked; another writer's goes back.
    if (!holds(as, old)) {
        Refusal back;
        Seen now;
        const Back done = moveBack(t, p.aside, p.target, as, &now, &back);
        if (done != Back::back) {
            StatusCode reported = done == Back::left ? t.report(back) : 0;
            return t.say(done == Back::unknown ? Event::unknown : Event::notInPlace, {p.target, p.aside, p.staging},
                         reported);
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

// By token; a token begins with the time it was made, so the newest come last.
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

// A lease no clock that is right can have written is taken as ended, and named.
void sayDoubted(Transport& t, const Pair& pair) {
    if (!pair.staging || !swaprec::leaseDoubted(pair.staging->seen.lease)) return;
    const int64_t ahead = pair.staging->seen.lease.until - swaprec::nowSeconds();
    t.say(Event::leaseDoubted, {pair.staging->place, std::to_string(ahead)}, 0);
}

// A package moved aside that the target does not hold: named as left, unless another writer
// put it back meanwhile (the target holds it, or it is no longer where it was listed).
void sayOrphan(Transport& t, const std::string& target, const Seen& targetNow, const Record& aside) {
    if (holds(targetNow, aside.seen)) return;
    Seen now;
    if (t.probe(aside.place, &now) == 0 && !now.exists) return;
    t.say(Event::orphan, {aside.place, target}, 0);
}

// The package moved aside goes back to the empty target, and only then its staging. One that
// cannot be put back stays where it is, with its staging, and T must stay empty.
void restoreAside(Transport& t, const std::string& target, Seen& targetNow, const Pair& pair, Repair* out) {
    const Record& aside = *pair.aside;
    Refusal why;
    switch (moveBack(t, aside.place, target, aside.seen, &targetNow, &why)) {
        case Back::back:
            out->restored = true;
            t.say(Event::restored, {target, aside.place}, 0);
            if (pair.staging) dropStaging(t, pair.staging->place);
            return;
        case Back::taken:
            // Another writer filled the target meanwhile: its new package was never in place and
            // goes; the old one is not removed on a guess.
            if (pair.staging) dropStaging(t, pair.staging->place);
            sayOrphan(t, target, targetNow, aside);
            return;
        case Back::left:
            out->status = t.say(Event::setAside, {target, aside.place}, t.report(why));
            return;
        case Back::unknown: {
            std::vector<std::string> places{target, aside.place};
            if (pair.staging) places.push_back(pair.staging->place);
            out->status = t.say(Event::unknown, places, 0);
            return;
        }
    }
}

void removeAside(Transport& t, const Record& aside) {
    Refusal why;
    if (t.remove(aside.place, &why) == Answer::done) return;
    Seen now;
    if (t.probe(aside.place, &now) != 0 || now.exists) t.say(Event::asideLeft, {aside.place}, 0);
}

}  // namespace

Repair repair(Transport& t, const std::string& target, Seen& targetNow, const std::vector<Record>& records) {
    Repair out;
    const std::map<std::string, Pair> pairs = byToken(records);
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        const Pair& pair = it->second;
        sayDoubted(t, pair);
        const bool alive = stagingAlive(pair);
        if (!pair.aside) {
            if (pair.staging && !alive) dropStaging(t, pair.staging->place);
        } else if (out.status != 0) {
            // T is empty and stays so: an older replace's leftovers wait for the next writer.
        } else if (alive) {
            if (!targetNow.exists) out.status = t.say(Event::busy, {target, pair.aside->place}, 0);
        } else if (!targetNow.exists) {
            restoreAside(t, target, targetNow, pair, &out);
        } else if (!pair.staging) {
            removeAside(t, *pair.aside);   // its new package went in: the old one is no one's any more
        } else {
            // The target took a later package meanwhile: the new one was never in place and goes;
            // the old one is not removed on a guess.
            dropStaging(t, pair.staging->place);
            sayOrphan(t, target, targetNow, *pair.aside);
        }
    }
    return out;
}

Verdict readerVerdict(const std::vector<Record>& records, std::string* aside) {
    Verdict verdict = Verdict::none;
    aside->clear();
    const std::map<std::string, Pair> pairs = byToken(records);
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        const Pair& pair = it->second;
        if (pair.aside && aside->empty()) *aside = pair.aside->place;
        if (stagingAlive(pair)) verdict = Verdict::busy;
        else if (pair.aside && verdict == Verdict::none)
            verdict = pair.staging && pair.staging->seen.stagedUpdate == it->first ? Verdict::interruptedUpdate
                                                                                   : Verdict::interrupted;
    }
    return verdict;
}

}  // namespace swapio
