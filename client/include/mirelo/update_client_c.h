#ifndef MIRELO_UPDATE_CLIENT_C_H
#define MIRELO_UPDATE_CLIENT_C_H

/* The interface of libmirelo-update-client, for applications written in C or driven through a
 * foreign-function interface (Rust, Python's ctypes, Node), and under the header-only C++
 * layer of <mirelo/update_client.h>. It is the library's only interface: the shared library
 * exports these functions and nothing else. No exception crosses it, every call that can fail
 * returns a mirelo_status and fills a mirelo_error that the caller owns, and every text comes
 * back in a buffer of the caller's, NUL-terminated, valid UTF-8, cut at a character boundary
 * when it does not fit, or owned by a handle that the caller frees.
 *
 * What stays the same from one version of the library to the next (an application built
 * against this header keeps working with every later libmirelo-update-client.so.0):
 *   - every function here, its parameters and its results;
 *   - the numbers of every enumerator; later versions add enumerators, never renumber;
 *   - mirelo_error and mirelo_event_cursor, whose layouts never change;
 *   - the members of every struct that starts with `size_t size`, in their order: a later
 *     version adds members at the end only.
 * What may grow: the structs that start with `size_t size`, by members at their end. Set
 * `size` to sizeof the struct as this header declares it, and initialise the rest to zero
 * ({.size = sizeof x}). The library reads an options struct only up to `size` (members beyond
 * it are taken as NULL or 0), and writes a result struct (mirelo_failure, mirelo_event) only
 * within `size`: a struct of an older header stays safe with a newer library, and one of a
 * newer header keeps what lies beyond what this library knows. A `size` smaller than the
 * struct's first version is refused with MIRELO_ERROR_USAGE. Results of variable length
 * (lists of paths, of events, a prepared update) come back as opaque handles with calls to
 * count, read and free them.
 *
 * Threads: mirelo_client_prepare, _install, _discard, _probe, _roll_back, _go_back,
 * _forget_previous and _clean block the calling thread until the helper answers (a preparation
 * takes seconds to minutes): call them from a worker thread, never from the user-interface
 * thread. mirelo_client_cancel may be called from any thread and ends the preparation or
 * installation running on that handle; a mirelo_cancel in the options ends the one operation
 * it was given to. A handle may be used by several threads at once; a session handle by one
 * thread at a time.
 *
 * The helper is waited for through a pidfd, not through "any child": an application may
 * ignore SIGCHLD or reap its own children in a SIGCHLD handler (with waitpid on their pids).
 *
 * A whole update in C is the example update_example.c shipped with this header. */

#include <stddef.h>
#include <sys/types.h>

#include <mirelo/client_export.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum mirelo_status {
  MIRELO_OK = 0,
  MIRELO_ERROR_USAGE = 1,             /* the call asked for something the contract does not allow */
  MIRELO_ERROR_WRONG_VOLUME = 2,      /* a folder is not on the volume it must share with another */
  MIRELO_ERROR_HELPER_FAILED = 3,     /* the helper could not be started, died, or answered out of range */
  MIRELO_ERROR_NOT_A_WORK_FOLDER = 4, /* a path is missing, a link, or not a folder of the client's */
  MIRELO_ERROR_SYSTEM = 5,            /* an error of the operating system: see system_errno */
  MIRELO_ERROR_INTERNAL = 6,          /* out of memory, or a fault of the library */
  MIRELO_ERROR_NOT_UPDATABLE = 7      /* the installation's folder cannot take an update */
} mirelo_status;

#define MIRELO_MESSAGE_SIZE 1024
#define MIRELO_PATH_SIZE 4096

/* What went wrong, as a value. Its layout never changes. */
typedef struct mirelo_error {
  mirelo_status status;
  int system_errno; /* the errno of the system's error behind the failure: always set with
                       MIRELO_ERROR_SYSTEM, and with another status when a failed call of the
                       system caused it (a folder that cannot be read, a helper that cannot
                       be started); else 0 */
  char message[MIRELO_MESSAGE_SIZE];
} mirelo_error;

/* Why the helper failed, as a value to switch on: failure.json's "code" (the same identifier
 * as the event log's "kind"). The numbers and the codes never change; a later helper may add
 * codes, which this library reports as MIRELO_FAILURE_UNKNOWN with their code_name. What each
 * means and what to do about it: the integration guide. */
