// The call-routine runtime as host programs use it: load getcalls, call a routine by name with
// numeric and character variables, read the session's status record.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/host_service_types.h"

namespace qelhost::callrt {

// A character variable: fixed capacity, current length.
class CharVar {
public:
    explicit CharVar(uint16_t capacity, std::string_view value = {});
    std::string value() const;                  // the current length's bytes
    std::string trimmed() const;                // without trailing blanks
    void set(std::string_view value);           // blank-filled, cut to the capacity
    CharacterArgument* argument() { return &arg_; }
    uint16_t capacity() const { return arg_.capacity; }

private:
    std::vector<char> text_;
    CharacterArgument arg_{};
};

// One argument of a call: a numeric or a character variable.
struct Arg {
    uint64_t typeFlags = 0;
    void* value = nullptr;
    static Arg num(double& v) { return Arg{kArgNumeric, &v}; }
    static Arg chr(CharVar& v) { return Arg{kArgCharacter, v.argument()}; }
};

// The routine table as the module handed it over.
struct RoutineInfo {
    std::string name;
    int minArgs = 0;
    int maxArgs = 0;      // 0: no maximum
    uint32_t kinds = 0;
};

// Loads getcalls (once per host session) and returns its routine table; a load failure is returned.
StatusCode loadRoutines(std::vector<RoutineInfo>* out = nullptr);

// Calls a routine: the argument count and the types are checked against the routine table
// first (a mismatch answers VX_E_CALL_ARG_COUNT or VX_E_CALL_ARG_TYPE and calls nothing).
// The routine's own result is in its return-code argument and the status record.
StatusCode callRoutine(std::string_view name, std::span<const Arg> args, uint8_t environment = 'h');

// The session's status record after the last routine.
int32_t lastReturnCode();
std::string lastMessage();

}  // namespace qelhost::callrt
