// The ten deliverables, by the names the host loads them by.
#pragma once
#include <array>

inline constexpr std::array<const char*, 10> kModules = {"zipput", "zipget", "getcalls", "davput", "davget",
                                                         "siteput", "siteget", "msgput", "msgget", "rvbind"};
