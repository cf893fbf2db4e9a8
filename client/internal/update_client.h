#pragma once

// The client's implementation: the C interface of <mirelo/update_client_c.h> (c_interface.cc),
// the command mirelo-update-client and the tests call it; applications reach it only through
// that C interface, so none of these types is part of the shared library's ABI.
//
// The desktop application's side of the update helper, as a few calls. The client speaks to
// mirelo-update-helper only as an application does: through files in work directories, exit
// codes and signals. A whole update, from the preparation to the relaunched application's
// confirmation, is the example program update_example.cc shipped with this header (in the
// documentation of the -dev package); it compiles as it stands.
//
// Threads: prepare(), install(), discard(), probe(), rollBack(), goBack(), forgetPrevious() and clean() block the calling thread
// until the helper answers (a preparation takes seconds to minutes), so an application calls
// them from a worker thread, never from its user-interface thread; a std::stop_token ends the
// wait early. Every other call returns within milliseconds, but for confirmStartup("complete"),
// which may remove a kept copy of the application. An UpdateClient holds no state
// of its own beyond two paths: any number of threads may use it at once, and the locks below
// keep their operations apart. An InstallSession belongs to one thread at a time.
//
// Child processes: the helper is started with posix_spawn and waited for through a pidfd,
// never through "any child", so the client works in an application that ignores SIGCHLD or
// reaps its children from a SIGCHLD handler of its own; such a handler must use waitpid on
// its own pids, not waitpid(-1), or it takes the helper's exit code from the client.
//
// Locking: every work directory lives directly in the parent folder, which also holds the
// helper's event log and two lock files of the client. "client.lock" is held shared by
// prepare(), install() and rollBack() for as long as they run and exclusively by clean(), so
// that housekeeping never removes a directory an operation is about to hand to the helper;
// "session.lock" makes checking for a running session and starting one (or a rollback) a
// single step, so that two application instances cannot both start a session, nor one start
// while a previous version is put back.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/update_records.h"

// One run of the helper; the session below owns the one that runs --run.
namespace mirelo::client {
class HelperProcess;
}

namespace mirelo::client::internal {

enum class Probe { kBusy, kFree, kError };

struct PrepareOutcome {
  enum class Kind { kPrepared, kFailed, kNoSpace, kBusy, kCancelled };
  Kind kind = Kind::kFailed;
  std::optional<PreparedRecord> prepared;  // kPrepared
  std::optional<Failure> failure;          // kFailed, kNoSpace: what the helper recorded
  bool fromDelta = false;                  // kPrepared: built from the request's delta
};

enum class DiscardOutcome { kDone, kBusy };

// What a discard did with the staging folders that a work directory's records name.
struct DiscardReport {
  std::vector<std::filesystem::path> removed;  // staging folders proven to be the recorded ones, gone
  // named by a record but left: a previous version whose new version has not confirmed its
  // start, or unreadable, elsewhere, changed, not removable
  std::vector<std::filesystem::path> kept;
};

// A foreground session that has written its ready file: the application announces that it
// is about to quit, and quits.
class InstallSession {
 public:
  InstallSession(std::filesystem::path directory, std::unique_ptr<HelperProcess> helper);
  InstallSession(InstallSession&&) noexcept;
  InstallSession& operator=(InstallSession&&) noexcept;
  ~InstallSession();

  const std::filesystem::path& directory() const { return directory_; }
  pid_t helperPid() const;
  // Writes "installing" into the phase file; the application must quit next.
  // Throws ClientError (kHelperFailed) when the helper has already ended.
  void announceInstalling();
  // Abandons the session: writes "cancel".
  void cancel();
  // Ends the session with SIGTERM, also one that has expired and no longer reads phases.
  void terminate() const;
  // The helper's exit code once it has ended, waiting at most `limit`.
  std::optional<int> waitForHelper(std::chrono::milliseconds limit);

