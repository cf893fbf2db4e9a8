#pragma once

#include <memory>

namespace mirelo {

class ChildProcesses;

// Makes SIGTERM cancel the running preparation instead of ending the process. SIGTERM is
// blocked in the calling thread (call it before any other thread starts, so that every
// thread inherits the mask) and one watcher thread forwards every delivery to
// work->cancel(); the watcher keeps `work` for as long as it lives, which is until the
// process ends. Children get an empty mask back when spawned.
// Returns false, with SIGTERM unblocked again, when the watcher cannot be started (no
// thread could be created): the preparation could then not be cancelled.
bool installPreparationTermination(std::shared_ptr<ChildProcesses> work);

}  // namespace mirelo
