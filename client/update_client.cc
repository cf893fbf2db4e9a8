#include "client/internal/update_client.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/internal/client_error.h"
#include "client/files.h"
#include "client/helper_process.h"
#include "contract/events.h"
#include "contract/records.h"
#include "contract/work_directory.h"
#include "platform/errno_error.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/sandbox.h"
#include "platform/resolve_path.h"
#include "platform/this_process.h"
#include "platform/tree.h"
#include "platform/unique_fd.h"

namespace mirelo::client::internal {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = 100ms;
// How often the wait for the ready file looks; the helper writes it once.
constexpr auto kReadyPollInterval = 20ms;
// How long a session that was told to end is given to do so before install() returns.
constexpr auto kEndLimit = 10s;


bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

[[noreturn]] void usage(const std::string& message) { throw ClientError(ClientError::Kind::kUsage, message); }

enum class LockKind { kShared, kExclusive };

// An flock on one of the client's lock files in the parent folder, held for the object's life.
class FolderLock {
 public:
  // Blocks until the lock is taken when `wait`, else gives up at once: then !held().
  FolderLock(const fs::path& file, LockKind kind, bool wait) {
    lock_ = FileLock::tryOpen(file.c_str());
    if (!lock_) throwErrno("open lock file");
    const bool shared = kind == LockKind::kShared;
    int error = 0;
    if (wait) {
      error = shared ? lock_->shared() : lock_->exclusive();
    } else {
      do {
        error = shared ? lock_->tryShared() : lock_->tryExclusive();
      } while (error == EINTR);
    }
    if (error == EWOULDBLOCK && !wait) {
      lock_.reset();
      return;
    }
    if (error != 0) throwErrno(error, "flock");
  }
  bool held() const { return lock_.has_value(); }

