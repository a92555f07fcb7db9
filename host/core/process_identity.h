// Who a writer is: "HOST:PID@KEY", KEY telling this machine's processes apart from another's
// (its boot, or failing that its machine id, and the PID namespace). Two containers with one
// host name, or two boots of one machine, have other keys: a process number is looked up only
// for a writer whose key is ours. Identities without a key (older builds) are never ours.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qelhost {

// This process's key; empty when the boot or machine id or the PID namespace cannot be read.
const std::string& machineKey();
// A number of the key for names that hold digits only (FTP own names); 0 when it is unknown.
uint32_t machineNumber();
// This process's identity.
std::string processIdentity();
// The process number of an identity whose key is this process's, else 0.
long ownProcessOf(std::string_view identity);

}  // namespace qelhost
