// Fileref engines beyond DISK and TEMP. An engine name that is a registered access method
// (vxAccessMethodRegister, or one the host provides itself below) makes the fileref layer keep
// the path and a copy of the options and open the file through the method's open routine; the
// file reads through its own slots and is released through slot 2. Engine "FTP" goes to the
// FTP engine (host/ext_net, reached through the forwarders of host/ftp).
#pragma once
#include <string>
#include <string_view>
#include "common/host_service_types.h"

namespace qelhost::data {

// The physical name item of a fileref of the method (default: the path as given).
using PhysicalNameFn = std::string (*)(std::string_view path, const FileOptionList* options);

// An access method the host layer provides itself; unlike vxAccessMethodRegister it outlives
// sessions. A method registered with vxAccessMethodRegister under the same name wins.
void registerHostAccessMethod(std::string_view name, AccessMethodOpenFn open, PhysicalNameFn physicalName = nullptr);

}  // namespace qelhost::data
