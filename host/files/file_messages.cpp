// Message texts of the filerefs.
#include "host/core/host.h"

namespace {
const qelhost::MessageText kFileMessages[] = {
    {VX_E_NO_FILEREF, "The file reference is not assigned."},
};
qelhost::MessageRegistrar g_fileMessages{kFileMessages};
}  // namespace
