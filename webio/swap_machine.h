// The staged swap, once for every transport that puts a finished package in place of another:
// the steps, what each answer (or its loss) leads to, and the repair a later writer makes of
// what a stopped one left. A transport supplies the primitives over its own requests: what a
// place holds, a move that never overwrites, a removal, its messages.
//
// Steps (target T, staging S holding the sealed new package N, aside A beside T):
//   over a package O:  T -> A, check A holds O, S -> T, remove A;
//   first publish:     S -> T.
// Before N stands at T, a failure or a stop moves O back (A -> T) and only then removes S; N
// at T is the point after which the publish is done (a stop then finishes the removal of A).
// Every move or removal whose answer did not come, or came as a refusal, is read back (both
// places probed) and decided by what is there; a move back is tried again. S is never removed
// while O is not at T, and A only once N (or a later package) stands at T. Where the read-back
// fails too, the message names every place a package may be.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "common/host_objects.h"
#include "common/status.h"
#include "webio/swap_record.h"

namespace swapio {

// What a place holds.
struct Seen {
    bool exists = false;
    bool whole = false;           // a package with its completion mark
    bool incomplete = false;      // a package still being written (or left so)
    std::string identity;         // tells one package from another (WebDAV: its completion mark,
                                  // SharePoint: its item's ID)
    swaprec::Lease lease;         // a staging's (or a package written in place's) lease
    std::string stagedUpdate;     // a staging's: the token of the update that made it, when one did
};

enum class Answer { done, notDone };   // notDone: refused, or no answer: read back before deciding

// An answer that was no success, kept unreported until a read-back shows it stands (a request
// carried out whose answer was lost is no failure, and no message says it was).
struct Refusal {
    std::string method;
    std::string place;
    int32_t httpStatus = 0;       // 0: none came
    StatusCode sendStatus = 0;    // the request's own failure, else 0
    std::string code, text;       // an in-band error (SharePoint)
};

enum class Event {
    changed,        // the package moved aside was not the one checked (it went back): T
    notInPlace,     // nothing could be put back: T, A, S
    unknown,        // answers lost and nothing could be read back: T and the other places
    stopped,        // a stop signal: T (what this publish began is undone)
    asideLeft,      // warning: the replaced package stays at A
    stagingLeft,    // warning: a staging stays at S
    restored,       // note: an interrupted replace undone, the package is back at T from A
    orphan,         // warning: a package moved aside by an interrupted replace stays at A; T holds a later one
    busy,           // another writer is replacing T right now: T, and A when it moved a package aside
    setAside,       // the package an interrupted replace moved aside could not be put back: T, A (and S)
    leaseDoubted,   // warning: a lease ends further ahead than any can; taken as ended: S, seconds ahead
};

// What a message about a writer between its moves adds: where the package that was at the
// target is meanwhile ("" when it held none).
std::string busyDetail(std::string_view shownAside);

class Transport {
public:
    virtual ~Transport() = default;
    // What the place holds; a failure is reported and returned.
    virtual StatusCode probe(const std::string& place, Seen* out) = 0;
    // A move that never overwrites what the destination holds.
    virtual Answer move(const std::string& from, const std::string& to, Refusal* why) = 0;
    virtual Answer remove(const std::string& place, Refusal* why) = 0;
    // Reports a refusal that stands; its status.
    virtual StatusCode report(const Refusal& why) = 0;
    // Issues the event's message naming the places; returns its status (a warning's: 0). cause:
    // the status of the failure that led here, already reported, or 0.
    virtual StatusCode say(Event event, const std::vector<std::string>& places, StatusCode cause) = 0;
    // A stop signal came (the host's); checked between steps.
    virtual bool stopRequested() = 0;
    // Waits before a move back is tried again (attempt from 0).
    virtual void pause(int attempt);
};

// How a transport says a swap's status: a failure is journalled on its instance journal
// (pubJournalMessage, severity 4), a warning or a note issued at once; returns the status.
StatusCode saySwapStatus(Journal* journal, StatusCode status, const std::vector<std::string>& texts);

struct Places {
    std::string target, staging, aside;
};

// Puts the sealed staging (fresh) in place. old: what the target held when this publish checked
// it last (old.exists false: nothing). taken: the status when a first publish finds the target
// taken meanwhile.
StatusCode swapIn(Transport& t, const Places& p, const Seen& old, const Seen& fresh,
                  const std::function<StatusCode()>& taken);

// Removes a staging this publish made, once nothing depends on it; what stays is named.
void dropStaging(Transport& t, const std::string& staging);

// One own name found beside the target, probed.
struct Record {
    swaprec::Role role = swaprec::Role::none;
    std::string token;
    std::string place;
    Seen seen;
};

struct Repair {
    bool restored = false;   // a package moved aside went back to T
    // Said and not 0 when T is empty and nothing may be written there: a live writer is between
    // its moves, or a package moved aside could not be put back (it stays, with its staging,
    // where it is) or its place is not known.
    StatusCode status = 0;
};

// Puts right what stopped publishes left beside the target (records, each probed; targetNow:
// what T holds, updated when a package goes back there), the newest first. Live writers'
// names are left alone.
Repair repair(Transport& t, const std::string& target, Seen& targetNow, const std::vector<Record>& records);

// What a reader that found the target empty makes of the records: nothing of ours, a live
// writer at work (busy), or an interrupted replace or update (interruptedUpdate when the
// staging shows it was an update's; a staging without that mark may be either); *aside: where
// the newest package moved aside is ("" when none is).
enum class Verdict { none, busy, interrupted, interruptedUpdate };
Verdict readerVerdict(const std::vector<Record>& records, std::string* aside);

}  // namespace swapio
