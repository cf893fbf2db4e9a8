#include "update-helper/control/run_preparation.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>

#include "contract/work_directory.h"
#include "platform/fs.h"
#include "platform/priority.h"
#include "update-helper/control/failure_reason.h"
#include "update-helper/control/session_staging.h"
#include "update-helper/common/helper_process.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/control/delta_fallback.h"
#include "update-helper/store/prepared_store.h"

namespace mirelo {
namespace {

void writeFailure(const std::string& directory, const std::exception_ptr& error) {
  try {
    const std::string record = failureRecord("background", error);
    if (record.empty()) return;
    fs::writeFileAtomically(directory + "/" + std::string(contract::kFailureFile), record);
  } catch (...) {
    // A failure record that cannot be written does not change the outcome.
  }
}

bool isNoSpace(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const InstallFailure& failure) {
    return failure.isNoSpace();
  } catch (...) {
    return false;
  }
}

// The staging folders that the preparation's records name and that exist now.
std::vector<std::string> preparedFolders(const PreparedStore& store) {
  std::vector<std::string> folders;
  for (const std::filesystem::path& record : {store.claimPath(), store.recordPath()}) {
    const auto claim = PreparedStore::read<PreparedStore::Claim>(record);
    if (claim && fs::identityOf(claim->staging)) folders.push_back(claim->staging);
  }
  return folders;
}

// A discard of every staging folder the directory's records name: the preparation's and the
// session's. What went is reported in "discarded.json".
void discardAll(const std::string& directory) {
  PreparedStore store(directory);
  DiscardReport report = discardSessionStaging(directory);
  const std::vector<std::string> named = preparedFolders(store);
  // What the store could not remove stays named by its record; the report lists what went.
  (void)store.discard();
  for (const std::string& folder : named) {
    if (!fs::identityOf(folder)) report.removed.push_back(folder);
  }
  writeDiscardReport(directory, report);
}

}  // namespace

int32_t runPreparation(bool discardOnly) {
  const std::string& directory = helperProcess().directory;
  PreparedStore store(directory);
  if (discardOnly) {
    // Housekeeping: what could not be removed stays on disk, named by its record.
    discardAll(directory);
    return contract::kExitDone;
  }

  // The main thread does all the work and starts every child tool, which inherit it.
  lowerPriorityOfThisThread();
  ::unlink((directory + "/" + std::string(contract::kFailureFile)).c_str());

  bool requestRead = false;
  try {
    const PrepareRequest request = store.readRequest();
    requestRead = true;
    store.prepare(request, deltaFallbackLogger(request.version));
    return contract::kExitDone;
  } catch (...) {
    // Cancellation wins over whatever the cancelled work failed with.
    if (ChildProcesses::shared().isCancelled()) return contract::kExitCancelled;
    const std::exception_ptr error = std::current_exception();
    writeFailure(directory, error);
    if (isNoSpace(error)) return contract::kExitNoSpace;
    return requestRead ? contract::kExitFailed : contract::kExitUsageOrLock;
  }
}

}  // namespace mirelo
