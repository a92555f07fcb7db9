// The FTP file engine (fileref engine "FTP     ") on libcurl: directory listing, binary read
// and write, and a server command run at open (RCMD). Options of the fileref:
//   HOST='name'  USER='user'  PASS='password'  PORT=n  CD='directory'  RECFM=V|S  DEBUG  RCMD='command'
// A value holding CR, LF or NUL is refused before any connection is made. Reads download
// the file at open into a spool; writes spool and upload at close, whose status is the upload's.
// The fileref layer calls these for filerefs of engine "FTP". The engine lives in the "net"
// extension object; the host layer's forwarders (ftp_calls.cpp) load it on first use.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "common/host_service_types.h"

namespace qelftp {

struct FtpSettings {
    std::string host, user, password, directory, command;
    int32_t port = 0;
    bool debug = false;
    bool streamRecords = true;   // RECFM=S (binary stream); V is accepted for listings
    ~FtpSettings();
};

// Clears a secret's bytes before the string lets them go.

// Reads the options of a fileref (a FileOption chain) into settings.
StatusCode settingsFromOptions(const FileOption* first, FtpSettings& out);

// Opens `name` in the settings' directory: read (block->mode low bits 1) downloads it, write
// (2) spools until closeFile. With RCMD set the command runs (after login) and the open
// returns its outcome with no file (out null).
StatusCode openFile(const FtpSettings& settings, std::string_view name, const FileOpenBlock* block, HostFile** out);
// Closes a file from openFile: a written file is uploaded now; its status is returned.
StatusCode closeFile(HostFile* file);
bool isFtpFile(const HostFile* file);

// Names in `directory` (relative to the settings' CD when not absolute); the login is checked.
StatusCode listDirectory(const FtpSettings& settings, std::string_view directory, std::vector<std::string>& names);

// ---- For the fileref layer: a fileref of engine "FTP" -------------------------------------
// vxExtFilerefAssign (engine "FTP"): keep an FtpFileref made by assignFileref (it copies what it
// needs from the options; the caller frees its option list as usual).
// vxExtFileOpen: openFileref (with RCMD the command runs and no file comes back);
// vxExtFileClose: closeFile when isFtpFile; vxExtDirOpen / vxExtDirRead: listFileref, then the
// names one by one and VX_S_END_OF_LIST at the end.
struct FtpFileref {
    FtpSettings settings;
    std::string path;      // file name in the CD directory, or the directory of a listing
};
StatusCode assignFileref(const FileOptionList* options, std::string_view path, FtpFileref& out);
StatusCode openFileref(const FtpFileref& ref, const FileOpenBlock* block, HostFile** out);
StatusCode listFileref(const FtpFileref& ref, std::vector<std::string>& names);

}  // namespace qelftp
