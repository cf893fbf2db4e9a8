/*
 * Checks how InstallFailure keeps the errno of the call that failed first while its message and
 * detail are built up by because, withDetail, withCode and withCodeOf, and how errorCodeOf maps
 * every kind of thrown value to a code. Both tests are tables of cases checked in a loop, each
 * under a trace naming the case.
 */
#include "platform/install_failure.h"

#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/errno_error.h"

namespace mirelo {
namespace {

// However often a failure is wrapped, the errno of the call that failed first stays its
// code; the message is the outermost one and the detail names every step.
TEST(InstallFailure, CodeSurvivesWrapping) {
  // A failure carrying EIO, used below as the source of a code copied by withCodeOf without its
  // text.
  const InstallFailure signatureUnreadable =
      InstallFailure::invalid("signature file CodeDirectory cannot be read: Input/output error").withCode(errnoCode(EIO));
  // Each case gives the code the failure must end with (0 for none) and its expected detail; an
  // empty detail is not checked.
  const struct {
    const char* name;
    InstallFailure failure;
    int code;
    const char* detail;
  } cases[] = {
      {"a fixed message because of a failed call",
       InstallFailure::invalid("Atomic replacement failed").because(errnoError(EXDEV, "renameat2", "/a and /b")), EXDEV,
       "renameat2 /a and /b: Invalid cross-device link"},
      {"a detail added after the cause",
       InstallFailure::invalid("Cannot inspect update folder")
           .because(errnoError(EACCES, "open", "/s"))
           .withDetail("the staging folder /s"),
       EACCES, "the staging folder /s"},
      {"a detail before the cause", InstallFailure::noSpace().withDetail("writing /s").because(errnoError(ENOSPC, "write")),
       ENOSPC, "writing /s: write: No space left on device"},
      {"a wrapped wrapping",
       InstallFailure::invalid("Update signature mismatch")
           .because(InstallFailure::invalid("Cannot inspect update folder").because(errnoError(EIO, "read", "/s/x"))),
       EIO, "Cannot inspect update folder: read /s/x: Input/output error"},
      {"the first code is kept",
       InstallFailure::invalid("Cannot record prepared update")
           .because(errnoError(EROFS, "open", "/p"))
           .because(errnoError(EBADF, "close")),
       EROFS, "open /p: Read-only file system: close: Bad file descriptor"},
      {"a code without its text", InstallFailure::invalid("Cannot read update signature")
                                      .withDetail("/A/M.app: " + std::string(signatureUnreadable.what()))
                                      .withCodeOf(signatureUnreadable),
       EIO, "/A/M.app: signature file CodeDirectory cannot be read: Input/output error"},
      {"a code over a code", InstallFailure::invalid("x").withCode(errnoCode(ENOENT)).withCode(errnoCode(EPERM)), ENOENT,
       ""},
      {"a rejection without a code as cause",
       InstallFailure::invalid("Invalid update request").because(InstallFailure::invalid("\"pid\" is missing")), 0,
       "\"pid\" is missing"},
      {"a library error as cause", InstallFailure::invalid("x").because(std::runtime_error("ICU failed")), 0,
       "ICU failed"},
      {"a file-system error of the library as cause",
       InstallFailure::invalid("x").because(std::filesystem::filesystem_error(
           "absolute", std::make_error_code(std::errc::not_a_directory))),
       ENOTDIR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value of the kept code, 0 when none was kept.
    EXPECT_EQ(c.failure.code().value(), c.code);
    // The code converts to true exactly when a code was kept.
    EXPECT_EQ(static_cast<bool>(c.failure.code()), c.code != 0);
    if (c.code != 0) {
      // Compares in the generic category, so the code must stand for this errno, not merely carry
      // the same number.
      EXPECT_EQ(c.failure.code(), std::errc(c.code));
    }
    // Skipped for an empty expected detail, as in the filesystem_error case, whose text comes from
    // the standard library.
    if (*c.detail != '\0') {
      EXPECT_EQ(c.failure.detail(), c.detail);
    }
    // The failure thrown on keeps it, and so does a copy of the exception.
    EXPECT_EQ(errorCodeOf(std::make_exception_ptr(c.failure)).value(), c.code);
  }
}

// Which code an error stands for, decided in one place.
TEST(InstallFailure, ErrorCodeOfEveryKindOfError) {
  // Every kind of thrown value: errno errors, file-system errors of the standard library,
  // bad_alloc, rejections with and without a kept code, other library errors, a thrown int and an
  // empty exception_ptr.
  const struct {
    const char* name;
    std::exception_ptr error;
    int code;
  } cases[] = {
      {"errno", std::make_exception_ptr(errnoError(ENOENT, "open")), ENOENT},
      {"file-system error of the library",
       std::make_exception_ptr(std::filesystem::filesystem_error("canonical", std::make_error_code(std::errc::permission_denied))),
       EACCES},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()), ENOMEM},
      {"a rejection", std::make_exception_ptr(InstallFailure::invalid("Update signature mismatch")), 0},
      {"a rejection that kept a code",
       std::make_exception_ptr(InstallFailure::invalid("Cannot open update volume").because(errnoError(EMFILE, "open"))),
       EMFILE},
      {"a library error", std::make_exception_ptr(std::runtime_error("SHA-256 failed")), 0},
      {"not an exception", std::make_exception_ptr(42), 0},
      {"nothing", std::exception_ptr(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A thrown int and an empty exception_ptr both give 0: only std::exception values can carry a
    // code.
    EXPECT_EQ(errorCodeOf(c.error).value(), c.code);
  }
}

}  // namespace
}  // namespace mirelo
