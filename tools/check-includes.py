#!/usr/bin/env python3
"""Fails when an include of the tree goes against the order of its layers, or when code
outside platform/ reaches the operating system itself.

Layers. The folders of update-helper/ form one stack; a file may include headers of its own
folder and of folders below it, never of one above:

    control -> eventlog -> store -> install -> staging -> common

Below all of them lie the signing library codesign/ and, under it, platform/. platform/
includes nothing of the tree above it; codesign/ includes only itself and platform/.
meeting-helper/ (with its sound-server layer meeting-helper/audio/) and update-helper/
include nothing of each other, and the meeting helper nothing of the signing library.
client/ talks to the update helper only through files, exit codes and signals: of the tree it
includes only its own headers (its public ones as "mirelo/..."), the contract (contract/,
which both sides include and which includes nothing of the tree but the base library) and the
base library of platform/, which needs the C library and libuuid alone; its command alone
also reads the installed version and signing key, with the signing library. update-format/ (the
formats an update travels in: the path rules of a bundle and the delta's manifest, frames and
patches) is shared by the helper, which reads them, and the producer tools/delta/, which
writes them: it includes only itself, contract/ and platform/, and tools/delta/ includes
those and the signing library, and nothing of update-helper/, whose engine applies a delta.
Tests follow the same rules as the code beside them.

The operating system. platform/ is the one folder that calls the system: everywhere else a
header that declares system calls (<unistd.h>, <fcntl.h>, <signal.h>, <sys/*.h>, <linux/*.h>,
...) is refused, and so is a call of a system function written out (`::open(`, `flock(`,
...), which a platform header that includes such a header would otherwise let through.
<sys/types.h> is allowed: it declares types (pid_t, mode_t, ...), no calls. The C++ headers
<csignal> and <ctime> are allowed for the names of signals and for calendar arithmetic; a
call of a system function through them is still caught by the call check. The exceptions, each
with its reason, are in SYSTEM_EXCEPTIONS below.

Usage: check-includes.py [SOURCE-DIR]
"""

import pathlib
import re
import sys

# Highest layer first.
ORDER = ["control", "eventlog", "store", "install", "staging", "common"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.MULTILINE)
SOURCES = (".h", ".cc")
CHECKED = ("update-helper", "platform", "codesign", "meeting-helper", "client", "contract", "update-format", "tools",
           "testing", "bench", "fuzz")


def layer(path):
    """The (deliverable, folder) a path of the tree belongs to, or None outside the checked ones."""
    parts = pathlib.PurePosixPath(path).parts
    if len(parts) >= 2 and parts[0] == "update-helper" and parts[1] in ORDER:
        return ("update-helper", parts[1])
    if parts and parts[0] in ("platform", "meeting-helper", "codesign"):
        return (parts[0], None)
    return None


# The base library of platform/ (platform/CMakeLists.txt: mirelo_base), which needs the C
# library and libuuid alone, and the header-only types.
BASE_LIBRARY = (
    "platform/unique_fd.h", "platform/errno_error.h", "platform/install_failure.h", "platform/command_line.h",
    "platform/fs.h", "platform/file_lock.h", "platform/this_process.h", "platform/module_loader.h",
    "platform/hang_up.h", "platform/launch.h", "platform/signal_watch.h", "platform/stream_io.h",
    "platform/own_executable.h", "platform/path_text.h", "platform/priority.h", "platform/process_exit_watch.h",
    "platform/resolve_path.h", "platform/sandbox.h", "platform/spawn.h", "platform/tree.h", "platform/uuid.h",
    "platform/waited_process.h")
TEST_HELPERS = ("testing/test_support.h", "testing/test_machine.h", "testing/unprivileged_user.h")
CLIENT_MAY_INCLUDE = BASE_LIBRARY + TEST_HELPERS
COMMAND_MAY_ALSO_INCLUDE = ("codesign/codesign.h", "platform/property_list.h", "platform/sha256.h")


