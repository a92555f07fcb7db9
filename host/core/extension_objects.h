// The host's parts that need large libraries live in shared objects of their own, loaded by
// name on first use, so that a session that never asks for them never maps libcurl or
// libxml2: "net" (the vxhttp and vxitcp extensions and the FTP file engine) and
// "xml" (the vxexml extension and the metadata server's request reader). An object announces
// what it holds when it is loaded: extensions through ExtensionRegistrar, other entry points
// through ObjectCallRegistrar.
#pragma once
#include <string_view>

namespace qelhost {

// Loads lib qelext_<object>.so from QEL_EXTENSION_PATH, else the build's extension directory;
// true when it is loaded (now or before). Thread-safe.
bool loadExtensionObject(std::string_view object);
// The object that holds a host extension, or empty when no object does.
std::string_view extensionObjectOf(std::u16string_view extension);

// An entry point an object offers the rest of the host layer, by name ("ftp.openFile").
struct ObjectCallRegistrar {
    ObjectCallRegistrar(std::string_view name, void* entry);
};
// The entry point `name` of `object`, loading the object first; null when absent.
void* objectCall(std::string_view object, std::string_view name);
// The same, without loading: null while the object is not loaded.
void* loadedObjectCall(std::string_view name);

template <typename F>
F objectCallAs(std::string_view object, std::string_view name) {
    return reinterpret_cast<F>(objectCall(object, name));
}

}  // namespace qelhost
