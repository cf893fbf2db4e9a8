#pragma once

// The desktop application's side of the update helper, as a few calls. The client speaks to
// mirelo-update-helper only as an application does: through files in work directories, exit
// codes and signals. A whole update, from the preparation to the relaunched application's
// confirmation, is the example program update_example.cc shipped with this header (in the
// documentation of the -dev package); it compiles as it stands.
//
// ABI: this header, <mirelo/update_records.h> and <mirelo/client_error.h> are an inline C++
// layer over the C interface of <mirelo/update_client_c.h>, which is all that
// libmirelo-update-client.so exports. Every class and struct here is compiled into the
// application and only C types (opaque handles, structs that carry their own size) cross
// into the library. So a later libmirelo-update-client.so.0 runs an application built against
// these headers unchanged, whatever members its own C++ types gained; a member added here
// reaches an application when it is built again against the newer headers.
//
// Threads: prepare(), install(), discard(), probe(), rollBack(), goBack(), forgetPrevious() and
// clean() block the calling thread
// until the helper answers (a preparation takes seconds to minutes), so an application calls
// them from a worker thread, never from its user-interface thread; a std::stop_token ends the
// wait early. Every other call returns within milliseconds, but for confirmStartup("complete"),
// which may remove a kept copy of the application. An UpdateClient holds no state of its own
// beyond its two paths (one handle of the C interface, shared by its copies): any number of
// threads may use it at once, and the locks below keep their operations apart. An
// InstallSession belongs to one thread at a time.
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


// The library's own code throws and catches the internal types of client/internal/: were it
// to use this inline layer, its exceptions would pass the C interface's handlers by.
#ifdef MIRELO_CLIENT_IMPLEMENTATION
#error "the client library's implementation includes client/internal/ headers, not the inline C++ layer"
#endif

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <mirelo/client_error.h>
#include <mirelo/update_client_c.h>
#include <mirelo/update_records.h>

namespace mirelo::client {

enum class Probe { kBusy, kFree, kError };

struct PrepareOutcome {
  enum class Kind { kPrepared, kFailed, kNoSpace, kBusy, kCancelled };
  Kind kind = Kind::kFailed;
  std::optional<PreparedRecord> prepared;  // kPrepared
  std::optional<Failure> failure;          // kFailed, kNoSpace: what the helper recorded
  // kPrepared: built from the request's delta; false when the archive was used (the event
  // log's "update-delta-fallback" says why) or no delta was given.
  bool fromDelta = false;
};

enum class DiscardOutcome { kDone, kBusy };

// What a discard did with the staging folders that a work directory's records name.
struct DiscardReport {
  std::vector<std::filesystem::path> removed;  // staging folders proven to be the recorded ones, gone
  // named by a record but left: a previous version whose new version has not confirmed its
  // start, or unreadable, elsewhere, changed, not removable
  std::vector<std::filesystem::path> kept;
};

// Called about ten times a second while an operation waits for the helper. What it throws
// ends the operation (as a stop request does) and is thrown again once the operation is over.
using WaitObserver = std::function<void(std::chrono::steady_clock::duration elapsed)>;

class UpdateClient;

// A foreground session that has written its ready file: the application announces that it
// is about to quit, and quits.
class InstallSession {
 public:
  InstallSession(InstallSession&&) noexcept = default;
  InstallSession& operator=(InstallSession&&) noexcept = default;
  ~InstallSession() = default;

  const std::filesystem::path& directory() const { return directory_; }
  pid_t helperPid() const { return mirelo_session_helper_pid(handle_.get()); }

  // Writes "installing" into the phase file; the application must quit next.
  // Throws ClientError (kHelperFailed) when the helper has already ended.
  void announceInstalling() {
    mirelo_error error;
    detail::check(mirelo_session_announce_installing(handle_.get(), &error), error);
  }
  // Abandons the session: writes "cancel".
  void cancel() {
    mirelo_error error;
    detail::check(mirelo_session_cancel(handle_.get(), &error), error);
  }
  // Ends the session with SIGTERM, also one that has expired and no longer reads phases.
  void terminate() const { mirelo_session_terminate(handle_.get()); }
  // The helper's exit code once it has ended, waiting at most `limit`.
  std::optional<int> waitForHelper(std::chrono::milliseconds limit) {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INT_MAX);
    int code = -1;
    mirelo_error error;
    detail::check(mirelo_session_wait(handle_.get(), static_cast<int>(ms), &code, &error), error);
    return code < 0 ? std::nullopt : std::optional<int>(code);
  }

