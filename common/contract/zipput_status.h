// Statuses of the archive publishing transport (message set 659 unless said).
#pragma once
#include "common/status.h"
#include "common/services/data_types.h"

constexpr StatusCode PUB_E_ARCHIVE_NO_STATE = 0x80149850u;      // publish without archive options
constexpr StatusCode PUB_E_DESTINATION_FILENAME = 0x8014998eu;  // DESTINATION_FILENAME holds a directory
constexpr StatusCode PUB_E_DS_OPEN = 0x8014988cu;               // data set refused for publishing
constexpr StatusCode PUB_E_VIEW_ENGINE = 0x80149822u;           // view member of another engine
constexpr StatusCode PUB_E_CATALOG_TRANSPORT = 0x80149844u;     // catalog export failed
constexpr StatusCode PUB_E_NESTED_NAME_LENGTH = 0x801498b7u;    // nested package name too long
// Our own: a member name from a folder or path climbs out of the package ("..").
constexpr StatusCode PUB_E_MEMBER_PATH = 0x801499f0u;
// Our own: a reference text holds a line end; it is stored as one text line and would not
// read back as it was given.
constexpr StatusCode PUB_E_REFERENCE_LINE_END = 0x801499f1u;
// Our own note: an integrity constraint of a kind the image cannot hold is left out.
constexpr StatusCode PUB_N_CONSTRAINT_NOT_STORED = 0x001499f2u;