typedef enum mirelo_failure_code {
  MIRELO_FAILURE_UNKNOWN = 0, /* no record, or a code this library does not know (see code_name) */
  MIRELO_FAILURE_NATIVE_ERROR = 1, /* an error of the system: native_error holds its errno (3840: a document that is not JSON; -1: no code) */
  MIRELO_FAILURE_NO_SPACE = 2, /* "not-enough-disk-space" */
  MIRELO_FAILURE_CANCELLED = 3, /* "update-preparation-was-cancelled" */
  MIRELO_FAILURE_INVALID_REQUEST = 10, /* "invalid-update-request" */
  MIRELO_FAILURE_UNREADABLE_RECORD = 11, /* "unreadable-update-record" */
  MIRELO_FAILURE_CANNOT_RECORD = 12, /* "cannot-record-prepared-update" */
  MIRELO_FAILURE_UNEXPECTED_FOLDER = 20, /* "unexpected-update-folder" */
  MIRELO_FAILURE_CANNOT_INSPECT_FOLDER = 21, /* "cannot-inspect-update-folder" */
  MIRELO_FAILURE_CANNOT_REMOVE_FOLDER = 22, /* "cannot-remove-update-folder" */
  MIRELO_FAILURE_FOLDER_IDENTITY_CHANGED = 23, /* "update-folder-identity-changed" */
  MIRELO_FAILURE_FOLDER_NOT_WRITABLE = 24, /* "update-folder-is-not-writable" */
  MIRELO_FAILURE_START_NOT_CONFIRMED = 25, /* "update-start-not-confirmed" */
  MIRELO_FAILURE_CANNOT_OPEN_VOLUME = 30, /* "cannot-open-update-volume" */
  MIRELO_FAILURE_CANNOT_INSPECT_VOLUME = 31, /* "cannot-inspect-update-volume" */
  MIRELO_FAILURE_NOT_LOCAL_VOLUME = 32, /* "atomic-updates-require-a-local-apfs-volume" */
  MIRELO_FAILURE_INVALID_ARCHIVE = 40, /* "invalid-update-archive" */
  MIRELO_FAILURE_UNSAFE_ENTRY = 41, /* "unsafe-archive-entry" */
  MIRELO_FAILURE_NOT_ONE_APPLICATION = 42, /* "archive-must-contain-one-application" */
  MIRELO_FAILURE_CANNOT_INSPECT_LINK = 43, /* "cannot-inspect-archive-link" */
  MIRELO_FAILURE_AMBIGUOUS_LINK = 44, /* "ambiguous-archive-link-name" */
  MIRELO_FAILURE_DUPLICATE_LINK = 45, /* "duplicate-archive-link" */
  MIRELO_FAILURE_UNSAFE_PATH = 46, /* "unsafe-archive-path" */
  MIRELO_FAILURE_UNSAFE_LINK = 47, /* "unsafe-archive-link" */
  MIRELO_FAILURE_LINK_ESCAPES = 48, /* "archive-link-escapes-bundle" */
  MIRELO_FAILURE_ESCAPES = 49, /* "archive-escapes-bundle" */
  MIRELO_FAILURE_PREPARATION_FAILED = 50, /* "update-preparation-failed" */
  MIRELO_FAILURE_CANNOT_OPEN_FILE = 60, /* "cannot-open-update-file" */
  MIRELO_FAILURE_CANNOT_FLUSH_FILE = 61, /* "cannot-flush-update-file" */
  MIRELO_FAILURE_CANNOT_FLUSH_VOLUME = 62, /* "cannot-durably-flush-update" */
  MIRELO_FAILURE_IDENTITY_MISMATCH = 63, /* "update-identity-mismatch" */
  MIRELO_FAILURE_NOT_NEWER = 64, /* "update-is-not-newer-than-the-installed-version" */
  MIRELO_FAILURE_CANNOT_VERIFY_INSTALLED = 65, /* "cannot-verify-installed-application-identity" */
  MIRELO_FAILURE_SIGNATURE_MISMATCH = 66, /* "update-signature-mismatch" */
  MIRELO_FAILURE_CANNOT_READ_SIGNATURE = 67, /* "cannot-read-update-signature" */
  MIRELO_FAILURE_CANNOT_INSPECT_UPDATE = 68, /* "cannot-inspect-update" */
  MIRELO_FAILURE_UNEXPECTED_ENTRY = 69, /* "unexpected-update-entry" */
  MIRELO_FAILURE_CANNOT_PARK = 70, /* "cannot-park-prepared-update" */
  MIRELO_FAILURE_PREPARED_CHANGED = 71, /* "prepared-update-changed" */
  MIRELO_FAILURE_SIGNATURE_CHANGED = 72, /* "prepared-update-signature-changed" */
  MIRELO_FAILURE_PREPARED_MISMATCH = 73, /* "prepared-update-does-not-match" */
  MIRELO_FAILURE_INVALID_DELTA = 80, /* "invalid-update-delta" */
  MIRELO_FAILURE_OTHER_DELTA_BASE = 81, /* "delta-base-is-not-the-installed-application" */
  MIRELO_FAILURE_DELTA_TARGET_MISMATCH = 82, /* "delta-target-mismatch" */
  MIRELO_FAILURE_STILL_RUNNING = 90, /* "application-is-still-running" */
  MIRELO_FAILURE_REPLACEMENT_FAILED = 91, /* "atomic-replacement-failed" */
  MIRELO_FAILURE_PREVIOUS_CHANGED = 92, /* "previous-version-changed" */
  MIRELO_FAILURE_DID_NOT_START = 93, /* "updated-application-did-not-start" */
  MIRELO_FAILURE_INSTALLED_CHANGED = 94, /* "installed-version-changed" */
} mirelo_failure_code;

