// The stand-ins' shared record (a library of its own, so that every stand-in and the test
// program see one record).
#include "tests/rvbind/standin_recorder.h"
#include <cstring>
#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<std::string> g_events;
thread_local StandInCall t_lastCall;
}  // namespace

void standinNoteEvent(const char* what, const char* subject) {
    std::lock_guard lock(g_mutex);
    g_events.push_back(std::string(what) + " " + subject);
}

int64_t standinNoteCall(int word, const char* name, const int64_t* ints, const double* reals) {
    t_lastCall.word = word;
    t_lastCall.name = name;
    std::memcpy(t_lastCall.ints, ints, sizeof t_lastCall.ints);
    std::memcpy(t_lastCall.reals, reals, sizeof t_lastCall.reals);
    return standinResult(word);
}

std::vector<std::string> standinEvents() {
    std::lock_guard lock(g_mutex);
    return g_events;
}

void standinClearEvents() {
    std::lock_guard lock(g_mutex);
    g_events.clear();
}

StandInCall standinLastCall() { return t_lastCall; }
