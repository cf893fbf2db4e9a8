/*
 * Reads the /proc/self/exe link and returns its parent folder, or an empty path on failure.
 */
#include "platform/own_executable.h"

#include <system_error>

namespace mirelo {

std::filesystem::path ownExecutableFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path();
}

}  // namespace mirelo
