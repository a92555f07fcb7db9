// The FTP engine's entry points on the host layer's side: the engine itself lives in the "net"
// extension object (it needs libcurl), loaded on first use; these pass each call on to it.
#include <string>
#include "host/core/extension_objects.h"
#include "host/ftp/ftp_engine.h"
#include "common/plain_text.h"

namespace qelftp {
namespace {

template <typename F>
F engineCall(const char* name) {
    return qelhost::objectCallAs<F>("net", name);
}

}  // namespace

FtpSettings::~FtpSettings() { pubWipe(password); }

StatusCode settingsFromOptions(const FileOption* first, FtpSettings& out) {
    auto f = engineCall<decltype(&settingsFromOptions)>("ftp.settingsFromOptions");
    return f ? f(first, out) : VX_E_NOT_SUPPORTED;
}

StatusCode openFile(const FtpSettings& settings, std::string_view name, const FileOpenBlock* block, HostFile** out) {
    auto f = engineCall<decltype(&openFile)>("ftp.openFile");
    if (out) *out = nullptr;
    return f ? f(settings, name, block, out) : VX_E_NOT_SUPPORTED;
}

StatusCode closeFile(HostFile* file) {
    auto f = engineCall<decltype(&closeFile)>("ftp.closeFile");
    return f ? f(file) : VX_E_BAD_OBJECT;
}

// No FTP file exists before the engine is loaded.
bool isFtpFile(const HostFile* file) {
    auto f = reinterpret_cast<decltype(&isFtpFile)>(qelhost::loadedObjectCall("ftp.isFtpFile"));
    return f && f(file);
}

StatusCode listDirectory(const FtpSettings& settings, std::string_view directory, std::vector<std::string>& names) {
    auto f = engineCall<decltype(&listDirectory)>("ftp.listDirectory");
    return f ? f(settings, directory, names) : VX_E_NOT_SUPPORTED;
}

StatusCode assignFileref(const FileOptionList* options, std::string_view path, FtpFileref& out) {
    auto f = engineCall<decltype(&assignFileref)>("ftp.assignFileref");
    return f ? f(options, path, out) : VX_E_NOT_SUPPORTED;
}

StatusCode openFileref(const FtpFileref& ref, const FileOpenBlock* block, HostFile** out) {
    auto f = engineCall<decltype(&openFileref)>("ftp.openFileref");
    if (out) *out = nullptr;
    return f ? f(ref, block, out) : VX_E_NOT_SUPPORTED;
}

StatusCode listFileref(const FtpFileref& ref, std::vector<std::string>& names) {
    auto f = engineCall<decltype(&listFileref)>("ftp.listFileref");
    return f ? f(ref, names) : VX_E_NOT_SUPPORTED;
}

}  // namespace qelftp