 private:
  std::filesystem::path directory_;
  std::unique_ptr<HelperProcess> helper_;
};

struct InstallOutcome {
  enum class Kind { kReady, kFailed, kBusy, kTimedOut, kCancelled };
  Kind kind = Kind::kFailed;
  std::optional<InstallSession> session;  // kReady
  std::optional<Failure> failure;         // kFailed, when the helper recorded why
};

// What clean() did with each directory of the parent folder.
struct CleanReport {
  std::vector<std::filesystem::path> removed;  // finished work directories, gone
  std::vector<std::filesystem::path> kept;     // in use, holding a prepared update, or not ours
  std::vector<std::filesystem::path> tidied;   // kept, with request.json or ".pending-" debris removed
  bool skipped = false;                        // another client operation was running: nothing done
  // Staging folders beside the application that finished sessions' records named (a
  // candidate, or a previous version kept for a start that was never confirmed), removed
  // before their directories.
  std::vector<std::filesystem::path> staging;
};

// What rollBack() did.
struct RollBackOutcome {
  enum class Kind {
    kRolledBack,  // the previous version is the installed application again
    kNothing,     // no ended session of this application kept a previous version to put back
    kBusy,        // an update session is running in the parent folder, or another client operation
                  // starts one: it looks after what it swaps itself
    kFailed,      // the helper changed nothing; `failure` says why
  };
  Kind kind = Kind::kNothing;
  std::optional<std::filesystem::path> directory;  // kRolledBack, kFailed: the session directory
  std::optional<Failure> failure;                  // kFailed, when the helper recorded why
};

// What goBack() did.
struct GoBackOutcome {
  enum class Kind {
    kWentBack,  // the version installed before the last update is the installed application again
    kNothing,   // no session of this application kept the version before the last update
    kBusy,      // an update session is running in the parent folder, or another client operation
                // starts one
    kFailed,    // the helper changed nothing; `failure` says why
  };
  Kind kind = Kind::kNothing;
  std::optional<std::filesystem::path> directory;  // kWentBack, kFailed: the session directory
  std::optional<Failure> failure;                  // kFailed, when the helper recorded why
};

// Called about ten times a second while an operation waits for the helper.
using WaitObserver = std::function<void(std::chrono::steady_clock::duration elapsed)>;

class UpdateClient {
 public:
  UpdateClient(std::filesystem::path helper, std::filesystem::path parent);

  const std::filesystem::path& parent() const { return parent_; }

  // Whether this installation can be updated at all, before anything is downloaded. The
  // application is the bundle that holds `executable` (<bundle>/Contents/MacOS/<name>); the
  // folder that holds the bundle must be writable by this user (not root-owned, not on a
  // read-only volume) and on a file system that can swap two folders atomically, and the
  // parent folder (or, while it does not exist, the folder that will hold it) must be on
  // the same volume. Throws ClientError (kNotUpdatable, kWrongVolume) naming the folder.
  void check(const std::filesystem::path& executable) const;
  // Creates the parent folder (mode 0700) when missing, requires it to be a real folder, then
  // checks as check() does: a setUp that succeeds means that preparations can succeed.
  void setUp(const std::filesystem::path& executable) const;
  // A new, empty work directory "<purpose>-<UUID>" (mode 0700) in the parent folder.
  std::filesystem::path createWorkDirectory(std::string_view purpose) const;

  Probe probe(const std::filesystem::path& directory) const;

  // Writes request.json and runs --prepare on `directory`. A stop request sends SIGTERM; the
  // helper then removes what it created and the outcome is kCancelled.
  PrepareOutcome prepare(const std::filesystem::path& directory, const PrepareRequest& request,
                         std::stop_token stop = {}, const WaitObserver& observer = {}) const;
  DiscardOutcome discard(const std::filesystem::path& directory) const;
  // The same, with what it removed and kept in `report`: the helper reports what a session's
  // records named (its "discarded.json"); the folders of a preparation's records, and of a
  // session's when the helper wrote no report, are compared before and after, by identity.
  DiscardOutcome discard(const std::filesystem::path& directory, DiscardReport& report) const;
  // The helper's report of the last discard in a session directory ("discarded.json"):
  // nothing for a preparation directory, or before the first.
  std::optional<DiscardReport> discardReport(const std::filesystem::path& directory) const;

  // Writes native-install.json into a fresh session directory, starts --run and waits at
  // most `readyLimit` for the ready file. kBusy when a session is already running in the
  // parent folder. On a time-out or a stop request the session is ended with SIGTERM.
  InstallOutcome install(const std::filesystem::path& directory, const InstallRequest& request,
                         std::chrono::milliseconds readyLimit, std::stop_token stop = {},
                         const WaitObserver& observer = {}) const;

