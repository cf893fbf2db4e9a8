#!/usr/bin/env python3
"""A whole update through the client library's C interface, from Python's ctypes.

    update_example.py LIBRARY HELPER PARENT EXECUTABLE update|update-at-quit ARCHIVE VERSION [DELTA]
    update_example.py LIBRARY HELPER PARENT EXECUTABLE confirm VERSION
    update_example.py LIBRARY HELPER PARENT EXECUTABLE events

LIBRARY is the installed libmirelo-update-client.so.0; the other arguments are those of
update_example.cc. With DELTA (made by `mirelo-delta create`), the new version is built from
the installed one and the delta where it can be, and from ARCHIVE where it cannot. With
update-at-quit the session installs as the application quits, with no window and no relaunch,
and the new version confirms at its next start.
"""

import ctypes
import os
import sys

MESSAGE_SIZE = 1024
PATH_SIZE = 4096
EVENT_TEXT_SIZE = 128
OK = 0
PREPARED = 0
INSTALL_READY = 0


class Error(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("system_errno", ctypes.c_int), ("message", ctypes.c_char * MESSAGE_SIZE)]


# The result structs start with their size, which the caller sets: the library writes only
# within it, so a struct of an older header stays safe with a newer library.
class Failure(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("recorded", ctypes.c_int), ("stage", ctypes.c_char * 64),
                ("reason", ctypes.c_char * 512), ("detail", ctypes.c_char * MESSAGE_SIZE), ("code", ctypes.c_int), ("native_error", ctypes.c_int),
                ("code_name", ctypes.c_char * 64)]


PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_ulonglong)


class PrepareOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("archive", ctypes.c_char_p), ("delta", ctypes.c_char_p),
                ("executable", ctypes.c_char_p), ("version", ctypes.c_char_p), ("tag", ctypes.c_char_p),
                ("progress", PROGRESS), ("progress_data", ctypes.c_void_p), ("cancel", ctypes.c_void_p),
                ("from_delta", ctypes.POINTER(ctypes.c_int))]


class InstallOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("archive", ctypes.c_char_p), ("delta", ctypes.c_char_p),
                ("executable", ctypes.c_char_p), ("version", ctypes.c_char_p), ("pid", ctypes.c_int),
                ("prepared", ctypes.c_char_p), ("ready_limit_ms", ctypes.c_uint), ("progress", PROGRESS),
                ("progress_data", ctypes.c_void_p), ("keep_previous", ctypes.c_int), ("at_quit", ctypes.c_int),
                ("cancel", ctypes.c_void_p)]


class Event(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("schema", ctypes.c_longlong), ("id", ctypes.c_char * EVENT_TEXT_SIZE),
                ("outcome", ctypes.c_char * EVENT_TEXT_SIZE), ("stage", ctypes.c_char * EVENT_TEXT_SIZE),
                ("at", ctypes.c_char * EVENT_TEXT_SIZE), ("has_version", ctypes.c_int),
                ("version", ctypes.c_char * EVENT_TEXT_SIZE), ("has_kind", ctypes.c_int),
                ("kind", ctypes.c_char * EVENT_TEXT_SIZE), ("rotated", ctypes.c_int)]


class Cursor(ctypes.Structure):
    """Where a reader of the event log stopped; all zeros reads the whole log."""
    _fields_ = [("opaque", ctypes.c_ulonglong * 4)]


class UpdateError(Exception):
    pass


class Library:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        handle = ctypes.c_void_p
        text = ctypes.c_char_p
        status = ctypes.c_int
        error = ctypes.POINTER(Error)
        signatures = {
            "mirelo_client_version": (text, []),
            "mirelo_client_new": (status, [text, text, ctypes.POINTER(handle), error]),
            "mirelo_client_free": (None, [handle]),
            "mirelo_client_set_up": (status, [handle, text, error]),
            "mirelo_client_create_work_directory": (status, [handle, text, ctypes.c_char_p, ctypes.c_size_t, error]),
            "mirelo_client_prepare": (status, [handle, text, ctypes.POINTER(PrepareOptions), ctypes.POINTER(ctypes.c_int),
                                               ctypes.POINTER(Failure), error]),
            "mirelo_client_install": (status, [handle, text, ctypes.POINTER(InstallOptions),
                                               ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Failure),
                                               ctypes.POINTER(handle), error]),
            "mirelo_client_confirm_startup": (status, [handle, text, text, ctypes.POINTER(ctypes.c_int), error]),
            "mirelo_client_events": (status, [handle, ctypes.POINTER(Cursor), ctypes.POINTER(handle), error]),
            "mirelo_event_list_count": (ctypes.c_size_t, [handle]),
            "mirelo_event_list_get": (status, [handle, ctypes.c_size_t, ctypes.POINTER(Event), error]),
            "mirelo_event_list_cursor": (None, [handle, ctypes.POINTER(Cursor)]),
            "mirelo_event_list_free": (None, [handle]),
            "mirelo_session_announce_installing": (status, [handle, error]),
            "mirelo_session_directory": (text, [handle]),
            "mirelo_session_free": (None, [handle]),
        }
        for name, (result, arguments) in signatures.items():
            function = getattr(lib, name)
            function.restype = result
            function.argtypes = arguments
        self.lib = lib

    def call(self, name, *arguments):
        error = Error()
        if getattr(self.lib, name)(*arguments, ctypes.byref(error)) != OK:
            raise UpdateError(f"{name}: {error.message.decode()} (status {error.status}, errno {error.system_errno})")


