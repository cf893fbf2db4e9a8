// mirelo-update-helper MODE DIRECTORY: the executable.
//
// The desktop application polls `--probe`, so the executable answers it with nothing but
// the C library: it links no other library, and the dynamic loader has nothing to relocate
// before main. Every other mode is handed, with the whole command line, to the core module
// beside the executable (update-helper/control/core_entry.h), which loads the libraries
// only then. No C++ library call is made here, so the C++ runtime is not linked either.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "contract/work_directory.h"
#include "platform/file_lock.h"
#include "platform/module_loader.h"
#include "update-helper/control/core_entry.h"

namespace {

// Exit code for every failure of the command line or the lock file, and for a core that
// cannot be loaded.
constexpr int kUsageOrLockFailure = mirelo::contract::kExitUsageOrLock;

// Exit 0 when another process holds the work directory's lock, 1 when it was free (the
// probe then holds it itself until it exits), 2 for any other failure.
int probe(const char* directory) {
  // The lock path is the directory followed by "/active.lock", exactly as given.
  constexpr std::string_view kLockName = mirelo::contract::kLockFile;
  const size_t length = std::strlen(directory);
  std::unique_ptr<char, decltype(&std::free)> lockPath(
      static_cast<char*>(std::malloc(length + 1 + kLockName.size() + 1)), &std::free);
  if (!lockPath) return kUsageOrLockFailure;
  std::memcpy(lockPath.get(), directory, length);
  lockPath.get()[length] = '/';
  std::memcpy(lockPath.get() + length + 1, kLockName.data(), kLockName.size());
  lockPath.get()[length + 1 + kLockName.size()] = '\0';

  std::optional<mirelo::FileLock> lock = mirelo::FileLock::tryOpen(lockPath.get());
  if (!lock) return kUsageOrLockFailure;
  const int lockError = lock->tryExclusive();
  const bool acquired = lockError == 0;
  if (acquired) return mirelo::contract::kProbeFree;
  return lockError == EWOULDBLOCK ? mirelo::contract::kProbeBusy : kUsageOrLockFailure;
}

// Loads the core from the folder of this executable (never through a search path) and
// runs it. The module stays loaded until the process exits.
int runCore(int argc, char** argv) {
  char path[PATH_MAX];
  const long length = mirelo::ownExecutablePath(path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return kUsageOrLockFailure;
  path[length] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return kUsageOrLockFailure;
  const size_t folderLength = static_cast<size_t>(slash + 1 - path);
  constexpr std::string_view kCore = mirelo::contract::kCoreModule;
  if (folderLength + kCore.size() + 1 > sizeof path) return kUsageOrLockFailure;
  std::memcpy(slash + 1, kCore.data(), kCore.size());
  slash[1 + kCore.size()] = '\0';

  void* core = mirelo::loadModule(path);
  if (core == nullptr) return kUsageOrLockFailure;
  auto* entry = reinterpret_cast<mirelo::CoreEntry*>(mirelo::moduleSymbol(core, mirelo::kCoreEntryName));
  if (entry == nullptr) return kUsageOrLockFailure;
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return kUsageOrLockFailure;
  if (std::string_view(argv[1]) == mirelo::contract::kModeProbe) return probe(argv[2]);
  return runCore(argc, argv);
}
