// One failure, one line: a command's session holds its error messages back (HostConfig::
// holdErrors), the command says each failure in a line of its own (with the message of its
// status: the label and the cause), and of the held messages shows only those that say
// something else.
#pragma once
#include <vector>
#include "common/host_service_types.h"

namespace qelhost {

// The held messages whose status is none of `told`, each once, on standard error.
void showOtherHeldErrors(const std::vector<StatusCode>& told);

}  // namespace qelhost