def violation(source, header):
    """Why `source` must not include `header`, or None when it may."""
    # The contract between the application and the helper: both sides include it, and it
    # includes nothing of the tree but itself and the base library (its tests also the
    # shared test helpers).
    if source.startswith("contract/"):
        if header.startswith("contract/") or header in BASE_LIBRARY:
            return None
        if source.endswith("_test.cc") and header in TEST_HELPERS:
            return None
        return "contract/ includes nothing of the tree but the base library"
    # The formats of an update, and the producer of deltas: neither reaches into a helper.
    if source.startswith(("update-format/", "tools/delta/")):
        allowed = ("update-format/", "contract/", "platform/")
        if source.startswith("tools/delta/"):
            allowed += ("tools/delta/", "codesign/")
        if header.startswith(allowed):
            return None
        if source.endswith("_test.cc") and (header in TEST_HELPERS or header.startswith("tools/delta/")):
            return None
        if source.startswith("update-format/"):
            return "update-format/ includes nothing of the tree but itself, contract/ and platform/"
        return "tools/delta/ uses the update formats (update-format/), never the helper's engine"
    if source.startswith("client/"):
        if header.startswith(("client/", "mirelo/", "contract/")) or header in CLIENT_MAY_INCLUDE:
            return None
        # The command (not the library) shows what an update is held to: the installed
        # version and signing key, read with the signing library and the property-list layer.
        if source == "client/main.cc" and header in COMMAND_MAY_ALSO_INCLUDE:
            return None
        return "client/ shares no code with the helpers"
    if header.startswith("update-format/") and source.startswith(("platform/", "codesign/", "meeting-helper/")):
        return "only the update helper and the delta producer use the update formats"
    own, wanted = layer(source), layer(header)
    if own is None or wanted is None or own == wanted:
        return None
    if own[0] == "platform":
        return "platform/ includes nothing above it"
    if own[0] == "codesign":
        return None if wanted[0] == "platform" else "codesign/ includes nothing of the tree but platform/"
    if own[0] == "meeting-helper" and wanted[0] == "codesign":
        return "meeting-helper/ and the update helper's signing library share no code"
    if own[0] != wanted[0] and wanted[0] not in ("platform", "codesign"):
        return f"{own[0]}/ and {wanted[0]}/ share no code"
    if own[0] == "update-helper" and wanted[0] == "update-helper":
        if ORDER.index(wanted[1]) < ORDER.index(own[1]):
            return f"{own[1]}/ is below {wanted[1]}/ ({' -> '.join(ORDER)})"
    return None


# Headers that declare calls of the operating system (the C library's POSIX and Linux parts).
SYSTEM_HEADER = re.compile(
    r"^(unistd|fcntl|signal|dirent|spawn|poll|pthread|sched|dlfcn|termios|pwd|grp|mntent|ftw|fts|glob|"
    r"wordexp|utmp|syslog|sys/(?!types\.h$).+|linux/.+|asm/.+|net/.+|netinet/.+|arpa/.+)(\.h)?$")

# System functions called by name. Written with the global qualifier (`::open(`), any of these;
# written bare, only the names that nothing else in the tree uses (a bare `read(` or `kill(`
# is as often a member function).
QUALIFIED_CALLS = (
    "open", "openat", "openat2", "close", "close_range", "read", "pread", "readv", "write", "pwrite", "writev",
    "fstat", "lstat", "stat", "statx", "fstatat", "statfs", "fstatfs", "access", "faccessat", "unlink", "unlinkat",
    "rename", "renameat", "renameat2", "mkdir", "mkdirat", "rmdir", "symlink", "symlinkat", "link", "linkat",
    "readlink", "readlinkat", "chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown", "truncate", "ftruncate",
    "flock", "fcntl", "ioctl", "fsync", "fdatasync", "syncfs", "sync", "dup", "dup2", "dup3", "pipe", "pipe2",
    "poll", "ppoll", "select", "epoll_create1", "epoll_ctl", "epoll_wait", "kill", "tgkill", "raise", "getpid",
    "getppid", "getuid", "geteuid", "getgid", "setsid", "setpgid", "signal", "sigaction", "sigprocmask",
    "pthread_sigmask", "sigwait", "signalfd", "fork", "vfork", "execv", "execve", "execvp", "posix_spawn",
    "posix_spawnp", "waitpid", "waitid", "wait", "opendir", "fdopendir", "readdir", "closedir", "rewinddir",
    "dirfd", "dlopen", "dlsym", "dlclose", "isatty", "chdir", "fchdir", "getcwd", "umask", "mmap", "munmap",
    "socket", "connect", "bind", "listen", "accept", "sendto", "recv", "recvmsg", "sendmsg", "timerfd_create",
    "timerfd_settime", "inotify_init1", "inotify_add_watch", "eventfd", "pidfd_open", "syscall", "prctl",
    "setpriority", "getrlimit", "setrlimit", "ioprio_set", "lseek", "mknod", "mkfifo", "utimensat", "futimens",
)
BARE_CALLS = (
    "openat", "fstatat", "unlinkat", "renameat2", "mkdirat", "readlinkat", "fchmodat", "flock", "fsync", "syncfs",
    "fdatasync", "pipe2", "sigaction", "sigprocmask", "pthread_sigmask", "sigwait", "sigemptyset", "sigaddset",
    "sigfillset", "posix_spawn", "posix_spawnp", "execv", "execve", "execvp", "waitpid", "waitid", "fdopendir",
    "opendir", "readdir", "dlopen", "dlsym", "isatty", "getppid", "getuid", "geteuid", "timerfd_create",
    "timerfd_settime", "inotify_init1", "inotify_add_watch", "pidfd_open", "setpriority", "ioprio_set", "prctl",
)
CALL = re.compile(r"(?<![\w.>:])::(" + "|".join(QUALIFIED_CALLS) + r")\s*\(|(?<![\w.>:])(" + "|".join(BARE_CALLS) +
                  r")\s*\(")

