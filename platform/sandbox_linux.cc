#include "platform/sandbox.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace mirelo::sandbox {
namespace {

std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

Sandbox flatpak(std::string name, std::string evidence) {
  std::string command = "flatpak update";
  if (!name.empty()) command += " " + name;
  return {"Flatpak", std::move(name), std::move(evidence), std::move(command)};
}

Sandbox snap(std::string name, std::string evidence) {
  std::string command = "snap refresh";
  if (!name.empty()) command += " " + name;
  return {"Snap", std::move(name), std::move(evidence), std::move(command)};
}

}  // namespace

std::optional<Sandbox> sandboxOfPath(std::string_view bundle) {
  const std::vector<std::string_view> parts = componentsOf(bundle);
  const bool absolute = !bundle.empty() && bundle.front() == '/';
  // Flatpak: every installation, the system's (/var/lib/flatpak) and each user's
  // (~/.local/share/flatpak) or any other, keeps its applications in "flatpak/app/<id>".
  for (size_t i = 0; i + 2 < parts.size(); ++i) {
    if (parts[i] == "flatpak" && parts[i + 1] == "app") return flatpak(std::string(parts[i + 2]), std::string(bundle));
  }
  // Snap: its applications are mounted images under /snap (or /var/lib/snapd/snap where /snap
  // is not allowed).
  if (absolute && parts.size() >= 2 && parts[0] == "snap") return snap(std::string(parts[1]), std::string(bundle));
  if (absolute && parts.size() >= 5 && parts[0] == "var" && parts[1] == "lib" && parts[2] == "snapd" &&
      parts[3] == "snap") {
    return snap(std::string(parts[4]), std::string(bundle));
  }
  return std::nullopt;
}

std::optional<Sandbox> sandboxOfThisProcess(const ProcessView& view) {
  const auto environment = [&](const char* name) -> std::string {
    const char* value = view.environment ? view.environment(name) : std::getenv(name);
    return value ? value : "";
  };
  // Flatpak puts this file at the root of every sandbox it makes; outside one it does not exist.
  const std::string info = (view.root.empty() || view.root.back() != '/' ? view.root + "/" : view.root) + ".flatpak-info";
  struct stat status {};
  if (::lstat(info.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return flatpak(environment("FLATPAK_ID"), info);
  if (const std::string root = environment("SNAP"); !root.empty()) {
    return snap(environment("SNAP_NAME"), "SNAP=" + root);
  }
  return std::nullopt;
}

std::optional<Sandbox> detectSandbox(std::string_view bundle, const ProcessView& view) {
  if (auto found = sandboxOfThisProcess(view)) return found;
  return sandboxOfPath(bundle);
}

}  // namespace mirelo::sandbox
