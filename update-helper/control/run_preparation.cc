#include "update-helper/control/run_preparation.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "contract/work_directory.h"
#include "platform/fs.h"
#include "platform/priority.h"
#include "update-helper/control/failure_reason.h"
#include "update-helper/control/session_staging.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/control/failure_recorder.h"
#include "update-helper/store/prepared_store.h"

namespace mirelo {
namespace {

bool isNoSpace(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const InstallFailure& failure) {
    return failure.isNoSpace();
  } catch (...) {
    // Every other error is not a lack of space.
    return false;
  }
}

// A discard of every staging folder the directory's records name: the session's, then the
// preparation's. Only what a session's records named is reported, in "discarded.json"; a
// preparation directory, or an empty one, is left exactly as the store's discard leaves it.
void discardAll(const std::string& directory, const EventLog& events) {
  const DiscardReport report = discardSessionStaging(directory, events);
  // What the store could not remove stays named by its record.
  (void)PreparedStore(directory).discard();
  if (!report.removed.empty() || !report.kept.empty()) writeDiscardReport(directory, report);
}

}  // namespace

int32_t runPreparation(HelperContext& context, bool discardOnly) {
  const std::string& directory = context.directory;
  PreparedStore store(directory);
  if (discardOnly) {
    // Housekeeping: what could not be removed stays on disk, named by its record.
    discardAll(directory, context.events);
    return contract::kExitDone;
  }

  // The main thread does all the work and starts every child tool, which inherit it.
  lowerPriorityOfThisThread();
  (void)fs::removeFile(context.file(contract::kFailureFile));

  bool requestRead = false;
  try {
    const PrepareRequest request = store.readRequest();
    requestRead = true;
    store.prepare(*context.work, request, fallbackRecorder(context.events, request.version));
    return contract::kExitDone;
  } catch (...) {
    // Cancellation wins over whatever the cancelled work failed with.
    if (context.work->isCancelled()) return contract::kExitCancelled;
    const std::exception_ptr error = std::current_exception();
    writeFailureRecord(context, error, std::string(contract::kStageBackground));
    if (isNoSpace(error)) return contract::kExitNoSpace;
    return requestRead ? contract::kExitFailed : contract::kExitUsageOrLock;
  }
}

}  // namespace mirelo
