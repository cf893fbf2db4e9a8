/*
 * Finds the processes that use a Unix socket by joining two kernel views: a sock_diag dump of
 * every Unix socket (inode, state, bound name, peer inode) and the "socket:[inode]" links under
 * each /proc/PID/fd. For connections, the peers of the sockets that carry the server's name are
 * collected first, then /proc is scanned and each process's matching descriptors are counted, with
 * its innermost pid and executable name added. Listeners are found the same way from sockets in
 * the listening state with no peer. A file in another process's root is read relative to a handle
 * on /proc/PID/root.
 */
#include "platform/socket_peers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <system_error>
#include <utility>

#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace mirelo {
namespace {


// The whole text must be a decimal int32: "42" gives 42, while "", "12a" or a value past the int32
// range gives nothing.
std::optional<std::int32_t> parseNumber(std::string_view text) {
  std::int32_t value = 0;
  auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || rest != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads a small file below /proc, at most `limit` bytes and a little more; "" when it cannot be
// read.
std::string readSmall(const std::string& path, size_t limit) {
  // A std::system_error becomes an empty string, so a caller treats an unreadable file like one
  // that lacks what it looks for.
  try {
    return fs::readAtMost(path, limit, /*wouldBlockEnds=*/true);
  } catch (const std::system_error&) {
    return {};
  }
}

std::string fileNameOfExecutable(pid_t pid) {
  char target[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  // readlink does not add a terminator, and a length that fills the whole buffer may be truncated,
  // so it is rejected.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return {};
  std::string path(target, static_cast<size_t>(length));
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole target is kept;
  // "/usr/bin/app" gives "app".
  return path.substr(path.rfind('/') + 1);
}

// The last field of NSpid: the pid in the process's own namespace; nothing if unreadable.
std::optional<std::int32_t> innermostPidOf(pid_t pid) {
  std::string status = readSmall("/proc/" + std::to_string(pid) + "/status", 16 * 1024);
  // The leading newline makes the match start a line; 7 below is the length of "\nNSpid:".
  auto start = status.find("\nNSpid:");
  if (start == std::string::npos) return std::nullopt;
  auto end = status.find('\n', start + 1);
  std::string_view fields(status.data() + start + 7, (end == std::string::npos ? status.size() : end) - start - 7);
  std::optional<std::int32_t> last;
  size_t at = 0;
  while (at < fields.size()) {
    while (at < fields.size() && std::isspace(static_cast<unsigned char>(fields[at]))) ++at;
    size_t next = at;
    while (next < fields.size() && !std::isspace(static_cast<unsigned char>(fields[next]))) ++next;
    // Each field overwrites the previous one, so the last one wins: "NSpid:\t4211\t17" gives 17, a
    // single field gives the same pid.
    if (next > at) last = parseNumber(fields.substr(at, next - at));
    at = next;
  }
  return last;
}

// The names that the socket bound at `socketPath` may carry: the path as given and as resolved.
std::set<std::string> namesOf(const std::string& socketPath) {
  std::set<std::string> names = {socketPath};
  // realpath fails for a path that does not exist; then only the name as given is matched.
  if (char* real = ::realpath(socketPath.c_str(), nullptr)) {
    names.insert(real);
    std::free(real);
  }
  return names;
}

// One Unix socket of the machine as sock_diag describes it.
struct UnixSocket {
  std::uint32_t inode = 0;
  std::uint8_t state = 0;
  std::optional<std::string> name;
  std::optional<std::uint32_t> peer;
};

// Calls `take` for every Unix socket of the machine (sock_diag); false when the kernel
// cannot be asked.
template <typename Take>
bool forEachUnixSocket(Take take) {
  // UniqueFd closes the netlink socket on every return below.
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  // Every state is asked for, and each reply carries the bound name and the peer's inode.
  message.request.udiag_states = ~0u;
  message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }

  // Aligned so the buffer can be read as netlink headers.
  alignas(nlmsghdr) char buffer[32 * 1024];
  for (;;) {
    ssize_t got = ::recv(netlink.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A read of zero bytes or any error other than EINTR ends the dump as a failure.
    if (got <= 0) return false;
    int length = static_cast<int>(got);
    // The kernel's macros compare the unsigned message length with the signed remainder;
    // the remainder must stay signed, or a last message's alignment would wrap it around.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
#pragma GCC diagnostic pop
      // A failure can come after `take` has already seen some sockets, so callers discard what
      // they gathered when false is returned.
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      // A message too short to hold a unix_diag_msg is skipped rather than read.
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      auto* socket = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
      int attributesLength = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
      UnixSocket found;
      found.inode = socket->udiag_ino;
      found.state = socket->udiag_state;
      for (auto* attribute = reinterpret_cast<rtattr*>(socket + 1); RTA_OK(attribute, attributesLength);
           attribute = RTA_NEXT(attribute, attributesLength)) {
        const char* data = static_cast<const char*>(RTA_DATA(attribute));
        size_t size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == UNIX_DIAG_NAME) {
          std::string text(data, size);
          while (!text.empty() && text.back() == '\0') text.pop_back();
          found.name = std::move(text);
        } else if (attribute->rta_type == UNIX_DIAG_PEER && size >= sizeof(std::uint32_t)) {
          std::uint32_t inode = 0;
          std::memcpy(&inode, data, sizeof inode);
          found.peer = inode;
        }
      }
      take(found);
    }
  }
}

// The inodes of the client ends of every connection to the socket bound at `socketPath`:
// the peers of the server's sockets that carry that name.
std::optional<std::unordered_set<std::uint32_t>> clientSocketInodes(const std::string& socketPath) {
  const std::set<std::string> names = namesOf(socketPath);
  std::unordered_set<std::uint32_t> peers;
  // The listening socket has no peer; every socket the server accepted carries the
  // listener's name and is connected to one client.
  bool asked = forEachUnixSocket([&](const UnixSocket& socket) {
    // An empty set is still a success; readConnectedProcesses then returns an empty list without
    // scanning /proc.
    if (socket.name && socket.peer && names.contains(*socket.name)) peers.insert(*socket.peer);
  });
  if (!asked) return std::nullopt;
  return peers;
}

using DirectoryPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

// When opendir fails the pointer is null and closedir is never called.
DirectoryPtr openDirectory(const std::string& path) { return DirectoryPtr(::opendir(path.c_str()), &::closedir); }

// How many of `sockets` the process holds among its descriptors.
int connectionsOf(const std::string& pid, const std::unordered_set<std::uint32_t>& sockets) {
  DirectoryPtr fds = openDirectory("/proc/" + pid + "/fd");
  // A process whose descriptors cannot be read counts as holding nothing and is skipped.
  if (!fds) return 0;
  std::unordered_set<std::uint32_t> held;
  while (dirent* entry = ::readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    // "socket:[4294967295]" fits easily; a longer target comes back cut and fails the "]" test
    // below.
    ssize_t length = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target - 1);
    if (length <= 0) continue;
    std::string_view link(target, static_cast<size_t>(length));
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with("]")) continue;
    link.remove_prefix(kPrefix.size());
    link.remove_suffix(1);
    std::uint32_t inode = 0;
    auto [rest, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
    // `held` is a set, so two descriptors for the same socket count once: fds 3 and 7 both on
    // socket:[1234] give 1.
    if (error == std::errc() && rest == link.data() + link.size() && sockets.contains(inode)) held.insert(inode);
  }
  return static_cast<int>(held.size());
}

}  // namespace

