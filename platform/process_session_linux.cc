#include "platform/process_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errno_error.h"
#include "platform/unique_fd.h"

namespace mirelo {
namespace {

struct DirectoryCloser {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

// The state letter, parent and session id of /proc/<pid>/stat.
struct ProcessStat {
  char state = '?';
  long long parent = -1;
  long long session = -1;

  bool live() const { return state != 'Z' && state != 'X'; }
};

bool parseNumber(std::string_view text, long long* out) {
  const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && at == text.data() + text.size() && !text.empty();
}

// Reads /proc/<pid>/stat relative to /proc; false when the process has gone or its line does
// not parse.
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
  return parseNumber(fields[1], &out->parent) && parseNumber(fields[3], &out->session);
}

// /proc, open for *at calls and listed through a second descriptor of it.
class ProcessList {
 public:
  ProcessList() : procFd_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!procFd_) throwErrno("open", "/proc");
    const int listFd = ::dup(procFd_.get());
    if (listFd < 0) throwErrno("dup", "/proc");
    list_.reset(::fdopendir(listFd));
    if (!list_) {
      const int error = errno;
      ::close(listFd);
      throwErrno(error, "fdopendir", "/proc");
    }
  }

  // Calls `visit(pid, stat)` for each process that can be read, until it returns true;
  // returns whether one did.
  template <class Visit>
  bool any(Visit visit) {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(list_.get());
      if (entry == nullptr) {
        if (errno != 0) throwErrno("readdir", "/proc");
        return false;
      }
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      long long pid = 0;
      if (!parseNumber(entry->d_name, &pid)) continue;
      ProcessStat stat;
      if (!readStat(procFd_.get(), entry->d_name, &stat)) continue;
      if (visit(pid, stat)) return true;
    }
  }

  bool reread(long long pid, ProcessStat* out) const {
    return readStat(procFd_.get(), std::to_string(pid).c_str(), out);
  }

  // The program file of `pid` as /proc/<pid>/exe names it; nothing when it cannot be read.
  std::optional<std::string> program(long long pid) const {
    const std::string path = std::to_string(pid) + "/exe";
    std::string target(256, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(procFd_.get(), path.c_str(), target.data(), target.size());
      if (n < 0) return std::nullopt;
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        return target;
      }
      target.resize(target.size() * 2);
    }
  }

 private:
  UniqueFd procFd_;
  std::unique_ptr<DIR, DirectoryCloser> list_;
};

}  // namespace

bool sessionHasLiveProcess(pid_t sid) {
  ProcessList list;
  return list.any([sid](long long, const ProcessStat& stat) { return stat.session == sid && stat.live(); });
}

void becomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) throwErrno("prctl", "PR_SET_CHILD_SUBREAPER");
}

namespace {

// One reading of /proc for the descendants of `ancestor`: whether one of them runs (not a
// zombie, not excluded), and otherwise each of them with whether it is a zombie, by pid.
struct DescendantReading {
  bool runs = false;
  std::vector<std::pair<long long, bool>> descendants;
};

DescendantReading readDescendants(pid_t ancestor, const std::vector<pid_t>& excluded) {
  ProcessList list;
  std::unordered_map<long long, ProcessStat> processes;
  list.any([&](long long pid, const ProcessStat& stat) {
    processes.emplace(pid, stat);
    return false;
  });
  // The list is read over time: a parent that ended before its entry was reached has handed
  // its children to a reaper, this one or init, by the time its entry is gone. Such a child
  // is read again; a parent that stays missing is one that this process cannot see (another
  // user's, hidden), which no descendant of `ancestor` has.
  for (auto& [pid, stat] : processes) {
    for (int attempt = 0; attempt < 3 && stat.parent > 0 && !processes.contains(stat.parent); ++attempt) {
      ProcessStat again;
      if (!list.reread(pid, &again) || again.parent == stat.parent) break;
      stat = again;
    }
  }
  DescendantReading reading;
  for (const auto& [pid, stat] : processes) {
    if (pid == ancestor) continue;
    // Up the parent links; a loop (pids reused while the list was read) ends the walk.
    bool descends = false;
    long long at = stat.parent;
    for (size_t steps = 0; at > 0 && steps <= processes.size(); ++steps) {
      if (at == ancestor) {
        descends = true;
        break;
      }
      const auto parent = processes.find(at);
      if (parent == processes.end()) break;
      at = parent->second.parent;
    }
    if (!descends) continue;
    const bool isExcluded = std::find(excluded.begin(), excluded.end(), static_cast<pid_t>(pid)) != excluded.end();
    if (stat.live() && !isExcluded) {
      reading.runs = true;
      return reading;
    }
    reading.descendants.emplace_back(pid, stat.live());
  }
  std::sort(reading.descendants.begin(), reading.descendants.end());
  return reading;
}

}  // namespace

bool hasLiveDescendant(pid_t ancestor, const std::vector<pid_t>& excluded) {
  // /proc lists the processes that exist when it is read, and their states are read after
  // that: a process that starts another and ends in between hides the new one. A reading
  // that finds nothing running is taken only when the next one finds the same descendants
  // in the same states: whatever started a process meanwhile would have been seen running
  // in one of the two. Readings that keep changing count as running.
  std::optional<DescendantReading> previous;
  for (int attempt = 0; attempt < 8; ++attempt) {
    DescendantReading reading = readDescendants(ancestor, excluded);
    if (reading.runs) return true;
    if (previous && previous->descendants == reading.descendants) return false;
    previous = std::move(reading);
  }
  return true;
}

bool anyProcessRunsFrom(const std::string& folder) {
  std::string prefix = folder;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  ProcessList list;
  return list.any([&](long long pid, const ProcessStat& stat) {
    if (!stat.live()) return false;
    const std::optional<std::string> program = list.program(pid);
    return program && program->compare(0, prefix.size(), prefix) == 0;
  });
}

std::optional<std::string> endedChildStatus(pid_t pid) {
  siginfo_t info {};
  int result;
  while ((result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  if (result != 0 || info.si_pid != pid) return std::nullopt;
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    const char* name = ::strsignal(info.si_status);
    return "signal " + std::to_string(info.si_status) + (name ? " (" + std::string(name) + ")" : "");
  }
  return std::nullopt;
}

}  // namespace mirelo
