/*
 * Wraps the launch layer's process for the update helper. start passes only the mode and the
 * directory as arguments. System errors from starting or waiting become ClientError of kind
 * kHelperFailed, which keeps the original error code. wait repeats waitFor until an exit code
 * comes, and runHelper chains start and wait.
 */
#include "client/helper_process.h"

#include <cstring>
#include <system_error>

#include "client/internal/client_error.h"

namespace mirelo::client {

namespace fs = std::filesystem;

HelperProcess HelperProcess::start(const fs::path& helper, const std::string& mode, const fs::path& directory,
                                   bool detached) {
  try {
    LaunchOptions options;
    options.kind = LaunchOptions::Kind::kBehindWaiter;
    options.detached = detached;
    return HelperProcess(LaunchedProcess::start(helper.string(), {mode, directory.string()}, options));
  } catch (const std::system_error& error) {
    throw internal::ClientError(internal::ClientError::Kind::kHelperFailed,
                      "Cannot start the update helper " + helper.string() + ": " + std::strerror(error.code().value()),
                      error.code());
  }
}

std::optional<int> HelperProcess::waitFor(std::chrono::milliseconds limit) {
  try {
    return process_.waitFor(limit);
  } catch (const std::system_error& error) {
    throw internal::ClientError(internal::ClientError::Kind::kHelperFailed,
                      std::string("The update helper's exit code was taken by another wait in this process: ") +
                          std::strerror(error.code().value()),
                      error.code());
  }
}

int HelperProcess::wait() {
  for (;;) {
    // Each hour-long slice returns nothing while the helper still runs, so the loop ends only with
    // a code or an exception.
    if (auto code = waitFor(std::chrono::hours(1))) return *code;
  }
}

int runHelper(const fs::path& helper, const std::string& mode, const fs::path& directory) {
  return HelperProcess::start(helper, mode, directory).wait();
}

}  // namespace mirelo::client