std::optional<std::vector<ConnectedProcess>> readConnectedProcesses(const std::string& socketPath) {
  auto sockets = clientSocketInodes(socketPath);
  if (!sockets) return std::nullopt;
  std::vector<ConnectedProcess> processes;
  if (sockets->empty()) return processes;
  DirectoryPtr proc = openDirectory("/proc");
  if (!proc) return std::nullopt;
  while (dirent* entry = ::readdir(proc.get())) {
    // Entries such as "self" or "sys" are not numbers and are skipped.
    auto pid = parseNumber(entry->d_name);
    if (!pid || *pid <= 0) continue;
    int connections = connectionsOf(entry->d_name, *sockets);
    if (connections == 0) continue;
    ConnectedProcess process;
    process.pid = *pid;
    // When NSpid is unreadable, the pid in our namespace stands for both.
    process.innermostPid = innermostPidOf(*pid).value_or(*pid);
    process.binary = fileNameOfExecutable(*pid);
    process.connections = connections;
    processes.push_back(std::move(process));
  }
  // readdir returns /proc in no promised order, hence the sort.
  std::sort(processes.begin(), processes.end(),
            [](const ConnectedProcess& a, const ConnectedProcess& b) { return a.pid < b.pid; });
  return processes;
}

std::optional<std::vector<std::int32_t>> readListeningProcesses(const std::vector<std::string>& socketPaths) {
  std::set<std::string> names;
  // merge moves the names over; a name already present stays behind in the temporary set and is
  // dropped.
  for (const auto& path : socketPaths) names.merge(namesOf(path));
  // The state of a listening socket, in the numbering that sock_diag shares with TCP.
  constexpr std::uint8_t kListening = 10;
  std::unordered_set<std::uint32_t> listeners;
  bool asked = forEachUnixSocket([&](const UnixSocket& socket) {
    if (socket.state == kListening && !socket.peer && socket.name && names.contains(*socket.name)) {
      listeners.insert(socket.inode);
    }
  });
  if (!asked) return std::nullopt;
  std::vector<std::int32_t> holders;
  if (listeners.empty()) return holders;
  DirectoryPtr proc = openDirectory("/proc");
  if (!proc) return std::nullopt;
  while (dirent* entry = ::readdir(proc.get())) {
    auto pid = parseNumber(entry->d_name);
    // Holding one listening socket is enough; the count itself is not kept.
    if (pid && *pid > 0 && connectionsOf(entry->d_name, listeners) > 0) holders.push_back(*pid);
  }
  std::sort(holders.begin(), holders.end());
  return holders;
}

std::optional<std::string> readFileInRootOf(pid_t pid, const char* name, size_t limit, const std::string& tree) {
  std::string rootPath = tree;
  while (!rootPath.empty() && rootPath.back() == '/') rootPath.pop_back();
  rootPath += "/proc/" + std::to_string(pid) + "/root";
  // O_PATH opens only a handle to the root folder, which readSmallFileAt uses as the base for
  // `name`.
  UniqueFd root(::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::nullopt;
  try {
    // Any std::system_error from the read is turned into nothing, like a root that could not be
    // opened.
    return fs::readSmallFileAt(root.get(), name, limit);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace mirelo
