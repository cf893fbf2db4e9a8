// mirelo-update-client: the desktop application's side of the update helper, from a shell.
//
//   mirelo-update-client [--json] [--helper PATH] [--parent FOLDER] COMMAND ...
//
//   setup --executable EXE          create the work folder (0700) and check as below
//   check --executable EXE          can this installation be updated: the application's folder
//                                   writable, on a supported file system, on the work folder's volume,
//                                   the application signed; names its version and signing key
//   new-job PURPOSE                 create a work directory PURPOSE-<UUID>; prints its path
//   probe DIR                       free (0), busy (3)
//   prepare DIR --archive ZIP --executable EXE --version V --tag T [--delta DELTA.zip]
//   discard DIR
//   install DIR --archive ZIP --executable EXE --version V [--pid PID] [--prepared DIR]
//           [--delta DELTA.zip] [--timeout SECONDS] [--keep-previous] [--at-quit]
//                                   start the session and return once it is ready; with
//                                   --keep-previous the version it replaces is kept for go-back
//                                   once the new one confirms its start; with --at-quit it
//                                   installs as the application quits, with no window and no
//                                   relaunch
//   phase DIR installing|complete|cancel
//   confirm --executable EXE --version V [--cancel]
//                                   the relaunched application confirms the waiting session;
//                                   the next start after an install at quit confirms the
//                                   ended session that installed it
//   rollback --executable EXE       put back the previous version that an ended session kept
//                                   because its new version never confirmed its start
//   go-back --executable EXE        on the user's request, go back to the version installed
//                                   before the last update, which that update kept
//   forget-previous --executable EXE
//                                   drop the version kept for go-back
//   events                          the launcher event log, oldest first
//   last-failure DIR                the failure the helper recorded in DIR
//   clean [--keep DIR]...           remove finished work directories and leftovers
//
// The work folder defaults to the folder that holds DIR; the helper to mirelo-update-helper
// beside this program. --pid defaults to the process that started this command.
//
// Exit codes: 0 done (prepared, ready, confirmed, rolled back, free); 1 the helper recorded
// a failure; 2 bad command line or an error of the client; 3 busy; 4 not enough disk space;
// 5 cancelled; 6 the session was not ready in time; 7 no session to act on (none is waiting
// to be confirmed; none kept a previous version to put back or go back to).
// With --json the result is one JSON object on standard output; messages go to standard
// error. SIGINT or SIGTERM cancels a preparation or a session that is not ready yet.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/internal/client_error.h"
#include "client/internal/update_client.h"
#include "codesign/codesign.h"
#include "contract/records.h"
#include "contract/version.h"
#include "contract/work_directory.h"
#include "platform/command_line.h"
#include "platform/own_executable.h"
#include "platform/path_text.h"
#include "platform/property_list.h"
#include "platform/resolve_path.h"
#include "platform/sha256.h"
#include "platform/signal_watch.h"
#include "platform/stream_io.h"
#include "platform/this_process.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using mirelo::client::internal::ClientError;
using mirelo::client::internal::UpdateClient;

// A day: far longer than any session waits to be ready.
constexpr uint64_t kMostTimeout = 86400;

enum Exit { kDone = 0, kFailed = 1, kError = 2, kBusy = 3, kNoSpace = 4, kCancelled = 5, kTimedOut = 6, kNoSession = 7 };

constexpr char kUsage[] =
    "usage: mirelo-update-client [--json] [--helper PATH] [--parent FOLDER] COMMAND ...\n"
    "  setup --executable EXE\n"
    "  check --executable EXE\n"
    "  new-job PURPOSE\n"
    "  probe DIR\n"
    "  prepare DIR --archive ZIP --executable EXE --version V --tag T [--delta DELTA.zip]\n"
    "  discard DIR\n"
    "  install DIR --archive ZIP --executable EXE --version V [--pid PID] [--prepared DIR] [--delta DELTA.zip]\n"
    "          [--timeout SECONDS] [--keep-previous] [--at-quit]\n"
    "  phase DIR installing|complete|cancel\n"
    "  confirm --executable EXE --version V [--cancel]\n"
    "  rollback --executable EXE\n"
    "  go-back --executable EXE\n"
    "  forget-previous --executable EXE\n"
    "  events\n"
    "  last-failure DIR\n"
    "  clean [--keep DIR]...";

using mirelo::InstallFailure;

// The command line after the global options: positional words and --name value pairs.
struct Arguments {
  std::vector<std::string> words;
  std::multimap<std::string, std::string> options;
  std::vector<std::string> flags;

