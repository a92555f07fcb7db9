// Types used by the host services of this area.
#pragma once
#include "common/host_objects.h"

// Service group ids as vxServiceGroupLoad takes them.
constexpr int32_t kDirsvcServiceId = 17;          // DIRSVC
constexpr int32_t kRepocliServiceId = 131579;     // REPOCLI (group 507)
constexpr char kDirsvcModule[9] = "DIRSVC  ";
constexpr char kRepocliModule[9] = "REPOCLI ";

// Prefix of the host's encoded password form.
constexpr char kEncodedPasswordPrefix[] = "{qel1}";
