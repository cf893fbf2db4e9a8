#include "update-helper/control/install_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "contract/json_number.h"
#include "platform/errno_error.h"
#include "platform/path_text.h"
#include "platform/unique_fd.h"
#include "update-helper/common/install_failure.h"

namespace mirelo {
namespace {

using Json = nlohmann::json;

constexpr size_t kWholeFileLimit = 16u << 20;

[[noreturn]] void invalid(const std::string& detail) {
  throw InstallFailure::invalid("Invalid update request").withDetail(detail);
}

std::string stringMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) invalid(std::string("\"") + key + "\" is missing or not a string");
  return it->get<std::string>();
}

// A JSON number that is exactly a signed 32-bit integer, by the contract's one number rule
// (contract/json_number.h): 5, 5.0 and 5e0 alike. Booleans are not numbers.
int32_t int32Member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) invalid(std::string("\"") + key + "\" is missing");
  const auto value =
      contract::wholeNumber(*it, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!value) invalid(std::string("\"") + key + "\" is not a whole number in the range of a process id");
  return static_cast<int32_t>(*value);
}

}  // namespace

std::filesystem::path InstallRequest::target() const {
  return path_text::bundleOfExecutable(executable);
}

InstallRequest decodeInstallRequest(std::string_view bytes, std::optional<std::string>* version) {
  const Json document = Json::parse(bytes.begin(), bytes.end());
  // A document is an object or an array; a lone number, string or literal is not one, so it
  // fails like any other text that is not a document, not as an invalid request.
  if (!document.is_object() && !document.is_array()) {
    throw Json::parse_error::create(101, bytes.size(), "the top level is neither an object nor an array", nullptr);
  }
  if (!document.is_object()) invalid("the request is not a JSON object");
  if (version != nullptr) {
    const auto it = document.find("version");
    if (it != document.end() && it->is_string()) *version = it->get<std::string>();
  }
  InstallRequest request;
  request.archive = stringMember(document, "archive");
  request.executable = stringMember(document, "executable");
  request.version = stringMember(document, "version");
  request.pid = int32Member(document, "pid");
  const auto prepared = document.find("prepared");
  if (prepared != document.end() && prepared->is_string()) request.prepared = prepared->get<std::string>();
  if (document.contains("delta")) {
    request.delta = stringMember(document, "delta");
    if (!request.delta->starts_with("/")) invalid("\"delta\" is not an absolute path");
  }
  return request;
}

std::string readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throwErrno("open");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A named pipe opened without a writer, or one that has nothing yet: treat as empty.
      if (errno == EAGAIN) break;
      throwErrno("read");
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kWholeFileLimit) throwErrno(EFBIG, "read");
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace mirelo
