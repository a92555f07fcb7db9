// Types used by the host services of this area: the host's option scanner and the option
// lists it produces for fileref assignment.
#pragma once
#include "common/host_objects.h"

struct HostScanner;      // token scanner over pushed-back texts (opaque)
struct FileOptionList;   // parsed fileref options (opaque), handed to fileref assignment

// Token codes of vxScanNext.
constexpr int32_t kScanWord = 1;         // a name or number
constexpr int32_t kScanQuoted = 2;       // a quoted text (quotes removed, doubled quotes made single)
constexpr int32_t kScanEquals = 3;       // "="
constexpr int32_t kScanStatementEnd = 30;   // ";"
constexpr int32_t kScanEnd = -69;        // no more text (0xFFBB in 16 bits)
constexpr int32_t kScanError = -1;       // unterminated quote

constexpr int32_t kScanFirst = 0;        // vxScanNext: take the first token
constexpr int32_t kScanNextToken = 1;    // vxScanNext: step to the next token

// One parsed option of a list (name upper-cased; value null for a bare keyword).
struct FileOption {
    FileOption* next;
    char* name;
    int32_t nameLength;
    int32_t reserved;
    char* value;
    int32_t valueLength;
    int32_t quoted;      // 1 when the value was a quoted text
};

// Access methods named as fileref engines (ARCZ64AM: one member of a package archive). The
// fileref layer keeps the engine name, the path and the options of an assignment and, for an
// engine registered with vxAccessMethodRegister, opens the file through this routine; the file
// it hands out reads through its own read slot and is released through its slot 2.
struct FileOpenBlock;
struct HostFile;
using AccessMethodOpenFn = StatusCode (*)(HostSession* session, const char* path, int32_t pathLength,
                                          const FileOptionList* options, const FileOpenBlock* block, HostFile** out);
using HostFileReleaseFn = void (*)(HostFile* file);
