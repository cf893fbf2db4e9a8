// The entry of the update helper's core module, for every mode but `--probe`, which the
// executable answers itself (update-helper/control/launcher.cc).
//
// Takes the work directory's instance lock and then runs a background preparation or
// discard, or hosts the foreground update session. Its only results are the exit code and
// the files it writes; it prints nothing.

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/spawn.h"
#include "update-helper/control/core_entry.h"
#include "update-helper/control/helper_context.h"
#include "update-helper/control/preparation_termination.h"
#include "update-helper/control/roll_back.h"
#include "update-helper/control/run_preparation.h"
#include "contract/work_directory.h"
#include "update-helper/control/foreground_session.h"

extern char** environ;

namespace {

// Exit code for every failure of the command line or the lock file.
constexpr int kUsageOrLockFailure = mirelo::contract::kExitUsageOrLock;

}  // namespace

// The launcher finds the entry by this name.
static_assert(std::string_view(mirelo::kCoreEntryName) == "mireloUpdateHelperMain");

extern "C" [[gnu::visibility("default")]] int mireloUpdateHelperMain(int argc, char** argv) {
  if (argc != 3) return kUsageOrLockFailure;

  namespace contract = mirelo::contract;
  const std::string_view mode = argv[1];
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  mirelo::HelperContext context(argv[2], std::move(environment));

  // A low soft limit must not cut the work short; the programs this process starts get the
  // limit it was started with. Where the hard limit itself is too low, the session records
  // that it cannot run (runForegroundSession), so a limit that cannot be raised is no
  // failure here.
  (void)mirelo::raiseDescriptorLimit();

  // A preparation that SIGTERM could not cancel is not started (no thread could be made).
  if (mode == contract::kModePrepare && !mirelo::installPreparationTermination(context.work)) {
    return kUsageOrLockFailure;
  }

  const std::string lockPath = context.file(contract::kLockFile);
  // Close-on-exec so that no child (least of all a relaunched application) inherits the lock.
  context.lock = mirelo::FileLock::tryOpen(lockPath.c_str());
  if (!context.lock) return kUsageOrLockFailure;

  const int lockError = context.lock->tryExclusive();
  const bool acquired = lockError == 0;

  if (mode == contract::kModePrepare || mode == contract::kModeDiscard) {
    if (!acquired) return lockError == EWOULDBLOCK ? contract::kExitBusy : kUsageOrLockFailure;
    try {
      return mirelo::runPreparation(context, mode == contract::kModeDiscard);
    } catch (...) {
      // An error that escaped the run (out of memory): the process fails as at its start.
      return kUsageOrLockFailure;
    }
  }
  if (mode == contract::kModeRollBack || mode == contract::kModeGoBack) {
    if (!acquired) return lockError == EWOULDBLOCK ? contract::kExitBusy : kUsageOrLockFailure;
    try {
      return mode == contract::kModeRollBack ? mirelo::runRollBack(context) : mirelo::runGoBack(context);
    } catch (...) {
      // An error that escaped the run (out of memory): the process fails as at its start.
      return kUsageOrLockFailure;
    }
  }
  if (mode == contract::kModeRun && acquired) return mirelo::runForegroundSession(context);
  // Any other mode, and "--run" without the lock.
  return kUsageOrLockFailure;
}
