// Statuses of the archive retrieval transport (message set 659).
#pragma once
#include "common/contract/archive_status.h"
#include "common/status.h"

constexpr StatusCode PUB_E_NOT_DATASET_ENTRY = 0x80149814u;
constexpr StatusCode PUB_E_NOT_CATALOG_ENTRY = 0x80149815u;
constexpr StatusCode PUB_E_DS_CREATE = 0x80149824u;
constexpr StatusCode PUB_E_DS_DESCRIPTOR = 0x80149825u;
constexpr StatusCode PUB_W_DS_826 = 0x00149826u;
constexpr StatusCode PUB_W_DS_827 = 0x00149827u;
constexpr StatusCode PUB_W_DS_828 = 0x00149828u;
constexpr StatusCode PUB_E_DS_VERSION = 0x80149829u;
constexpr StatusCode PUB_E_ENTRY_VERSION = 0x8014983au;
constexpr StatusCode PUB_E_CATALOG_TRANSPORT = 0x80149844u;
constexpr StatusCode PUB_W_ARCHIVE_852 = 0x00149852u;
constexpr StatusCode PUB_E_PACKAGE_NESTED = 0x80149853u;
constexpr StatusCode PUB_E_PACKAGE_VERSION = 0x8014988bu;
constexpr StatusCode PUB_E_METADATA_TRAILER = 0x801498b0u;
constexpr StatusCode VX_E_NULL_OBJECT = 0x80000809u;
constexpr StatusCode VX_E_LOCKED_MEMBER = 0x800210a1u;   // a data set held by another holder

// Notes of set 659 the transport issues.
constexpr StatusCode PUB_N_FILE_WRITTEN = 0x00149800u | 84;       // 659/84: file written under the member name
constexpr StatusCode PUB_N_CSV_SEPARATOR = 0x00149800u | 101;     // 659/101: stored separator wins
constexpr StatusCode PUB_N_CSV_FLAGS = 0x00149800u | 102;         // 659/102: stored CSV flags win
constexpr StatusCode PUB_N_INDEX_SKIPPED = 0x00149800u | 138;     // 659/138: index variable missing
constexpr StatusCode PUB_N_LOAD_DEFERRED = 0x00149800u | 442;     // 659/442
constexpr StatusCode PUB_N_LOAD_DEFERRED_ATTR = 0x00149800u | 443;// 659/443
constexpr StatusCode PUB_N_LOAD_FINISHED = 0x00149800u | 444;     // 659/444
constexpr StatusCode PUB_N_LOAD_FINISHED_ATTR = 0x00149800u | 445;// 659/445

// Our own refusals of damaged or unsafe input.
constexpr StatusCode PUB_E_UNSAFE_NAME = 0x80149fc0u;       // a member name would leave the target folder
constexpr StatusCode PUB_E_IMAGE_DAMAGED = 0x80149fc1u;     // lengths or counts of an image do not fit
constexpr StatusCode PUB_E_ENTRY_PROPERTIES = 0x80149fc2u;  // property text contradicts the entry
constexpr StatusCode PUB_E_NAME_TOO_LONG = 0x80149fc3u;     // a data set, member or catalog name over 32
constexpr StatusCode PUB_E_CATALOG_PARTIAL = 0x80149fc4u;   // catalog image ends inside a record
constexpr StatusCode PUB_E_PIECE_INDEX = 0x80149fc5u;       // HTML piece index outside its table
constexpr StatusCode PUB_E_REFERENCE_ARCHIVE = 0x80149fd0u; // a reference archive: names the main location
constexpr StatusCode PUB_N_CONSTRAINT_UNKNOWN = 0x00149fd2u; // an image constraint of a kind not known here
constexpr StatusCode PUB_E_MEMBER_NAME_UTF8 = 0x80149fd3u;   // a member name of a UTF-8 package is not UTF-8
constexpr StatusCode PUB_E_REFERENCE_EMPTY = 0x80149fd5u;    // a reference member holds no record at all
constexpr StatusCode PUB_E_HTML_PIECES_MISSING = 0x80149fd6u; // an HTML set holds fewer pieces than it lists
constexpr StatusCode PUB_W_ENTRY_TYPE_UNKNOWN = 0x00149fd7u;  // a member's type word is not known
constexpr StatusCode PUB_E_PROPERTIES_PARSE = 0x80149fd8u;   // a member's property text does not parse
constexpr StatusCode PUB_E_IMAGE_VARIABLE_LENGTH = 0x80149fd9u; // a data set image variable of no length
constexpr StatusCode PUB_N_PLAIN_ZIP = 0x00149fdau;          // no PackageMetaData: read as a zip of files
constexpr StatusCode PUB_N_EMPTY_ARCHIVE = 0x00149fdbu;      // the archive holds no members at all

// A data set is locked: the host's code, and the shared one.
constexpr bool statusLocked(StatusCode s) {
    return statusIs(s, VX_E_LOCKED_MEMBER) || statusIs(s, VX_E_LOCKED);
}