 private:
  friend class UpdateClient;
  struct Free {
    void operator()(mirelo_session* session) const { mirelo_session_free(session); }
  };
  explicit InstallSession(mirelo_session* handle)
      : handle_(handle), directory_(mirelo_session_directory(handle)) {}

  std::unique_ptr<mirelo_session, Free> handle_;
  std::filesystem::path directory_;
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

namespace detail {

// The caller's stop token and observer for one blocking call of the C interface: a
// mirelo_cancel that the token's stop requests, and a progress callback that runs the
// observer and keeps what it throws (ending the operation) for rethrow().
class Operation {
 public:
  Operation(const std::stop_token& stop, const WaitObserver& observer)
      : cancel_(mirelo_cancel_new()), observer_(observer) {
    if (!cancel_) throw std::bad_alloc();
    stop_.emplace(stop, Cancel{cancel_.get()});
  }
  mirelo_cancel* cancel() const { return cancel_.get(); }
  mirelo_progress_fn progress() const { return observer_ ? &Operation::report : nullptr; }
  void* progressData() { return this; }
  bool threw() const { return thrown_ != nullptr; }
  // What the observer threw, if it did.
  void rethrow() const {
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  struct Cancel {
    mirelo_cancel* cancel;
    void operator()() const { mirelo_cancel_request(cancel); }
  };
  struct Free {
    void operator()(mirelo_cancel* cancel) const { mirelo_cancel_free(cancel); }
  };
  static void report(void* data, unsigned long long elapsedMs) {
    auto* self = static_cast<Operation*>(data);
    if (self->thrown_) return;
    try {
      self->observer_(std::chrono::milliseconds(elapsedMs));
    } catch (...) {
      self->thrown_ = std::current_exception();
      mirelo_cancel_request(self->cancel_.get());
    }
  }

  std::unique_ptr<mirelo_cancel, Free> cancel_;
  const WaitObserver& observer_;
  std::optional<std::stop_callback<Cancel>> stop_;
  std::exception_ptr thrown_;
};

template <class Report, class Count, class Path, class List>
std::vector<std::filesystem::path> pathsOf(const Report* report, Count count, Path path, List list) {
  std::vector<std::filesystem::path> paths;
  const size_t n = count(report, list);
  for (size_t i = 0; i < n; ++i) paths.emplace_back(path(report, list, i));
  return paths;
}

inline DiscardReport discardReportOf(mirelo_discard_report* handle) {
  const std::unique_ptr<mirelo_discard_report, void (*)(mirelo_discard_report*)> owned(handle, mirelo_discard_report_free);
  return {pathsOf(handle, mirelo_discard_report_count, mirelo_discard_report_path, MIRELO_DISCARD_REMOVED),
          pathsOf(handle, mirelo_discard_report_count, mirelo_discard_report_path, MIRELO_DISCARD_KEPT)};
}

}  // namespace detail

class UpdateClient {
 public:
  UpdateClient(std::filesystem::path helper, std::filesystem::path parent) {
    mirelo_client* handle = nullptr;
    mirelo_error error;
    detail::check(mirelo_client_new(helper.c_str(), parent.c_str(), &handle, &error), error);
    handle_ = std::shared_ptr<mirelo_client>(handle, mirelo_client_free);
    parent_ = mirelo_client_parent(handle);
  }

  const std::filesystem::path& parent() const { return parent_; }