 private:
  std::optional<FileLock> lock_;
};

// Opens `folder` itself (never through a final link) to read from it.
UniqueFd openRealFolder(const fs::path& folder, const char* operation) {
  try {
    return openFolder(folder.string(), /*followFinalLink=*/false);
  } catch (const std::system_error& error) {
    throwErrno(error.code().value(), operation);
  }
}

// The names in a folder, without "." and "..", read through a descriptor.
std::vector<std::string> entriesOf(int dirFd) { return mirelo::fs::listNames(dirFd); }

std::vector<std::string> entriesOf(const fs::path& folder) {
  return entriesOf(openRealFolder(folder, "open folder").get());
}

// Removes the folder `name` of the parent folder, never following a link, provided it is
// still the folder with `identity`. False when anything is left.
bool removeFolder(const fs::path& parent, const std::string& name, const FileIdentity& identity) {
  try {
    mirelo::fs::removeTree((parent / name).string(), identity);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Why the helper ended with exit code 2 and left no failure record: it refused its command
// line or the work directory's lock file, or it could not load its core module, which it
// loads from its own folder for every mode but --probe. The client tells them apart by
// looking where the helper looks.
std::string whyExitTwo(const fs::path& helper, const fs::path& directory) {
  const fs::path core = helper.parent_path() / contract::kCoreModule;
  try {
    (void)mirelo::fs::statPath(core.string());
  } catch (const std::system_error& error) {
    return "its core module " + core.string() + " is missing: " + std::strerror(error.code().value());
  }
  // The helper creates the lock file first thing once its core is loaded; the client only
  // looks, so that a directory the helper never touched stays as it was.
  const fs::path lockFile = directory / contract::kLockFile;
  std::optional<FileLock> lock = FileLock::tryOpen(lockFile.c_str(), /*create=*/false);
  if (!lock && errno != ENOENT) {
    return "the lock file " + lockFile.string() + " cannot be opened: " + std::strerror(errno);
  }
  if (!lock) {
    if (const int error = mirelo::fs::writeAccess(directory.string()); error != 0) {
      return "the work directory " + directory.string() + " cannot take a lock file: " + std::strerror(error);
    }
  }
  if (lock) {
    if (const int error = lock->tryExclusive(); error != 0) {
      return error == EWOULDBLOCK ? "another process holds the lock of " + directory.string()
                                  : "the lock file " + lockFile.string() + " cannot be locked: " + std::strerror(error);
    }
  }
  return "it could not load its core module " + core.string() +
         " (a library that the module needs is missing or cannot be loaded)";
}

bool readyIn(const fs::path& directory) {
  return readSmallFile(directory / contract::kReadyFile, 16) == contract::kReadyContent;
}

void putPhase(const fs::path& directory, std::string_view phase) {
  replaceFile(directory, std::string(contract::kPhaseFile), std::string(phase));
}

bool isPhaseWord(std::string_view phase) {
  return contract::valueOf(contract::kPhaseWords, phase).has_value();
}

fs::path withoutTrailingSlash(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (normal.filename().empty() && normal.has_parent_path()) normal = normal.parent_path();
  return normal;
}

// The files the helper and the client leave in a work directory.
bool isWorkFile(const std::string& name) {
  using namespace contract;
  static const std::set<std::string_view> kKnown = {kLockFile,    kRequestFile, kClaimFile,          kPreparedFile,
                                                    kAdoptedFile, kFailureFile, kInstallRequestFile, kPhaseFile,
                                                    kReadyFile,   kStagingFile, kPreviousFile,       kDiscardReportFile,
                                                    kKeptFile};
  return kKnown.count(name) > 0 || startsWith(name, kPendingPrefix);
}

// Whether a finished session's records may still name a staging folder.
bool namesStaging(const std::vector<std::string>& names) {
  for (const std::string_view record : {contract::kStagingFile, contract::kPreviousFile, contract::kAdoptedFile}) {
    if (std::binary_search(names.begin(), names.end(), record)) return true;
  }
  return false;
}

// The helper's "discarded.json" in `directory`; nothing when it is missing or not one.
std::optional<DiscardReport> readDiscardReport(const fs::path& directory) {
  const auto text = readSmallFile(directory / contract::kDiscardReportFile, 1 << 20);
  if (!text) return std::nullopt;
  const nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
  DiscardReport report;
  try {
    const auto record = contract::decodeRecord<contract::DiscardRecord>(json);
    report.removed.assign(record.removed.begin(), record.removed.end());
    for (const contract::DiscardRecord::Kept& entry : record.kept) report.kept.emplace_back(entry.staging);
  } catch (const contract::RecordError&) {
    return std::nullopt;
  }
  return report;
}

// The staging folders that the records of `directory` name, each with the identity its
// record gives it, by record name; a record that cannot be read names nothing.
struct RecordedFolder {
  std::string_view record;
  fs::path folder;
  FileIdentity identity;
};

std::vector<RecordedFolder> recordedFolders(const fs::path& directory) {
  std::vector<RecordedFolder> folders;
  for (const std::string_view name : {contract::kClaimFile, contract::kPreparedFile, contract::kStagingFile,
                                      contract::kPreviousFile, contract::kAdoptedFile}) {
    try {
      const auto claim = contract::readRecord<contract::StagingClaim>(directory / name);
      if (claim.staging.empty()) continue;
      folders.push_back({name, withoutTrailingSlash(claim.staging),
                         FileIdentity{static_cast<dev_t>(claim.stagingDevice), static_cast<ino_t>(claim.stagingInode)}});
    } catch (const std::system_error&) {
    } catch (const contract::RecordError&) {
    }
  }
  return folders;
}

// Whether the recorded folder is there now with its recorded identity. A device number as
// the record holds it (32 bits) matches the whole one that stat gives when it is equal below
// them, as the helper proves it.
bool stillThere(const RecordedFolder& recorded) {
  const auto now = identityOf(recorded.folder);
  if (!now || now->inode != recorded.identity.inode) return false;
  return static_cast<uint32_t>(now->device) == static_cast<uint32_t>(recorded.identity.device);
}

void addOnce(std::vector<fs::path>& list, const fs::path& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

// Which session directories sessionsIn() lists: all, or those of one application.
struct SessionMatch {
  // Those whose native-install.json names this executable, compared as the helper resolves
  // both; without it every folder that holds a native-install.json, readable or not.
  std::optional<fs::path> executable;
  std::optional<std::string> version;  // and that install this version
};

// The session directories in `parent`, in the order of their names; none when `parent`
// cannot be opened as a folder. Only names are read here and records parsed: nothing is
// locked, written or started, so a directory that a helper works in may be listed.
std::vector<fs::path> sessionsIn(const fs::path& parent, const SessionMatch& match) {
  std::vector<fs::path> sessions;
  UniqueFd parentFd;
  try {
    parentFd = openFolder(parent.string(), /*followFinalLink=*/false);
  } catch (const std::system_error&) {
    return sessions;
  }
  std::error_code error;
  const std::optional<fs::path> ours =
      match.executable ? std::optional(fs::weakly_canonical(*match.executable, error)) : std::nullopt;
  for (const std::string& name : entriesOf(parentFd.get())) {
    const fs::path session = parent / name;
    if (startsWith(name, ".") || !isRealFolder(session)) continue;
    if (!ours && !match.version) {
      if (identityOf(session / contract::kInstallRequestFile)) sessions.push_back(session);
      continue;
    }
    const auto request = readInstallRequest(session);
    if (!request || (match.version && request->version != *match.version)) continue;
    if (ours && fs::weakly_canonical(request->executable, error) != *ours) continue;
    sessions.push_back(session);
  }
  return sessions;
}

// When a regular file (not a link) was last written; nothing when it is not one.
std::optional<fs::file_time_type> writtenAt(const fs::path& file) {
  std::error_code error;
  if (fs::symlink_status(file, error).type() != fs::file_type::regular) return std::nullopt;
  const auto when = fs::last_write_time(file, error);
  if (error) return std::nullopt;
  return when;
}

}  // namespace

InstallSession::InstallSession(fs::path directory, std::unique_ptr<HelperProcess> helper)
    : directory_(std::move(directory)), helper_(std::move(helper)) {}
InstallSession::InstallSession(InstallSession&&) noexcept = default;
InstallSession& InstallSession::operator=(InstallSession&&) noexcept = default;
InstallSession::~InstallSession() = default;

pid_t InstallSession::helperPid() const { return helper_->pid(); }
void InstallSession::terminate() const { helper_->signal(SIGTERM); }
std::optional<int> InstallSession::waitForHelper(std::chrono::milliseconds limit) { return helper_->waitFor(limit); }

void InstallSession::announceInstalling() {
  if (waitForHelper(0ms)) throw ClientError(ClientError::Kind::kHelperFailed, "The update session has already ended");
  putPhase(directory_, contract::kPhaseInstalling);
}

void InstallSession::cancel() {
  if (!waitForHelper(0ms)) putPhase(directory_, contract::kPhaseCancel);
}

UpdateClient::UpdateClient(fs::path helper, fs::path parent)
    : helper_(std::move(helper)), parent_(withoutTrailingSlash(parent)) {}

void UpdateClient::check(const fs::path& executable) const {
  if (!parent_.is_absolute() || !executable.is_absolute()) usage("The work folder and the executable must be absolute paths");
  // The helper takes the bundle as the executable's path less three components, with its
  // links resolved, and works in the folder that holds it.
  const fs::path bundle = resolveLinks(path_text::bundleOfExecutable(executable.string()));
  const fs::path applicationFolder = bundle.parent_path();
  // A refusal that a failed call caused keeps that call's errno.
  const auto refuse = [](const std::string& message, int error = 0) {
    throw ClientError(ClientError::Kind::kNotUpdatable, message, errnoCode(error));
  };

  struct stat bundleInfo {};
  int error = 0;
  try {
    bundleInfo = mirelo::fs::lstatPath(bundle.string());
  } catch (const std::system_error& failure) {
    error = failure.code().value();
  }
  if (error != 0 || !S_ISDIR(bundleInfo.st_mode)) {
    refuse("The application bundle " + bundle.string() + " is not a folder (from the executable " +
           executable.string() + ")", error);
  }
  // The executable is the program of a bundle, BUNDLE/Contents/MacOS/NAME beside
  // BUNDLE/Contents/Info.plist: anything else (/usr/bin/true) has no bundle that an update
  // could replace.
  const fs::path programs = executable.parent_path();
  const auto refuseProgram = [&](const std::string& what, int error = 0) {
    refuse("The executable " + executable.string() + " is not the program of an application bundle (" +
           "BUNDLE/Contents/MacOS/NAME beside BUNDLE/Contents/Info.plist): " + what +
           "; pass the program inside the installed bundle", error);
  };
  if (programs.filename() != "MacOS" || programs.parent_path().filename() != "Contents") {
    refuseProgram("it is not in a Contents/MacOS folder");
  }
  for (const auto& [file, what] : {std::pair{executable, "the program"},
                                   std::pair{bundle / "Contents/Info.plist", "the bundle's Info.plist"}}) {
    struct stat info {};
    int missing = 0;
    try {
      info = mirelo::fs::statPath(file.string());
    } catch (const std::system_error& failure) {
      missing = failure.code().value();
    }
    if (missing != 0) refuseProgram(std::string(what) + " " + file.string() + ": " + std::strerror(missing), missing);
    if (!S_ISREG(info.st_mode)) refuseProgram(std::string(what) + " " + file.string() + " is not a file");
  }
  struct stat folderInfo {};
  try {
    folderInfo = mirelo::fs::statPath(applicationFolder.string());
  } catch (const std::system_error& failure) {
    const int error = failure.code().value();
    refuse("The application folder " + applicationFolder.string() + " cannot be read: " + std::strerror(error), error);
  }
  // An application of Flatpak or Snap, or one that runs in their sandbox, is theirs to
  // replace, as a whole and from outside: inside the sandbox its files are read-only.
  if (const std::optional<sandbox::Sandbox> box = sandbox::detectSandbox(bundle.string())) {
    const std::string name = box->name.empty() ? "" : " (" + box->name + ")";
    refuse("The application bundle " + bundle.string() + " belongs to the " + box->system + " sandbox" + name +
           ", which installs and updates it as a whole (" + box->evidence + "); update it with `" + box->updatedBy +
           "`, or install a copy of the application outside the sandbox in a folder of the user's own to update it "
           "here");
  }
  // An application that the distribution's package manager installed is its to update: an
  // update in place would be undone, or refused, by the next package upgrade.
  if (packageManagerHolds(bundle / "Contents/Info.plist")) {
    refuse("The application bundle " + bundle.string() +
           " belongs to a package of the distribution's package manager, which updates it (dpkg-query -S " +
           (bundle / "Contents/Info.plist").string() +
           " names it); install a copy of the application in a folder of the user's own to update it here");
  }
  const mirelo::fs::VolumeInfo volume = mirelo::fs::inspectVolume(applicationFolder.string());
  if (const std::string_view image = mirelo::fs::imageVolumeName(volume.type); !image.empty()) {
    refuse("The application folder " + applicationFolder.string() + " is inside a mounted image (" + std::string(image) +
           "), which is replaced as a whole and never changed in place; install the application in a folder of the "
           "user's own");
  }
  if (!mirelo::fs::isAtomicExchangeVolume(volume.type)) {
    char type[32];
    std::snprintf(type, sizeof type, "0x%llx", static_cast<unsigned long long>(volume.type));
    refuse("The application folder " + applicationFolder.string() + " is on a file system (type " + type +
           ") that cannot swap two folders atomically; install the application on a local ext4, xfs, btrfs or "
           "f2fs volume");
  }
  if (volume.readOnly) {
    refuse("The application folder " + applicationFolder.string() +
               " is not writable by this user: its volume is mounted read-only; install the application in a folder "
               "of the user's own on a writable volume",
           EROFS);
  }
  if (const int error = mirelo::fs::writeAccess(applicationFolder.string()); error != 0) {
    refuse("The application folder " + applicationFolder.string() + " is not writable by this user (uid " +
           std::to_string(currentUserId()) + ", folder owned by uid " + std::to_string(folderInfo.st_uid) + "): " +
           std::strerror(error) + "; install the application in a folder of the user's own", error);
  }

  // Before setUp the parent folder may not exist yet: the folder that will hold it decides.
  fs::path existing = parent_;
  struct stat workInfo {};
  for (;;) {
    try {
      workInfo = mirelo::fs::statPath(existing.string());
      break;
    } catch (const std::system_error& error) {
      if (!existing.has_parent_path() || existing.parent_path() == existing) {
        throwErrno(error.code().value(), "stat work folder");
      }
    }
    existing = existing.parent_path();
  }
  if (workInfo.st_dev != folderInfo.st_dev) {
    throw ClientError(ClientError::Kind::kWrongVolume, "The work folder " + parent_.string() +
                                                           " is not on the volume of the application folder " +
                                                           applicationFolder.string());
  }
}

void UpdateClient::setUp(const fs::path& executable) const {
  if (!parent_.is_absolute() || !executable.is_absolute()) usage("The work folder and the executable must be absolute paths");
  if (const int error = mirelo::fs::makeFolder(parent_.string(), 0700); error == 0) {
    // The mode asked of mkdir is cut by the umask; the folder must have exactly 0700.
    if (const int chmodError = mirelo::fs::setMode(parent_.string(), 0700); chmodError != 0) {
      throwErrno(chmodError, "chmod");
    }
  } else if (error != EEXIST) {
    // What keeps the work folder from being made is most often what keeps the installation
    // from updating at all (a folder this user cannot write): check says that, naming the
    // folder at fault. Otherwise the error names the work folder.
    check(executable);
    throwErrno(error, "mkdir", parent_.string());
  }
  if (std::error_code failure; !isRealFolder(parent_, &failure)) {
    throw ClientError(ClientError::Kind::kNotAWorkFolder, parent_.string() + " is not a folder", failure);
  }
  check(executable);
}

fs::path UpdateClient::createWorkDirectory(std::string_view purpose) const {
  const bool plain = !purpose.empty() && std::all_of(purpose.begin(), purpose.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!plain) usage("A work directory's purpose is made of a-z, 0-9 and -");
  const fs::path directory = parent_ / (std::string(purpose) + "-" + newUuid());
  if (const int error = mirelo::fs::makeFolder(directory.string(), 0700); error != 0) throwErrno(error, "mkdir");
  if (const int error = mirelo::fs::setMode(directory.string(), 0700); error != 0) throwErrno(error, "chmod");
  return directory;
}

void UpdateClient::requireWorkDirectory(const fs::path& directory) const {
  const fs::path normal = withoutTrailingSlash(directory);
  if (std::error_code failure; !isRealFolder(normal, &failure)) {
    throw ClientError(ClientError::Kind::kNotAWorkFolder, directory.string() + " is not a folder", failure);
  }
  // The helper writes its event log beside the work directory; the client reads it from the
  // parent folder, so that is where every work directory must be.
  const auto parentIdentity = identityOf(parent_);
  if (!parentIdentity || identityOf(normal.parent_path()) != parentIdentity) {
    throw ClientError(ClientError::Kind::kNotAWorkFolder,
                      directory.string() + " is not a work directory in " + parent_.string());
  }
}

Probe UpdateClient::probe(const fs::path& directory) const {
  requireWorkDirectory(directory);
  switch (runHelper(helper_, std::string(contract::kModeProbe), directory)) {
    case contract::kProbeBusy:
      return Probe::kBusy;
    case contract::kProbeFree:
      return Probe::kFree;
    default:
      return Probe::kError;
  }
}

namespace {

// Where the event log of `parent` ends now; nothing when it cannot be read.
std::optional<EventPosition> eventLogEnd(const fs::path& parent) {
  try {
    return readEventsSince(parent, {}).next;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Whether a preparation of `version` that ended after the log's end `since` used its delta:
// the helper wrote no "update-delta-fallback" of that version since.
bool builtFromDelta(const fs::path& parent, const EventPosition& since, const std::string& version) {
  try {
    const std::vector<LauncherEvent> events = readEventsSince(parent, since).events;
    return std::none_of(events.begin(), events.end(), [&](const LauncherEvent& event) {
      return event.outcome == contract::kOutcomeDeltaFallback && event.version == version;
    });
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

PrepareOutcome UpdateClient::prepare(const fs::path& directory, const PrepareRequest& request, std::stop_token stop,
                                     const WaitObserver& observer) const {
  requireWorkDirectory(directory);
  FolderLock client(parent_ / contract::kClientLockFile, LockKind::kShared, true);
  PrepareOutcome outcome;
  // A running preparation has read its request already; replacing it now would only leave a
  // request that does not describe what is being prepared.
  if (probe(directory) == Probe::kBusy) {
    outcome.kind = PrepareOutcome::Kind::kBusy;
    return outcome;
  }
  replaceFile(directory, std::string(contract::kRequestFile), encodeRequest(request));
  // The helper says that it could not use a delta, with an event; this preparation's events
  // are those after the log's present end.
  const std::optional<EventPosition> logEnd = request.delta ? eventLogEnd(parent_) : std::nullopt;

  HelperProcess helper = HelperProcess::start(helper_, std::string(contract::kModePrepare), directory);
  const auto started = Clock::now();
  bool terminated = false;
  std::optional<int> code;
  while (!(code = helper.waitFor(kPollInterval))) {
    if (stop.stop_requested() && !terminated) {
      helper.signal(SIGTERM);
      terminated = true;
    }
    if (observer) observer(Clock::now() - started);
  }

  switch (*code) {
    case contract::kExitDone:
      outcome.prepared = readPrepared(directory / contract::kPreparedFile);
      if (!outcome.prepared) {
        throw ClientError(ClientError::Kind::kHelperFailed,
                          "The update helper reported success but left no usable " + std::string(contract::kPreparedFile));
      }
      outcome.kind = PrepareOutcome::Kind::kPrepared;
      outcome.fromDelta = logEnd && builtFromDelta(parent_, *logEnd, request.version);
      return outcome;
    case contract::kExitFailed:
    case contract::kExitNoSpace:
      outcome.kind = *code == contract::kExitFailed ? PrepareOutcome::Kind::kFailed : PrepareOutcome::Kind::kNoSpace;
      outcome.failure = readFailure(directory);
      return outcome;
    case contract::kExitUsageOrLock:
      // An unusable request leaves its reason; a refused command line or lock file leaves none.
      outcome.failure = readFailure(directory);
      if (!outcome.failure) {
        throw ClientError(ClientError::Kind::kHelperFailed,
                          "The update helper ended with exit code 2 in " + directory.string() + ": " +
                              whyExitTwo(helper_, directory));
      }
      outcome.kind = PrepareOutcome::Kind::kFailed;
      return outcome;
    case contract::kExitBusy:
      outcome.kind = PrepareOutcome::Kind::kBusy;
      return outcome;
    case contract::kExitCancelled:
      outcome.kind = PrepareOutcome::Kind::kCancelled;
      return outcome;
    default:
      throw ClientError(ClientError::Kind::kHelperFailed,
                        *code > 128 ? "The update helper was killed by signal " + std::to_string(*code - 128)
                                    : "The update helper ended with the unknown code " + std::to_string(*code));
  }
}

std::optional<DiscardReport> UpdateClient::discardReport(const fs::path& directory) const {
  return readDiscardReport(directory);
}

DiscardOutcome UpdateClient::discard(const fs::path& directory) const {
  DiscardReport ignored;
  return discard(directory, ignored);
}

DiscardOutcome UpdateClient::discard(const fs::path& directory, DiscardReport& report) const {
  requireWorkDirectory(directory);
  report = {};
  // What the records name now, and where it is: the helper reports only what a session's
  // records named, so the rest is read from the disk before and after.
  std::vector<RecordedFolder> before = recordedFolders(directory);
  std::erase_if(before, [](const RecordedFolder& recorded) { return !stillThere(recorded); });
  {
    // A report left by an earlier discard would be read as this one's: it goes first, while
    // the directory's lock shows that no helper works there.
    std::optional<FileLock> lock = FileLock::tryOpen((directory / contract::kLockFile).c_str(), /*create=*/false);
    if (lock) {
      if (const int error = lock->tryExclusive(); error != 0) {
        if (error == EWOULDBLOCK) return DiscardOutcome::kBusy;
        throwErrno(error, "flock");
      }
      const int error = mirelo::fs::removeFile((directory / contract::kDiscardReportFile).string());
      if (error != 0 && error != ENOENT) throwErrno(error, "unlink");
    }
  }
  const int code = runHelper(helper_, std::string(contract::kModeDiscard), directory);
  if (code == contract::kExitDone) {
    const std::optional<DiscardReport> helperReport = readDiscardReport(directory);
    if (helperReport) {
      for (const fs::path& folder : helperReport->removed) addOnce(report.removed, folder);
      for (const fs::path& folder : helperReport->kept) {
        if (!folder.empty()) addOnce(report.kept, folder);
      }
    }
    for (const RecordedFolder& recorded : before) {
      const bool session = recorded.record != contract::kClaimFile && recorded.record != contract::kPreparedFile;
      if (session && helperReport) continue;
      if (stillThere(recorded)) {
        addOnce(report.kept, recorded.folder);
      } else if (std::find(report.kept.begin(), report.kept.end(), recorded.folder) == report.kept.end()) {
        addOnce(report.removed, recorded.folder);
      }
    }
    return DiscardOutcome::kDone;
  }
  if (code == contract::kExitBusy) return DiscardOutcome::kBusy;
  throw ClientError(ClientError::Kind::kHelperFailed,
                    "The update helper could not discard in " + directory.string() + " (exit code " +
                        std::to_string(code) + (code == contract::kExitUsageOrLock ? "): " + whyExitTwo(helper_, directory) : ")"));
}

InstallOutcome UpdateClient::install(const fs::path& directory, const InstallRequest& request,
                                     std::chrono::milliseconds readyLimit, std::stop_token stop,
                                     const WaitObserver& observer) const {
  requireWorkDirectory(directory);
  // The session waits for this process to exit before it swaps: it must be one that can exist.
  if (request.pid <= 0) usage("The application's process id must be positive");
  if (request.prepared) {
    // The session holds its own directory's lock and would wait for it for ever.
    requireWorkDirectory(*request.prepared);
    if (identityOf(withoutTrailingSlash(*request.prepared)) == identityOf(withoutTrailingSlash(directory))) {
      usage("The preparation directory must not be the session directory");
    }
  }
  // Every file of an earlier session would be misread by this one: a phase, a ready file, a
  // failure record.
  for (const std::string& name : entriesOf(directory)) {
    if (name != contract::kLockFile) usage("The session directory " + directory.string() + " has been used before");
  }

  FolderLock client(parent_ / contract::kClientLockFile, LockKind::kShared, true);
  FolderLock starting(parent_ / contract::kSessionLockFile, LockKind::kExclusive, false);
  InstallOutcome outcome;
  outcome.kind = InstallOutcome::Kind::kBusy;
  // Another instance is starting a session right now.
  if (!starting.held()) return outcome;
  // Or one runs already: its helper holds the lock of a session directory.
  if (sessionRunning()) return outcome;

  replaceFile(directory, std::string(contract::kInstallRequestFile), encodeRequest(request));
  HelperProcess helper = HelperProcess::start(helper_, std::string(contract::kModeRun), directory, /*detached=*/true);
  const auto started = Clock::now();
  auto lastReport = started;
  for (;;) {
    if (readyIn(directory)) {
      outcome.kind = InstallOutcome::Kind::kReady;
      outcome.session.emplace(directory, std::make_unique<HelperProcess>(std::move(helper)));
      return outcome;
    }
    if (const auto code = helper.waitFor(kReadyPollInterval)) {
      if (*code == contract::kExitDone) {
        // A session that fails to build its install transaction records why and ends.
        outcome.kind = InstallOutcome::Kind::kFailed;
        outcome.failure = readFailure(directory);
        return outcome;
      }
      throw ClientError(ClientError::Kind::kHelperFailed,
                        "The update session ended with code " + std::to_string(*code) + " before it was ready" +
                            (*code == contract::kExitUsageOrLock ? ": " + whyExitTwo(helper_, directory) : std::string()));
    }
    const auto now = Clock::now();
    const bool timedOut = now - started >= readyLimit;
    if (timedOut || stop.stop_requested()) {
      // SIGTERM stops the session's work at its next checkpoint; the session removes what
      // it made and ends. It is reported ended only once it has.
      helper.signal(SIGTERM);
      helper.waitFor(kEndLimit);
      outcome.kind = timedOut ? InstallOutcome::Kind::kTimedOut : InstallOutcome::Kind::kCancelled;
      return outcome;
    }
    if (observer && now - lastReport >= kPollInterval) {
      observer(now - started);
      lastReport = now;
    }
  }
}

bool UpdateClient::sessionRunning() const {
  for (const fs::path& session : sessionsIn(parent_, {})) {
    if (probe(session) == Probe::kBusy) return true;
  }
  return false;
}

namespace {

// Runs the helper's `mode` (--roll-back, --go-back) on `sessions`, in their order, until one
// puts a version back or fails; the kinds are RollBackOutcome's. `running` tells whether a
// session runs in the parent folder.
RollBackOutcome putBack(const fs::path& helper, const fs::path& parent, std::string_view mode,
                        const std::vector<fs::path>& sessions, const std::function<bool()>& running) {
  RollBackOutcome outcome;
  if (sessions.empty()) return outcome;
  // As install() does: no session may start while the previous version goes back, and a
  // running one (also one that watches the version it swapped in) rolls back itself.
  outcome.kind = RollBackOutcome::Kind::kBusy;
  FolderLock client(parent / contract::kClientLockFile, LockKind::kShared, true);
  FolderLock starting(parent / contract::kSessionLockFile, LockKind::kExclusive, false);
  if (!starting.held() || running()) return outcome;

  for (const fs::path& session : sessions) {
    const int code = runHelper(helper, std::string(mode), session);
    switch (code) {
      case contract::kExitDone:
        outcome.kind = RollBackOutcome::Kind::kRolledBack;
        outcome.directory = session;
        return outcome;
      case contract::kExitNothingToPutBack:
        continue;
      case contract::kExitFailed:
        outcome.failure = readFailure(session);
        outcome.kind = RollBackOutcome::Kind::kFailed;
        outcome.directory = session;
        return outcome;
      case contract::kExitBusy:
        return outcome;
      case contract::kExitUsageOrLock:
        throw ClientError(ClientError::Kind::kHelperFailed, "The update helper could not put a version back in " +
                                                                session.string() + " (exit code 2): " +
                                                                whyExitTwo(helper, session));
      default:
        throw ClientError(ClientError::Kind::kHelperFailed,
                          code > 128 ? "The update helper was killed by signal " + std::to_string(code - 128)
                                     : "The update helper ended with the unknown code " + std::to_string(code));
    }
  }
  outcome.kind = RollBackOutcome::Kind::kNothing;
  outcome.failure.reset();
  return outcome;
}

}  // namespace

namespace {

// The absolute paths that rollBack(), goBack() and forgetPrevious() require, and a parent
// folder that is one.
void requireAbsoluteFolders(const fs::path& parent, const fs::path& executable) {
  if (!parent.is_absolute() || !executable.is_absolute()) usage("The work folder and the executable must be absolute paths");
  if (std::error_code failure; !isRealFolder(parent, &failure)) {
    throw ClientError(ClientError::Kind::kNotAWorkFolder, parent.string() + " is not a folder", failure);
  }
}

}  // namespace

RollBackOutcome UpdateClient::rollBack(const fs::path& executable) const {
  requireAbsoluteFolders(parent_, executable);
  RollBackOutcome outcome;
  // The sessions that swapped this application and kept the version they replaced, because
  // the new version never confirmed its start, newest exchange first: the newest is the one
  // that put the installed version in place. A session killed between its exchange and
  // "previous.json" has only the record that named the folder before; the helper tells
  // whether its folder holds a previous version, and when it does not, the next one is asked.
  struct Candidate {
    fs::path session;
    fs::file_time_type recorded;
  };
  std::vector<Candidate> candidates;
  for (const fs::path& session : sessionsIn(parent_, {executable, std::nullopt})) {
    const std::optional<std::string> phase = readSmallFile(session / contract::kPhaseFile, 64);
    if (phase == contract::kPhaseComplete) continue;
    if (const auto recorded = writtenAt(session / contract::kPreviousFile)) {
      candidates.push_back({session, *recorded});
      continue;
    }
    if (!readyIn(session) || phase != std::string(contract::kPhaseInstalling)) continue;
    for (const std::string_view record : {contract::kStagingFile, contract::kAdoptedFile}) {
      if (const auto recorded = writtenAt(session / record)) {
        candidates.push_back({session, *recorded});
        break;
      }
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.recorded > b.recorded; });

  std::vector<fs::path> sessions;
  for (const Candidate& candidate : candidates) sessions.push_back(candidate.session);
  return putBack(helper_, parent_, contract::kModeRollBack, sessions, [this] { return sessionRunning(); });
}


namespace {

// The session directories of the application at `executable` that kept the version before
// their update for going back to it, newest record first: their phase is "complete" and they
// hold "kept.json".
std::vector<fs::path> keptSessions(const fs::path& parent, const fs::path& executable) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (const fs::path& session : sessionsIn(parent, {executable, std::nullopt})) {
    if (readSmallFile(session / contract::kPhaseFile, 64) != contract::kPhaseComplete) continue;
    if (const auto recorded = writtenAt(session / contract::kKeptFile)) found.emplace_back(*recorded, session);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> sessions;
  for (auto& entry : found) sessions.push_back(std::move(entry.second));
  return sessions;
}

}  // namespace

GoBackOutcome UpdateClient::goBack(const fs::path& executable) const {
  requireAbsoluteFolders(parent_, executable);
  const RollBackOutcome done = putBack(helper_, parent_, contract::kModeGoBack, keptSessions(parent_, executable),
                                       [this] { return sessionRunning(); });
  GoBackOutcome outcome;
  switch (done.kind) {
    case RollBackOutcome::Kind::kRolledBack:
      outcome.kind = GoBackOutcome::Kind::kWentBack;
      break;
    case RollBackOutcome::Kind::kNothing:
      outcome.kind = GoBackOutcome::Kind::kNothing;
      break;
    case RollBackOutcome::Kind::kBusy:
      outcome.kind = GoBackOutcome::Kind::kBusy;
      break;
    case RollBackOutcome::Kind::kFailed:
      outcome.kind = GoBackOutcome::Kind::kFailed;
      break;
  }
  outcome.directory = done.directory;
  outcome.failure = done.failure;
  return outcome;
}

size_t UpdateClient::forgetPrevious(const fs::path& executable) const {
  requireAbsoluteFolders(parent_, executable);
  size_t forgotten = 0;
  for (const fs::path& session : keptSessions(parent_, executable)) {
    DiscardReport report;
    if (discard(session, report) == DiscardOutcome::kDone && !report.removed.empty()) ++forgotten;
  }
  return forgotten;
}

void UpdateClient::writePhase(const fs::path& session, std::string_view phase) const {
  if (!isPhaseWord(phase)) usage("The phase is one of installing, complete and cancel");
  requireWorkDirectory(session);
  if (!readyIn(session) || probe(session) != Probe::kBusy) {
    usage("No update session is ready and running in " + session.string());
  }
  putPhase(session, phase);
}

std::optional<fs::path> UpdateClient::findWaitingSession(const fs::path& executable, const std::string& version) const {
  std::error_code error;
  std::optional<fs::path> found;
  fs::file_time_type newest{};
  for (const fs::path& session : sessionsIn(parent_, {executable, version})) {
    if (!readyIn(session) || readSmallFile(session / contract::kPhaseFile, 64) != contract::kPhaseInstalling) continue;
    if (probe(session) != Probe::kBusy) continue;
    const auto when = fs::last_write_time(session / contract::kReadyFile, error);
    if (!found || when > newest) {
      found = session;
      newest = when;
    }
  }
  return found;
}

std::optional<fs::path> UpdateClient::confirmStartupSession(const fs::path& executable, const std::string& version,
                                                            std::string_view phase) const {
  if (phase != contract::kPhaseComplete && phase != contract::kPhaseCancel) usage("A relaunched application confirms with complete or cancel");
  auto session = findWaitingSession(executable, version);
  if (session) {
    putPhase(*session, phase);
  } else if (phase == contract::kPhaseComplete) {
    session = confirmInstalledAtQuit(executable, version);
  }
  if (phase == contract::kPhaseComplete) discardPreviousVersions(executable, version, session);
  return session;
}

namespace {

// Writes "complete" into the directory of a session whose helper has ended, under the
// directory's lock so that none starts working there meanwhile; false when one still works
// there. A session that never got ready never exchanged anything: its phase stays as it is.
bool confirmEnded(const fs::path& session) {
  std::optional<FileLock> lock = FileLock::tryOpen((session / contract::kLockFile).c_str(), /*create=*/false);
  if (!lock || lock->tryExclusive() != 0) return false;
  if (readyIn(session) && readSmallFile(session / contract::kPhaseFile, 64) != contract::kPhaseComplete) {
    putPhase(session, contract::kPhaseComplete);
  }
  return true;
}

}  // namespace

std::optional<fs::path> UpdateClient::confirmInstalledAtQuit(const fs::path& executable,
                                                             const std::string& version) const {
  std::optional<fs::path> confirmed;
  fs::file_time_type newest{};
  for (const fs::path& session : sessionsIn(parent_, {executable, version})) {
    try {
      if (!readyIn(session) || readSmallFile(session / contract::kPhaseFile, 64) != contract::kPhaseInstalling) continue;
      const std::optional<InstallRequest> request = readInstallRequest(session);
      const auto installed = writtenAt(session / contract::kPreviousFile);
      if (!request || !request->atQuit || !installed || !confirmEnded(session)) continue;
      // A version kept for going back stays; otherwise the previous version goes now.
      if (!fs::exists(fs::symlink_status(session / contract::kKeptFile))) discard(session);
      if (!confirmed || *installed > newest) {
        confirmed = session;
        newest = *installed;
      }
    } catch (const ClientError&) {
    } catch (const std::system_error&) {
    }
  }
  return confirmed;
}

bool UpdateClient::confirmStartup(const fs::path& executable, const std::string& version,
                                  std::string_view phase) const {
  return confirmStartupSession(executable, version, phase).has_value();
}

void UpdateClient::discardPreviousVersions(const fs::path& executable, const std::string& version,
                                           const std::optional<fs::path>& confirmed) const {
  for (const fs::path& session : sessionsIn(parent_, {executable, version})) {
    // The session just confirmed is seen to: a waiting one removes its own copy as it ends,
    // and an ended one that installed at quit was discarded or kept by confirmInstalledAtQuit.
    if (confirmed && session == *confirmed) continue;
    try {
      const std::vector<std::string> names = entriesOf(session);
      // A version kept on purpose for going back stays for as long as this version is the
      // installed one; the pass below drops it once another version confirms.
      if (!namesStaging(names) || std::binary_search(names.begin(), names.end(), contract::kKeptFile)) continue;
      // The version that session installed has started: its previous version may go. The
      // confirmation goes where the new version would have written it, while the directory's
      // lock shows that its session has ended (one still running there is left alone); the
      // helper's discard then removes what the records name.
      if (!confirmEnded(session)) continue;
      discard(session);
    } catch (const ClientError&) {
    } catch (const std::system_error&) {
    }
  }
  // Only the version installed right before the current one is kept: a version that a
  // session installing another version kept is no longer that one.
  for (const fs::path& session : keptSessions(parent_, executable)) {
    try {
      const auto request = readInstallRequest(session);
      if (!request || request->version == version) continue;
      discard(session);
    } catch (const ClientError&) {
    } catch (const std::system_error&) {
    }
  }
}

CleanReport UpdateClient::clean(const std::set<fs::path>& keep) const {
  CleanReport report;
  FolderLock client(parent_ / contract::kClientLockFile, LockKind::kExclusive, false);
  if (!client.held()) {
    report.skipped = true;
    return report;
  }
  std::set<std::pair<dev_t, ino_t>> kept;
  for (const fs::path& path : keep) {
    if (auto identity = identityOf(withoutTrailingSlash(path))) kept.insert({identity->device, identity->inode});
  }

  const UniqueFd parentFd = openRealFolder(parent_, "open work folder");
  for (const std::string& name : entriesOf(parentFd.get())) {
    const fs::path path = parent_ / name;
    const UniqueFd dir = mirelo::fs::tryOpenFolderAt(parentFd.get(), name);
    if (!dir) continue;  // a file (the log, a lock) or a link: not a work directory
    struct stat info {};
    try {
      info = mirelo::fs::statOf(dir.get());
    } catch (const std::system_error&) {
      continue;
    }

    // What an interrupted clean renamed away is ours to finish; no helper can know the name.
    if (startsWith(name, contract::kRemovingPrefix)) {
      if (removeFolder(parent_, name, FileIdentity{info.st_dev, info.st_ino})) {
        report.removed.push_back(path);
      } else {
        report.kept.push_back(path);
      }
      continue;
    }
    if (startsWith(name, ".") || kept.count({info.st_dev, info.st_ino})) {
      report.kept.push_back(path);
      continue;
    }

    // Hold the directory's own lock: while it is held no helper can start on it, and one
    // that holds it now is working there.
    std::optional<FileLock> lock =
        FileLock::tryOpenAt(dir.get(), std::string(contract::kLockFile).c_str(), /*create=*/false);
    if (!lock || lock->tryExclusive() != 0) {
      // No lock file: no helper has run here (a directory just created for a job), or the
      // directory is not ours. Either way it stays.
      report.kept.push_back(path);
      continue;
    }
    const std::vector<std::string> names = entriesOf(dir.get());
    const auto has = [&](std::string_view file) { return std::binary_search(names.begin(), names.end(), file); };
    if (!std::all_of(names.begin(), names.end(), isWorkFile)) {
      report.kept.push_back(path);
      continue;
    }
    if (has(contract::kKeptFile)) {
      // A previous version kept for going back: only forgetPrevious() or a discard drops it.
      report.kept.push_back(path);
      continue;
    }
    const bool session = has(contract::kInstallRequestFile) || has(contract::kReadyFile) ||
                         has(contract::kPhaseFile) || has(contract::kAdoptedFile) ||
                         has(contract::kStagingFile) || has(contract::kPreviousFile);
    if (!session && (has(contract::kPreparedFile) || has(contract::kClaimFile))) {
      // A prepared update waits here, or a staging folder that a later discard must remove.
      bool tidied = false;
      for (const std::string& entry : names) {
        if ((entry == contract::kRequestFile || startsWith(entry, contract::kPendingPrefix)) && mirelo::fs::removeFileAt(dir.get(), entry) == 0) {
          tidied = true;
        }
      }
      (tidied ? report.tidied : report.kept).push_back(path);
      continue;
    }

    if (session && namesStaging(names)) {
      // Its staging folder goes first, through the helper, which proves each folder as it
      // removes it. The helper takes the directory's lock itself; no helper of the client can
      // start here meanwhile, since clean holds the client's lock.
      lock.reset();
      std::optional<DiscardReport> discarded;
      try {
        DiscardReport done;
        if (discard(path, done) == DiscardOutcome::kDone) discarded = std::move(done);
      } catch (const ClientError&) {
      } catch (const std::system_error&) {
      }
      for (const fs::path& folder : discarded ? discarded->removed : std::vector<fs::path>{}) {
        report.staging.push_back(folder);
      }
      lock = FileLock::tryOpenAt(dir.get(), std::string(contract::kLockFile).c_str(), /*create=*/false);
      // A record that kept its folder is the only thing that names it: the directory stays.
      if (!discarded || !discarded->kept.empty() || !lock || lock->tryExclusive() != 0) {
        report.kept.push_back(path);
        continue;
      }
    }

    // Finished. Move it out of the way first, so that no helper started on its old name can
    // find it half-removed, then prove the moved entry is still the folder held open.
    const std::string removing = std::string(contract::kRemovingPrefix) + newUuid();
    if (mirelo::fs::renameNoReplaceAt(parentFd.get(), name, removing) != 0) {
      report.kept.push_back(path);
      continue;
    }
    if (identityOf(parent_ / removing) != FileIdentity{info.st_dev, info.st_ino}) {
      // Something else took the name between the open and the rename: give it back.
      (void)mirelo::fs::renameNoReplaceAt(parentFd.get(), removing, name);
      report.kept.push_back(path);
      continue;
    }
    if (removeFolder(parent_, removing, FileIdentity{info.st_dev, info.st_ino})) {
      report.removed.push_back(path);
    } else {
      report.kept.push_back(parent_ / removing);
    }
  }
  return report;
}

}  // namespace mirelo::client::internal
