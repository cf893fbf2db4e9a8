#include "update-helper/eventlog/event_log.h"

#include <ctime>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "contract/records.h"
#include "platform/errno_error.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "contract/version.h"

namespace mirelo {
namespace {

constexpr size_t kMaxKindLength = 64;
// A writer that finds its log rotated under it opens the new one; this often at most.
constexpr int kOpenAttempts = 8;
constexpr auto kLockWait = std::chrono::seconds(1);
constexpr auto kLockPollInterval = std::chrono::milliseconds(5);

bool isAsciiAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 32 lower-case hexadecimal digits of a fresh random UUID.
std::string eventId() {
  std::string id;
  for (char c : randomUuidText()) {
    if (c != '-') id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return id;
}

// The current time in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string eventTime() {
  auto now = std::chrono::system_clock::now();
  auto sinceEpoch = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  auto milliseconds = (sinceEpoch - seconds).count();
  time_t whole = static_cast<time_t>(seconds.count());
  struct tm utc {};
  if (::gmtime_r(&whole, &utc) == nullptr) throw std::runtime_error("time out of range");
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                             static_cast<int>(milliseconds));
  return std::string(text, static_cast<size_t>(length));
}

std::string eventLine(std::string_view outcome, std::optional<std::string_view> version, std::string_view stage,
                      std::optional<std::string_view> kind) {
  contract::EventRecord event;
  event.schema = 1;
  event.id = eventId();
  event.outcome = std::string(outcome);
  event.stage = std::string(stage);
  event.at = eventTime();
  if (version && isLoggableVersion(*version)) event.version = std::string(*version);
  if (kind) event.kind = eventKind(*kind);
  // Throws on text that is not valid UTF-8; the caller then drops the line.
  std::string line = contract::recordText(event);
  line.push_back('\n');
  return line;
}

// Takes the log's lock, waiting at most kLockWait: a process that holds it for longer must
// not stall the session, whose line then goes in without a rotation.
bool lockLog(FileLock& log) {
  LockWait wait;
  wait.deadline = std::chrono::steady_clock::now() + kLockWait;
  wait.interval = kLockPollInterval;
  return log.exclusive(wait) == 0;
}

// Several helpers may log at once. Each measures, rotates and appends while it holds the
// lock of the log it opened, and rotates only a log that its name still names: a writer
// that waited while another rotated finds the fresh log instead of moving it over the
// previous generation. Lines stay whole: each is added by one write to a file opened for
// appending. Throws the errno of the call that dropped the line.
void appendLine(const std::string& logDirectory, const std::string& line) {
  const std::string current = logDirectory + "/" + std::string(kEventLogName);
  const std::string rotated = logDirectory + "/" + std::string(kRotatedEventLogName);

  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // Never through a symbolic link in place of the log; non-blocking, so that a named pipe
    // put there cannot stall the session (the open fails and the line is dropped).
    FileLock log(fs::openForAppend(current, 0600));
    const bool locked = lockLog(log);
    const struct stat opened = fs::statOf(log.fd(), current);
    if (!S_ISREG(opened.st_mode)) throwErrno(EINVAL, "open", current);
    if (locked) {
      // Rotated by another writer since it was opened: the line belongs in the fresh log.
      const std::optional<fs::FileIdentity> named = fs::identityOf(current);
      if (!named || *named != fs::FileIdentity{opened.st_dev, opened.st_ino}) continue;
    }
    if (opened.st_size >= kEventLogRotationSize) {
      if (locked && fs::renameReplacing(current, rotated) == 0) continue;
      if (opened.st_size >= kEventLogDropSize) throwErrno(EFBIG, "write", current);
    }
    fs::appendOnce(log.fd(), line, current);
    return;
  }
  // Rotated by others at every attempt.
  throwErrno(EAGAIN, "open", current);
}

}  // namespace

bool isLoggableVersion(std::string_view version) { return isVersionText(version); }

std::string eventKind(std::string_view kind) {
  std::string result;
  for (const std::string& cluster : text::graphemeClusters(text::toLower(kind))) {
    if (result.size() == kMaxKindLength) break;
    bool keep = cluster.size() == 1 && isAsciiAlnum(static_cast<unsigned char>(cluster[0]));
    result.push_back(keep ? cluster[0] : '-');
  }
  return result;
}

std::string eventLogDirectory(std::string_view workDirectory) {
  if (workDirectory.empty()) return {};
  const std::string_view path = path_text::withoutTrailingSlashes(workDirectory);
  if (path == "/") return "/";

  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == "..") return std::string(path) + "/..";
  if (slash == std::string_view::npos) return ".";

  std::string_view parent = path.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? "/" : std::string(parent);
}

Result<void> noteOutcomeIn(const std::string& logDirectory, std::string_view outcome,
                           std::optional<std::string_view> version, std::string_view stage,
                           std::optional<std::string_view> kind) noexcept {
  // Logging is housekeeping: any failure drops the line, and the result says why.
  return resultOf<void>([&] {
    // A path with a NUL byte would name some other file once it reaches the system.
    if (logDirectory.empty() || path_text::hasNul(logDirectory)) throwErrno(EINVAL, "open", logDirectory);
    appendLine(logDirectory, eventLine(outcome, version, stage, kind));
  });
}

}  // namespace mirelo
