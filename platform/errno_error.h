#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace mirelo {

// Errors of the operating system travel as std::system_error in the generic category, so
// that their errno survives unchanged to the edge that turns errors into text. This is the
// one place where an errno value becomes an error value: throw it right where the call
// failed, naming the call and, where there is one, the object it was made on (a path, a
// name inside a folder). what() then reads "<operation> <object>: <errno text>", for example
// "statfs /opt/Mirelo: Permission denied". errnoCode is the same code without the text, for
// a failure that says in words of its own what went wrong (InstallFailure::withCode).
inline std::error_code errnoCode(int error) { return {error, std::generic_category()}; }

inline std::system_error errnoError(int error, const char* operation) {
  return std::system_error(error, std::generic_category(), operation);
}

inline std::system_error errnoError(int error, const char* operation, std::string_view object) {
  std::string what(operation);
  what += ' ';
  what += object;
  return std::system_error(error, std::generic_category(), what);
}

[[noreturn]] inline void throwErrno(int error, const char* operation) {
  throw errnoError(error, operation);
}

[[noreturn]] inline void throwErrno(int error, const char* operation, std::string_view object) {
  throw errnoError(error, operation, object);
}

// Throws the current errno; call it right after the failed system call.
[[noreturn]] inline void throwErrno(const char* operation) { throwErrno(errno, operation); }
[[noreturn]] inline void throwErrno(const char* operation, std::string_view object) {
  throwErrno(errno, operation, object);
}

}  // namespace mirelo
