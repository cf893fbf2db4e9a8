#pragma once

#include <filesystem>

namespace mirelo {

// The folder of this process's own executable (from /proc/self/exe): where a program finds
// the files installed beside it. Empty when the link cannot be read.
std::filesystem::path ownExecutableFolder();

}  // namespace mirelo
