#pragma once

// Which processes on this machine hold a connection to a Unix socket, as the kernel tells it
// (sock_diag and /proc), and a small file in another process's root folder.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirelo {

// A process that holds at least one connection to the server's socket.
struct ConnectedProcess {
  std::int32_t pid = 0;           // in our pid namespace
  std::int32_t innermostPid = 0;  // in its own innermost namespace (== pid when that is ours)
  std::string binary;             // file name of its executable; "" when unreadable
  int connections = 0;            // distinct sockets connected to the server
  bool operator==(const ConnectedProcess&) const = default;
};

// The processes that hold a connection to the Unix socket bound at `socketPath`, found from
// the peers of the server's sockets (sock_diag) and the socket descriptors under
// /proc/PID/fd, in the order of their pids. Only processes whose descriptors we may read are
// seen (for a user: their own). Nothing when the kernel cannot be asked.
std::optional<std::vector<ConnectedProcess>> readConnectedProcesses(const std::string& socketPath);

// The processes that hold a listening socket bound at one of `socketPaths`: the servers
// themselves, in the order of their pids. Like the above, only processes whose descriptors
// we may read are seen. Nothing when the kernel cannot be asked.
std::optional<std::vector<std::int32_t>> readListeningProcesses(const std::vector<std::string>& socketPaths);

// The content of the regular file `name` in the root folder of process `pid` (/proc/PID/root,
// below the folder `tree`, which is "/" but for a recorded tree), when it holds at most
// `limit` bytes. The file belongs to that process: it is never followed
// if it is a link, never waited on if it is a pipe, never read past `limit`. Nothing when it
// cannot be read so.
std::optional<std::string> readFileInRootOf(pid_t pid, const char* name, size_t limit,
                                             const std::string& tree = "/");

}  // namespace mirelo
