// The FTP side of the transfer of archives.
#pragma once
#include "archive/archive_state.h"

// Assigns an FTP fileref (engine "FTP     ") on the state's target URL: on the archive file,
// or, in delete mode, on the server with the delete command. Domain logins are probed first
// when no FTP user or password is set. A path ending in '/' or holding CR, LF or NUL gives
// PUB_E_FTP before any connection. The caller deassigns the fileref.
StatusCode arcAssignFtpFileref(ArchiveState* state, char* fileref);
