/*
 * Registers a SIGTERM watcher that cancels the shared ChildProcesses, which the lambda's copy
 * keeps alive, and returns whether watchSignals succeeded.
 */
#include "update-helper/control/preparation_termination.h"

#include <csignal>
#include <utility>

#include "platform/signal_watch.h"
#include "update-helper/staging/child_processes.h"

namespace mirelo {

bool installPreparationTermination(std::shared_ptr<ChildProcesses> work) {
  return watchSignals({SIGTERM}, [work = std::move(work)] { work->cancel(); });
}

}  // namespace mirelo
