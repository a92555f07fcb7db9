// What a retrieve hands back at most: publish refuses more before anything is sent, so that
// every package it writes comes back whole.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qelhost {

// The longest reference: the call routine's character variable holds at most this many bytes.
constexpr uint16_t kLongestReference = 65535;

// The longest name a retrieve writes a file or folder under is the name rule's kNameMaxBytes
// (common/name_rules.h).

}  // namespace qelhost
