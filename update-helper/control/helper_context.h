#pragma once

// What one update-helper process works with, made once by the entry point from its command
// line and passed to every part that needs a piece of it; nothing of it is reachable any
// other way.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_lock.h"
#include "update-helper/eventlog/event_log.h"
#include "update-helper/staging/child_processes.h"

namespace mirelo {

struct HelperContext {
  HelperContext(std::string workDirectory, std::vector<std::string> startEnvironment)
      : directory(std::move(workDirectory)), environment(std::move(startEnvironment)), events(directory) {}

  // The work directory exactly as given (never normalised): every file of the work
  // directory is named from it, by file().
  std::string directory;

  // The path of the work directory's file `name`: the directory, "/", the name.
  std::string file(std::string_view name) const { return directory + "/" + std::string(name); }
  // The work directory's lock file ("active.lock"), opened by the entry point and held for
  // the life of the process once taken; nothing when it could not be opened.
  std::optional<FileLock> lock;
  // The environment the process was started with, entry by entry, byte for byte. The
  // relaunched application gets it: the toolkit of the window reads and changes the live one.
  std::vector<std::string> environment;
  // The cancellation token of the process's work and the one tool it runs. Shared, so that a
  // signal watcher that outlives the entry point never cancels a token that is gone.
  std::shared_ptr<ChildProcesses> work = std::make_shared<ChildProcesses>();
  // The event log beside the work directory.
  EventLog events;
};

}  // namespace mirelo
