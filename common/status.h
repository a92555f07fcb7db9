// Status codes shared by every module and the host layer.
#pragma once
#include <cstdint>

using StatusCode = uint32_t;

// Compare statuses after this mask: drops the "already issued" and similar flag bits.
constexpr StatusCode kStatusMask = 0x803fffffu;
constexpr StatusCode kStatusIssuedBit = 0x08000000u;   // module reported it itself
constexpr StatusCode kStatusFollowOnBit = 0x40000000u;

constexpr bool statusFailed(StatusCode s) { return (s & 0x80000000u) != 0; }
constexpr StatusCode statusMasked(StatusCode s) { return s & kStatusMask; }
constexpr bool statusIs(StatusCode s, StatusCode code) { return statusMasked(s) == statusMasked(code); }
constexpr uint32_t statusMessageSet(StatusCode s) { return (s >> 11) & 0x7ffu; }
constexpr uint32_t statusMessageNumber(StatusCode s) { return s & 0x7ffu; }

constexpr StatusCode VX_OK = 0;
constexpr StatusCode VX_E_NOMEM = 0x80000803u;
constexpr StatusCode VX_E_BAD_OBJECT = 0x80000805u;
constexpr StatusCode VX_E_NOT_SUPPORTED = 0x8000080bu;
constexpr StatusCode VX_E_FIELD_OVERFLOW = 0x8000200du;
constexpr StatusCode VX_S_TRANSCODE_LOSSY = 0x80002011u;
constexpr StatusCode VX_E_NAME_ABSENT = 0x80008026u;      // named item not found
constexpr StatusCode VX_E_BUFFER_SMALL = 0x803fe807u;     // converter: destination too small
constexpr StatusCode VX_E_BAD_CHAR = 0x803fe813u;         // converter: invalid character
constexpr StatusCode VX_E_PARTIAL_CHAR = 0x803fe808u;     // converter: incomplete character
constexpr StatusCode VX_S_END_OF_DATA = 0x00000801u;      // engine and file reads end here
constexpr StatusCode VX_E_LONG_LINE = 0x00001009u;        // text line longer than the record
constexpr StatusCode VX_E_MODULE_NOT_FOUND = 0x80000812u; // host: no such module
constexpr StatusCode VX_E_ENTRY_NOT_FOUND = 0x80000813u;  // host: module has no registration
constexpr StatusCode VX_E_BAD_ARGUMENT = 0x80000806u;
constexpr StatusCode VX_E_LOCKED = 0x800210a1u;           // member held by another holder
constexpr StatusCode VX_E_NOT_FOUND = 0x80000831u;        // file, member or data set absent
constexpr StatusCode VX_E_IO = 0x80000832u;               // operating-system I/O failure
constexpr StatusCode VX_E_EXISTS = 0x80000833u;
constexpr StatusCode VX_E_TASK_CANCELLED = 0x80000840u;  // the task was cancelled while it waited
constexpr StatusCode VX_E_SERVICE_UNAVAILABLE = 0x80000841u; // no such service group or module
constexpr StatusCode VX_E_NO_CREDENTIALS = 0x80000842u;  // a credential provider has nothing to give
constexpr StatusCode VX_E_BAD_HEX = 0x80000843u;         // not a hexadecimal digit
constexpr StatusCode VX_E_NAME_TOO_LONG = 0x8000084fu;   // a file name longer than the file system takes

constexpr StatusCode PUB_E_NOMEM = 0x80149805u;
constexpr StatusCode PUB_CB_END_OF_DATA = 0x803fc064u;
constexpr StatusCode PUB_CB_NOMEM = 0x803fc002u;