  // Whether this installation can be updated at all, before anything is downloaded. The
  // application is the bundle that holds `executable` (<bundle>/Contents/MacOS/<name>); the
  // folder that holds the bundle must be writable by this user (not root-owned, not on a
  // read-only volume) and on a file system that can swap two folders atomically, and the
  // parent folder (or, while it does not exist, the folder that will hold it) must be on
  // the same volume. Throws ClientError (kNotUpdatable, kWrongVolume) naming the folder.
  void check(const std::filesystem::path& executable) const {
    mirelo_error error;
    detail::check(mirelo_client_check(handle(), executable.c_str(), &error), error);
  }
  // Creates the parent folder (mode 0700) when missing, requires it to be a real folder, then
  // checks as check() does: a setUp that succeeds means that preparations can succeed.
  void setUp(const std::filesystem::path& executable) const {
    mirelo_error error;
    detail::check(mirelo_client_set_up(handle(), executable.c_str(), &error), error);
  }
  // A new, empty work directory "<purpose>-<UUID>" (mode 0700) in the parent folder.
  std::filesystem::path createWorkDirectory(std::string_view purpose) const {
    std::string path(MIRELO_PATH_SIZE, '\0');
    mirelo_error error;
    detail::check(mirelo_client_create_work_directory(handle(), textOf(purpose, "purpose").c_str(), path.data(),
                                                      path.size(), &error),
                  error);
    return path.c_str();
  }

  Probe probe(const std::filesystem::path& directory) const {
    mirelo_probe probe = MIRELO_PROBE_ERROR;
    mirelo_error error;
    detail::check(mirelo_client_probe(handle(), directory.c_str(), &probe, &error), error);
    return probe == MIRELO_PROBE_BUSY ? Probe::kBusy : probe == MIRELO_PROBE_FREE ? Probe::kFree : Probe::kError;
  }

  // Writes request.json and runs --prepare on `directory`. A stop request sends SIGTERM; the
  // helper then removes what it created and the outcome is kCancelled.
  PrepareOutcome prepare(const std::filesystem::path& directory, const PrepareRequest& request,
                         std::stop_token stop = {}, const WaitObserver& observer = {}) const {
    detail::Operation operation(stop, observer);
    const std::string delta = request.delta ? request.delta->string() : std::string();
    mirelo_prepare_options options{};
    options.size = sizeof options;
    options.archive = request.archive.c_str();
    options.delta = request.delta ? delta.c_str() : nullptr;
    options.executable = request.executable.c_str();
    options.version = request.version.c_str();
    options.tag = request.tag.c_str();
    options.progress = operation.progress();
    options.progress_data = operation.progressData();
    options.cancel = operation.cancel();
    int fromDelta = 0;
    options.from_delta = &fromDelta;
    mirelo_prepare_outcome result = MIRELO_PREPARE_FAILED;
    mirelo_failure failure = detail::emptyFailure();
    mirelo_error error;
    const mirelo_status status = mirelo_client_prepare(handle(), directory.c_str(), &options, &result, &failure, &error);
    operation.rethrow();
    detail::check(status, error);
    PrepareOutcome outcome;
    switch (result) {
      case MIRELO_PREPARED:
        outcome.kind = PrepareOutcome::Kind::kPrepared;
        outcome.fromDelta = fromDelta != 0;
        outcome.prepared = readPrepared(directory);
        if (!outcome.prepared) {
          throw ClientError(ClientError::Kind::kHelperFailed,
                            "The update helper reported success but left no usable prepared update in " +
                                directory.string());
        }
        break;
      case MIRELO_PREPARE_FAILED: outcome.kind = PrepareOutcome::Kind::kFailed; break;
      case MIRELO_PREPARE_NO_SPACE: outcome.kind = PrepareOutcome::Kind::kNoSpace; break;
      case MIRELO_PREPARE_BUSY: outcome.kind = PrepareOutcome::Kind::kBusy; break;
      case MIRELO_PREPARE_CANCELLED: outcome.kind = PrepareOutcome::Kind::kCancelled; break;
    }
    outcome.failure = detail::failureOf(failure);
    return outcome;
  }

