// What qelhost says about its commands: each command's usage (help), and the one line of a
// usage error with where the usage is.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "host/qelhost/flag_table.h"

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

// Each command's flags as its help lists them, from the table its command line is read by.
std::string retrieveFlagsHelp();
std::string queueUsageLine(std::string_view subcommand);
std::string queueFlagsHelp(std::string_view subcommand);
// The queue subcommand's flag table, as a test reads it.
std::vector<FlagFacts> queueFlagFacts(std::string_view subcommand);

}  // namespace qelhost
