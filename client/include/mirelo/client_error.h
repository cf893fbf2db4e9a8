#pragma once

// The errors of the C++ interface of the update client. Like every header of the C++
// interface, this one is compiled into the application: it is an inline layer over the C
// interface of <mirelo/update_client_c.h>, the only interface that libmirelo-update-client.so
// exports. No C++ type crosses the library's boundary, so a later version of the library can
// change its own C++ code freely without breaking an application built against an earlier
// one; what the application sees of a new version of these headers, it sees when it is built
// again.


// The library's own code throws and catches the internal types of client/internal/: were it
// to use this inline layer, its exceptions would pass the C interface's handlers by.
#ifdef MIRELO_CLIENT_IMPLEMENTATION
#error "the client library's implementation includes client/internal/ headers, not the inline C++ layer"
#endif

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <mirelo/update_client_c.h>

namespace mirelo::client {

// What the client itself refuses or cannot do, with the status, the errno and the message of
// the C interface's mirelo_error. Outcomes that the helper reports (a failed preparation, a
// busy directory, a cancellation) are results, not errors; errors of the operating system
// travel as std::system_error with their errno. A refusal that an error of the system caused
// (a folder that cannot be read, a helper that cannot be started) keeps that error's code
// beside its own kind.
class ClientError : public std::runtime_error {
 public:
  enum class Kind {
    kUsage = MIRELO_ERROR_USAGE,                   // the caller asked for something the contract does not allow
    kWrongVolume = MIRELO_ERROR_WRONG_VOLUME,      // a folder is not on the volume it must share with another
    kHelperFailed = MIRELO_ERROR_HELPER_FAILED,    // the helper could not be started, died, or answered out of range
    kNotAWorkFolder = MIRELO_ERROR_NOT_A_WORK_FOLDER,  // a path is missing, a link, or not a folder of ours
    kNotUpdatable = MIRELO_ERROR_NOT_UPDATABLE,    // the installation cannot be updated: its folder is read-only,
                                                   // not the user's to write, or on a file system that cannot
                                                   // swap folders
  };

  ClientError(Kind kind, const std::string& message, std::error_code code = {})
      : std::runtime_error(message), kind_(kind), code_(code) {}
  // The error that a call of the C interface reported (one of the kinds above).
  explicit ClientError(const mirelo_error& error)
      : std::runtime_error(error.message),
        kind_(static_cast<Kind>(error.status)),
        code_(error.system_errno != 0 ? std::error_code(error.system_errno, std::generic_category()) : std::error_code()) {}

  Kind kind() const { return kind_; }
  mirelo_status status() const { return static_cast<mirelo_status>(kind_); }
  // The error of the system behind the refusal; empty (false) when there is none.
  const std::error_code& code() const { return code_; }

 private:
  Kind kind_;
  std::error_code code_;
};

namespace detail {

// An error of the operating system as the library worded it: std::system_error with the
// errno, whose what() is the library's message (which already names the call and the path).
class SystemError : public std::system_error {
 public:
  SystemError(int error, std::string message)
      : std::system_error(std::error_code(error, std::generic_category())), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Throws what a call of the C interface reported in `error`.
[[noreturn]] inline void throwError(const mirelo_error& error) {
  switch (error.status) {
    case MIRELO_ERROR_USAGE:
    case MIRELO_ERROR_WRONG_VOLUME:
    case MIRELO_ERROR_HELPER_FAILED:
    case MIRELO_ERROR_NOT_A_WORK_FOLDER:
    case MIRELO_ERROR_NOT_UPDATABLE:
      throw ClientError(error);
    case MIRELO_ERROR_SYSTEM:
      throw SystemError(error.system_errno, error.message);
    case MIRELO_ERROR_INTERNAL:
      if (error.system_errno == ENOMEM) throw std::bad_alloc();
      throw std::runtime_error(error.message);
    case MIRELO_OK:
      break;
  }
  // A status of a later library that this header does not know.
  throw std::runtime_error(error.message);
}

// Throws unless a call of the C interface returned MIRELO_OK.
inline void check(mirelo_status status, const mirelo_error& error) {
  if (status != MIRELO_OK) throwError(error);
}

}  // namespace detail
}  // namespace mirelo::client
