// Message texts of the libraries.
#include "host/core/host.h"

namespace {
// Pairs two library status codes with the text shown for each and hands the table to the host's
// message registrar.
const qelhost::MessageText kLibraryMessages[] = {
    {VX_E_NO_LIBREF, "The library reference is not assigned."},
    {VX_E_BAD_NAME, "The name is not a valid member or variable name."},
};
qelhost::MessageRegistrar g_libraryMessages{kLibraryMessages};
}  // namespace
