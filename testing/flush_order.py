"""What a power cut could undo: the flush order of one traced run of the update helper.

A kill leaves the page cache intact, so the kill points of the crash campaign never lose a
write that was made. A power cut loses every change that no fsync, fdatasync, syncfs or
sync had made durable, and a file system may make the remaining changes durable in any
order. This module replays a trace of one run (strace -f -y -s 4096, the helper and every
tool it starts) against that model and reports each step whose promise a power cut could
break:

  * record: a rename that gives a record its name ("claim.json", "prepared.json",
    "adopted.json", "failure.json", "ready", "phase") while the content of the renamed file
    is not yet durable, so that the record could survive the cut empty or partial;
  * tree: a rename that parks, unparks or exchanges a bundle while anything inside it (a
    file's content or mode, a directory's entries) is not yet durable, so that a cut could
    leave a partial bundle under the installed name or under the name a record trusts;
  * removal: an unlink or rmdir while an earlier record rename or bundle rename has not
    been made durable in its folders, so that a cut could undo the rename but keep the
    removal;
  * moved under a record: a bundle renamed (unparked, say) while an earlier rename of a
    record has not been made durable in its folders: a file system that makes one folder's
    entries durable on their own (btrfs does) can keep the bundle's new name and lose the
    record's, which then names a bundle that is no longer where it says;
  * exit: the helper's main thread ends while such a rename is not yet durable.

Only the helper's own renames and removals are judged; the changes of the tools it starts
(unzip writing the candidate) and of other programs count towards what is not yet durable.
The model assumes one file system under the traced folders, as the campaign's machines have.

The same reading of strace's output serves the crash campaign: `entries` lists every call
that a thread entered, counted per thread as strace's fault injection counts them, with the
stack that strace -k printed for it.
"""

import collections
import os
import re

RECORD_NAMES = {"claim.json", "prepared.json", "adopted.json", "failure.json", "ready", "phase"}
BUNDLE_NAMES = re.compile(r"(^prepared$|\.app$)")
HELPER = "mirelo-update-helper"

# pid, name, arguments, result: one completed call of a line or a joined unfinished/resumed pair.
_CALL = re.compile(r"^(\d+)\s+([a-z0-9_]+)\((.*)\)\s+=\s+(.*)$")
_UNFINISHED = re.compile(r"^(\d+)\s+([a-z0-9_]+)\((.*) <unfinished \.\.\.>$")
_RESUMED = re.compile(r"^(\d+)\s+<\.\.\. ([a-z0-9_]+) resumed>(.*)$")
_FD = re.compile(r"^(-?\d+|AT_FDCWD)<(.*)>$")
# A line that enters a call, finished on it or not; a frame of strace -k's stack of the call
# printed last ("file(function+offset) [address]", the address in the file).
_ENTERED = re.compile(r"^(\d+)\s+([a-z0-9_]+)\(")
_FRAME = re.compile(r"^ > ([^(]+)\(.*\[(0x[0-9a-f]+)\]\s*$")


def _split_arguments(text):
    """The top-level arguments of a call, strings unescaped, braces and brackets kept whole."""
    parts, depth, current, quoted, escape = [], 0, [], False, False
    for c in text:
        if quoted:
            current.append(c)
            if escape:
                escape = False
            elif c == "\\":
                escape = True
            elif c == '"':
                quoted = False
            continue
        if c == '"':
            quoted = True
            current.append(c)
        elif c in "{[(":
            depth += 1
            current.append(c)
        elif c in "}])":
            depth -= 1
            current.append(c)
        elif c == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(c)
    if current:
        parts.append("".join(current).strip())
    return parts


def _string(argument):
    """The text of a quoted string argument, or None."""
    if len(argument) >= 2 and argument[0] == '"':
        end = argument.rfind('"')
        return argument[1:end].encode("latin-1", "backslashreplace").decode("unicode_escape")
    return None


def _fd_path(argument):
    found = _FD.match(argument)
    return found.group(2) if found else None


def calls(lines):
    """(line number, pid, name, arguments, result) for every completed call, in completion order."""
    pending = {}
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        found = _UNFINISHED.match(line)
        if found:
            pending[found.group(1)] = (found.group(2), found.group(3))
            continue
        found = _RESUMED.match(line)
        if found:
            pid, name, rest = found.groups()
            began = pending.pop(pid, (name, ""))
            line = f"{pid} {name}({began[1]}{rest}"
        found = _CALL.match(line)
        if found:
            pid, name, arguments, result = found.groups()
            yield number, int(pid), name, _split_arguments(arguments), result.strip()


class Entry:
    """One system call that a thread entered: the line that entered it, the thread, the call's
    name, k (this is the thread's k-th call of that name, as inject=NAME:...:when=k counts)
    and the stack frames that strace -k printed for it, innermost first, each as the file's
    name and the address in it ("mirelo-update-core.so@0x1234")."""

    __slots__ = ("line", "pid", "name", "k", "frames")

    def __init__(self, line, pid, name, k):
        self.line, self.pid, self.name, self.k, self.frames = line, pid, name, k, []