  std::string required(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) throw InstallFailure::usage("missing --" + name);
    return it->second;
  }
  std::optional<std::string> optional(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::nullopt : std::optional(it->second);
  }
  bool flag(const std::string& name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }
};

Arguments parseArguments(const std::vector<std::string>& argv, size_t from, const std::vector<std::string>& flags,
                         const std::string& command, const std::set<std::string>& known) {
  Arguments arguments;
  for (size_t i = from; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word.rfind("-", 0) != 0 || word == "-") {
      arguments.words.push_back(word);
      continue;
    }
    const std::string name = word.rfind("--", 0) == 0 ? word.substr(2) : word;
    if (!known.count(name)) throw InstallFailure::usage("unknown option " + word + " of " + command);
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      arguments.flags.push_back(name);
      continue;
    }
    if (i + 1 >= argv.size()) throw InstallFailure::usage(word + " needs a value");
    arguments.options.emplace(name, argv[++i]);
  }
  return arguments;
}

void requireWords(const Arguments& arguments, size_t count) {
  if (arguments.words.size() != count) throw InstallFailure::usage("wrong number of arguments");
}

// The highest process id the system hands out (pid_max); the 32-bit limit of pid_t where
// it cannot be read.
uint64_t highestPid() {
  std::ifstream file("/proc/sys/kernel/pid_max");
  long value = 0;
  if (file >> value && value > 0) return static_cast<uint64_t>(value);
  return static_cast<uint64_t>(std::numeric_limits<pid_t>::max());
}

// A process id of this system: a whole number from 1 to pid_max, never cut to fit.
pid_t parsePid(const std::string& text, const char* what) {
  const bool negative =
      text.size() > 1 && text[0] == '-' && std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const uint64_t value = negative ? 0 : mirelo::parseWholeNumber(text, what);
  if (value < 1 || value > highestPid()) {
    throw InstallFailure::usage(std::string(what) + " must be a process id from 1 to " + std::to_string(highestPid()));
  }
  return static_cast<pid_t>(value);
}

// The helper beside this program (the build tree), else where the packages put it relative
// to bin/: ../libexec/mirelo/.
// What an update is held to, read from the installed application as the helper reads it:
// the version that an update must be above and the key that must have signed it (or stand in
// the update's key lineage). An installation without them can never be updated.
struct InstalledIdentity {
  std::string version;
  std::string key;
};

InstalledIdentity installedIdentity(const fs::path& executable) {
  const fs::path bundle = mirelo::resolveLinks(mirelo::path_text::bundleOfExecutable(executable.string()));
  const auto refuse = [&](const std::string& why) -> ClientError {
    return ClientError(ClientError::Kind::kNotUpdatable, "The application bundle " + bundle.string() + " " + why);
  };
  InstalledIdentity identity;
  try {
    identity.key = mirelo::lowerHex(mirelo::codesign::StaticCode::createWithPath(bundle).designatedRequirement().key());
  } catch (const InstallFailure& error) {
    throw refuse("has no signature that an update could be checked against: " + std::string(error.what()));
  }
  const std::optional<mirelo::PropertyListDictionary> info = mirelo::PropertyListDictionary::readBundleInfo(bundle);
  const std::optional<std::string> version = info ? info->string("CFBundleShortVersionString") : std::nullopt;
  if (!version || !mirelo::parseReleaseVersion(*version)) {
    throw refuse(std::string("has no release version in Contents/Info.plist (CFBundleShortVersionString: ") +
                 mirelo::kReleaseVersionRule + "), so no update can be newer");
  }
  identity.version = *version;
  return identity;
}

fs::path defaultHelper() {
  const fs::path folder = mirelo::ownExecutableFolder();
  if (folder.empty()) return "mirelo-update-helper";
  std::error_code error;
  const fs::path beside = folder / "mirelo-update-helper";
  if (fs::exists(beside, error)) return beside;
  return folder.parent_path() / "libexec" / "mirelo" / "mirelo-update-helper";
}

// The spinner shown on a terminal while the helper works.
class Progress {
 public:
  Progress(bool enabled, std::string label) : enabled_(enabled), label_(std::move(label)) {}
  ~Progress() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  mirelo::client::internal::WaitObserver observer() {
    if (!enabled_) return {};
    return [this](std::chrono::steady_clock::duration elapsed) {
      static const char kFrames[] = "|/-\\";
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      std::fprintf(stderr, "\r%c %s %llds", kFrames[frame_++ % 4], label_.c_str(), static_cast<long long>(seconds));
      std::fflush(stderr);
      shown_ = true;
    };
  }

