// Statuses of the call routines (message set 659).
#pragma once
#include "common/status.h"

constexpr StatusCode PUB_E_CALLRT_801 = 0x80149801u;
constexpr StatusCode PUB_E_CALLRT_804 = 0x80149804u;
constexpr StatusCode PUB_E_CALLRT_C01 = 0xc0149801u;
constexpr StatusCode PUB_E_CALLRT_C02 = 0xc0149802u;
constexpr StatusCode PUB_E_CALLRT_C03 = 0xc0149803u;
constexpr StatusCode PUB_E_NO_PACKAGE = 0x80149811u;
constexpr StatusCode PUB_W_NO_PACKAGE = 0x00149811u;
constexpr StatusCode PUB_E_ENTRY_NOT_FOUND = 0x80149812u;
constexpr StatusCode PUB_E_NOT_FILE_ENTRY = 0x80149813u;
constexpr StatusCode PUB_E_NOT_DATASET_ENTRY = 0x80149814u;
constexpr StatusCode PUB_E_NOT_CATALOG_ENTRY = 0x80149815u;
constexpr StatusCode PUB_E_NOT_HTML_ENTRY = 0x80149816u;
constexpr StatusCode PUB_E_NOT_PACKAGE_ENTRY = 0x80149817u;
constexpr StatusCode PUB_E_NOT_REFERENCE_ENTRY = 0x80149818u;
constexpr StatusCode PUB_E_NOT_MEMBER_ENTRY = 0x80149819u;
constexpr StatusCode PUB_E_NOT_VIEW_ENTRY = 0x8014981au;
constexpr StatusCode PUB_W_TRUNCATED = 0x0014982du;
constexpr StatusCode PUB_E_UNKNOWN_TRANSPORT = 0x8014982eu;
constexpr StatusCode PUB_E_OPTION_NAME = 0x80149838u;
constexpr StatusCode PUB_E_NAME_VALUE_COUNT = 0x80149839u;
constexpr StatusCode PUB_E_BAD_TARGET = 0x80149840u;
constexpr StatusCode PUB_E_FILEREF_TOO_LONG = 0x80149841u;
constexpr StatusCode PUB_E_LIBREF_TOO_LONG = 0x80149845u;
constexpr StatusCode PUB_E_HTML_RC_ARGUMENT = 0x8014984au;
constexpr StatusCode PUB_E_HTML_PAGE_URL_ARGUMENT = 0x8014984eu;
constexpr StatusCode PUB_E_ENCODING_VALUE = 0x8014984fu;
constexpr StatusCode PUB_E_BAD_OPTION_VALUE = 0x80149862u;
constexpr StatusCode PUB_E_NOT_CSV = 0x80149864u;
constexpr StatusCode PUB_E_NOT_VIEWER_ENTRY = 0x80149872u;
constexpr StatusCode PUB_W_HTML_874 = 0x00149874u;
constexpr StatusCode PUB_E_HTML_TOTAL_ISSUED = 0x8814987cu;
constexpr StatusCode PUB_E_NO_TRANSPORT = 0x80149885u;
constexpr StatusCode PUB_E_DS_OPTIONS = 0x80149888u;
constexpr StatusCode PUB_E_HTML_ARGS = 0x80149935u;
constexpr StatusCode PUB_E_HTML_965 = 0x80149965u;
constexpr StatusCode PUB_E_VIEWER_966 = 0x80149966u;
constexpr StatusCode PUB_E_UNSAFE_PIECE_NAME = 0x80149967u;   // piece name would leave its directory
// Our own: the transport handed out, for a nested package, a record the session holds already.
constexpr StatusCode PUB_E_NESTED_ALREADY_OPEN = 0x80149a70u;

// Catalog notes of set 659 the routines issue.
constexpr StatusCode PUB_N_TRUNCATED = 0x0014981eu;        // 659/30: an output was cut
constexpr StatusCode PUB_N_OPTION_IGNORED = 0x00149832u;   // 659/50: transport ignores an option
constexpr StatusCode PUB_N_CSV_LOAD = 0x00149863u;         // 659/99: CSV file loaded as a data set
constexpr StatusCode PUB_N_HTML_BODY = 0x00149875u;        // 659/117
constexpr StatusCode PUB_N_HTML_FRAME = 0x00149876u;       // 659/118
constexpr StatusCode PUB_N_HTML_CONTENTS = 0x00149877u;    // 659/119
constexpr StatusCode PUB_N_HTML_PAGES = 0x00149878u;       // 659/120
constexpr StatusCode PUB_N_HTML_TOTAL = 0x0014987cu;       // 659/124: option needs a numeric output

constexpr StatusCode VX_S_LINE_TRUNCATED = 0x00001009u;