def entries(lines):
    """Every system call that a thread entered, in the order of entry, as Entry objects. A call
    counts once, whether it finished on its line, was resumed later or never finished (the
    thread was killed in it). Frames follow the line that finished a call: the call's own
    line, or the line that resumed it."""
    found_entries, counts, pending = [], collections.Counter(), {}
    last = None  # the call whose stack may follow
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        found = _FRAME.match(line)
        if found:
            if last is not None:
                last.frames.append(os.path.basename(found.group(1)) + "@" + found.group(2))
            continue
        found = _RESUMED.match(line)
        if found:
            last = pending.pop(found.group(1), None)
            continue
        found = _ENTERED.match(line)
        if not found:
            last = None  # a signal, an exit: no call of its own
            continue
        pid, name = found.groups()
        counts[pid, name] += 1
        last = Entry(number, int(pid), name, counts[pid, name])
        found_entries.append(last)
        if _UNFINISHED.match(line):
            pending[pid] = last
    return found_entries


def _under(path, root):
    return path == root or path.startswith(root.rstrip("/") + "/")


class FlushOrder:
    def __init__(self, cwd):
        self.cwd = {}
        self.start_cwd = cwd
        self.helper_pids = set()
        self.root_pid = None
        self.data = set()      # files and folders whose content or mode is not yet durable
        self.entries = set()   # folders whose entries are not yet durable
        self.pending = []      # (line, text, folders) of renames whose folders are not yet flushed
        self.violations = []
        self.counts = {"record renames": 0, "bundle renames": 0, "removals": 0, "flushes": 0}

    # Paths.
    def resolve(self, pid, directory, name):
        if name is None:
            return None
        if name.startswith("/"):
            return os.path.normpath(name)
        base = directory if directory is not None else self.cwd.get(pid, self.start_cwd)
        return os.path.normpath(os.path.join(base, name))

    def at_path(self, pid, arguments, index):
        """The path of an *at call whose folder descriptor is at `index`, its name after it."""
        return self.resolve(pid, _fd_path(arguments[index]), _string(arguments[index + 1]))

    # The model.
    def dirty_file(self, path):
        self.data.add(path)

    def changed_entry(self, path):
        self.entries.add(os.path.dirname(path))

    def flushed(self, path):
        self.counts["flushes"] += 1
        self.data.discard(path)
        self.entries.discard(path)
        self.pending = [(line, text, folders - {path}) for line, text, folders in self.pending
                        if folders - {path}]

    def flushed_all(self):
        self.counts["flushes"] += 1
        self.data.clear()
        self.entries.clear()
        self.pending = []

    def moved(self, source, destination, exchange=False):
        def move(paths):
            result = set()
            for path in paths:
                if _under(path, source):
                    result.add(destination + path[len(source):])
                elif exchange and _under(path, destination):
                    result.add(source + path[len(destination):])
                else:
                    result.add(path)
            return result
        self.data, self.entries = move(self.data), move(self.entries)
        self.changed_entry(source)
        self.changed_entry(destination)

    def removed(self, path):
        self.data = {p for p in self.data if not _under(p, path)}
        self.entries = {p for p in self.entries if not _under(p, path)}
        self.changed_entry(path)

    def not_durable_under(self, root):
        return sorted(p for p in self.data | self.entries if _under(p, root))

    def fail(self, number, text):
        self.violations.append(f"line {number}: {text}")

    # The rules.
    def rename(self, number, pid, source, destination, flags):
        helper = pid in self.helper_pids
        exchange = "RENAME_EXCHANGE" in flags
        name = os.path.basename(destination)
        if helper and name in RECORD_NAMES:
            self.counts["record renames"] += 1
            if source in self.data:
                self.fail(number, f"{name} takes its name before its content is durable ({source})")
            self.pending.append((number, f"the rename to {destination}",
                                 {os.path.dirname(source), os.path.dirname(destination)}))
        elif helper and (BUNDLE_NAMES.search(name) or BUNDLE_NAMES.search(os.path.basename(source))):
            self.counts["bundle renames"] += 1
            for line, text, folders in self.pending:
                if os.path.basename(text.rsplit(" ", 1)[-1]) in RECORD_NAMES:
                    self.fail(number, f"bundle rename of {source} before {text} (line {line}) is durable in "
                                      f"{', '.join(sorted(folders))}")
            for root in ([source, destination] if exchange else [source]):
                left = self.not_durable_under(root)
                if left:
                    self.fail(number, f"bundle rename of {root} while {len(left)} changes inside it are not "
                                      f"durable, for example {left[0]}")
            self.pending.append((number, f"the rename of {source} to {destination}",
                                 {os.path.dirname(source), os.path.dirname(destination)}))
        self.moved(source, destination, exchange)

    def removal(self, number, pid, path):
        if pid in self.helper_pids:
            self.counts["removals"] += 1
            for line, text, folders in self.pending:
                self.fail(number, f"removal of {path} before {text} (line {line}) is durable in "
                                  f"{', '.join(sorted(folders))}")
            # One report per rename is enough.
            self.pending = []
        self.removed(path)

    def call(self, number, pid, name, arguments, result):
        failed = result.startswith("-1") or result.startswith("?") and name != "exit_group"
        for argument in arguments:
            if argument.startswith("AT_FDCWD<"):
                self.cwd[pid] = _fd_path(argument)
        if name in ("clone", "clone3", "fork", "vfork") and not failed:
            child = int(re.match(r"-?\d+", result).group(0))
            if child > 0:
                self.cwd.setdefault(child, self.cwd.get(pid, self.start_cwd))
                if pid in self.helper_pids:
                    self.helper_pids.add(child)
            return
        if name == "execve":
            program = _string(arguments[0]) or ""
            if failed:
                return
            if os.path.basename(program) == HELPER:
                self.helper_pids.add(pid)
                if self.root_pid is None:
                    self.root_pid = pid
            else:
                self.helper_pids.discard(pid)
            return
        if name == "exit_group":
            if pid == self.root_pid:
                for line, text, folders in self.pending:
                    self.fail(number, f"the helper exits before {text} (line {line}) is durable in "
                                      f"{', '.join(sorted(folders))}")
            return
        if failed:
            return
        if name in ("fsync", "fdatasync"):
            path = _fd_path(arguments[0])
            if path:
                self.flushed(path)
        elif name in ("syncfs", "sync"):
            self.flushed_all()
        elif name == "chdir":
            self.cwd[pid] = self.resolve(pid, None, _string(arguments[0]))
        elif name == "fchdir":
            self.cwd[pid] = _fd_path(arguments[0])
        elif name in ("open", "creat", "openat"):
            path = self.at_path(pid, arguments, 0) if name == "openat" else self.resolve(
                pid, None, _string(arguments[0]))
            flags = arguments[2] if name == "openat" else (arguments[1] if len(arguments) > 1 else "")
            if name == "creat" or "O_CREAT" in flags or "O_TRUNC" in flags:
                self.dirty_file(path)
                self.changed_entry(path)
        elif name in ("write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "fallocate", "fchmod",
                      "fchown", "copy_file_range"):
            index = 2 if name == "copy_file_range" else 0
            path = _fd_path(arguments[index])
            if path and not path.startswith(("pipe:", "socket:", "/dev/", "anon_inode:")):
                self.dirty_file(path)
        elif name in ("chmod", "chown", "lchown", "truncate", "utime", "utimes"):
            self.dirty_file(self.resolve(pid, None, _string(arguments[0])))
        elif name in ("fchmodat", "fchownat", "utimensat", "futimesat"):
            if _string(arguments[1]) is None:  # utimensat(fd, NULL, ...) changes the open file
                path = _fd_path(arguments[0])
            else:
                path = self.at_path(pid, arguments, 0)
            if path:
                self.dirty_file(path)
        elif name in ("mkdir", "mkdirat", "symlink", "symlinkat", "link", "linkat", "mknod", "mknodat"):
            if name == "mkdir":
                path = self.resolve(pid, None, _string(arguments[0]))
            elif name == "mkdirat" or name == "mknodat":
                path = self.at_path(pid, arguments, 0)
            elif name == "symlink":
                path = self.resolve(pid, None, _string(arguments[1]))
            elif name == "symlinkat":
                path = self.at_path(pid, arguments, 1)
            elif name == "link":
                path = self.resolve(pid, None, _string(arguments[1]))
            elif name == "linkat":
                path = self.at_path(pid, arguments, 2)
            else:
                path = self.resolve(pid, None, _string(arguments[0]))
            self.dirty_file(path)
            self.changed_entry(path)
        elif name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                source = self.resolve(pid, None, _string(arguments[0]))
                destination = self.resolve(pid, None, _string(arguments[1]))
            else:
                source = self.at_path(pid, arguments, 0)
                destination = self.at_path(pid, arguments, 2)
            flags = arguments[4] if name == "renameat2" and len(arguments) > 4 else ""
            self.rename(number, pid, source, destination, flags)
        elif name in ("unlink", "rmdir"):
            self.removal(number, pid, self.resolve(pid, None, _string(arguments[0])))
        elif name == "unlinkat":
            self.removal(number, pid, self.at_path(pid, arguments, 0))


TRACED = ("open,creat,openat,write,pwrite64,writev,pwritev,pwritev2,ftruncate,truncate,fallocate,copy_file_range,"
          "fsync,fdatasync,syncfs,sync,rename,renameat,renameat2,mkdir,mkdirat,mknod,mknodat,unlink,unlinkat,"
          "rmdir,symlink,symlinkat,link,linkat,chmod,fchmod,fchmodat,chown,fchown,lchown,fchownat,utime,utimes,"
          "utimensat,futimesat,chdir,fchdir,clone,clone3,fork,vfork,execve,exit_group")


def strace_arguments(trace_file):
    """The strace options that a trace for `check` needs."""
    return ["strace", "-f", "-y", "-qq", "-s", "4096", "-e", f"trace={TRACED}", "-o", trace_file]


def check(lines, cwd):
    """Replays the trace; returns the model with its violations and counts."""
    model = FlushOrder(cwd)
    for number, pid, name, arguments, result in calls(lines):
        model.call(number, pid, name, arguments, result)
    return model