/* The code of a failure (and of an event's kind), "invalid-update-archive"; "" for
 * MIRELO_FAILURE_UNKNOWN and MIRELO_FAILURE_NATIVE_ERROR, whose codes vary. */
MIRELO_CLIENT_API const char* mirelo_failure_code_name(mirelo_failure_code code);
/* The enumerator of a code as failure.json or an event's kind names it: "native-error-13"
 * gives MIRELO_FAILURE_NATIVE_ERROR, a code this library does not know MIRELO_FAILURE_UNKNOWN. */
MIRELO_CLIENT_API mirelo_failure_code mirelo_failure_code_of(const char* code_name);

/* failure.json, as the helper recorded it. Set `size` to sizeof(mirelo_failure) before
 * passing it: the library writes only within `size`. */
typedef struct mirelo_failure {
  size_t size;
  int recorded; /* 0 when the helper left no usable record; the texts are then empty */
  char stage[64];
  char reason[512];                 /* the helper's fixed English text: show it, never compare it */
  char detail[MIRELO_MESSAGE_SIZE]; /* what to fix, when the helper said; may be empty */
  mirelo_failure_code code;         /* what to switch on */
  int native_error;                 /* with MIRELO_FAILURE_NATIVE_ERROR: the errno, else 0 */
  char code_name[64];               /* failure.json's "code", "invalid-update-archive" */
} mirelo_failure;

#define MIRELO_EVENT_TEXT_SIZE 128

/* One line of the launcher event log, which the helper appends in the parent folder. Set
 * `size` to sizeof(mirelo_event) before passing it: the library writes only within `size`. */
typedef struct mirelo_event {
  size_t size;
  long long schema;
  char id[MIRELO_EVENT_TEXT_SIZE];
  char outcome[MIRELO_EVENT_TEXT_SIZE]; /* "update-failed", "update-expired", ... */
  char stage[MIRELO_EVENT_TEXT_SIZE];
  char at[MIRELO_EVENT_TEXT_SIZE];      /* UTC, "2026-12-13T10:00:00.000Z" */
  int has_version;                      /* 0: the line names no version; `version` is empty */
  char version[MIRELO_EVENT_TEXT_SIZE];
  int has_kind;                         /* 0: the line names no kind; `kind` is empty */
  char kind[MIRELO_EVENT_TEXT_SIZE];
  int rotated; /* 1 for a line of the older generation, launcher-events.1.jsonl */
} mirelo_event;

typedef enum mirelo_probe { MIRELO_PROBE_BUSY = 0, MIRELO_PROBE_FREE = 1, MIRELO_PROBE_ERROR = 2 } mirelo_probe;

typedef enum mirelo_prepare_outcome {
  MIRELO_PREPARED = 0,
  MIRELO_PREPARE_FAILED = 1,   /* the failure says why */
  MIRELO_PREPARE_NO_SPACE = 2, /* the failure says how much was missing, where known */
  MIRELO_PREPARE_BUSY = 3,
  MIRELO_PREPARE_CANCELLED = 4
} mirelo_prepare_outcome;

