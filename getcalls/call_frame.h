// The call-routine frame: routine table, per-session runtime record, status record, and the
// output and status conventions every routine follows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include "common/host_services.h"
#include "common/contract/call_records.h"

// Entry of the getcalls registration record: kind 1 the routine table, kind 2 the entry points.
void* retInstantiate(int32_t kind);

// Reports a routine's final status into the session's status record; returns the return code.
int32_t retSetCallStatus(CallContext* context, StatusCode status);
// Sizes and frees of the runtime record (the host frees it at session end).
StatusCode retCreateCallSession(CallContext* context, CallRoutineSession** out);

// The return code of a status, as the status record holds it.
int32_t retReturnCode(StatusCode status);

// Argument access.
bool retIsMissing(double value);
inline bool argIsNumeric(CallArguments* a, int k) { return (callArgument(a, k)->typeFlags & kArgNumeric) != 0; }
inline bool argIsCharacter(CallArguments* a, int k) { return (callArgument(a, k)->typeFlags & kArgCharacter) != 0; }
inline double* argNumber(CallArguments* a, int k) { return static_cast<double*>(callArgument(a, k)->value); }
inline CharacterArgument* argChars(CallArguments* a, int k) {
    return static_cast<CharacterArgument*>(callArgument(a, k)->value);
}
// A character input without its trailing blanks.
std::string_view argText(CallArguments* a, int k);
void setNumber(CallArguments* a, int k, double value);

// Writes a character output: blank-fill (or not), copy what fits, set the length. A cut issues
// note 659/30 with the label and answers true.
bool writeCharOutput(CharacterArgument* out, std::string_view value, std::string_view label, bool blankFill = true);

// Final step of every routine: return code argument and status record.
int32_t finishCall(CallArguments* args, int rcArg, StatusCode status);

// Runs a routine body; nothing thrown inside (allocation failures of work buffers) leaves the module.
template <typename Body>
StatusCode guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return PUB_E_NOMEM;
    }
}

// Text helpers.
size_t trimmedLength(std::string_view text);   // without trailing blanks
std::string_view trimBlanks(std::string_view text);   // without surrounding blanks

// The host's fatal-error path for the registration blocks and the runtime record.
[[noreturn]] void retFatal();