 private:
  bool enabled_;
  std::string label_;
  unsigned frame_ = 0;
  bool shown_ = false;
};

// SIGINT, SIGTERM and SIGHUP become a stop request, delivered by a thread that waits for them;
// they are blocked before that thread starts, so no other thread takes them.
std::stop_source stopOnSignals() {
  static std::stop_source source;
  if (!mirelo::watchSignals({SIGINT, SIGTERM, SIGHUP}, [] { source.request_stop(); })) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  }
  return source;
}

json failureJson(const std::optional<mirelo::client::internal::Failure>& failure) {
  if (!failure) return nullptr;
  return mirelo::contract::encodeRecord(mirelo::contract::FailureRecord{
      failure->stage, failure->reason,
      failure->detail.empty() ? std::nullopt : std::optional<std::string>(failure->detail),
      failure->codeName.empty() ? std::nullopt : std::optional<std::string>(failure->codeName)});
}

// "stage: reason", and what to fix when the helper said.
std::string failureText(const std::optional<mirelo::client::internal::Failure>& failure) {
  if (!failure) return "no reason was recorded";
  return failure->stage + ": " + failure->reason + (failure->detail.empty() ? "" : " - " + failure->detail);
}

json preparedJson(const mirelo::client::internal::PreparedRecord& r) {
  return mirelo::contract::encodeRecord(mirelo::contract::PreparedRecord{
      r.schema, r.version, r.tag, r.target, r.staging, r.stagingDevice, r.stagingInode, r.bundle, r.candidateInode,
      r.inventory, r.cdhash});
}

struct Result {
  int code = kDone;
  json value;
  std::string text;
};