typedef enum mirelo_install_outcome {
  MIRELO_INSTALL_READY = 0, /* a session handle was returned: announce, then quit */
  MIRELO_INSTALL_FAILED = 1,
  MIRELO_INSTALL_BUSY = 2,
  MIRELO_INSTALL_TIMED_OUT = 3,
  MIRELO_INSTALL_CANCELLED = 4
} mirelo_install_outcome;

typedef enum mirelo_roll_back_outcome {
  MIRELO_ROLLED_BACK = 0,       /* the previous version is the installed application again */
  MIRELO_ROLL_BACK_FAILED = 1,  /* the helper changed nothing; the failure says why */
  MIRELO_ROLL_BACK_BUSY = 2,    /* an update session runs (or starts) in the parent folder */
  MIRELO_ROLL_BACK_NOTHING = 3  /* no ended session of this application kept a previous version */
} mirelo_roll_back_outcome;

typedef enum mirelo_go_back_outcome {
  MIRELO_WENT_BACK = 0,       /* the version installed before the last update is installed again */
  MIRELO_GO_BACK_FAILED = 1,  /* the helper changed nothing; the failure says why */
  MIRELO_GO_BACK_BUSY = 2,    /* an update session runs (or starts) in the parent folder */
  MIRELO_GO_BACK_NOTHING = 3  /* no session of this application kept the version before the last update */
} mirelo_go_back_outcome;

typedef struct mirelo_client mirelo_client;
typedef struct mirelo_session mirelo_session;

/* The library's version, "MAJOR.MINOR.PATCH". */
MIRELO_CLIENT_API const char* mirelo_client_version(void);

/* `helper` is the installed mirelo-update-helper, `parent` the folder of the work directories. */
MIRELO_CLIENT_API mirelo_status mirelo_client_new(const char* helper, const char* parent, mirelo_client** client,
                                                  mirelo_error* error);
MIRELO_CLIENT_API void mirelo_client_free(mirelo_client* client);
/* The parent folder as the client uses it (without a trailing slash), owned by the handle. */
MIRELO_CLIENT_API const char* mirelo_client_parent(const mirelo_client* client);

/* Whether this installation can be updated, before anything is downloaded: the folder that
 * holds the application bundle writable by this user and on a file system that can swap
 * folders atomically, the parent folder on its volume. The message names the folder. */
MIRELO_CLIENT_API mirelo_status mirelo_client_check(mirelo_client* client, const char* executable,
                                                    mirelo_error* error);
/* Creates the parent folder (mode 0700), then checks as mirelo_client_check does. */
MIRELO_CLIENT_API mirelo_status mirelo_client_set_up(mirelo_client* client, const char* executable,
                                                     mirelo_error* error);

/* A new work directory "<purpose>-<UUID>"; its path goes into `path` (MIRELO_PATH_SIZE bytes suffice). */
MIRELO_CLIENT_API mirelo_status mirelo_client_create_work_directory(mirelo_client* client, const char* purpose,
                                                                    char* path, size_t path_size,
                                                                    mirelo_error* error);

MIRELO_CLIENT_API mirelo_status mirelo_client_probe(mirelo_client* client, const char* directory,
                                                    mirelo_probe* probe, mirelo_error* error);

/* Called about ten times a second, on the calling thread, while a call waits for the helper:
 * `elapsed_ms` since the call began. For a progress indicator; it must not block. */
typedef void (*mirelo_progress_fn)(void* data, unsigned long long elapsed_ms);

/* A request to end one operation, from any thread: give it in the options of
 * mirelo_client_prepare or _install, and call mirelo_cancel_request while the operation runs
 * (or before it starts: a request stays). One mirelo_cancel serves one operation at a time;
 * free it once the operation has returned. mirelo_cancel_new gives NULL when out of memory. */
typedef struct mirelo_cancel mirelo_cancel;
MIRELO_CLIENT_API mirelo_cancel* mirelo_cancel_new(void);
MIRELO_CLIENT_API void mirelo_cancel_request(mirelo_cancel* cancel);
MIRELO_CLIENT_API void mirelo_cancel_free(mirelo_cancel* cancel);

/* What to prepare. Set `size` to sizeof(mirelo_prepare_options) first: a later version of
 * the library may add members at the end and reads only the first `size` bytes, taking what
 * lies beyond as NULL or 0. */
