// What qelhost says about its commands: each command's usage (help), and the one line of a
// usage error with where the usage is.
#pragma once
#include <string>
#include <string_view>

namespace qelhost {

// The commands, as help and an unknown command name them.
constexpr std::string_view kCommandNames = "publish retrieve queue modules help";

// The usage of a command ("publish", "queue", "queue define", ...; empty: the program's) on
// standard output; false when there is no such command.
bool printUsage(std::string_view command);

bool hasUsage(std::string_view command);

// A command line mistake: "qelhost COMMAND: what" and "see qelhost help COMMAND" on standard
// error. Returns the exit code of a usage error, 2.
int usageError(std::string_view command, const std::string& what);

// "unknown command NAME (the commands are ...)".
std::string unknownCommand(std::string_view name);

}  // namespace qelhost
