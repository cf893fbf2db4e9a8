#include "platform/sound_cards.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <memory>
#include <string_view>
#include <tuple>

#include "platform/unique_fd.h"

namespace mirelo {
namespace {

// A status file holds a dozen short lines; anything longer is not one.
constexpr size_t kStatusLimit = 4096;

using DirectoryPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

// The folder `name` of `folderFd` for listing, never through a link.
DirectoryPtr openListing(int folderFd, const char* name) {
  int fd = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return DirectoryPtr(nullptr, &::closedir);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return DirectoryPtr(dir, &::closedir);
}

// The number after `prefix` and before `suffix` in `name` ("card12" -> 12), or nothing when
// the name is not exactly that.
std::optional<int> numberIn(std::string_view name, std::string_view prefix, std::string_view suffix = {}) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  int value = 0;
  auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || rest != digits.data() + digits.size() || value < 0) return std::nullopt;
  return value;
}

// Entries of `dir` that are folders (not links to them) and whose names carry a number.
template <typename Parse>
std::vector<std::pair<int, std::string>> numberedFolders(DIR* dir, Parse parse) {
  std::vector<std::pair<int, std::string>> found;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    if (auto number = parse(std::string_view(entry->d_name))) found.emplace_back(*number, entry->d_name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The start of a small file `name` of `folderFd`, never through a link and never waiting;
// nothing when it cannot be read.
std::optional<std::string> readStatus(int folderFd, const char* name) {
  UniqueFd fd(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(kStatusLimit, '\0');
  size_t used = 0;
  while (used < text.size()) {
    ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  text.resize(used);
  return text;
}

std::string joined(const std::string& root, std::string_view rest) {
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") path.clear();
  path += rest;
  return path;
}

}  // namespace

void parseSubstreamStatus(const std::string& text, CaptureSubstream& into) {
  into.running = false;
  into.ownerPid.reset();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
    if (key == "state") {
      into.running = value == "RUNNING";
    } else if (key == "owner_pid") {
      std::int32_t pid = 0;
      auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
      if (error == std::errc() && rest == value.data() + value.size() && pid > 0) into.ownerPid = pid;
    }
  }
}

std::optional<std::vector<CaptureSubstream>> readCaptureSubstreams(const std::string& root) {
  const std::string path = joined(root, "/proc/asound");
  DirectoryPtr asound = openListing(AT_FDCWD, path.c_str());
  if (!asound) return std::nullopt;

  std::vector<CaptureSubstream> substreams;
  // The card's aliases ("Dummy" -> card0) are links and are passed over.
  for (const auto& [card, cardName] : numberedFolders(asound.get(), [](auto n) { return numberIn(n, "card"); })) {
    DirectoryPtr cardDir = openListing(::dirfd(asound.get()), cardName.c_str());
    if (!cardDir) continue;
    for (const auto& [device, pcmName] :
         numberedFolders(cardDir.get(), [](auto n) { return numberIn(n, "pcm", "c"); })) {
      DirectoryPtr pcmDir = openListing(::dirfd(cardDir.get()), pcmName.c_str());
      if (!pcmDir) continue;
      for (const auto& [substream, subName] :
           numberedFolders(pcmDir.get(), [](auto n) { return numberIn(n, "sub"); })) {
        UniqueFd subDir(::openat(::dirfd(pcmDir.get()), subName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!subDir) continue;
        std::optional<std::string> status = readStatus(subDir.get(), "status");
        if (!status) continue;
        CaptureSubstream entry;
        entry.card = card;
        entry.device = device;
        entry.substream = substream;
        parseSubstreamStatus(*status, entry);
        substreams.push_back(entry);
      }
    }
  }
  return substreams;
}

bool holdsCaptureDevice(const std::string& root, std::int32_t pid, int card, int device) {
  if (pid <= 0) return false;
  const std::string name = "pcmC" + std::to_string(card) + "D" + std::to_string(device) + "c";
  const std::string wanted = "/dev/snd/" + name;
  // The node itself, where the tree has one (this machine's /dev): a descriptor is then
  // that node when it is the same character device, wherever the process's own /dev put it.
  // Without one (a recorded tree) only the path that the kernel shows can tell.
  struct stat nodeStatus {};
  const std::string nodePath = joined(root, wanted);
  const bool node = ::stat(nodePath.c_str(), &nodeStatus) == 0 && S_ISCHR(nodeStatus.st_mode);

  const std::string path = joined(root, "/proc/" + std::to_string(pid) + "/fd");
  DirectoryPtr fds = openListing(AT_FDCWD, path.c_str());
  if (!fds) return false;
  char target[PATH_MAX];
  while (const dirent* entry = ::readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    ssize_t length = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) continue;
    std::string_view link(target, static_cast<size_t>(length));
    if (!link.ends_with("/" + name)) continue;
    if (!node) {
      if (link == wanted) return true;
      continue;
    }
    // Through the descriptor's own link, which leads to the open file itself.
    struct stat status {};
    if (::fstatat(::dirfd(fds.get()), entry->d_name, &status, 0) == 0 && S_ISCHR(status.st_mode) &&
        status.st_rdev == nodeStatus.st_rdev) {
      return true;
    }
  }
  return false;
}

}  // namespace mirelo