typedef struct mirelo_prepare_options {
  size_t size;
  const char* archive;         /* the update archive, an absolute path ending in ".zip" */
  const char* delta;           /* a delta archive (made by mirelo-delta), tried before the archive; or NULL */
  const char* executable;      /* the installed application's Contents/MacOS/<name> */
  const char* version;         /* the version the archive holds */
  const char* tag;             /* the application's own label of the preparation: 1 to 128 of [0-9A-Za-z._-] */
  mirelo_progress_fn progress; /* or NULL */
  void* progress_data;         /* passed to `progress` */
  mirelo_cancel* cancel;       /* ends this preparation when requested; or NULL */
  int* from_delta;             /* or NULL: set to 1 when the update was built from `delta`, and to 0
                                  when it was not (no delta, or the archive was used instead, which
                                  the event log's update-delta-fallback explains) */
} mirelo_prepare_options;

/* Blocks until the helper has prepared the update in `directory` (a work directory of
 * mirelo_client_create_work_directory). With a delta the helper builds from it when its
 * base is the installed application, and from the archive otherwise. `failure` (may be NULL)
 * is filled for MIRELO_PREPARE_FAILED and _NO_SPACE. */
MIRELO_CLIENT_API mirelo_status mirelo_client_prepare(mirelo_client* client, const char* directory,
                                                      const mirelo_prepare_options* options,
                                                      mirelo_prepare_outcome* outcome, mirelo_failure* failure,
                                                      mirelo_error* error);

/* The update that a preparation parked, as prepared.json records it: `path` is the
 * preparation directory or its prepared.json. `*prepared` is a handle that the caller frees
 * with mirelo_prepared_free, or NULL when there is no usable record. */
typedef struct mirelo_prepared mirelo_prepared;
typedef enum mirelo_prepared_text_field {
  MIRELO_PREPARED_VERSION = 0,
  MIRELO_PREPARED_TAG = 1,
  MIRELO_PREPARED_TARGET = 2,    /* the installed bundle it replaces */
  MIRELO_PREPARED_STAGING = 3,   /* the staging folder beside the application */
  MIRELO_PREPARED_BUNDLE = 4,    /* the bundle inside the staging folder */
  MIRELO_PREPARED_INVENTORY = 5,
  MIRELO_PREPARED_CDHASH = 6
} mirelo_prepared_text_field;
typedef enum mirelo_prepared_number_field {
  MIRELO_PREPARED_SCHEMA = 0,
  MIRELO_PREPARED_STAGING_DEVICE = 1,
  MIRELO_PREPARED_STAGING_INODE = 2,
  MIRELO_PREPARED_CANDIDATE_INODE = 3
} mirelo_prepared_number_field;
MIRELO_CLIENT_API mirelo_status mirelo_prepared_read(const char* path, mirelo_prepared** prepared, mirelo_error* error);
/* A text of the record, owned by the handle; "" for a field this library does not know. */
MIRELO_CLIENT_API const char* mirelo_prepared_text(const mirelo_prepared* prepared, mirelo_prepared_text_field field);
/* A number of the record (the schema and device as signed values); 0 for an unknown field. */
MIRELO_CLIENT_API unsigned long long mirelo_prepared_number(const mirelo_prepared* prepared,
                                                            mirelo_prepared_number_field field);
MIRELO_CLIENT_API void mirelo_prepared_free(mirelo_prepared* prepared);

/* Blocks. `busy` is set to 1 when a helper works in the directory, else 0. */
MIRELO_CLIENT_API mirelo_status mirelo_client_discard(mirelo_client* client, const char* directory, int* busy,
                                                      mirelo_error* error);

/* What a discard did with the staging folders that a work directory's records name. */
typedef struct mirelo_discard_report mirelo_discard_report;
typedef enum mirelo_discard_list {
  MIRELO_DISCARD_REMOVED = 0, /* staging folders proven to be the recorded ones, gone */
  MIRELO_DISCARD_KEPT = 1     /* named by a record but left (a previous version whose new version has not
                                 confirmed its start; unreadable, elsewhere, changed, not removable) */
} mirelo_discard_list;
/* mirelo_client_discard that also hands back what it removed and kept: `*report` is a handle
 * that the caller frees with mirelo_discard_report_free, NULL when the directory was busy. */
