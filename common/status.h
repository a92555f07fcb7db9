// Status codes shared by every module and the host layer: the helpers, and the one table of
// every status (common/status_table.def).
#pragma once
#include <cstdint>
#include <string_view>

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

// Every status, defined once in the table.
#define QEL_STATUS(name, value) constexpr StatusCode name = value;
#include "common/status_table.def"
#undef QEL_STATUS

// A data set is held by another holder.
constexpr bool statusLocked(StatusCode s) { return statusIs(s, VX_E_LOCKED); }

// The table as data, for whoever checks it against the message catalog.
struct StatusTableRow {
    const char* name;
    StatusCode code;
};
inline constexpr StatusTableRow kStatusTable[] = {
#define QEL_STATUS(name, value) {#name, name},
#include "common/status_table.def"
#undef QEL_STATUS
};

// A name tells its severity after the first '_': an _E_ status is an error (bit 31 set), a _W_ or
// _N_ one a warning or note (bit 31 clear); the table is checked against that as it compiles.
constexpr bool statusNameAgrees(std::string_view name, StatusCode code) {
    size_t at = name.find('_');
    if (at == std::string_view::npos || at + 2 >= name.size() || name[at + 2] != '_') return true;
    char kind = name[at + 1];
    return kind == 'E' ? statusFailed(code) : (kind == 'W' || kind == 'N') ? !statusFailed(code) : true;
}
constexpr bool statusTableAgrees() {
    for (const StatusTableRow& row : kStatusTable)
        if (!statusNameAgrees(row.name, row.code)) return false;
    return true;
}
static_assert(statusTableAgrees(), "a status whose name and error bit disagree in common/status_table.def");

// A note, as its name in the table says (_N_): shown as a note, not as a warning.
constexpr bool statusIsNote(StatusCode code) {
    for (const StatusTableRow& row : kStatusTable) {
        const std::string_view name = row.name;
        const size_t at = name.find('_');
        if (row.code == code && at != std::string_view::npos && name.substr(at).rfind("_N_", 0) == 0) return true;
    }
    return false;
}

// The warning form of a status: its message set and number kept, every flag and the error bit
// dropped, and the warning bit set.
constexpr StatusCode kStatusWarningBit = 0x04000000u;
constexpr StatusCode statusAsWarning(StatusCode s) { return (s & 0x3fffffu) | kStatusWarningBit; }
