/*
 * Thin wrappers that put the base library's file and launch calls into the forms the client uses.
 * Reading or inspecting a path turns its system error into an empty result or false, while
 * replaceFile lets the error of writing a record escape. The package query runs its tool behind a
 * waiter and goes only by its exit status.
 */
#include "client/files.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "contract/records.h"
#include "platform/fs.h"
#include "platform/launch.h"
#include "platform/uuid.h"

namespace mirelo::client {

namespace fs = std::filesystem;

std::string newUuid() {
  std::string text = randomUuidText();
  // std::tolower needs an unsigned char value, so the lambda's parameter type keeps bytes above
  // 127 defined.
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
    // With no failure pointer, the error is dropped and only the false result reports it.
    if (failure) *failure = error.code();
    return false;
  }
}

bool packageManagerHolds(const fs::path& path, const std::string& tool) {
  const std::string text = path.string();
  // The tool would read these characters as a pattern, so such a path is answered false without a
  // query.
  if (text.find_first_of("*?[\\") != std::string::npos) return false;
  try {
    LaunchOptions options;
    options.kind = LaunchOptions::Kind::kBehindWaiter;
    LaunchedProcess query = LaunchedProcess::start(tool, {"-S", text}, options);
    // Only exit status 0 counts as held; any other status gives false.
    return query.wait() == 0;
  } catch (const std::system_error&) {
    // No query tool (another distribution), or it could not be waited for: nothing known.
    return false;
  }
}

}  // namespace mirelo::client