MIRELO_CLIENT_API mirelo_status mirelo_client_discard_report(mirelo_client* client, const char* directory, int* busy,
                                                             mirelo_discard_report** report, mirelo_error* error);
/* The helper's report of the last discard in a session directory ("discarded.json"); `*report`
 * is NULL for a preparation directory, or before the first discard. */
MIRELO_CLIENT_API mirelo_status mirelo_client_last_discard_report(mirelo_client* client, const char* directory,
                                                                  mirelo_discard_report** report,
                                                                  mirelo_error* error);
/* How many paths `list` holds (0 for an unknown list). */
MIRELO_CLIENT_API size_t mirelo_discard_report_count(const mirelo_discard_report* report, mirelo_discard_list list);
/* The path at `index` of `list`, owned by the report; NULL past the end. */
MIRELO_CLIENT_API const char* mirelo_discard_report_path(const mirelo_discard_report* report,
                                                         mirelo_discard_list list, size_t index);
MIRELO_CLIENT_API void mirelo_discard_report_free(mirelo_discard_report* report);

/* What to install. Set `size` to sizeof(mirelo_install_options) first (see
 * mirelo_prepare_options). */
typedef struct mirelo_install_options {
  size_t size;
  const char* archive;         /* the update archive */
  const char* delta;           /* a delta archive, tried before the archive when nothing is adopted; or NULL */
  const char* executable;      /* the installed application's Contents/MacOS/<name> */
  const char* version;         /* the version the archive holds */
  pid_t pid;                   /* the application's own process, whose end allows the swap */
  const char* prepared;        /* the preparation directory to adopt from, or NULL */
  unsigned ready_limit_ms;     /* how long to wait for the session to be ready */
  mirelo_progress_fn progress; /* or NULL */
  void* progress_data;         /* passed to `progress` */
  int keep_previous;           /* 1: once the new version confirms its start, keep the version it
                                  replaced for mirelo_client_go_back; 0: remove it then */
  int at_quit;                 /* 1: install as the application quits for good, with no window and
                                  no relaunch; the new version confirms at its next start
                                  (mirelo_client_confirm_startup). 0: swap, relaunch, confirm */
  mirelo_cancel* cancel;       /* ends the wait for the session (which then ends) when requested; or NULL */
} mirelo_install_options;

/* Blocks until the session in `directory` is ready, at most `ready_limit_ms`. On
 * MIRELO_INSTALL_READY `*session` is a new handle that the caller frees: announce the
 * installation, then quit. */
MIRELO_CLIENT_API mirelo_status mirelo_client_install(mirelo_client* client, const char* directory,
                                                      const mirelo_install_options* options,
                                                      mirelo_install_outcome* outcome, mirelo_failure* failure,
                                                      mirelo_session** session, mirelo_error* error);

/* From any thread: ends the preparation or installation that runs on `client` now. */
MIRELO_CLIENT_API void mirelo_client_cancel(mirelo_client* client);

/* The application, first at every start: `*confirmed` is 1 when a waiting session took it,
 * or, after an install at quit, which no session waits for, when it went into the ended
 * session that installed this version. Also removes the previous version
 * that ended sessions installing this version kept, and a version kept for going back by an
 * update to another version, as confirmStartup does. */
MIRELO_CLIENT_API mirelo_status mirelo_client_confirm_startup(mirelo_client* client, const char* executable,
                                                              const char* version, int* confirmed,
                                                              mirelo_error* error);

/* The running session that installed `version` of the application at `executable` and waits
 * for its confirmation: `*found` is 1 and its directory is in `session` (MIRELO_PATH_SIZE bytes
 * suffice; a buffer too small is refused with MIRELO_ERROR_USAGE), or 0 with "" in `session`. */
MIRELO_CLIENT_API mirelo_status mirelo_client_find_waiting_session(mirelo_client* client, const char* executable,
                                                                   const char* version, char* session,
                                                                   size_t session_size, int* found,
                                                                   mirelo_error* error);

/* What mirelo_client_confirm confirms. Set `size` to sizeof(mirelo_confirm_options) first. */
typedef struct mirelo_confirm_options {
  size_t size;
  const char* executable; /* the relaunched application's Contents/MacOS/<name> */
  const char* version;    /* its version */
  int cancel;             /* 1: "cancel" instead of "complete" (the new version gives up) */
} mirelo_confirm_options;

