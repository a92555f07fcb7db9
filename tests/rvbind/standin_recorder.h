// The record the stand-in client libraries keep: which library loaded and unloaded, which
// names were resolved (in order), and each thread's last call with its arguments.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr int kStandInInts = 10;    // six in registers, four on the stack
constexpr int kStandInReals = 10;   // eight in registers, two on the stack

struct StandInCall {
    int word = 0;
    const char* name = nullptr;
    int64_t ints[kStandInInts] = {};
    double reals[kStandInReals] = {};
};

// Every stand-in function has this signature and answers standinResult(its word).
using StandInFn = int64_t (*)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                              int64_t, double, double, double, double, double, double, double, double, double,
                              double);

constexpr int64_t standinResult(int word) {
    return static_cast<int64_t>((uint64_t{0x5256} + word) << 40 | 0x52560000u | static_cast<uint32_t>(word));
}

// Called by the stand-in libraries.
void standinNoteEvent(const char* what, const char* subject);
int64_t standinNoteCall(int word, const char* name, const int64_t* ints, const double* reals);

// Read by the tests: events as "load libtibrv", "resolve tibrv_Open", "unload libtibrvcm".
std::vector<std::string> standinEvents();
void standinClearEvents();
StandInCall standinLastCall();   // of the calling thread