Result run(const std::vector<std::string>& argv, bool asJson) {
  // Global options come first.
  size_t at = 1;
  std::optional<fs::path> helper, parent;
  while (at < argv.size() && argv[at].rfind("-", 0) == 0) {
    if (argv[at] == "--help" || argv[at] == "-h") return {kDone, {{"usage", kUsage}}, kUsage};
    if (argv[at] == "--version") {
      return {kDone, {{"version", MIRELO_VERSION}}, std::string("mirelo-update-client ") + MIRELO_VERSION};
    }
    if (argv[at] == "--json") {
      ++at;
    } else if ((argv[at] == "--helper" || argv[at] == "--parent") && at + 1 < argv.size()) {
      (argv[at] == "--helper" ? helper : parent) = fs::path(argv[at + 1]);
      at += 2;
    } else if (argv[at] == "--helper" || argv[at] == "--parent") {
      throw InstallFailure::usage(argv[at] + " needs a value");
    } else {
      throw InstallFailure::usage("unknown option " + argv[at]);
    }
  }
  if (at >= argv.size()) throw InstallFailure::usage("no command");
  const std::string command = argv[at];
  if (command == "help") return {kDone, {{"usage", kUsage}}, kUsage};
  static const std::map<std::string, std::set<std::string>> kOptions = {
      {"setup", {"executable"}},
      {"check", {"executable"}},
      {"new-job", {}},
      {"probe", {}},
      {"prepare", {"archive", "executable", "version", "tag", "delta"}},
      {"discard", {}},
      {"install", {"archive", "executable", "version", "pid", "prepared", "delta", "timeout", "keep-previous", "at-quit"}},
      {"phase", {}},
      {"confirm", {"executable", "version", "cancel"}},
      {"rollback", {"executable"}},
      {"go-back", {"executable"}},
      {"forget-previous", {"executable"}},
      {"events", {}},
      {"last-failure", {}},
      {"clean", {"keep"}},
  };
  const auto known = kOptions.find(command);
  if (known == kOptions.end()) throw InstallFailure::usage("unknown command " + command);
  const Arguments args = parseArguments(argv, at + 1, {"cancel", "keep-previous", "at-quit"}, command, known->second);
  const bool withDirectory = command == "probe" || command == "prepare" || command == "discard" ||
                             command == "install" || command == "phase" || command == "last-failure";
  if (withDirectory && args.words.empty()) throw InstallFailure::usage(command + " needs a work directory");
  if (!parent) {
    if (!withDirectory) throw InstallFailure::usage(command + " needs --parent");
    fs::path directory = fs::path(args.words[0]).lexically_normal();
    if (directory.filename().empty()) directory = directory.parent_path();
    parent = directory.parent_path().empty() ? fs::path(".") : directory.parent_path();
  }
  const UpdateClient client(helper ? *helper : defaultHelper(), *parent);
  const bool terminal = !asJson && mirelo::isTerminal(mirelo::kStandardErrorFd);
  Result result;

  if (command == "setup") {
    requireWords(args, 0);
    client.setUp(args.required("executable"));
    result.value = {{"outcome", "ready"}, {"parent", client.parent().string()}};
    result.text = client.parent().string();
  } else if (command == "check") {
    requireWords(args, 0);
    client.check(args.required("executable"));
    const InstalledIdentity installed = installedIdentity(args.required("executable"));
    result.value = {{"outcome", "updatable"},
                    {"parent", client.parent().string()},
                    {"version", installed.version},
                    {"key", installed.key}};
    result.text = "this installation can be updated\ninstalled version " + installed.version + ", signing key " +
                  installed.key + "\nan update must be a newer version, signed by this key or carrying it in its "
                  "key lineage";
  } else if (command == "new-job") {
    requireWords(args, 1);
    const fs::path directory = client.createWorkDirectory(args.words[0]);
    result.value = {{"outcome", "created"}, {"directory", directory.string()}};
    result.text = directory.string();
  } else if (command == "probe") {
    requireWords(args, 1);
    const auto probe = client.probe(args.words[0]);
    const char* word = probe == mirelo::client::internal::Probe::kBusy ? "busy" : probe == mirelo::client::internal::Probe::kFree ? "free" : "error";
    result.code = probe == mirelo::client::internal::Probe::kBusy ? kBusy : probe == mirelo::client::internal::Probe::kFree ? kDone : kError;
    result.value = {{"outcome", word}};
    result.text = word;
  } else if (command == "prepare") {
    requireWords(args, 1);
    mirelo::client::internal::PrepareRequest request{args.required("archive"), args.required("executable"),
                                           args.required("version"), args.required("tag")};
    if (auto delta = args.optional("delta")) request.delta = fs::path(*delta);
    std::stop_source stop = stopOnSignals();
    Progress progress(terminal, "Preparing the update");
    const auto outcome = client.prepare(args.words[0], request, stop.get_token(), progress.observer());
    using Kind = mirelo::client::internal::PrepareOutcome::Kind;
    switch (outcome.kind) {
      case Kind::kPrepared:
        result.value = {{"outcome", "prepared"}, {"prepared", preparedJson(*outcome.prepared)}};
        result.text = "prepared " + outcome.prepared->version + " (" + outcome.prepared->tag + ") in " +
                      outcome.prepared->staging;
        if (request.delta) {
          result.value["from-delta"] = outcome.fromDelta;
          result.text += outcome.fromDelta ? ", from the delta" : ", from the archive (the delta could not be used)";
        }
        break;
      case Kind::kFailed:
      case Kind::kNoSpace:
        result.code = outcome.kind == Kind::kFailed ? kFailed : kNoSpace;
        result.value = {{"outcome", outcome.kind == Kind::kFailed ? "failed" : "no-space"},
                        {"failure", failureJson(outcome.failure)}};
        result.text = std::string(outcome.kind == Kind::kFailed ? "failed" : "not enough disk space") + " (" +
                      failureText(outcome.failure) + ")";
        break;
      case Kind::kBusy:
        result = {kBusy, {{"outcome", "busy"}}, "busy: a helper is working in this directory"};
        break;
      case Kind::kCancelled:
        result = {kCancelled, {{"outcome", "cancelled"}}, "cancelled"};
        break;
    }
  } else if (command == "discard") {
    requireWords(args, 1);
    mirelo::client::internal::DiscardReport report;
    const bool done = client.discard(args.words[0], report) == mirelo::client::internal::DiscardOutcome::kDone;
    result = done ? Result{kDone, {{"outcome", "discarded"}}, "discarded"}
                  : Result{kBusy, {{"outcome", "busy"}}, "busy: a helper is working in this directory"};
    if (done) {
      // The staging folders that went, and those that a record names but the helper left.
      json removed = json::array();
      json kept = json::array();
      for (const auto& path : report.removed) removed.push_back(path.string());
      for (const auto& path : report.kept) kept.push_back(path.string());
      result.value[std::string(mirelo::contract::kDiscardRemoved)] = removed;
      result.value[std::string(mirelo::contract::kDiscardKept)] = kept;
    }
  } else if (command == "install") {
    requireWords(args, 1);
    mirelo::client::internal::InstallRequest request;
    request.archive = args.required("archive");
    request.executable = args.required("executable");
    request.version = args.required("version");
    request.pid = args.optional("pid") ? parsePid(*args.optional("pid"), "--pid") : mirelo::parentProcessId();
    if (auto prepared = args.optional("prepared")) request.prepared = fs::path(*prepared);
    if (auto delta = args.optional("delta")) request.delta = fs::path(*delta);
    request.keepPrevious = args.flag("keep-previous");
    request.atQuit = args.flag("at-quit");
    const uint64_t timeout =
        args.optional("timeout") ? mirelo::parseWholeNumber(*args.optional("timeout"), "--timeout", kMostTimeout) : 600;
    if (timeout == 0) throw InstallFailure::usage("--timeout must be at least 1 second");
    std::stop_source stop = stopOnSignals();
    Progress progress(terminal, "Getting the update ready");
    auto outcome = client.install(args.words[0], request, std::chrono::seconds(timeout), stop.get_token(),
                                  progress.observer());
    using Kind = mirelo::client::internal::InstallOutcome::Kind;
    switch (outcome.kind) {
      case Kind::kReady:
        result.value = {{"outcome", "ready"}, {"directory", outcome.session->directory().string()},
                        {"helperPid", outcome.session->helperPid()}};
        result.text = "ready: " + outcome.session->directory().string();
        break;
      case Kind::kFailed:
        result = {kFailed, {{"outcome", "failed"}, {"failure", failureJson(outcome.failure)}},
                  "failed (" + failureText(outcome.failure) + ")"};
        break;
      case Kind::kBusy:
        result = {kBusy, {{"outcome", "busy"}}, "busy: an update session is already running"};
        break;
      case Kind::kTimedOut:
        result = {kTimedOut, {{"outcome", "timed-out"}}, "the session was not ready in time and was ended"};
        break;
      case Kind::kCancelled:
        result = {kCancelled, {{"outcome", "cancelled"}}, "cancelled"};
        break;
    }
  } else if (command == "phase") {
    requireWords(args, 2);
    client.writePhase(args.words[0], args.words[1]);
    result = {kDone, {{"outcome", "written"}, {"phase", args.words[1]}}, args.words[1]};
  } else if (command == "confirm") {
    requireWords(args, 0);
    const std::string phase(args.flag("cancel") ? mirelo::contract::kPhaseCancel : mirelo::contract::kPhaseComplete);
    const auto session = client.confirmStartupSession(args.required("executable"), args.required("version"), phase);
    if (!session) {
      result = {kNoSession, {{"outcome", "no-session"}}, "no update session is waiting for this version"};
    } else {
      result = {kDone, {{"outcome", "confirmed"}, {"phase", phase}, {"directory", session->string()}},
                phase + ": " + session->string()};
    }
  } else if (command == "rollback") {
    requireWords(args, 0);
    const auto outcome = client.rollBack(args.required("executable"));
    using Kind = mirelo::client::internal::RollBackOutcome::Kind;
    switch (outcome.kind) {
      case Kind::kRolledBack:
        result = {kDone, {{"outcome", "rolled-back"}, {"directory", outcome.directory->string()}},
                  "rolled back: the previous version is installed again (" + outcome.directory->string() + ")"};
        break;
      case Kind::kFailed:
        result = {kFailed,
                  {{"outcome", "failed"}, {"directory", outcome.directory->string()}, {"failure", failureJson(outcome.failure)}},
                  "failed (" + failureText(outcome.failure) + ")"};
        break;
      case Kind::kBusy:
        result = {kBusy, {{"outcome", "busy"}}, "busy: an update session is running"};
        break;
      case Kind::kNothing:
        result = {kNoSession, {{"outcome", "nothing-to-roll-back"}},
                  "nothing to roll back: no ended update session of this application kept a previous version"};
        break;
    }
  } else if (command == "go-back") {
    requireWords(args, 0);
    const auto outcome = client.goBack(args.required("executable"));
    using Kind = mirelo::client::internal::GoBackOutcome::Kind;
    switch (outcome.kind) {
      case Kind::kWentBack:
        result = {kDone, {{"outcome", "went-back"}, {"directory", outcome.directory->string()}},
                  "went back: the version installed before the last update is installed again (" +
                      outcome.directory->string() + ")"};
        break;
      case Kind::kFailed:
        result = {kFailed,
                  {{"outcome", "failed"}, {"directory", outcome.directory->string()}, {"failure", failureJson(outcome.failure)}},
                  "failed (" + failureText(outcome.failure) + ")"};
        break;
      case Kind::kBusy:
        result = {kBusy, {{"outcome", "busy"}}, "busy: an update session is running"};
        break;
      case Kind::kNothing:
        result = {kNoSession, {{"outcome", "nothing-to-go-back-to"}},
                  "nothing to go back to: the last update of this application kept no previous version "
                  "(install with --keep-previous)"};
        break;
    }
  } else if (command == "forget-previous") {
    requireWords(args, 0);
    const size_t forgotten = client.forgetPrevious(args.required("executable"));
    result = {kDone, {{"outcome", "forgotten"}, {"removed", forgotten}},
              forgotten == 0 ? std::string("no previous version was kept")
                             : "removed " + std::to_string(forgotten) + " kept previous version" +
                                   (forgotten == 1 ? "" : "s")};
  } else if (command == "events") {
    requireWords(args, 0);
    json list = json::array();
    for (const auto& event : client.events()) {
      list.push_back(mirelo::contract::encodeRecord(mirelo::contract::EventRecord{
          event.schema, event.id, event.outcome, event.stage, event.at, event.version, event.kind}));
      result.text += event.at + " " + event.outcome + " " + event.stage + (event.version ? " " + *event.version : "") +
                     (event.kind ? " " + *event.kind : "") + "\n";
    }
    if (!result.text.empty()) result.text.pop_back();
    result.value = {{"events", list}};
  } else if (command == "last-failure") {
    requireWords(args, 1);
    const auto failure = client.lastFailure(args.words[0]);
    result.value = {{"failure", failureJson(failure)}};
    result.text = failure ? failureText(failure) : "none";
  } else if (command == "clean") {
    requireWords(args, 0);
    std::set<fs::path> keep;
    for (auto [it, end] = args.options.equal_range("keep"); it != end; ++it) keep.insert(it->second);
    const auto report = client.clean(keep);
    const auto paths = [](const std::vector<fs::path>& list) {
      json out = json::array();
      for (const auto& path : list) out.push_back(path.string());
      return out;
    };
    result.value = {{"removed", paths(report.removed)}, {"kept", paths(report.kept)},
                    {"tidied", paths(report.tidied)}, {"skipped", report.skipped},
                    {"staging", paths(report.staging)}};
    if (report.skipped) result.text = "skipped: another client operation is running";
    for (const auto& path : report.staging) result.text += "removed " + path.string() + "\n";
    for (const auto& path : report.removed) result.text += "removed " + path.string() + "\n";
    for (const auto& path : report.tidied) result.text += "tidied " + path.string() + "\n";
    for (const auto& path : report.kept) result.text += "kept " + path.string() + "\n";
    if (!result.text.empty() && result.text.back() == '\n') result.text.pop_back();
    if (report.skipped) result.code = kBusy;
  } else {
    throw InstallFailure::usage("unknown command " + command);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  return mirelo::runTool({"mirelo-update-client", MIRELO_VERSION, kUsage}, argc, argv,
                         [](const std::vector<std::string>& arguments) -> int {
    std::vector<std::string> args = {"mirelo-update-client"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    bool asJson = false;
    for (size_t i = 1; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
      if (args[i] == "--json") asJson = true;
      if (args[i] == "--helper" || args[i] == "--parent") ++i;
    }
    const auto reportError = [&](const std::string& message) -> int {
      std::cerr << "mirelo-update-client: " << message << "\n";
      if (asJson) std::cout << json{{"outcome", "error"}, {"message", message}}.dump() << "\n";
      return kError;
    };
    try {
      Result result = run(args, asJson);
      if (asJson) {
        std::cout << result.value.dump() << "\n";
      } else if (!result.text.empty()) {
        std::cout << result.text << "\n";
      }
      return result.code;
    } catch (const InstallFailure& error) {
      if (!error.isUsage()) return reportError(error.what());
      // The usage follows on standard error; a JSON reader still gets its one object.
      if (asJson) std::cout << json{{"outcome", "error"}, {"message", error.message()}}.dump() << "\n";
      throw;
    } catch (const ClientError& error) {
      return reportError(error.what());
    } catch (const std::system_error& error) {
      return reportError(error.what());
    } catch (const std::exception& error) {
      return reportError(error.what());
    }
  });
}