/* mirelo_client_confirm_startup with the choice of "cancel", naming the session that took the
 * confirmation in `session` (may be NULL; MIRELO_PATH_SIZE bytes suffice; "" when none waited
 * or the path does not fit in `session_size` bytes). `*confirmed` is 1 when one waited. */
MIRELO_CLIENT_API mirelo_status mirelo_client_confirm(mirelo_client* client, const mirelo_confirm_options* options,
                                                      char* session, size_t session_size, int* confirmed,
                                                      mirelo_error* error);

/* Writes one of "installing", "complete" or "cancel" into the phase file of `session`, a
 * session directory in which a session is ready and running; anything else is refused with
 * MIRELO_ERROR_USAGE (a phase left behind would be read by the next session). */
MIRELO_CLIENT_API mirelo_status mirelo_client_write_phase(mirelo_client* client, const char* session,
                                                          const char* phase, mirelo_error* error);

/* When the new version cannot start and no session put the previous one back (its helper was
 * killed after the swap, or it expired): puts back the previous version that the newest ended
 * session of the application at `executable` kept, once the helper has proven it whole, as
 * UpdateClient::rollBack does. Call it from outside the application: the helper refuses while
 * a program of the installed bundle runs. Blocks while the helper checks the previous
 * version's signature. `failure` (may be NULL) is filled for MIRELO_ROLL_BACK_FAILED;
 * `directory` (may be NULL; MIRELO_PATH_SIZE bytes suffice) receives the session directory for
 * MIRELO_ROLLED_BACK and MIRELO_ROLL_BACK_FAILED, and is empty otherwise or when the path does
 * not fit in `directory_size` bytes. */
MIRELO_CLIENT_API mirelo_status mirelo_client_roll_back(mirelo_client* client, const char* executable,
                                                        mirelo_roll_back_outcome* outcome, mirelo_failure* failure,
                                                        char* directory, size_t directory_size,
                                                        mirelo_error* error);

/* On the user's request: goes back to the version installed before the last update of the
 * application at `executable`, which that update kept (mirelo_install_options.keep_previous)
 * and which is the one way back with versions that only go up, as UpdateClient::goBack does.
 * The helper proves the kept version whole and that nothing else was installed since
 * (MIRELO_FAILURE_INSTALLED_CHANGED otherwise), and refuses while a program of the installed
 * bundle runs: call it from outside the application. Blocks while the helper checks the kept
 * version's signature. `failure` and `directory` as for mirelo_client_roll_back. */
MIRELO_CLIENT_API mirelo_status mirelo_client_go_back(mirelo_client* client, const char* executable,
                                                      mirelo_go_back_outcome* outcome, mirelo_failure* failure,
                                                      char* directory, size_t directory_size, mirelo_error* error);

/* Drops the version kept for mirelo_client_go_back for the application at `executable`;
 * `forgotten` (may be NULL) counts the kept copies removed. Blocks while they are removed. */
MIRELO_CLIENT_API mirelo_status mirelo_client_forget_previous(mirelo_client* client, const char* executable,
                                                              size_t* forgotten, mirelo_error* error);

/* Removes finished work directories; `removed` (may be NULL) counts them. */
MIRELO_CLIENT_API mirelo_status mirelo_client_clean(mirelo_client* client, size_t* removed, mirelo_error* error);

/* What a clean did, list by list, as the C++ interface's CleanReport. */
typedef struct mirelo_clean_report mirelo_clean_report;
typedef enum mirelo_clean_list {
  MIRELO_CLEAN_REMOVED = 0, /* finished work directories, gone */
  MIRELO_CLEAN_KEPT = 1,    /* in use, holding a prepared update, asked to be kept, or not ours */
  MIRELO_CLEAN_TIDIED = 2,  /* kept, with request.json or ".pending-" debris removed */
  MIRELO_CLEAN_STAGING = 3  /* staging folders that finished sessions' records named, removed */
} mirelo_clean_list;

/* mirelo_client_clean that also keeps the `keep_count` work directories of `keep` (which may
 * be NULL when `keep_count` is 0) and hands back what it did in `*report`, which the caller
 * frees with mirelo_clean_report_free. */
MIRELO_CLIENT_API mirelo_status mirelo_client_clean_report(mirelo_client* client, const char* const* keep,
                                                           size_t keep_count, mirelo_clean_report** report,
                                                           mirelo_error* error);