  DiscardOutcome discard(const std::filesystem::path& directory) const {
    int busy = 0;
    mirelo_error error;
    detail::check(mirelo_client_discard(handle(), directory.c_str(), &busy, &error), error);
    return busy ? DiscardOutcome::kBusy : DiscardOutcome::kDone;
  }
  // The same, with what it removed and kept in `report`: the helper reports what a session's
  // records named (its "discarded.json"); the folders of a preparation's records, and of a
  // session's when the helper wrote no report, are compared before and after, by identity.
  DiscardOutcome discard(const std::filesystem::path& directory, DiscardReport& report) const {
    report = {};
    int busy = 0;
    mirelo_discard_report* done = nullptr;
    mirelo_error error;
    detail::check(mirelo_client_discard_report(handle(), directory.c_str(), &busy, &done, &error), error);
    if (done != nullptr) report = detail::discardReportOf(done);
    return busy ? DiscardOutcome::kBusy : DiscardOutcome::kDone;
  }
  // The helper's report of the last discard in a session directory ("discarded.json"):
  // nothing for a preparation directory, or before the first.
  std::optional<DiscardReport> discardReport(const std::filesystem::path& directory) const {
    mirelo_discard_report* last = nullptr;
    mirelo_error error;
    detail::check(mirelo_client_last_discard_report(handle(), directory.c_str(), &last, &error), error);
    if (last == nullptr) return std::nullopt;
    return detail::discardReportOf(last);
  }

  // Writes native-install.json into a fresh session directory, starts --run and waits at
  // most `readyLimit` for the ready file. kBusy when a session is already running in the
  // parent folder. On a time-out or a stop request the session is ended with SIGTERM.
  InstallOutcome install(const std::filesystem::path& directory, const InstallRequest& request,
                         std::chrono::milliseconds readyLimit, std::stop_token stop = {},
                         const WaitObserver& observer = {}) const {
    detail::Operation operation(stop, observer);
    const std::string prepared = request.prepared ? request.prepared->string() : std::string();
    const std::string delta = request.delta ? request.delta->string() : std::string();
    mirelo_install_options options{};
    options.size = sizeof options;
    options.archive = request.archive.c_str();
    options.delta = request.delta ? delta.c_str() : nullptr;
    options.executable = request.executable.c_str();
    options.version = request.version.c_str();
    options.pid = request.pid;
    options.prepared = request.prepared ? prepared.c_str() : nullptr;
    options.ready_limit_ms =
        static_cast<unsigned>(std::clamp<std::chrono::milliseconds::rep>(readyLimit.count(), 0, UINT_MAX));
    options.progress = operation.progress();
    options.progress_data = operation.progressData();
    options.keep_previous = request.keepPrevious ? 1 : 0;
    options.at_quit = request.atQuit ? 1 : 0;
    options.cancel = operation.cancel();
    mirelo_install_outcome result = MIRELO_INSTALL_FAILED;
    mirelo_failure failure = detail::emptyFailure();
    mirelo_session* session = nullptr;
    mirelo_error error;
    const mirelo_status status =
        mirelo_client_install(handle(), directory.c_str(), &options, &result, &failure, &session, &error);
    InstallOutcome outcome;
    if (session != nullptr) outcome.session.emplace(InstallSession(session));
    // A session that got ready while the observer threw is not the caller's to finish.
    if (operation.threw() && outcome.session) outcome.session->terminate();
    operation.rethrow();
    detail::check(status, error);
    switch (result) {
      case MIRELO_INSTALL_READY: outcome.kind = InstallOutcome::Kind::kReady; break;
      case MIRELO_INSTALL_FAILED: outcome.kind = InstallOutcome::Kind::kFailed; break;
      case MIRELO_INSTALL_BUSY: outcome.kind = InstallOutcome::Kind::kBusy; break;
      case MIRELO_INSTALL_TIMED_OUT: outcome.kind = InstallOutcome::Kind::kTimedOut; break;
      case MIRELO_INSTALL_CANCELLED: outcome.kind = InstallOutcome::Kind::kCancelled; break;
    }
    outcome.failure = detail::failureOf(failure);
    return outcome;
  }

