#include "platform/process_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/errno_error.h"
#include "platform/unique_fd.h"

namespace mirelo {
namespace {

struct DirectoryCloser {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

// The state letter and session id of /proc/<pid>/stat, read relative to /proc; nothing when
// the process has gone or its line does not parse.
struct ProcessStat {
  char state = '?';
  long long session = -1;
};

bool readStat(int procFd, const char* pid, ProcessStat* out) {
  const std::string path = std::string(pid) + "/stat";
  UniqueFd fd(::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // "pid (comm) state ppid pgrp session ...": the name may hold spaces and parentheses, so
  // the fields are counted from the last ")".
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const std::string_view line(buffer, static_cast<size_t>(n));
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = line.substr(close + 1);
  // Fields after the name: state, ppid, pgrp, session.
  std::string_view fields[4];
  for (std::string_view& field : fields) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    rest = rest.substr(start);
    const size_t end = rest.find(' ');
    field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (fields[0].size() != 1) return false;
  out->state = fields[0][0];
  const auto [at, error] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), out->session);
  return error == std::errc() && at == fields[3].data() + fields[3].size();
}

}  // namespace

bool sessionHasLiveProcess(pid_t sid) {
  UniqueFd procFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd) throwErrno("open", "/proc");
  const int listFd = ::dup(procFd.get());
  if (listFd < 0) throwErrno("dup", "/proc");
  std::unique_ptr<DIR, DirectoryCloser> list(::fdopendir(listFd));
  if (!list) {
    const int error = errno;
    ::close(listFd);
    throwErrno(error, "fdopendir", "/proc");
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(list.get());
    if (entry == nullptr) {
      if (errno != 0) throwErrno("readdir", "/proc");
      return false;
    }
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    ProcessStat stat;
    if (!readStat(procFd.get(), entry->d_name, &stat)) continue;
    if (stat.session == sid && stat.state != 'Z' && stat.state != 'X') return true;
  }
}

}  // namespace mirelo
