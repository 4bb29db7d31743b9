#pragma once

// The root command: parses the command line, sets the minimum log level from
// CONFIG_LOG_LEVEL and runs the chosen command.
//
//   zarvo-helmix-agent console [-s] [--] [program [arguments...]]
//   zarvo-helmix-agent service [-s] [start|stop|restart|install|uninstall]
//   zarvo-helmix-agent version
//   zarvo-helmix-agent ssc -o DIR -n NAME [-d DNS]... [-i IP]...
//   zarvo-helmix-agent help [command]
//   zarvo-helmix-agent completion bash
//
// The commands themselves are handed in (Commands), so that the parsing can be tested alone.
// Help, usage and errors are written to the given stream (standard error in the program),
// except the completion script, which goes to standard output so that a shell can read it.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/helpers/log_record.h"
#include "pkg/mTLS/ssc.h"

namespace agent::cmd {

inline constexpr std::string_view kRootShort = "An agent for Zarvo Helmix";
inline constexpr std::string_view kRootLong =
    "Agent is a thin application layer that provides management capabilities for registered "
    "database installations through Zarvo Helmix server.";
inline constexpr std::string_view kConsoleShort = "execute the agent as a console application";
inline constexpr std::string_view kServiceShort = "launch agent as a service application";
inline constexpr std::string_view kVersionShort = "shows version of the agent";
inline constexpr std::string_view kSelfRegisterHelp = "enable agent self registration";

// The environment variable holding the minimum log level.
inline constexpr std::string_view kLogLevelEnv = "CONFIG_LOG_LEVEL";

// The level named by `value` (or by `def` when value is empty), in any letter case: debug,
// info, warn or error. Any other text gives "unknown log level '%s': should be one of
// debug,info,warn,error" with the text as given.
base::Result<helpers::Level> parseLogLevel(std::string_view value, std::string_view def);

struct ConsoleArgs {
  bool selfRegister = false;
  // The program to start beside the agent and its arguments (program first); may be empty.
  std::vector<std::string> program;
};

struct ServiceArgs {
  bool selfRegister = false;
  // The words after the command; the first is the action, the others are ignored.
  std::vector<std::string> args;
};

// What each command does; each returns the process's exit status.
struct Commands {
  std::function<int(const ConsoleArgs&)> console;
  std::function<int(const ServiceArgs&)> service;
  std::function<int()> version;
  std::function<int(const mTLS::SSCOptions&)> ssc;
};

// Runs the command line `args` (args[0], the program's path, is skipped) under the root
// command named `name`. Without a command, or with -h/--help, prints the help and returns 0.
// Before a command runs, the minimum log level is set from CONFIG_LOG_LEVEL (default info).
// A usage error or a bad log level writes "Error: <text>" and the usage to `err` and is
// returned as the error, which the program ends on with the fatal record "execution failed".
base::Result<int> Execute(std::string_view name, const std::vector<std::string>& args,
                          const Commands& commands, std::ostream& err, std::ostream& out);

}  // namespace agent::cmd