/* How many paths `list` holds (0 for an unknown list). */
MIRELO_CLIENT_API size_t mirelo_clean_report_count(const mirelo_clean_report* report, mirelo_clean_list list);
/* The path at `index` of `list`, owned by the report; NULL past the end. */
MIRELO_CLIENT_API const char* mirelo_clean_report_path(const mirelo_clean_report* report, mirelo_clean_list list,
                                                       size_t index);
/* 1 when another operation of the client was running and the clean did nothing, else 0. */
MIRELO_CLIENT_API int mirelo_clean_report_skipped(const mirelo_clean_report* report);
MIRELO_CLIENT_API void mirelo_clean_report_free(mirelo_clean_report* report);

/* failure.json of `directory`: `failure->recorded` is 0 when there is none. */
MIRELO_CLIENT_API mirelo_status mirelo_client_last_failure(mirelo_client* client, const char* directory,
                                                           mirelo_failure* failure, mirelo_error* error);
/* The same without a client handle. */
MIRELO_CLIENT_API mirelo_status mirelo_failure_read(const char* directory, mirelo_failure* failure,
                                                    mirelo_error* error);

/* Where a reader of the event log stopped, to read only what came after. Its content is the
 * library's own: keep it as it is between calls (in memory, or stored as its bytes), and
 * start with all zeros ({0}) to read the whole log. Its layout never changes. */
typedef struct mirelo_event_cursor {
  unsigned long long opaque[4];
} mirelo_event_cursor;

/* Events read from the log, with the cursor after the last of them. */
typedef struct mirelo_event_list mirelo_event_list;

/* The events of the launcher event log in the parent folder after `since` (NULL or all zeros:
 * the whole log, both generations), oldest first; lines that are not events are skipped, and
 * a line still being written is left for the next call. `*list` is a handle that the caller
 * frees with mirelo_event_list_free; its cursor is where the next call goes on from. When the
 * log rotated twice since `since`, the events of the generation between are gone and the
 * whole log is read again. */
MIRELO_CLIENT_API mirelo_status mirelo_client_events(mirelo_client* client, const mirelo_event_cursor* since,
                                                     mirelo_event_list** list, mirelo_error* error);
/* The same for the log in the folder `parent`, without a client handle. */
MIRELO_CLIENT_API mirelo_status mirelo_events_read(const char* parent, const mirelo_event_cursor* since,
                                                   mirelo_event_list** list, mirelo_error* error);
MIRELO_CLIENT_API size_t mirelo_event_list_count(const mirelo_event_list* list);
/* Copies the event at `index` into `event`, whose `size` the caller has set; MIRELO_ERROR_USAGE
 * past the end. */
MIRELO_CLIENT_API mirelo_status mirelo_event_list_get(const mirelo_event_list* list, size_t index,
                                                      mirelo_event* event, mirelo_error* error);
/* The cursor after the last event of the list (or `since` when nothing was read). */
MIRELO_CLIENT_API void mirelo_event_list_cursor(const mirelo_event_list* list, mirelo_event_cursor* next);
MIRELO_CLIENT_API void mirelo_event_list_free(mirelo_event_list* list);

/* Writes "installing": the application must quit next. */
MIRELO_CLIENT_API mirelo_status mirelo_session_announce_installing(mirelo_session* session, mirelo_error* error);
/* Writes "cancel": abandons the session. */
MIRELO_CLIENT_API mirelo_status mirelo_session_cancel(mirelo_session* session, mirelo_error* error);
/* Ends the session with SIGTERM. */
MIRELO_CLIENT_API void mirelo_session_terminate(mirelo_session* session);
/* Waits at most `limit_ms` for the helper; `*exit_code` is its code, or -1 while it runs. */
MIRELO_CLIENT_API mirelo_status mirelo_session_wait(mirelo_session* session, int limit_ms, int* exit_code,
                                                    mirelo_error* error);
MIRELO_CLIENT_API const char* mirelo_session_directory(const mirelo_session* session);
/* The process id of the session's helper (to watch it; it is the client's to signal only
 * through mirelo_session_terminate). */
MIRELO_CLIENT_API pid_t mirelo_session_helper_pid(const mirelo_session* session);
/* Frees the handle; a running helper keeps running. */
MIRELO_CLIENT_API void mirelo_session_free(mirelo_session* session);

#ifdef __cplusplus
}
#endif

#endif
