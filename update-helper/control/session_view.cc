#include "update-helper/control/session_view.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/module_loader.h"
#include "platform/own_executable.h"
#include "update-helper/control/gtk_window_view.h"

namespace mirelo {
namespace {

// The folder of this process's own executable, with its final "/"; empty when unknown.
std::string executableFolder() {
  const std::filesystem::path folder = ownExecutableFolder();
  return folder.empty() ? std::string() : folder.string() + "/";
}

std::unique_ptr<SessionView> loadWindowView() {
  // Without a display named in the environment the toolkit could only fail to open one, so
  // it is not even loaded.
  if (!displayNamed()) return nullptr;
  const std::string folder = executableFolder();
  if (folder.empty()) return nullptr;
  // The module is never unloaded: the toolkit cannot be, and the view's code lives in it.
  void* module = loadModule((folder + kWindowModuleName).c_str(), /*bindNow=*/true);
  if (module == nullptr) return nullptr;
  auto make = reinterpret_cast<MireloMakeWindowViewFn>(moduleSymbol(module, kMakeWindowViewSymbol));
  if (make == nullptr) return nullptr;
  return std::unique_ptr<SessionView>(make(folder.c_str()));
}

}  // namespace

bool displayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::unique_ptr<SessionView> makeSessionView() {
  if (std::unique_ptr<SessionView> window = loadWindowView()) return window;
  return std::make_unique<HeadlessView>();
}

}  // namespace mirelo
