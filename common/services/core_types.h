// Types used by the core host services: modules, memory, messages, named items, tasks.
#pragma once
#include <cstddef>
#include "common/host_objects.h"

struct HostModule;   // a loaded module (opaque)
struct HostLock;     // a host lock (opaque)
struct HostThunk;    // a host-callable routine bound to its argument (opaque)

using HostRoutine = void (*)(void* arg);

// Named-item scopes.
constexpr int32_t kNameScopeSession = 1;   // blocks of the given session
constexpr int32_t kNameScopeOwn = 2;       // same store; the form readers pass
constexpr int32_t kNameScopeProcess = 3;   // process-wide store

// Access methods a module registers (vxAccessMethodRegister) and the host starts as tasks.
// The registration record is stored as given; the host reads none of its words.
struct AccessMethodRegistration {
    uint16_t word0;                    // 0
    uint16_t word2;                    // 1
    uint32_t word4;                    // 0
    uint32_t bufferSize;               // 4096
    char blanks[8];                    // eight blanks
    uint32_t word20;                   // 0
    void* reserved24;                  // null
    uint32_t word32;                   // 1
    uint32_t word36;                   // 9683
    uint32_t stamp;                    // registration stamp of the name
    uint32_t word44;                   // 15
};
static_assert(sizeof(AccessMethodRegistration) == 48 && offsetof(AccessMethodRegistration, bufferSize) == 8 &&
              offsetof(AccessMethodRegistration, blanks) == 12 && offsetof(AccessMethodRegistration, reserved24) == 24 &&
              offsetof(AccessMethodRegistration, word32) == 32 && offsetof(AccessMethodRegistration, stamp) == 40 &&
              offsetof(AccessMethodRegistration, word44) == 44);

// The open routine of an access method started as a task: (host argument, parameter block).
// Its result is the completion code of the task-end event. The host argument is the task.
using AccessMethodTaskFn = StatusCode (*)(void* hostArgument, void* parameterBlock);

struct HostEventRecord;

// vxTaskStart(&task, block): runs the named access method's open routine on a task of its own
// with the parameter block; when it returns, the task-end event is posted with its result.
struct TaskStartBlock {
    HostTask* parent;                  // 0x00 the current task (current-task slot, else root)
    char methodName[8];                // 0x08 access-method name, blank-padded
    const char* methodText;            // 0x10 the name as text
    int32_t methodLength;              // 0x18
    int32_t reserved1c;                // 0x1c 0
    uint8_t reserved20[0x20];
    HostSession* session;              // 0x40 session of the current task
    void* reserved48;
    HostEventRecord* taskEnd;          // 0x50 posted with the routine's result when the task ends
    int32_t mode;                      // 0x58 mode word (stored, not read)
    int32_t reserved5c;
    void* parameters;                  // 0x60 the parameter block handed to the open routine
    uint8_t reserved68[0x10];
};
static_assert(sizeof(TaskStartBlock) == 120 && offsetof(TaskStartBlock, methodName) == 0x08 &&
              offsetof(TaskStartBlock, methodText) == 0x10 && offsetof(TaskStartBlock, methodLength) == 0x18 &&
              offsetof(TaskStartBlock, session) == 0x40 && offsetof(TaskStartBlock, taskEnd) == 0x50 &&
              offsetof(TaskStartBlock, mode) == 0x58 && offsetof(TaskStartBlock, parameters) == 0x60);

// vxNumberScannerGet: reads a number from UTF-16 text. Flags: kNumberScanHex accepts a "0x"
// form; the text must be a number as a whole.
struct NumberScanner {
    StatusCode (*scan)(NumberScanner* self, const char16_t* text, int32_t units, uint32_t flags, int64_t* out);
};
constexpr uint32_t kNumberScanHex = 0x1;
constexpr uint32_t kNumberScanWhole = 0x800000;