def encode(value):
    return os.fsencode(value)


def update(library, client, executable, archive, version, delta=None, at_quit=False):
    library.call("mirelo_client_set_up", client, encode(executable))
    job = ctypes.create_string_buffer(PATH_SIZE)
    library.call("mirelo_client_create_work_directory", client, b"prepare", job, PATH_SIZE)
    outcome, failure = ctypes.c_int(), Failure(size=ctypes.sizeof(Failure))
    tag = encode("example-" + version)
    # The options start with their size, so that a later library can add members.
    from_delta = ctypes.c_int()
    what = PrepareOptions(size=ctypes.sizeof(PrepareOptions), archive=encode(archive),
                          delta=None if delta is None else encode(delta), executable=encode(executable),
                          version=encode(version), tag=tag, from_delta=ctypes.pointer(from_delta))
    library.call("mirelo_client_prepare", client, job.value, ctypes.byref(what), ctypes.byref(outcome),
                 ctypes.byref(failure))
    if outcome.value != PREPARED:
        print(f"The update was not prepared ({failure.code_name.decode()}): {failure.reason.decode()}: "
              f"{failure.detail.decode()}", file=sys.stderr)
        return 1
    if delta is not None:
        # Without its base the delta is of no use and the archive was taken instead; the event
        # log's update-delta-fallback says why.
        print("prepared from the delta" if from_delta.value else "prepared from the archive: the delta could not be used",
              file=sys.stderr)
    directory = ctypes.create_string_buffer(PATH_SIZE)
    library.call("mirelo_client_create_work_directory", client, b"install", directory, PATH_SIZE)
    session = ctypes.c_void_p()
    # The session adopts what was prepared; the delta is named again for a session that has
    # to build the new version itself.
    how = InstallOptions(size=ctypes.sizeof(InstallOptions), archive=encode(archive),
                         delta=None if delta is None else encode(delta), executable=encode(executable),
                         version=encode(version), pid=os.getpid(), prepared=job.value, ready_limit_ms=600000,
                         at_quit=1 if at_quit else 0)
    library.call("mirelo_client_install", client, directory.value, ctypes.byref(how), ctypes.byref(outcome),
                 ctypes.byref(failure), ctypes.byref(session))
    if outcome.value != INSTALL_READY:
        print(f"The update session did not start (outcome {outcome.value}): {failure.reason.decode()}",
              file=sys.stderr)
        return 1
    try:
        library.call("mirelo_session_announce_installing", session)
        print(library.lib.mirelo_session_directory(session).decode())
    finally:
        library.lib.mirelo_session_free(session)
    return 0  # quit at once: the session is waiting for this process to end


def confirm(library, client, executable, version):
    confirmed = ctypes.c_int()
    library.call("mirelo_client_confirm_startup", client, encode(executable), encode(version), ctypes.byref(confirmed))
    # After an install at quit no session waits any more: the call confirms the ended session
    # that installed this version (1), and the previous version goes unless it was kept.
    print(f"confirmed the update to {version}" if confirmed.value else f"no update to {version} waits for its start")
    return 0


def events(library, client):
    """The launcher event log, one line per event. An application that reads it again later
    keeps the cursor and passes it back, to get only what was logged since."""
    cursor, log = Cursor(), ctypes.c_void_p()
    library.call("mirelo_client_events", client, ctypes.byref(cursor), ctypes.byref(log))
    try:
        for index in range(library.lib.mirelo_event_list_count(log)):
            event = Event(size=ctypes.sizeof(Event))
            library.call("mirelo_event_list_get", log, index, ctypes.byref(event))
            version = " " + event.version.decode() if event.has_version else ""
            print(f"{event.at.decode()} {event.outcome.decode()} {event.stage.decode()}{version}")
        library.lib.mirelo_event_list_cursor(log, ctypes.byref(cursor))
    finally:
        library.lib.mirelo_event_list_free(log)
    return 0


def main(argv):
    if not ((len(argv) in (8, 9) and argv[5] in ("update", "update-at-quit")) or (len(argv) == 7 and argv[5] == "confirm") or
            (len(argv) == 6 and argv[5] == "events")):
        print(__doc__, file=sys.stderr)
        return 2
    library = Library(argv[1])
    client = ctypes.c_void_p()
    try:
        library.call("mirelo_client_new", encode(argv[2]), encode(argv[3]), ctypes.byref(client))
        if argv[5] in ("update", "update-at-quit"):
            return update(library, client, argv[4], argv[6], argv[7], argv[8] if len(argv) == 9 else None,
                          argv[5] == "update-at-quit")
        if argv[5] == "events":
            return events(library, client)
        return confirm(library, client, argv[4], argv[6])
    except UpdateError as error:
        print(error, file=sys.stderr)
        return 1
    finally:
        library.lib.mirelo_client_free(client)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