  // The relaunched application: the running session that installed `version` of the
  // application at `executable` and waits for its confirmation.
  std::optional<std::filesystem::path> findWaitingSession(const std::filesystem::path& executable,
                                                          const std::string& version) const {
    std::string session(MIRELO_PATH_SIZE, '\0');
    int found = 0;
    mirelo_error error;
    detail::check(mirelo_client_find_waiting_session(handle(), executable.c_str(), textOf(version, "version").c_str(),
                                                     session.data(), session.size(), &found, &error),
                  error);
    if (!found) return std::nullopt;
    return std::filesystem::path(session.c_str());
  }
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
                      std::string_view phase = "complete") const {
    return confirmStartupSession(executable, version, phase).has_value();
  }
  // confirmStartup(), giving the session that waited for it, if one did.
  std::optional<std::filesystem::path> confirmStartupSession(const std::filesystem::path& executable,
                                                             const std::string& version,
                                                             std::string_view phase = "complete") const {
    if (phase != "complete" && phase != "cancel") {
      throw ClientError(ClientError::Kind::kUsage, "A relaunched application confirms with complete or cancel");
    }
    const std::string text = textOf(version, "version");
    mirelo_confirm_options options{};
    options.size = sizeof options;
    options.executable = executable.c_str();
    options.version = text.c_str();
    options.cancel = phase == "cancel" ? 1 : 0;
    std::string session(MIRELO_PATH_SIZE, '\0');
    int confirmed = 0;
    mirelo_error error;
    detail::check(mirelo_client_confirm(handle(), &options, session.data(), session.size(), &confirmed, &error), error);
    if (!confirmed) return std::nullopt;
    return std::filesystem::path(session.c_str());
  }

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
  RollBackOutcome rollBack(const std::filesystem::path& executable) const {
    mirelo_roll_back_outcome result = MIRELO_ROLL_BACK_NOTHING;
    mirelo_failure failure = detail::emptyFailure();
    std::string directory(MIRELO_PATH_SIZE, '\0');
    mirelo_error error;
    detail::check(mirelo_client_roll_back(handle(), executable.c_str(), &result, &failure, directory.data(),
                                          directory.size(), &error),
                  error);
    RollBackOutcome outcome;
    switch (result) {
      case MIRELO_ROLLED_BACK: outcome.kind = RollBackOutcome::Kind::kRolledBack; break;
      case MIRELO_ROLL_BACK_FAILED: outcome.kind = RollBackOutcome::Kind::kFailed; break;
      case MIRELO_ROLL_BACK_BUSY: outcome.kind = RollBackOutcome::Kind::kBusy; break;
      case MIRELO_ROLL_BACK_NOTHING: outcome.kind = RollBackOutcome::Kind::kNothing; break;
    }
    if (directory[0] != '\0') outcome.directory = std::filesystem::path(directory.c_str());
    outcome.failure = detail::failureOf(failure);
    return outcome;
  }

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
  GoBackOutcome goBack(const std::filesystem::path& executable) const {
    mirelo_go_back_outcome result = MIRELO_GO_BACK_NOTHING;
    mirelo_failure failure = detail::emptyFailure();
    std::string directory(MIRELO_PATH_SIZE, '\0');
    mirelo_error error;
    detail::check(mirelo_client_go_back(handle(), executable.c_str(), &result, &failure, directory.data(),
                                        directory.size(), &error),
                  error);
    GoBackOutcome outcome;
    switch (result) {
      case MIRELO_WENT_BACK: outcome.kind = GoBackOutcome::Kind::kWentBack; break;
      case MIRELO_GO_BACK_FAILED: outcome.kind = GoBackOutcome::Kind::kFailed; break;
      case MIRELO_GO_BACK_BUSY: outcome.kind = GoBackOutcome::Kind::kBusy; break;
      case MIRELO_GO_BACK_NOTHING: outcome.kind = GoBackOutcome::Kind::kNothing; break;
    }
    if (directory[0] != '\0') outcome.directory = std::filesystem::path(directory.c_str());
    outcome.failure = detail::failureOf(failure);
    return outcome;
  }
  // Drops the version kept for goBack(): discards each ended session directory of the
  // application at `executable` that holds kept.json (the helper removes the kept copy
  // once it is proven to be the recorded folder). Returns how many kept copies went; a
  // directory that a helper works in is left alone. clean() never removes a kept copy.
  size_t forgetPrevious(const std::filesystem::path& executable) const {
    size_t forgotten = 0;
    mirelo_error error;
    detail::check(mirelo_client_forget_previous(handle(), executable.c_str(), &forgotten, &error), error);
    return forgotten;
  }