# Where the operating system may be reached other than through platform/, and why. Each entry:
# (path, or a folder with its final "/"; the system headers allowed there, or None for any;
# the reason).
SYSTEM_EXCEPTIONS = (
    ("platform/", None, "the layer of the operating system itself"),
    # Tests stand on the other side of what they test: they play the hostile user and the
    # other processes (hold a lock through another open file, plant a named pipe or a link,
    # exhaust descriptors, send signals, time a kernel clock) and check platform/'s answers
    # against the kernel's own, so they call it directly.
    ("*_test.cc", None, "a test calls the system to set up what the code under test meets"),
    ("testing/", None, "the tests' own helpers: scratch folders, servers, unprivileged users, raw children"),
    ("fuzz/", None, "fuzz targets and their replay set up scratch folders like tests"),
    ("bench/", None, "benchmarks set up their scenes like tests"),
    ("update-helper/control/session_fixture.h", None, "the session tests' shared fixture"),
    # Programs that stand for someone else's code.
    ("tools/sample-app/", None,
     "the stand-in for the desktop application, which starts and reaps its children and handles its signals "
     "as a foreign application does; it must not borrow this tree's layer"),
    ("client/examples/", None, "an application's own code, showing how it calls the client library"),
    # What an installed public header includes is part of what applications compile against.
    ("client/include/mirelo/update_client.h", {"signal.h"},
     "the client library's public header has always brought the signal names (SIGTERM) to applications"),
)
# The calls that the entries with a list of headers may make.
EXCEPTION_CALLS = {
}


def exception_for(source):
    for path, headers, _ in SYSTEM_EXCEPTIONS:
        if path.startswith("*"):
            if source.endswith(path[1:]):
                return path, headers
        elif path.endswith("/"):
            if source.startswith(path):
                return path, headers
        elif source == path:
            return path, headers
    return None


def strip_comments_and_strings(text):
    """The text without comments and string or character literals, so that prose naming a call
    is not taken for one."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.DOTALL)
    return pattern.sub(lambda m: " " if m.group(0).startswith("/") else '""', text)


def system_violations(source, text):
    """What in `source` reaches the operating system outside platform/."""
    found = exception_for(source)
    if found and found[1] is None:
        return []
    allowed_headers = found[1] if found else set()
    allowed_calls = EXCEPTION_CALLS.get(source, set())
    problems = []
    for header in SYSTEM_INCLUDE.findall(text):
        if SYSTEM_HEADER.match(header) and header not in allowed_headers:
            problems.append(f"{source}: includes <{header}>: only platform/ calls the operating system")
    code = strip_comments_and_strings(text)
    for match in CALL.finditer(code):
        name = match.group(1) or match.group(2)
        if name in allowed_calls:
            continue
        line = code.count("\n", 0, match.start()) + 1
        problems.append(f"{source}:{line}: calls {name}(): only platform/ calls the operating system")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = []
    for top in CHECKED:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            source = path.relative_to(root).as_posix()
            text = path.read_text(encoding="utf-8", errors="replace")
            for header in INCLUDE.findall(text):
                reason = violation(source, header)
                if reason:
                    problems.append(f"{source}: includes {header}: {reason}")
            problems.extend(system_violations(source, text))
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) or call(s) against the layer order", file=sys.stderr)
        return 1
    print("includes follow the layer order: " + " -> ".join(ORDER) + " -> codesign -> platform; "
          "only platform/ calls the operating system")
    return 0


if __name__ == "__main__":
    sys.exit(main())
