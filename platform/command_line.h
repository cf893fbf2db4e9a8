#pragma once

// The conventions that every command-line tool of the project keeps, in one place:
//   - "--help" or "-h" as the first argument prints the usage to standard output, exit 0;
//   - "--version" as the first argument prints "<name> <version>", exit 0;
//   - a command line the tool does not understand (an unknown option, a missing argument, a
//     number that is not one) names what is wrong, then prints the usage to standard
//     error, exit 2.
// Header-only and free of dependencies beyond the header-only InstallFailure, so that every
// program can use it, the client's command included. The two helpers do not: their command
// lines are part of their contract.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/install_failure.h"

namespace mirelo {

// A command line the tool does not understand is an InstallFailure of the kind `usage`,
// thrown as InstallFailure::usage("unknown option --x"). A tool's own handlers of failures
// (which exit 1) pass it on (rethrowUsage) to runTool, which exits 2.

// Rethrows `failure` when it is about the command line; call it first in a handler of
// InstallFailure or std::exception that would otherwise end the tool with 1.
inline void rethrowUsage(const std::exception& failure) {
  if (const auto* usage = dynamic_cast<const InstallFailure*>(&failure); usage != nullptr && usage->isUsage()) {
    throw *usage;
  }
}

struct ToolDescription {
  std::string_view name;
  std::string_view version;
  std::string_view usage;  // "usage: NAME ...", one or more lines, without a final newline
};

// A whole decimal number given to `option`, at most `max`: digits only, no sign, no space,
// no suffix. Throws InstallFailure::usage naming the option and the text.
inline uint64_t parseWholeNumber(std::string_view text, std::string_view option,
                                 uint64_t max = std::numeric_limits<uint64_t>::max()) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  const bool digitsOnly = !text.empty() && text.front() >= '0' && text.front() <= '9' && stop == end;
  if (!digitsOnly || error == std::errc::invalid_argument) {
    throw InstallFailure::usage(std::string(option) + " needs a whole number, not \"" + std::string(text) + "\"");
  }
  if (error == std::errc::result_out_of_range || value > max) {
    throw InstallFailure::usage(std::string(option) + " is at most " + std::to_string(max) + ", not " +
                                std::string(text));
  }
  return value;
}

// Runs `body` with the arguments after the program name, under the conventions above.
inline int runTool(const ToolDescription& tool, int argc, char** argv,
                   const std::function<int(const std::vector<std::string>&)>& body) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("%.*s\n", static_cast<int>(tool.usage.size()), tool.usage.data());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (!args.empty() && args[0] == "--version") {
    std::printf("%.*s %.*s\n", static_cast<int>(tool.name.size()), tool.name.data(),
                static_cast<int>(tool.version.size()), tool.version.data());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  try {
    return body(args);
  } catch (const InstallFailure& error) {
    if (!error.isUsage()) throw;
    std::fprintf(stderr, "%.*s: %s\n%.*s\n", static_cast<int>(tool.name.size()), tool.name.data(),
                 error.message().c_str(), static_cast<int>(tool.usage.size()), tool.usage.data());
    return 2;
  }
}

}  // namespace mirelo
