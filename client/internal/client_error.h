#pragma once

#include <stdexcept>
#include <string>
#include <system_error>


namespace mirelo::client::internal {

// What the client itself refuses or cannot do. Outcomes that the helper reports (a failed
// preparation, a busy directory, a cancellation) are results, not errors; errors of the
// operating system travel as std::system_error with their errno. A refusal that an error of
// the system caused (a folder that cannot be read, a helper that cannot be started) keeps
// that error's code beside its own kind.
class ClientError : public std::runtime_error {
 public:
  enum class Kind {
    kUsage,           // the caller asked for something the contract does not allow
    kWrongVolume,     // a folder is not on the volume it must share with another
    kHelperFailed,    // the helper could not be started, died, or answered out of its range
    kNotAWorkFolder,  // a path is missing, a link, or not a folder of ours
    kNotUpdatable,    // the installation cannot be updated: its folder is read-only, not the
                      // user's to write, or on a file system that cannot swap folders
  };

  ClientError(Kind kind, const std::string& message, std::error_code code = {})
      : std::runtime_error(message), kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  // The error of the system behind the refusal; empty (false) when there is none.
  const std::error_code& code() const { return code_; }

 private:
  Kind kind_;
  std::error_code code_;
};

}  // namespace mirelo::client::internal