  // Writes one of "installing", "complete" or "cancel" into a session's phase file by
  // renaming a new file into place. Refuses (ClientError kUsage) any other word, and a
  // directory in which no session is ready and running: a phase left behind there would be
  // read by the next session.
  void writePhase(const std::filesystem::path& session, std::string_view phase) const {
    mirelo_error error;
    detail::check(mirelo_client_write_phase(handle(), session.c_str(), textOf(phase, "phase").c_str(), &error), error);
  }

  // The whole event log of the parent folder, oldest first.
  std::vector<LauncherEvent> events() const {
    EventCursor start;
    return events(start);
  }
  // The events after `cursor`, which moves past them: each call gives what was logged since
  // the one before.
  std::vector<LauncherEvent> events(EventCursor& cursor) const {
    mirelo_event_list* list = nullptr;
    mirelo_error error;
    detail::check(mirelo_client_events(handle(), &cursor.position, &list, &error), error);
    return detail::eventsOf(detail::EventList(list), &cursor);
  }
  std::optional<Failure> lastFailure(const std::filesystem::path& directory) const {
    mirelo_failure failure = detail::emptyFailure();
    mirelo_error error;
    detail::check(mirelo_client_last_failure(handle(), directory.c_str(), &failure, &error), error);
    return detail::failureOf(failure);
  }

  // Removes finished work directories, each session's staging folder first (through the
  // helper's --discard: only a folder proven to be the recorded one goes, a previous version
  // stays until its new version confirms its start, a version kept for goBack() stays with its
  // directory, and a directory whose record keeps its folder stays), and request.json and ".pending-" leftovers from those that are kept. A
  // directory is only touched while the client itself holds its lock, so no helper can be
  // working in it; `keep` names directories to leave alone.
  CleanReport clean(const std::set<std::filesystem::path>& keep = {}) const {
    std::vector<const char*> kept;
    kept.reserve(keep.size());
    for (const std::filesystem::path& path : keep) kept.push_back(path.c_str());
    mirelo_clean_report* report = nullptr;
    mirelo_error error;
    detail::check(mirelo_client_clean_report(handle(), kept.data(), kept.size(), &report, &error), error);
    const std::unique_ptr<mirelo_clean_report, void (*)(mirelo_clean_report*)> owned(report, mirelo_clean_report_free);
    CleanReport result;
    const auto paths = [&](mirelo_clean_list list) {
      return detail::pathsOf(report, mirelo_clean_report_count, mirelo_clean_report_path, list);
    };
    result.removed = paths(MIRELO_CLEAN_REMOVED);
    result.kept = paths(MIRELO_CLEAN_KEPT);
    result.tidied = paths(MIRELO_CLEAN_TIDIED);
    result.staging = paths(MIRELO_CLEAN_STAGING);
    result.skipped = mirelo_clean_report_skipped(report) != 0;
    return result;
  }

 private:
  mirelo_client* handle() const { return handle_.get(); }
  // `text` for the C interface, which ends a text at its first NUL: one that holds a NUL would
  // be read as another, shorter one, and is refused.
  static std::string textOf(std::string_view text, const char* what) {
    if (text.find('\0') != std::string_view::npos) {
      throw ClientError(ClientError::Kind::kUsage, std::string("The ") + what + " holds a NUL character");
    }
    return std::string(text);
  }

  std::shared_ptr<mirelo_client> handle_;
  std::filesystem::path parent_;
};

}  // namespace mirelo::client
