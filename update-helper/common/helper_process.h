#pragma once

#include <string>
#include <vector>

namespace mirelo {

// The command-line state of one update-helper process, set once by main before any work:
// the work directory exactly as given (never normalised), the descriptor that holds its
// lock for the life of the process, and the environment the process was started with,
// entry by entry, byte for byte. The relaunched application gets that environment: the
// toolkit of the window reads and changes the live one.
struct HelperProcess {
  std::string directory;
  int fd = -1;
  std::vector<std::string> environment;
};

HelperProcess& helperProcess();

}  // namespace mirelo
