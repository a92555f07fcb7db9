// The lines that tell what a command wrote reach the person even when standard output is gone
// (`qelhost publish ... | true`): a closed output never turns what was written into a failure.
#pragma once
#include <string>

namespace qelhost {

// A line that says what was written (without its '\n'): on standard output, or on standard
// error once standard output cannot be written. A closed output fails the write instead of
// ending the run by SIGPIPE, which stays a stop signal from anyone else.
void sayWritten(const std::string& line);

}  // namespace qelhost
