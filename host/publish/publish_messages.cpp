// Texts of the archive publishing transport's statuses (message set 659).
#include "host/core/host.h"
#include "common/status.h"

namespace {

// Pairs each publishing status with its message text, and hands the table to the host through a
// registrar object. Keep the severity word exactly as "ERROR: " or "NOTE: " at the start, since
// withoutSeverity in publish_routine.cpp removes only those spellings and "WARNING: ".
const qelhost::MessageText kPublishMessages[] = {
    {PUB_E_ARCHIVE_NO_STATE, "ERROR: No archive location was given: set ARCHIVE_PATH (or PATH) for the package archive."},
    {PUB_E_DESTINATION_FILENAME, "ERROR: The value given for %2 is not allowed (a word option takes one of its words, a destination file name holds no folder)."},
    {PUB_E_DS_OPEN, "ERROR: The data set %1.%3 cannot be published."},
    {PUB_E_VIEW_ENGINE, "ERROR: The view was not written by the query view engine and cannot be published."},
    {PUB_E_NESTED_NAME_LENGTH, "ERROR: The name of the nested package is too long."},
    {PUB_E_MEMBER_PATH, "ERROR: The folder or file name of an entry leads outside the package."},
    {PUB_N_CONSTRAINT_NOT_STORED, "NOTE: Integrity constraint %1 is of a kind (%2) the package cannot hold; it is left out."},
    {PUB_E_REFERENCE_LINE_END, "ERROR: The text of a reference entry holds a line end; a reference is one line."},
};
// Constructed during static initialization, so no function here has to be called; it must stay
// below the table it names.
qelhost::MessageRegistrar g_publishMessages{kPublishMessages};

}  // namespace
