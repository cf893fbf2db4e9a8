#pragma once

// The relaunch of the installed application: `mirelo-open -n BUNDLE`, the tool installed
// beside the helper, which starts the bundle's program detached, as the leader of a session
// of its own, with the environment that the helper was started with.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirelo {

class ChildProcesses;

// Makes this process a child subreaper, so that every process the program starts stays its
// descendant (a daemon's too, after its fork, setsid and fork again), then runs the relaunch
// tool on `bundle` to completion as `work`'s, with `environment` as the program's whole
// environment. Returns the pid of the started program when the tool
// printed one ("pid N" on a line of its own) and this process is a subreaper; nothing
// otherwise, since the program's processes could then not all be watched. Throws the tool's
// failure (it could not be run, or it ended with a non-zero status).
std::optional<pid_t> relaunchApplication(ChildProcesses& work, const std::filesystem::path& bundle,
                                         const std::vector<std::string>& environment);

// The pid in the relaunch tool's output, or nothing when it holds none.
std::optional<pid_t> relaunchedPid(const std::string& output);

}  // namespace mirelo
