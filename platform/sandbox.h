#pragma once

// Whether an application is installed, or runs, inside a sandbox of a desktop package system
// (Flatpak, Snap): such a system installs and replaces the whole application itself, from
// outside, and an update in place is either impossible (its files are read-only inside the
// sandbox) or undone by the system's next update.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo::sandbox {

struct Sandbox {
  std::string system;     // "Flatpak" or "Snap"
  std::string name;       // the application's id there ("org.example.App", "example"); may be empty
  std::string evidence;   // what showed it: a path, a file or an environment variable
  std::string updatedBy;  // the command that updates it there
};

// Judged from the path of the bundle alone: the folders in which Flatpak installs
// applications (".../flatpak/app/<id>/...") and in which Snap mounts them ("/snap/<name>/...",
// "/var/lib/snapd/snap/<name>/..."). Pure: nothing touches the disk.
std::optional<Sandbox> sandboxOfPath(std::string_view bundle);

// What the calling process can see of its own sandbox: Flatpak's "/.flatpak-info" (under
// `root`) with FLATPAK_ID, or Snap's SNAP and SNAP_NAME in `environment`.
struct ProcessView {
  std::string root = "/";
  std::function<const char*(const char*)> environment;  // getenv when empty
};
std::optional<Sandbox> sandboxOfThisProcess(const ProcessView& view = {});

// The first of the two that finds one.
std::optional<Sandbox> detectSandbox(std::string_view bundle, const ProcessView& view = {});

}  // namespace mirelo::sandbox
