#pragma once

// Loading a module of this program's own at run time, and finding this executable's own
// path for it. Inline, on the C library alone, so that an executable that links nothing of
// the tree (the update helper's launcher) can use it.

#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>

namespace mirelo {

// Writes the path of this process's executable (/proc/self/exe) into `buffer` without a
// terminating NUL and returns its length, or -1 when the link cannot be read.
inline long ownExecutablePath(char* buffer, size_t size) noexcept {
  return static_cast<long>(::readlink("/proc/self/exe", buffer, size));
}

// Loads the module at `path` (an absolute path, never a search) with its symbols kept to
// itself; it stays loaded until the process exits. Its functions are bound on first call, or
// all at once with `bindNow` (a module that must fail to load rather than later). Null when it
// cannot be loaded.
inline void* loadModule(const char* path, bool bindNow = false) noexcept {
  return ::dlopen(path, (bindNow ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
}

// The address of `name` in a loaded module, or null.
inline void* moduleSymbol(void* module, const char* name) noexcept { return ::dlsym(module, name); }

}  // namespace mirelo
