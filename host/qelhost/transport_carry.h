// What a destination's form of the package cannot bring back of what publish is given: such a
// package is refused before anything is sent, naming the flag and the transport; what a form
// changes on its way (a name it has no room for) is said in a note.
#pragma once
#include <cstdint>
#include <string>
#include "host/qelhost/publish_cli.h"

namespace qelhost {

// The longest reference a retrieve hands back: the call routine's character variable holds at
// most this many bytes.
constexpr uint16_t kLongestReference = 65535;

// The longest name a retrieve writes a file or folder under: a file system's name holds at most
// this many bytes.
constexpr size_t kLongestName = 255;

// Why one of the destinations would not bring back what the command line gives, or empty.
std::string uncarriedByDestination(const PublishCommand& c);

// Notes, on standard error, of what a destination brings back under another name.
void noteRenamedByDestination(const PublishCommand& c);

}  // namespace qelhost
