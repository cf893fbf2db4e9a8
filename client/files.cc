#include "client/files.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "contract/records.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "platform/uuid.h"

namespace mirelo::client {

namespace fs = std::filesystem;

std::string newUuid() {
  std::string text = randomUuidText();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

void replaceFile(const fs::path& folder, const std::string& name, const std::string& content) {
  contract::writeRecordFile(folder / name, content);
}

std::optional<std::string> readSmallFile(const fs::path& path, size_t limit) {
  try {
    return mirelo::fs::readSmallFile(path.string(), limit);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool isRealFolder(const fs::path& path, std::error_code* failure) {
  try {
    return S_ISDIR(mirelo::fs::lstatPath(path.string()).st_mode);
  } catch (const std::system_error& error) {
    if (failure) *failure = error.code();
    return false;
  }
}

std::optional<std::string> packageOwning(const fs::path& lists, const std::vector<std::string>& paths) {
  constexpr size_t kLargestList = 64u << 20;
  std::vector<std::string> names;
  try {
    names = mirelo::fs::listNames(mirelo::openFolder(lists.string(), /*followFinalLink=*/true).get());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  for (const std::string& name : names) {
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".list") != 0) continue;
    const std::optional<std::string> list = readSmallFile(lists / name, kLargestList);
    if (!list) continue;
    for (const std::string& path : paths) {
      for (size_t at = list->find(path); at != std::string::npos; at = list->find(path, at + 1)) {
        const bool lineStart = at == 0 || (*list)[at - 1] == '\n';
        const size_t end = at + path.size();
        const bool lineEnd = end == list->size() || (*list)[end] == '\n';
        if (lineStart && lineEnd) {
          const std::string package = name.substr(0, name.size() - 5);
          return package.substr(0, package.find(':'));
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace mirelo::client
