// The C interface, the library's only one: opaque handles over the internal UpdateClient and
// InstallSession, every exception turned into a status and a message here, at the edge, every
// text copied into the caller's buffers or owned by a handle, and every struct of the caller's
// read or written only within the size it gives.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/internal/client_error.h"
#include "client/internal/update_client.h"
#include "contract/work_directory.h"
#include "mirelo/update_client_c.h"

// Handle behind `mirelo_client*`: the internal client, plus the state mirelo_client_cancel shares
// with running operations. The mutex guards only `running`, so a cancel from another thread and
// the start of an operation never touch the source at the same time.
struct mirelo_client {
  mirelo::client::internal::UpdateClient client;
  std::mutex mutex;
  std::stop_source running;  // the operation that mirelo_client_cancel ends

  // Each operation gets a fresh stop source. A cancel therefore reaches only the operation running
  // at that moment, or the last one begun; the next call to this method replaces the source it
  // stopped.
  std::stop_token beginOperation() {
    std::lock_guard lock(mutex);
    running = std::stop_source();
    return running.get_token();
  }
};

// Caller-owned cancellation that can be handed to one or more operations through their options.
// Requesting a stop on it stops every operation whose OperationStop still forwards from it.
struct mirelo_cancel {
  std::stop_source source;
};

// The session's directory is held as a string so mirelo_session_directory can hand out a `c_str()`
// pointer that stays valid for the handle's lifetime.
struct mirelo_session {
  mirelo::client::internal::InstallSession session;
  std::string directory;
};