  // The relaunched application: the running session that installed `version` of the
  // application at `executable` and waits for its confirmation.
  std::optional<std::filesystem::path> findWaitingSession(const std::filesystem::path& executable,
                                                          const std::string& version) const;
  // Writes "complete" (or "cancel") into that session; false when none is waiting. After an
  // install at quit no session waits: a "complete" then goes into the ended session that put
  // `version` in place, which counts as confirmed (true). A "complete" also removes the previous version that ended sessions installing this version
  // kept because nobody confirmed their start (one that installed at quit, expired, or was
  // killed after its exchange): it writes "complete" into each such session directory that
  // no helper works in and discards it. It also drops a version that an earlier update kept
  // for goBack() (forgetPrevious()) once a version other than the one that update installed
  // confirms: only the version installed right before the current one is kept. That can take
  // as long as removing a copy of the application.
  bool confirmStartup(const std::filesystem::path& executable, const std::string& version,
                      std::string_view phase = "complete") const;
  // confirmStartup(), giving the session that waited for it, if one did.
  std::optional<std::filesystem::path> confirmStartupSession(const std::filesystem::path& executable,
                                                             const std::string& version,
                                                             std::string_view phase = "complete") const;

  // Puts back the previous version of the application at `executable` that an ended
  // session kept because its new version never confirmed its start (the session expired, or
  // its helper was killed after the exchange): of the ended session directories whose
  // native-install.json names this executable, hold previous.json and whose phase is not
  // "complete", the one whose previous.json is newest, through the helper's --roll-back. The
  // helper proves that previous version whole (its strict signature check against the
  // installed application's requirement) and exchanges it back, or changes nothing: it
  // refuses while any program of the installed bundle runs, so call this from outside the
  // application (a launcher, a terminal), never from the version to be replaced. Blocks
  // while the helper checks the previous version, as long as a signature check of a copy of
  // the application takes.
  RollBackOutcome rollBack(const std::filesystem::path& executable) const;

  // Goes back, on the user's request, to the version that was installed before the last
  // update of the application at `executable`, which that update kept because it was
  // installed with InstallRequest::keepPrevious and then confirmed its start. With versions
  // that only go up this is the one way back, and only to that one version: once another
  // version has been installed since, the helper refuses ("installed-version-changed"). Of
  // the ended session directories whose native-install.json names this executable, whose
  // phase is "complete" and that hold kept.json, the newest is asked, through the helper's
  // --go-back: it proves the kept version whole (its strict signature check against the
  // installed application's requirement) and that the installed application is the very
  // bundle that session installed, and exchanges the two in one step, or changes nothing. It
  // refuses while any program of the installed bundle runs, so call it from outside the
  // application (a launcher, a terminal). Blocks as long as a signature check of a copy of
  // the application takes.
  GoBackOutcome goBack(const std::filesystem::path& executable) const;
  // Drops the version kept for goBack(): discards each ended session directory of the
  // application at `executable` that holds kept.json (the helper removes the kept copy
  // once it is proven to be the recorded folder). Returns how many kept copies went; a
  // directory that a helper works in is left alone. clean() never removes a kept copy.
  size_t forgetPrevious(const std::filesystem::path& executable) const;

  // Writes one of "installing", "complete" or "cancel" into a session's phase file by
  // renaming a new file into place. Refuses (ClientError kUsage) any other word, and a
  // directory in which no session is ready and running: a phase left behind there would be
  // read by the next session.
  void writePhase(const std::filesystem::path& session, std::string_view phase) const;

  std::vector<LauncherEvent> events() const { return readEvents(parent_); }
  std::optional<Failure> lastFailure(const std::filesystem::path& directory) const { return readFailure(directory); }

  // Removes finished work directories, each session's staging folder first (through the
  // helper's --discard: only a folder proven to be the recorded one goes, a previous version
  // stays until its new version confirms its start, a version kept for goBack() stays with its
  // directory, and a directory whose record keeps its folder stays), and request.json and ".pending-" leftovers from those that are kept. A directory is only touched while the client itself holds its lock, so no
  // helper can be working in it; `keep` names directories to leave alone.
  CleanReport clean(const std::set<std::filesystem::path>& keep = {}) const;

 private:
  void requireWorkDirectory(const std::filesystem::path& directory) const;
  // Whether a helper works in a session directory of the parent folder.
  bool sessionRunning() const;
  // Confirms each ended session that installed `version` of the application at `executable`
  // at quit and discards it, unless it kept the previous version for goBack(); gives the one
  // whose exchange is newest.
  std::optional<std::filesystem::path> confirmInstalledAtQuit(const std::filesystem::path& executable,
                                                              const std::string& version) const;
  // Confirms and discards each ended session that installed `version` of the application at
  // `executable` and whose records name a staging folder, but `confirmed`.
  void discardPreviousVersions(const std::filesystem::path& executable, const std::string& version,
                               const std::optional<std::filesystem::path>& confirmed) const;

  std::filesystem::path helper_;
  std::filesystem::path parent_;
};

}  // namespace mirelo::client::internal
