// Message texts of the call routines (set 659) and of the call-routine runtime.
#include "common/status.h"
#include "host/callrt/call_api.h"
#include "host/core/host.h"

namespace qelhost::callrt {
namespace {

// Gives the texts for the statuses of the call routines and of the runtime that calls them. The
// VX_E_CALL codes come from callRoutine itself, before any routine runs; the registrar below makes
// the whole table known to the host. Insertion numbers are positions, not an order of appearance:
// two texts use %2 without %1, so their callers must still fill the first position, and the last
// entry names %2 before %1. One text is just %1, which leaves its whole wording to the caller. A
// leading "NOTE: " is removed again by vxStatusTextGet.
const MessageText kTexts[] = {
    {VX_E_CALL_ARG_COUNT, "The call routine was given too few or too many arguments."},
    {VX_E_CALL_ARG_TYPE, "An argument of the call routine has the wrong type."},
    {VX_E_CALL_UNKNOWN, "No call routine of that name."},
    {PUB_E_NOMEM, "Out of memory in the package services."},
    {PUB_E_CALLRT_801, "The target encoding has no name."},
    {PUB_E_CALLRT_804, "No converter between the two encodings."},
    {PUB_E_CALLRT_C01, "The target encoding name is not known."},
    {PUB_E_CALLRT_C02, "The target encoding name could not be written in that encoding."},
    {PUB_E_CALLRT_C03, "The source encoding name is not known."},
    {PUB_E_NO_PACKAGE, "No package has been retrieved in this session."},
    {PUB_W_NO_PACKAGE, "The transport found no package at the location."},
    {PUB_E_ENTRY_NOT_FOUND, "No retrieved entry has that id."},
    {PUB_E_NOT_FILE_ENTRY, "The entry is not a file entry."},
    {PUB_E_NOT_DATASET_ENTRY, "The entry is not a data set entry."},
    {PUB_E_NOT_CATALOG_ENTRY, "The entry is not a catalog entry."},
    {PUB_E_NOT_HTML_ENTRY, "The entry is not an HTML set entry."},
    {PUB_E_NOT_PACKAGE_ENTRY, "The entry is not a nested package entry."},
    {PUB_E_NOT_REFERENCE_ENTRY, "The entry is not a reference entry."},
    {PUB_E_NOT_MEMBER_ENTRY, "The entry is not an %2 entry."},
    {PUB_E_NOT_VIEW_ENTRY, "The entry is not a view entry."},
    {PUB_W_TRUNCATED, "An output value was cut to the length of its variable."},
    {PUB_E_UNKNOWN_TRANSPORT, "The transport %2 is not a FROM_ word of the transport table."},
    {PUB_E_OPTION_NAME, "An option name is empty or not known."},
    {PUB_E_NAME_VALUE_COUNT, "An option name has no value argument."},
    {PUB_E_BAD_TARGET, "The target must begin with FILENAME: or FILEREF:."},
    {PUB_E_FILEREF_TOO_LONG, "The fileref name is longer than 8 characters."},
    {PUB_E_LIBREF_TOO_LONG, "The libref is longer than 8 characters."},
    {PUB_E_HTML_RC_ARGUMENT, "The return code argument of RETRIEVE_HTML must be numeric."},
    {PUB_E_HTML_PAGE_URL_ARGUMENT, "The page URL argument of RETRIEVE_HTML must be a character variable."},
    {PUB_E_ENCODING_VALUE, "The ENCODING option needs a character value."},
    // Shared by every option a retrieval takes: the caller names the option, its value and what it takes.
    {PUB_E_BAD_OPTION_VALUE, "The %1 value \"%2\" is not valid: %3."},
    {PUB_E_NOT_CSV, "The file entry is not a CSV file."},
    {PUB_E_NOT_VIEWER_ENTRY, "The entry is not a viewer entry."},
    {PUB_W_HTML_874, "A line of the HTML text was cut by the file's record length."},
    {PUB_E_HTML_TOTAL_ISSUED, "%1"},
    {PUB_E_NO_TRANSPORT, "No transport was named."},
    {PUB_E_DS_OPTIONS, "The data set or member name is not valid."},
    {PUB_E_HTML_ARGS, "The option names of RETRIEVE_HTML must be a character variable."},
    {PUB_E_HTML_965, "The HTML text could not be converted to the requested encoding."},
    {PUB_E_VIEWER_966, "The viewer could not be converted to the requested encoding."},
    {PUB_E_UNSAFE_PIECE_NAME, "The HTML piece name %1 would leave the target directory."},
    {PUB_E_NESTED_ALREADY_OPEN, "The transport handed out a nested package that is open already; it gets no new id."},
    {PUB_N_TRUNCATED, "NOTE: The value of %1 was cut to the length of its variable."},
    {PUB_N_OPTION_IGNORED, "NOTE: The transport does not support the option %1; it is ignored."},
    {PUB_N_CSV_LOAD, "NOTE: The CSV file entry is loaded as a data set."},
    {PUB_N_HTML_BODY, "NOTE: Body file written: %1"},
    {PUB_N_HTML_FRAME, "NOTE: Frame file written: %1"},
    {PUB_N_HTML_CONTENTS, "NOTE: Contents file written: %1"},
    {PUB_N_HTML_PAGES, "NOTE: Page file written: %1"},
    {PUB_N_HTML_FRAMESET, "NOTE: Frameset file written: %1"},
    {PUB_N_HTML_TOTAL, "The option %1 needs a numeric variable."},
    {0x00149857u, "NOTE: Member %2 written into library %1 under its stored name."},   // 659/87
};
// Registration happens during static initialization, and the table has to be defined above for
// that. The archive retrieval transport registers a second table for set 659, so a new number must
// be checked against both: 87, written here as 0x00149857, is 659 shifted left by 11 bits plus 87,
// and does not occur there. The order in which objects of different source files are initialized
// is not fixed, so neither table may count on the other being registered first. The table has
// static storage, so its entries stay valid as long as the program runs.
MessageRegistrar g_texts{kTexts};

}  // namespace
}  // namespace qelhost::callrt