namespace {

namespace fs = std::filesystem;
using mirelo::client::internal::ClientError;
namespace internal = mirelo::client::internal;

// Copies `text` into `out` of `size` bytes, NUL-terminated, cut back to the start of a UTF-8
// sequence when it does not fit, so the result is never a broken character.
void copyText(std::string_view text, char* out, size_t size) {
  // A NULL or empty buffer gets nothing, not even the NUL. Callers that must report a path check
  // its length themselves before calling.
  if (!out || size == 0) return;
  // When the text does not fit, one byte is kept for the NUL. For example, "abc" into 3 bytes
  // keeps "ab".
  size_t length = text.size() < size ? text.size() : size - 1;
  // Only a cut needs this check, and it backs over UTF-8 continuation bytes (10xxxxxx). For
  // example, "aé" (61 C3 A9) into 3 bytes: length 2 points at A9, a continuation byte, so it backs
  // to 1, and the result is "a", not a lone C3.
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

// The single place where an error struct is filled, and only when the caller gave one. The status
// is returned either way, so a caller passing NULL still sees it.
mirelo_status fail(mirelo_error* error, mirelo_status status, std::string_view message, int systemErrno = 0) {
  if (error) {
    error->status = status;
    error->system_errno = systemErrno;
    copyText(message, error->message, sizeof error->message);
  }
  return status;
}

// Maps each ClientError kind to its C status. Any value outside the listed kinds falls through the
// switch to MIRELO_ERROR_INTERNAL.
mirelo_status statusOf(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::kUsage:
      return MIRELO_ERROR_USAGE;
    case ClientError::Kind::kWrongVolume:
      return MIRELO_ERROR_WRONG_VOLUME;
    case ClientError::Kind::kHelperFailed:
      return MIRELO_ERROR_HELPER_FAILED;
    case ClientError::Kind::kNotAWorkFolder:
      return MIRELO_ERROR_NOT_A_WORK_FOLDER;
    case ClientError::Kind::kNotUpdatable:
      return MIRELO_ERROR_NOT_UPDATABLE;
  }
  return MIRELO_ERROR_INTERNAL;
}

// Runs `body`, turning whatever it throws into a status; the error is cleared on success.
template <typename Body>
mirelo_status guarded(mirelo_error* error, Body&& body) {
  // The error is reset before the body runs. A caller that reuses one struct across calls never
  // sees a stale message after a success.
  if (error) {
    error->status = MIRELO_OK;
    error->system_errno = 0;
    error->message[0] = '\0';
  }
  try {
    return body();
  } catch (const ClientError& e) {
    // ClientError is caught first, so its kind picks the status and its code supplies the errno.
    // Any other std::system_error becomes MIRELO_ERROR_SYSTEM.
    return fail(error, statusOf(e.kind()), e.what(), e.code().value());
  } catch (const std::system_error& e) {
    return fail(error, MIRELO_ERROR_SYSTEM, e.what(), e.code().value());
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so it must be caught before that handler to get its
    // own message and ENOMEM. It uses a literal message, and building the message for this status
    // allocates no new text for the reason.
    return fail(error, MIRELO_ERROR_INTERNAL, "Out of memory", ENOMEM);
  } catch (const std::exception& e) {
    return fail(error, MIRELO_ERROR_INTERNAL, e.what());
  } catch (...) {
    // Nothing may cross the C interface, whatever was thrown.
    return fail(error, MIRELO_ERROR_INTERNAL, "Unknown error");
  }
}

// Named predicate so the argument checks read alike. Every public entry point checks its required
// pointers before entering `guarded`.
bool missing(const void* pointer) { return pointer == nullptr; }

// Builds "Missing argument: <name>" with status MIRELO_ERROR_USAGE. The checks run in parameter
// order, so only the first missing argument is reported.
mirelo_status missingArgument(mirelo_error* error, const char* name) {
  return fail(error, MIRELO_ERROR_USAGE, std::string("Missing argument: ") + name);
}

// The size of each result struct's first version: a caller's struct is at least that large.
// Later versions add members after these and keep these numbers.
constexpr size_t kFailureFirstSize = offsetof(mirelo_failure, code_name) + sizeof(mirelo_failure::code_name);
// The end of `rotated` marks the last member of the first event version. Any event struct reaching
// that far can take every field fillEvent writes except ones added later.
constexpr size_t kEventFirstSize = offsetof(mirelo_event, rotated) + sizeof(mirelo_event::rotated);
// Guards against a header where a first-version member was moved past the struct's end, which
// would make every size check meaningless.
static_assert(kFailureFirstSize <= sizeof(mirelo_failure) && kEventFirstSize <= sizeof(mirelo_event));

// Refuses a caller's result struct whose `size` is below its first version's; NULL passes
// (the callers that allow one check it themselves).
template <class Result>
mirelo_status checkResultSize(const Result* result, size_t firstSize, const char* name, mirelo_error* error) {
  // A size equal to the first version's passes. Sizes larger than this library's struct also pass,
  // and writeResult copies only what it has.
  if (result == nullptr || result->size >= firstSize) return MIRELO_OK;
  return fail(error, MIRELO_ERROR_USAGE,
              std::string(name) + ".size is " + std::to_string(result->size) + ", at least " +
                  std::to_string(firstSize) + " expected: set it to sizeof the struct");
}

// Writes `value` into the caller's struct `out` only within out->size, which stays as the
// caller set it: an older caller's smaller struct is never written past its end, and a newer
// caller's larger one keeps what lies beyond this library's members.
template <class Result>
void writeResult(Result value, Result* out) {
  // The caller's size is read before the copy and written back into the copy. The memcpy therefore
  // leaves `size` unchanged.
  const size_t size = out->size;
  value.size = size;
  // With min, a 40-byte older struct gets 40 bytes even if this library's struct is 64. A 96-byte
  // newer one gets 64, and its last 32 bytes are left as they were.
  std::memcpy(out, &value, std::min(size, sizeof value));
}

void fillFailure(const std::optional<internal::Failure>& from, mirelo_failure* out) {
  // A NULL or undersized failure struct is silently skipped here. The entry points that take one
  // have already refused an undersized struct with checkResultSize.
  if (!out || out->size < kFailureFirstSize) return;
  // The value is zeroed, so with no recorded failure the caller sees `recorded` 0 and empty texts,
  // not leftovers.
  mirelo_failure value{};
  if (from) {
    value.recorded = 1;
    copyText(from->stage, value.stage, sizeof value.stage);
    copyText(from->reason, value.reason, sizeof value.reason);
    copyText(from->detail, value.detail, sizeof value.detail);
    // The internal code is cast straight to the C enum, so the two enumerations must keep the same
    // numeric values.
    value.code = static_cast<mirelo_failure_code>(from->code);
    value.native_error = from->nativeError;
    copyText(from->codeName, value.code_name, sizeof value.code_name);
  }
  writeResult(value, out);
}

// The failure and the session directory of a rollback or a going back. A path cut to fit
// would name another folder: it is given whole or not at all.
template <class Outcome>
void fillPutBack(const Outcome& result, mirelo_failure* failure, char* directory, size_t directory_size) {
  // The failure is filled in every outcome. The directory is written only when one exists and
  // fits; otherwise the caller's buffer keeps the empty string written before the operation.
  fillFailure(result.failure, failure);
  // `<` and not `<=` because the NUL needs a byte. A 20-character path needs a buffer of at least
  // 21.
  if (result.directory && result.directory->string().size() < directory_size) {
    copyText(result.directory->string(), directory, directory_size);
  }
}


// The caller's options, read as far as its `size` says: what a shorter (older) struct does
// not hold is NULL or 0. A size below `required` (the members every version has) or a NULL
// pointer is refused.
template <class Options>
mirelo_status readOptions(const Options* given, Options& options, size_t required, mirelo_error* error) {
  // Options are zeroed first, so every member beyond the caller's size reads as NULL or 0 below.
  options = Options{};
  if (given == nullptr) return missingArgument(error, "options");
  // `required` differs by call. It is the offset of `progress` for prepare and install, so
  // callbacks and later members are optional there, and the whole struct for confirm.
  if (given->size < required) {
    return fail(error, MIRELO_ERROR_USAGE,
                "options.size is " + std::to_string(given->size) + ", at least " + std::to_string(required) +
                    " expected: set it to sizeof the options");
  }
  // Only the caller's own bytes are copied. A newer caller's larger struct contributes no more
  // than this library knows.
  std::memcpy(&options, given, std::min(given->size, sizeof options));
  // After the copy, `options` is a full current-version struct regardless of what the caller's
  // size said.
  options.size = sizeof options;
  return MIRELO_OK;
}

// The C caller's progress callback as the client's observer; none without a callback.
mirelo::client::internal::WaitObserver progressObserver(mirelo_progress_fn progress, void* data) {
  // An empty observer lets the client skip progress reporting rather than call a null function
  // pointer.
  if (progress == nullptr) return {};
  return [progress, data](std::chrono::steady_clock::duration elapsed) {
    // The duration is truncated to whole milliseconds, so 1.9 ms is reported as 1. The callback
    // runs on whatever thread the client invokes its observer from.
    progress(data, static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  };
}

// The caller has already passed checkResultSize, so writeResult can copy up to `out->size` bytes.
void fillEvent(const internal::LauncherEvent& from, mirelo_event* out) {
  mirelo_event value{};
  value.schema = from.schema;
  copyText(from.id, value.id, sizeof value.id);
  copyText(from.outcome, value.outcome, sizeof value.outcome);
  copyText(from.stage, value.stage, sizeof value.stage);
  copyText(from.at, value.at, sizeof value.at);
  // The `has_` flags tell an absent version or kind apart from a present empty one, since both
  // leave the text empty.
  value.has_version = from.version ? 1 : 0;
  if (from.version) copyText(*from.version, value.version, sizeof value.version);
  value.has_kind = from.kind ? 1 : 0;
  if (from.kind) copyText(*from.kind, value.kind, sizeof value.kind);
  value.rotated = from.rotated ? 1 : 0;
  writeResult(value, out);
}

// The cursor's words: the log file's device and inode, the offset after the last line read,
// and a word kept zero (a later reader may give it a meaning).
internal::EventPosition positionOf(const mirelo_event_cursor* cursor) {
  // A NULL cursor becomes an all-zero position, which is what readEventsSince receives when the
  // caller gives no starting point.
  if (cursor == nullptr) return {};
  return {cursor->opaque[0], cursor->opaque[1], cursor->opaque[2]};
}

// The inverse of positionOf. The zero-initialization leaves the fourth word at 0.
mirelo_event_cursor cursorOf(const internal::EventPosition& position) {
  mirelo_event_cursor cursor{};
  cursor.opaque[0] = position.device;
  cursor.opaque[1] = position.inode;
  cursor.opaque[2] = position.offset;
  return cursor;
}

// The stop token of one operation of `client`: stopped by mirelo_client_cancel on the handle
// or by the caller's own mirelo_cancel, whichever comes first. The callbacks forward for as
// long as the object lives.
class OperationStop {
 public:
  // `source_` is declared before both callbacks, so it exists before they can forward to it. It is
  // also destroyed after them, so no callback can reach a destroyed source. A token already
  // stopped fires its callback during construction, so a cancel issued earlier still stops this
  // operation.
  OperationStop(mirelo_client* client, mirelo_cancel* cancel)
      : byClient_(client->beginOperation(), Forward{&source_}) {
    // The caller's own token is optional: without a mirelo_cancel, only mirelo_client_cancel can
    // stop the operation.
    if (cancel != nullptr) byCaller_.emplace(cancel->source.get_token(), Forward{&source_});
  }
  // Callers pass this combined token to the client. It stops when either forwarded source is
  // stopped.
  std::stop_token token() const { return source_.get_token(); }

 private:
  // A small copyable callable, since std::stop_callback needs a concrete type. It only forwards
  // the stop to `to`.
  struct Forward {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> byClient_;
  std::optional<std::stop_callback<Forward>> byCaller_;
};

}  // namespace

extern "C" {

// Returns the compiled-in version string, which needs no allocation or freeing by the caller.
const char* mirelo_client_version(void) { return MIRELO_CLIENT_VERSION; }

const char* mirelo_failure_code_name(mirelo_failure_code code) {
  // The names are literals of the library's table: they end in NUL and live for good.
  const std::string_view name = mirelo::client::internal::failureCodeName(static_cast<mirelo::client::internal::FailureCode>(code));
  // An empty name is mapped to the literal "". The view's data() would not be a NUL-terminated
  // string for the caller to read.
  return name.empty() ? "" : name.data();
}

mirelo_failure_code mirelo_failure_code_of(const char* code_name) {
  // NULL maps to UNKNOWN rather than reaching failureCodeOf.
  if (code_name == nullptr) return MIRELO_FAILURE_UNKNOWN;
  return static_cast<mirelo_failure_code>(mirelo::client::internal::failureCodeOf(code_name));
}

mirelo_status mirelo_client_new(const char* helper, const char* parent, mirelo_client** client, mirelo_error* error) {
  if (missing(helper)) return missingArgument(error, "helper");
  if (missing(parent)) return missingArgument(error, "parent");
  if (missing(client)) return missingArgument(error, "client");
  *client = nullptr;
  // *client was set to NULL above, so a constructor that throws leaves the caller holding NULL,
  // not a dangling value.
  return guarded(error, [&] {
    *client = new mirelo_client{mirelo::client::internal::UpdateClient(helper, parent), {}, {}};
    return MIRELO_OK;
  });
}

// Deleting NULL is a no-op, so freeing a failed creation is harmless.
void mirelo_client_free(mirelo_client* client) { delete client; }

mirelo_status mirelo_client_check(mirelo_client* client, const char* executable, mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(executable)) return missingArgument(error, "executable");
  // The check's result is reported only through exceptions. A return of MIRELO_OK means nothing
  // was thrown.
  return guarded(error, [&] {
    client->client.check(executable);
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_set_up(mirelo_client* client, const char* executable, mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(executable)) return missingArgument(error, "executable");
  return guarded(error, [&] {
    client->client.setUp(executable);
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_create_work_directory(mirelo_client* client, const char* purpose, char* path,
                                                  size_t path_size, mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(purpose)) return missingArgument(error, "purpose");
  if (missing(path)) return missingArgument(error, "path");
  return guarded(error, [&] {
    // The directory is created before its length is known, which is why the too-small case below
    // leaves it on disk.
    const std::string created = client->client.createWorkDirectory(purpose).string();
    // `>=` leaves room for the NUL. A 30-character path with a 30-byte buffer is refused, with a
    // usage error that names the full path.
    if (created.size() >= path_size) {
      // The directory stays: it is empty, and clean() removes it with the others.
      return fail(error, MIRELO_ERROR_USAGE, "The path buffer is too small for " + created);
    }
    copyText(created, path, path_size);
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_probe(mirelo_client* client, const char* directory, mirelo_probe* probe,
                                  mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(directory)) return missingArgument(error, "directory");
  if (missing(probe)) return missingArgument(error, "probe");
  return guarded(error, [&] {
    // Each internal probe result maps to one C value; *probe is written only inside this switch.
    switch (client->client.probe(directory)) {
      case mirelo::client::internal::Probe::kBusy:
        *probe = MIRELO_PROBE_BUSY;
        break;
      case mirelo::client::internal::Probe::kFree:
        *probe = MIRELO_PROBE_FREE;
        break;
      case mirelo::client::internal::Probe::kError:
        *probe = MIRELO_PROBE_ERROR;
        break;
    }
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_prepare(mirelo_client* client, const char* directory,
                                    const mirelo_prepare_options* given, mirelo_prepare_outcome* outcome,
                                    mirelo_failure* failure, mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(directory)) return missingArgument(error, "directory");
  // Options are read and checked before any result is touched. A refused call leaves `outcome` and
  // `failure` as the caller had them.
  mirelo_prepare_options options;
  if (const mirelo_status refused = readOptions(given, options, offsetof(mirelo_prepare_options, progress), error);
      refused != MIRELO_OK) {
    return refused;
  }
  // These four texts are required once options are read; a NULL in any of them is reported by
  // name.
  if (missing(options.archive)) return missingArgument(error, "archive");
  if (missing(options.executable)) return missingArgument(error, "executable");
  if (missing(options.version)) return missingArgument(error, "version");
  if (missing(options.tag)) return missingArgument(error, "tag");
  if (missing(outcome)) return missingArgument(error, "outcome");
  // Only the failure struct's size is checked here. `failure` itself may be NULL, and fillFailure
  // then skips it.
  if (const mirelo_status refused = checkResultSize(failure, kFailureFirstSize, "failure", error); refused != MIRELO_OK) {
    return refused;
  }
  // The failure is cleared before the operation runs, so a call that throws still leaves
  // `recorded` at 0 rather than an old failure.
  fillFailure(std::nullopt, failure);
  return guarded(error, [&] {
    using Kind = mirelo::client::internal::PrepareOutcome::Kind;
    mirelo::client::internal::PrepareRequest request{options.archive, options.executable, options.version, options.tag};
    if (options.delta) request.delta = fs::path(options.delta);
    // The stop object lives until the lambda returns, so both cancel paths forward to the token
    // for the whole prepare.
    const OperationStop stop(client, options.cancel);
    const auto result = client->client.prepare(directory, request, stop.token(),
                                               progressObserver(options.progress, options.progress_data));
    switch (result.kind) {
      case Kind::kPrepared:
        *outcome = MIRELO_PREPARED;
        break;
      case Kind::kFailed:
        *outcome = MIRELO_PREPARE_FAILED;
        break;
      case Kind::kNoSpace:
        *outcome = MIRELO_PREPARE_NO_SPACE;
        break;
      case Kind::kBusy:
        *outcome = MIRELO_PREPARE_BUSY;
        break;
      case Kind::kCancelled:
        *outcome = MIRELO_PREPARE_CANCELLED;
        break;
    }
    fillFailure(result.failure, failure);
    // from_delta is optional and reports 1 only for a prepared candidate that came from a delta;
    // every other outcome writes 0.
    if (options.from_delta) *options.from_delta = result.kind == Kind::kPrepared && result.fromDelta ? 1 : 0;
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_discard(mirelo_client* client, const char* directory, int* busy, mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(directory)) return missingArgument(error, "directory");
  return guarded(error, [&] {
    const bool wasBusy = client->client.discard(directory) == mirelo::client::internal::DiscardOutcome::kBusy;
    if (busy) *busy = wasBusy ? 1 : 0;
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_install(mirelo_client* client, const char* directory,
                                    const mirelo_install_options* given, mirelo_install_outcome* outcome,
                                    mirelo_failure* failure, mirelo_session** session, mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(directory)) return missingArgument(error, "directory");
  mirelo_install_options options;
  if (const mirelo_status refused = readOptions(given, options, offsetof(mirelo_install_options, progress), error);
      refused != MIRELO_OK) {
    return refused;
  }
  if (missing(options.archive)) return missingArgument(error, "archive");
  if (missing(options.executable)) return missingArgument(error, "executable");
  if (missing(options.version)) return missingArgument(error, "version");
  if (missing(outcome)) return missingArgument(error, "outcome");
  if (missing(session)) return missingArgument(error, "session");
  *session = nullptr;
  if (const mirelo_status refused = checkResultSize(failure, kFailureFirstSize, "failure", error); refused != MIRELO_OK) {
    return refused;
  }
  fillFailure(std::nullopt, failure);
  return guarded(error, [&] {
    using Kind = mirelo::client::internal::InstallOutcome::Kind;
    mirelo::client::internal::InstallRequest request;
    request.archive = options.archive;
    request.executable = options.executable;
    request.version = options.version;
    request.pid = options.pid;
    if (options.prepared) request.prepared = fs::path(options.prepared);
    if (options.delta) request.delta = fs::path(options.delta);
    request.keepPrevious = options.keep_previous != 0;
    request.atQuit = options.at_quit != 0;
    const OperationStop stop(client, options.cancel);
    // ready_limit_ms is taken as given and converted to milliseconds; its meaning beyond that
    // belongs to the client's install.
    auto result = client->client.install(directory, request, std::chrono::milliseconds(options.ready_limit_ms),
                                         stop.token(), progressObserver(options.progress, options.progress_data));
    switch (result.kind) {
      case Kind::kReady: {
        // The path is read before the session is moved out of `result`, since the moved-from
        // session cannot be relied on afterwards.
        std::string path = result.session->directory().string();
        *session = new mirelo_session{std::move(*result.session), std::move(path)};
        *outcome = MIRELO_INSTALL_READY;
        break;
      }
      case Kind::kFailed:
        *outcome = MIRELO_INSTALL_FAILED;
        break;
      case Kind::kBusy:
        *outcome = MIRELO_INSTALL_BUSY;
        break;
      case Kind::kTimedOut:
        *outcome = MIRELO_INSTALL_TIMED_OUT;
        break;
      case Kind::kCancelled:
        *outcome = MIRELO_INSTALL_CANCELLED;
        break;
    }
    fillFailure(result.failure, failure);
    return MIRELO_OK;
  });
}

// Does nothing without a client. Otherwise it stops the source of the operation begun last, under
// the same lock beginOperation takes.
void mirelo_client_cancel(mirelo_client* client) {
  if (!client) return;
  std::lock_guard lock(client->mutex);
  client->running.request_stop();
}

mirelo_status mirelo_client_confirm_startup(mirelo_client* client, const char* executable, const char* version,
                                            int* confirmed, mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(executable)) return missingArgument(error, "executable");
  if (missing(version)) return missingArgument(error, "version");
  return guarded(error, [&] {
    const bool done = client->client.confirmStartup(executable, version);
    // `confirmed` is optional; the call succeeds whether or not the startup was confirmed.
    if (confirmed) *confirmed = done ? 1 : 0;
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_roll_back(mirelo_client* client, const char* executable, mirelo_roll_back_outcome* outcome,
                                      mirelo_failure* failure, char* directory, size_t directory_size,
                                      mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(executable)) return missingArgument(error, "executable");
  if (missing(outcome)) return missingArgument(error, "outcome");
  if (const mirelo_status refused = checkResultSize(failure, kFailureFirstSize, "failure", error); refused != MIRELO_OK) {
    return refused;
  }
  fillFailure(std::nullopt, failure);
  // The directory buffer is emptied before the operation, so every outcome, including a thrown
  // one, leaves a valid string in a non-empty buffer.
  copyText("", directory, directory_size);
  return guarded(error, [&] {
    using Kind = mirelo::client::internal::RollBackOutcome::Kind;
    const auto result = client->client.rollBack(executable);
    switch (result.kind) {
      case Kind::kRolledBack:
        *outcome = MIRELO_ROLLED_BACK;
        break;
      case Kind::kFailed:
        *outcome = MIRELO_ROLL_BACK_FAILED;
        break;
      case Kind::kBusy:
        *outcome = MIRELO_ROLL_BACK_BUSY;
        break;
      case Kind::kNothing:
        *outcome = MIRELO_ROLL_BACK_NOTHING;
        break;
    }
    // The outcome is set by the switch before fillPutBack adds the failure and directory.
    fillPutBack(result, failure, directory, directory_size);
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_go_back(mirelo_client* client, const char* executable, mirelo_go_back_outcome* outcome,
                                    mirelo_failure* failure, char* directory, size_t directory_size,
                                    mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(executable)) return missingArgument(error, "executable");
  if (missing(outcome)) return missingArgument(error, "outcome");
  if (const mirelo_status refused = checkResultSize(failure, kFailureFirstSize, "failure", error); refused != MIRELO_OK) {
    return refused;
  }
  fillFailure(std::nullopt, failure);
  copyText("", directory, directory_size);
  return guarded(error, [&] {
    using Kind = internal::GoBackOutcome::Kind;
    const auto result = client->client.goBack(executable);
    switch (result.kind) {
      case Kind::kWentBack:
        *outcome = MIRELO_WENT_BACK;
        break;
      case Kind::kFailed:
        *outcome = MIRELO_GO_BACK_FAILED;
        break;
      case Kind::kBusy:
        *outcome = MIRELO_GO_BACK_BUSY;
        break;
      case Kind::kNothing:
        *outcome = MIRELO_GO_BACK_NOTHING;
        break;
    }
    fillPutBack(result, failure, directory, directory_size);
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_forget_previous(mirelo_client* client, const char* executable, size_t* forgotten,
                                            mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(executable)) return missingArgument(error, "executable");
  return guarded(error, [&] {
    // The count is reported only when the caller asks for it. The forgetting happens either way.
    const size_t count = client->client.forgetPrevious(executable);
    if (forgotten) *forgotten = count;
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_clean(mirelo_client* client, size_t* removed, mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  return guarded(error, [&] {
    const auto report = client->client.clean();
    // Only the number of removed paths is kept; callers needing the paths themselves use
    // mirelo_client_clean_report.
    if (removed) *removed = report.removed.size();
    return MIRELO_OK;
  });
}

struct mirelo_clean_report {
  mirelo::client::internal::CleanReport report;

  // Maps the C list selector to one of the report's vectors. Unknown selectors yield NULL, which
  // count and path turn into 0 and NULL.
  const std::vector<std::filesystem::path>* list(mirelo_clean_list which) const {
    switch (which) {
      case MIRELO_CLEAN_REMOVED: return &report.removed;
      case MIRELO_CLEAN_KEPT: return &report.kept;
      case MIRELO_CLEAN_TIDIED: return &report.tidied;
      case MIRELO_CLEAN_STAGING: return &report.staging;
    }
    return nullptr;
  }
};

mirelo_status mirelo_client_clean_report(mirelo_client* client, const char* const* keep, size_t keep_count,
                                         mirelo_clean_report** report, mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(report)) return missingArgument(error, "report");
  // NULL `keep` is allowed only with a count of 0, meaning nothing to keep.
  if (missing(keep) && keep_count > 0) return missingArgument(error, "keep");
  *report = nullptr;
  return guarded(error, [&] {
    std::set<std::filesystem::path> kept;
    for (size_t i = 0; i < keep_count; ++i) {
      // A NULL entry is reported as a usage error before clean runs, so nothing is cleaned and
      // *report stays NULL.
      if (missing(keep[i])) return missingArgument(error, "keep");
      // The set drops duplicate paths, so a path given twice is kept once.
      kept.insert(keep[i]);
    }
    *report = new mirelo_clean_report{client->client.clean(kept)};
    return MIRELO_OK;
  });
}

size_t mirelo_clean_report_count(const mirelo_clean_report* report, mirelo_clean_list list) {
  const auto* paths = report != nullptr ? report->list(list) : nullptr;
  return paths != nullptr ? paths->size() : 0;
}

const char* mirelo_clean_report_path(const mirelo_clean_report* report, mirelo_clean_list list, size_t index) {
  const auto* paths = report != nullptr ? report->list(list) : nullptr;
  // An index past the list's end gives NULL rather than reading outside the vector.
  return paths != nullptr && index < paths->size() ? (*paths)[index].c_str() : nullptr;
}

int mirelo_clean_report_skipped(const mirelo_clean_report* report) {
  return report != nullptr && report->report.skipped ? 1 : 0;
}

void mirelo_clean_report_free(mirelo_clean_report* report) { delete report; }

mirelo_status mirelo_client_last_failure(mirelo_client* client, const char* directory, mirelo_failure* failure,
                                         mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  // The client is only checked for presence; the failure is read from `directory` exactly as
  // mirelo_failure_read does.
  return mirelo_failure_read(directory, failure, error);
}

mirelo_status mirelo_failure_read(const char* directory, mirelo_failure* failure, mirelo_error* error) {
  if (missing(directory)) return missingArgument(error, "directory");
  if (missing(failure)) return missingArgument(error, "failure");
  if (const mirelo_status refused = checkResultSize(failure, kFailureFirstSize, "failure", error); refused != MIRELO_OK) {
    return refused;
  }
  return guarded(error, [&] {
    // readFailure's result may be empty. fillFailure then writes a struct with `recorded` 0, and
    // the call still returns MIRELO_OK.
    fillFailure(internal::readFailure(directory), failure);
    return MIRELO_OK;
  });
}

struct mirelo_event_list {
  internal::EventBatch batch;
};

mirelo_status mirelo_events_read(const char* parent, const mirelo_event_cursor* since, mirelo_event_list** list,
                                 mirelo_error* error) {
  if (missing(parent)) return missingArgument(error, "parent");
  if (missing(list)) return missingArgument(error, "list");
  *list = nullptr;
  return guarded(error, [&] {
    *list = new mirelo_event_list{internal::readEventsSince(parent, positionOf(since))};
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_events(mirelo_client* client, const mirelo_event_cursor* since, mirelo_event_list** list,
                                   mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  // Reads the log under the client's parent directory, with the same cursor rules as
  // mirelo_events_read.
  return mirelo_events_read(client->client.parent().c_str(), since, list, error);
}

size_t mirelo_event_list_count(const mirelo_event_list* list) { return list != nullptr ? list->batch.events.size() : 0; }

mirelo_status mirelo_event_list_get(const mirelo_event_list* list, size_t index, mirelo_event* event,
                                    mirelo_error* error) {
  if (missing(list)) return missingArgument(error, "list");
  if (missing(event)) return missingArgument(error, "event");
  // The struct size is checked before the index, so an undersized event struct is reported even
  // for an out-of-range index.
  if (const mirelo_status refused = checkResultSize(event, kEventFirstSize, "event", error); refused != MIRELO_OK) {
    return refused;
  }
  // An index past the end is a usage error that names both the index and the list's length.
  if (index >= list->batch.events.size()) {
    return fail(error, MIRELO_ERROR_USAGE,
                "No event " + std::to_string(index) + " in a list of " + std::to_string(list->batch.events.size()));
  }
  return guarded(error, [&] {
    fillEvent(list->batch.events[index], event);
    return MIRELO_OK;
  });
}

void mirelo_event_list_cursor(const mirelo_event_list* list, mirelo_event_cursor* next) {
  // A NULL list yields an all-zero cursor, the same position a NULL `since` reads from.
  if (next != nullptr) *next = list != nullptr ? cursorOf(list->batch.next) : mirelo_event_cursor{};
}

void mirelo_event_list_free(mirelo_event_list* list) { delete list; }

mirelo_status mirelo_session_announce_installing(mirelo_session* session, mirelo_error* error) {
  if (missing(session)) return missingArgument(error, "session");
  return guarded(error, [&] {
    session->session.announceInstalling();
    return MIRELO_OK;
  });
}

mirelo_status mirelo_session_cancel(mirelo_session* session, mirelo_error* error) {
  if (missing(session)) return missingArgument(error, "session");
  return guarded(error, [&] {
    session->session.cancel();
    return MIRELO_OK;
  });
}

void mirelo_session_terminate(mirelo_session* session) {
  // Unlike the other session calls, this one takes no error struct and does nothing on NULL.
  if (session) session->session.terminate();
}

mirelo_status mirelo_session_wait(mirelo_session* session, int limit_ms, int* exit_code, mirelo_error* error) {
  if (missing(session)) return missingArgument(error, "session");
  if (missing(exit_code)) return missingArgument(error, "exit_code");
  return guarded(error, [&] {
    // A negative limit is treated as 0. Without a code from the helper, -1 is written, so the
    // caller can tell a still-running helper apart from one that exited with any code.
    const auto code = session->session.waitForHelper(std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms));
    *exit_code = code ? *code : -1;
    return MIRELO_OK;
  });
}

const char* mirelo_session_directory(const mirelo_session* session) {
  // The pointer is owned by the handle and lives until mirelo_session_free; NULL gives "".
  return session ? session->directory.c_str() : "";
}

void mirelo_session_free(mirelo_session* session) { delete session; }

const char* mirelo_client_parent(const mirelo_client* client) {
  return client != nullptr ? client->client.parent().c_str() : "";
}

// The nothrow form returns NULL on allocation failure instead of throwing across the C boundary.
mirelo_cancel* mirelo_cancel_new(void) { return new (std::nothrow) mirelo_cancel; }

void mirelo_cancel_request(mirelo_cancel* cancel) {
  if (cancel != nullptr) cancel->source.request_stop();
}

void mirelo_cancel_free(mirelo_cancel* cancel) { delete cancel; }

struct mirelo_prepared {
  internal::PreparedRecord record;
};

mirelo_status mirelo_prepared_read(const char* path, mirelo_prepared** prepared, mirelo_error* error) {
  if (missing(path)) return missingArgument(error, "path");
  if (missing(prepared)) return missingArgument(error, "prepared");
  *prepared = nullptr;
  return guarded(error, [&] {
    // No record is not an error: the call returns MIRELO_OK with *prepared still NULL.
    if (auto record = internal::readPrepared(path)) *prepared = new mirelo_prepared{std::move(*record)};
    return MIRELO_OK;
  });
}

const char* mirelo_prepared_text(const mirelo_prepared* prepared, mirelo_prepared_text_field field) {
  if (prepared == nullptr) return "";
  const internal::PreparedRecord& r = prepared->record;
  switch (field) {
    case MIRELO_PREPARED_VERSION: return r.version.c_str();
    case MIRELO_PREPARED_TAG: return r.tag.c_str();
    case MIRELO_PREPARED_TARGET: return r.target.c_str();
    case MIRELO_PREPARED_STAGING: return r.staging.c_str();
    case MIRELO_PREPARED_BUNDLE: return r.bundle.c_str();
    case MIRELO_PREPARED_INVENTORY: return r.inventory.c_str();
    case MIRELO_PREPARED_CDHASH: return r.cdhash.c_str();
  }
  // An unknown field gives "" like a NULL handle; every other pointer lives until
  // mirelo_prepared_free.
  return "";
}

unsigned long long mirelo_prepared_number(const mirelo_prepared* prepared, mirelo_prepared_number_field field) {
  if (prepared == nullptr) return 0;
  const internal::PreparedRecord& r = prepared->record;
  switch (field) {
    // Schema and staging device are widened to unsigned long long; an unknown field gives 0.
    case MIRELO_PREPARED_SCHEMA: return static_cast<unsigned long long>(r.schema);
    case MIRELO_PREPARED_STAGING_DEVICE: return static_cast<unsigned long long>(r.stagingDevice);
    case MIRELO_PREPARED_STAGING_INODE: return r.stagingInode;
    case MIRELO_PREPARED_CANDIDATE_INODE: return r.candidateInode;
  }
  return 0;
}

void mirelo_prepared_free(mirelo_prepared* prepared) { delete prepared; }

struct mirelo_discard_report {
  internal::DiscardReport report;

  const std::vector<std::filesystem::path>* list(mirelo_discard_list which) const {
    switch (which) {
      case MIRELO_DISCARD_REMOVED: return &report.removed;
      case MIRELO_DISCARD_KEPT: return &report.kept;
    }
    return nullptr;
  }
};

mirelo_status mirelo_client_discard_report(mirelo_client* client, const char* directory, int* busy,
                                           mirelo_discard_report** report, mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(directory)) return missingArgument(error, "directory");
  if (missing(report)) return missingArgument(error, "report");
  *report = nullptr;
  return guarded(error, [&] {
    internal::DiscardReport done;
    // The report is filled by the same discard that decides busy.
    const bool wasBusy = client->client.discard(directory, done) == internal::DiscardOutcome::kBusy;
    if (busy) *busy = wasBusy ? 1 : 0;
    // A busy directory yields no report: *report stays NULL while `busy` is 1.
    if (!wasBusy) *report = new mirelo_discard_report{std::move(done)};
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_last_discard_report(mirelo_client* client, const char* directory,
                                                mirelo_discard_report** report, mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(directory)) return missingArgument(error, "directory");
  if (missing(report)) return missingArgument(error, "report");
  *report = nullptr;
  return guarded(error, [&] {
    // With no last report for the directory, the call succeeds and *report stays NULL.
    if (auto last = client->client.discardReport(directory)) *report = new mirelo_discard_report{std::move(*last)};
    return MIRELO_OK;
  });
}

size_t mirelo_discard_report_count(const mirelo_discard_report* report, mirelo_discard_list list) {
  const auto* paths = report != nullptr ? report->list(list) : nullptr;
  return paths != nullptr ? paths->size() : 0;
}

const char* mirelo_discard_report_path(const mirelo_discard_report* report, mirelo_discard_list list, size_t index) {
  const auto* paths = report != nullptr ? report->list(list) : nullptr;
  return paths != nullptr && index < paths->size() ? (*paths)[index].c_str() : nullptr;
}

void mirelo_discard_report_free(mirelo_discard_report* report) { delete report; }

mirelo_status mirelo_client_find_waiting_session(mirelo_client* client, const char* executable, const char* version,
                                                 char* session, size_t session_size, int* found,
                                                 mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(executable)) return missingArgument(error, "executable");
  if (missing(version)) return missingArgument(error, "version");
  if (missing(session)) return missingArgument(error, "session");
  if (missing(found)) return missingArgument(error, "found");
  *found = 0;
  copyText("", session, session_size);
  return guarded(error, [&] {
    const auto waiting = client->client.findWaitingSession(executable, version);
    // No waiting session is a success with `found` 0.
    if (!waiting) return MIRELO_OK;
    // A path cut to fit would name another folder.
    if (waiting->string().size() >= session_size) {
      // Refused rather than cut, since a shortened path names another folder; `found` stays 0
      // although a session exists.
      return fail(error, MIRELO_ERROR_USAGE, "The session buffer is too small for " + waiting->string());
    }
    copyText(waiting->string(), session, session_size);
    *found = 1;
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_confirm(mirelo_client* client, const mirelo_confirm_options* given, char* session,
                                    size_t session_size, int* confirmed, mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  mirelo_confirm_options options;
  // Confirm options have no optional tail: the whole struct's size is required.
  if (const mirelo_status refused = readOptions(given, options, sizeof(mirelo_confirm_options), error);
      refused != MIRELO_OK) {
    return refused;
  }
  if (missing(options.executable)) return missingArgument(error, "executable");
  if (missing(options.version)) return missingArgument(error, "version");
  if (confirmed) *confirmed = 0;
  copyText("", session, session_size);
  return guarded(error, [&] {
    const auto taken = client->client.confirmStartupSession(
        options.executable, options.version,
        options.cancel ? mirelo::contract::kPhaseCancel : mirelo::contract::kPhaseComplete);
    // `confirmed` reports whether a session was taken, even when its path below does not fit the
    // buffer.
    if (confirmed) *confirmed = taken ? 1 : 0;
    // The confirmation is written: a path that does not fit is left out, never cut.
    if (taken && taken->string().size() < session_size) copyText(taken->string(), session, session_size);
    return MIRELO_OK;
  });
}

mirelo_status mirelo_client_write_phase(mirelo_client* client, const char* session, const char* phase,
                                        mirelo_error* error) {
  if (missing(client)) return missingArgument(error, "client");
  if (missing(session)) return missingArgument(error, "session");
  if (missing(phase)) return missingArgument(error, "phase");
  return guarded(error, [&] {
    // Both texts are passed through unchecked, and whatever the client refuses comes back as a
    // status through `guarded`.
    client->client.writePhase(session, phase);
    return MIRELO_OK;
  });
}

pid_t mirelo_session_helper_pid(const mirelo_session* session) {
  // A NULL session gives 0, which no running helper has as its pid.
  return session != nullptr ? session->session.helperPid() : 0;
}

}  // extern "C"
