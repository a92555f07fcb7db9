// A journal that holds its lines instead of writing them: a request whose failure may still be
// looked up (a lost answer in our own staging, a server that may not answer a question) goes
// through one, and what it said reaches the real journal only when the failure stands. A run
// that recovers prints no ERROR line for the step it recovered from.
#pragma once
#include <string>
#include <vector>
#include "common/host_objects.h"

class HeldJournal : public Journal {
public:
    HeldJournal() : Journal{&keep, &lastOf, &drop, kJournalStamp, 0} {}
    HeldJournal(const HeldJournal&) = delete;
    HeldJournal& operator=(const HeldJournal&) = delete;

    StatusCode last() const { return last_; }
    bool empty() const { return lines_.empty(); }
    // Writes what was held to `to`, in order, and forgets it.
    void pass(Journal* to);
    void forget() { lines_.clear(); }

private:
    struct Line {
        int32_t severity;
        StatusCode status;
        std::vector<Insertion> insertions;   // texts point into `texts`
        std::vector<std::string> texts;
    };
    static StatusCode keep(Journal* self, int32_t severity, StatusCode status, const Insertion* ins, int32_t count);
    static StatusCode lastOf(Journal* self, StatusCode* out);
    static void drop(Journal*) {}

    std::vector<Line> lines_;
    StatusCode last_ = 0;
};
